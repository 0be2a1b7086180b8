/* The command line of vexo_kmeans and vexo_kmeans_mpi: one option table, one help text, one set of checks, so
 * that the two programs take exactly the same options and say exactly the same about them. */
#ifndef VEXO_KMEANS_COMMAND_LINE_H
#define VEXO_KMEANS_COMMAND_LINE_H

#include <string>

/* What a command line asks for. */
struct kmeans_command_line {
    /* true: make the run with the values below; false: end the program with `status` (0 after the help text,
     * 1 after a command-line error), whose text has been printed already */
    bool run = false;
    int status = 0;
    std::string data_file, output_file;
    int k = 0, restarts = 0, maxiter = 0; /* none is negative when run is true */
};

/* Parses the arguments after argv[0] as `program`'s (the name its help example and its hint line show).
 * --help prints the help text on standard error; a line the option parser refuses, or a negative count, prints
 * "Error: " with the reason and then "Try PROGRAM --help" on standard error. With `speak` false nothing is
 * printed and the verdict is the same: of the ranks of a job that all parse one command line, one speaks. */
kmeans_command_line parse_kmeans_command_line(int argc, char** argv, const char* program, bool speak);

#endif

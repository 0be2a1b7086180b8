#!/usr/bin/python3
"""The black-box cases of vexo_kmeans (tests/tools/test_cli.py, KmeansTest) run against vexo_kmeans_mpi on P
ranks: the same console lines, exit statuses and files, where the program names itself vexo_kmeans_mpi (the
usage example of the help and the hint after a bad command line).

    test_mpi_cli.py --ranks P build/mpi/vexo_kmeans_mpi [unittest arguments]
"""
import argparse
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import test_cli  # noqa: E402
from mpi_launch import mpirun, require_mpirun  # noqa: E402

RANKS = 1

MPI_HINT = "Try vexo_kmeans_mpi --help\n"
test_cli.KMEANS_HINT = MPI_HINT
single_process_golden = test_cli.golden


def golden(name):
    text = single_process_golden(name)
    if name == "vexo_kmeans_help.txt":
        example = "  vexo_kmeans --k 2 --data example.txt"
        assert example in text
        text = text.replace(example, "  vexo_kmeans_mpi --k 2 --data example.txt")
    return text


test_cli.golden = golden


class MpiKmeansTest(test_cli.KmeansTest):
    hint = MPI_HINT

    def run_program(self, args, threads=None):
        """threads: the VEXO_THREADS value to run with (None: as inherited); mpirun hands it to the ranks."""
        env = dict(os.environ)
        if threads is not None:
            env["VEXO_THREADS"] = threads
        p = subprocess.run(mpirun(RANKS, test_cli.PROGRAMS["kmeans"], args), cwd=self.dir, capture_output=True,
                           text=True, timeout=300, env=env)
        return p.returncode, p.stdout, p.stderr

    def test_lost_standard_output_is_a_failure(self):
        # Rank 0 prints every console line; when they do not reach its standard output (a full disk, a closed
        # descriptor or pipe), the job says so and ends with status 1, the center file written as ever. Under mpirun a
        # rank's standard output is a pipe to mpirun, which drops what it cannot write itself and still ends
        # with 0: so each rank's standard output is redirected by a wrapper, and on one rank the program is
        # also started alone, without mpirun.
        self.prepare()
        status, _, _ = self.run_program(self.run_args)
        self.assertEqual(status, 0)
        expected = [self.read(name) for name in self.outputs]
        program = [test_cli.PROGRAMS["kmeans"]] + self.run_args
        # A pipe whose reader has gone before the rank starts (... | head -1 later on).
        # Python ignores SIGPIPE and the program would inherit that: the wrapper restores the default.
        closed_pipe = ("import os, signal, sys; signal.signal(signal.SIGPIPE, signal.SIG_DFL); "
                       "reader, writer = os.pipe(); os.close(reader); os.dup2(writer, 1); "
                       "os.execvp(sys.argv[1], sys.argv[1:])")
        for what, wrapper in [("a full disk", ["sh", "-c", 'exec "$@" > /dev/full', "sh"]),
                              ("a closed descriptor", ["sh", "-c", 'exec "$@" >&-', "sh"]),
                              ("a closed pipe", [sys.executable, "-c", closed_pipe])]:
            launches = [("mpirun", mpirun(RANKS, program[0], program[1:], wrapper))]
            if RANKS == 1:
                launches.append(("alone", wrapper + program))
            for launch, command in launches:
                with self.subTest(what, launch=launch):
                    for name in self.outputs:
                        os.remove(os.path.join(self.dir, name))
                    p = subprocess.run(command, cwd=self.dir, stdin=subprocess.DEVNULL, capture_output=True,
                                       text=True, timeout=300)
                    self.assertEqual((p.returncode, p.stdout, p.stderr), (1, "", "Failed to write standard output\n"))
                    self.assertEqual([self.read(name) for name in self.outputs], expected)


def main():
    global RANKS
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ranks", type=int, required=True)
    parser.add_argument("program", help="path of vexo_kmeans_mpi")
    args, rest = parser.parse_known_args()
    require_mpirun()
    RANKS = args.ranks
    test_cli.PROGRAMS["kmeans"] = os.path.abspath(args.program)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()

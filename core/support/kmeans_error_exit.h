/* The error path of the command-line programs (kmeans_error.cpp): the core's message on standard output,
 * exit status -1. */
#ifndef VEXO_KMEANS_ERROR_EXIT_H
#define VEXO_KMEANS_ERROR_EXIT_H

/* Called, when set, before the message is printed: a program that keeps a status line on a terminal erases it
 * here, so that the message starts a line of its own and nothing of the status is left behind at the exit. */
namespace vexo {

extern void (*before_kmeans_error_exit)();

} // namespace vexo

#endif

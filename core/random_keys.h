/* The values of the process-wide generator rand(), drawn many at a time.
 *
 * rand() takes a lock on every call. draw_rand_values() gives the next n values rand() would return, in order,
 * and leaves the generator exactly where n calls of rand() leave it, stepping the GNU C library's additive
 * feedback generator in user space when that is the generator's current kind; otherwise it calls rand() n times.
 *
 * While it runs, the process-wide generator briefly points at a scratch state: no other thread may draw from
 * rand() at the same time (a run's draws are only reproducible without such draws anyway). */
#ifndef VEXO_RANDOM_KEYS_H
#define VEXO_RANDOM_KEYS_H

/* out[0..n-1] = the next n values of rand(); the generator is left where n calls of rand() leave it. */
void draw_rand_values(unsigned* out, unsigned n);

/* The same through n calls of rand(). */
void draw_rand_values_plainly(unsigned* out, unsigned n);

/* Whether draw_rand_values() would step the generator in user space from its current state: the GNU C
 * library's degree-31 additive generator, checked once against rand() itself. */
bool rand_state_is_steppable();

#endif

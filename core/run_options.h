/* Options of one k-means run beyond those of kmeans_run: the choice of the lower-bound matrix, the end rule, a
 * pass cap for tests, and how the run ended. Internal to the core and its tests (not installed). */
#ifndef VEXO_RUN_OPTIONS_H
#define VEXO_RUN_OPTIONS_H

enum class run_end {
    converged,       /* a pass moved no point and re-seeded no cluster */
    pass_limit,      /* maxiter passes, then the exhaustive assignment */
    repeated_state,  /* the state deciding the next pass repeated one of an earlier pass, with no re-seeding */
    duplicate_seeds, /* a cluster was empty and re-seeding could only duplicate a center */
    lasting_collapse, /* near the origin, clusters kept collapsing onto their points (not proven endless) */
    pass_cap         /* pass_cap passes (tests only) */
};

struct run_options {
    bool use_lower_bounds = true;
    bool end_rule = true;     /* false: the plain algorithm, which need not end: give a pass_cap */
    unsigned pass_cap = 0;    /* 0: none; else stop after that many passes (tests only) */
    run_end* ended = nullptr; /* out: how the run ended, when not null */
};

/* kmeans_run with options. maxiter as there (0: no limit). With a pass limit the end rules do not apply: the
 * run ends at the limit (or by itself) exactly as the plain algorithm does. A run stopped by pass_cap keeps the
 * centers of its last center update and the assignment of its last pass. */
double kmeans_run_options(double* CX, const double* X, unsigned* assignment, unsigned dims, unsigned nof_points,
                          unsigned nclus, unsigned maxiter, const run_options& options);

#endif

/* VLFeat's k-means from given initial centers, for bench/compare.
 *
 * Usage: vlfeat_bench_run ALGORITHM DATA CENTERS REPEAT THREADS BUDGET [ASSIGNMENT]
 *   ALGORITHM   elkan or lloyd, or quantize: only the nearest-center search of every point from CENTERS
 *               (vl_kmeans_quantize), timed alone; the assignment is that search's
 *   DATA        binary matrix: two little-endian uint64 (rows, cols), then rows*cols doubles
 *   CENTERS     the initial centers in the same format
 *   REPEAT      number of timed runs, each from the same centers
 *   THREADS     VLFeat's thread count (0: all the machine offers)
 *   BUDGET      seconds after which no further run starts (at least one run is made)
 *   ASSIGNMENT  where the 1-based cluster of every point goes, one per line (nearest final center)
 *
 * Prints one JSON object: the time of every run (vl_kmeans_refine_centers alone), the final energy (the sum
 * of squared distances) and the number of passes if VLFeat reports it. Runs to convergence: no iteration
 * limit to speak of and no minimum energy variation. */
#include <vl/generic.h>
#include <vl/kmeans.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

static double* read_matrix(const char* filename, uint64_t* rows, uint64_t* cols)
{
    FILE* f = fopen(filename, "rb");
    uint64_t shape[2];
    double* values;
    if (!f) {
        fprintf(stderr, "vlfeat_bench_run: cannot open \"%s\"\n", filename);
        exit(1);
    }
    if (fread(shape, sizeof shape[0], 2, f) != 2) {
        fprintf(stderr, "vlfeat_bench_run: \"%s\" has no matrix header\n", filename);
        exit(1);
    }
    values = malloc(shape[0] * shape[1] * sizeof(double) + 1);
    if (!values || fread(values, sizeof(double), shape[0] * shape[1], f) != shape[0] * shape[1]) {
        fprintf(stderr, "vlfeat_bench_run: cannot read the %llu x %llu matrix of \"%s\"\n",
                (unsigned long long)shape[0], (unsigned long long)shape[1], filename);
        exit(1);
    }
    fclose(f);
    *rows = shape[0];
    *cols = shape[1];
    return values;
}

int main(int argc, char** argv)
{
    uint64_t n, d, k, kd;
    double *X, *C, energy = 0.0, budget, spent = 0.0;
    int repeat, threads, r, quantize_only = 0;
    VlKMeansAlgorithm algorithm = VlKMeansLloyd;
    vl_uint32* assignment;

    if (argc < 7 || argc > 8) {
        fprintf(stderr, "usage: vlfeat_bench_run elkan|lloyd|quantize DATA CENTERS REPEAT THREADS BUDGET [ASSIGNMENT]\n");
        return 1;
    }
    if (strcmp(argv[1], "elkan") == 0)
        algorithm = VlKMeansElkan;
    else if (strcmp(argv[1], "lloyd") == 0)
        algorithm = VlKMeansLloyd;
    else if (strcmp(argv[1], "quantize") == 0)
        quantize_only = 1;
    else {
        fprintf(stderr, "vlfeat_bench_run: unknown algorithm \"%s\"\n", argv[1]);
        return 1;
    }
    X = read_matrix(argv[2], &n, &d);
    C = read_matrix(argv[3], &k, &kd);
    if (kd != d) {
        fprintf(stderr, "vlfeat_bench_run: centers of %llu coordinates for points of %llu\n",
                (unsigned long long)kd, (unsigned long long)d);
        return 1;
    }
    repeat = atoi(argv[4]);
    threads = atoi(argv[5]);
    budget = atof(argv[6]);
    if (repeat < 1) {
        fprintf(stderr, "vlfeat_bench_run: REPEAT must be at least 1\n");
        return 1;
    }
    vl_set_num_threads(threads > 0 ? (vl_size)threads : 0);

    printf("{\"tool\": \"vlfeat-%s\", \"threads\": %d, \"seconds\": [", argv[1], (int)vl_get_max_threads());
    assignment = malloc(n * sizeof *assignment);
    for (r = 0; r < repeat; ++r) {
        int last = r == repeat - 1 || spent > budget;
        VlKMeans* km = vl_kmeans_new(VL_TYPE_DOUBLE, VlDistanceL2);
        double t0;
        vl_kmeans_set_algorithm(km, algorithm);
        vl_kmeans_set_max_num_iterations(km, 1000000);
        vl_kmeans_set_min_energy_variation(km, 0.0);
        vl_kmeans_set_num_repetitions(km, 1);
        vl_kmeans_set_centers(km, C, d, k);
        t0 = now_seconds();
        if (quantize_only)
            vl_kmeans_quantize(km, assignment, NULL, X, n);
        else
            energy = vl_kmeans_refine_centers(km, X, n);
        t0 = now_seconds() - t0;
        spent += t0;
        last = last || spent > budget;
        printf("%s%.6g", r ? ", " : "", t0);
        if (last && argc == 8) {
            FILE* f;
            uint64_t p;
            if (!quantize_only)
                vl_kmeans_quantize(km, assignment, NULL, X, n);
            f = fopen(argv[7], "w");
            if (!f) {
                fprintf(stderr, "vlfeat_bench_run: cannot open \"%s\" for writing\n", argv[7]);
                return 1;
            }
            for (p = 0; p < n; ++p)
                fprintf(f, "%u\n", (unsigned)assignment[p] + 1);
            fclose(f);
        }
        vl_kmeans_delete(km);
        if (last)
            break;
    }
    printf("], \"sse\": %.17g}\n", energy);
    free(assignment);
    free(X);
    free(C);
    return 0;
}

#!/usr/bin/env python3
"""vexo's greedy k-means++ against scikit-learn's, on the two blob data sets where the start matters.

For each data set and seed: the time of the start alone (vexo.kmeans_plusplus, sklearn.cluster.kmeans_plusplus)
with one thread and with all threads, and the sse after one k-means run from that start (vexo.KMeans and
sklearn's KMeans with n_init=1), with the sse of the true partition beside. Prints a Markdown table.

    PYTHONPATH=build/python /usr/bin/python3 bench/kmeanspp_vs_sklearn.py [--seeds 10] [--quick] [--start-only]

--start-only times the starts alone (no k-means runs, no sse). Takes minutes (sklearn's runs dominate). To
time against a current numpy, unset OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE for this command (see the
docstring of bench/compare)."""
import argparse
import os
import time

import numpy as np
from sklearn.cluster import KMeans as SkKMeans
from sklearn.cluster import kmeans_plusplus as sk_kmeans_plusplus
from sklearn.datasets import make_blobs
from threadpoolctl import threadpool_limits

import vexo

CASES = [("blobs-1M-8", 1000000, 8, 256), ("blobs-300k-16", 300000, 16, 500)]


def timed(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def start_times(X, k, seed, threads):
    os.environ["VEXO_THREADS"] = str(threads)
    with threadpool_limits(threads):
        norms = (X * X).sum(axis=1)
        t_sk, _ = timed(lambda: sk_kmeans_plusplus(X, k, x_squared_norms=norms, random_state=seed))
        t_vexo, _ = timed(lambda: vexo.kmeans_plusplus(X, k, random_state=seed))
    return t_vexo, t_sk


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=10)
    parser.add_argument("--quick", action="store_true", help="a tenth of the points, 3 seeds")
    parser.add_argument("--start-only", action="store_true", help="time the starts alone, without the runs")
    args = parser.parse_args()
    if args.start_only:
        return start_only(range(1, 1 + (3 if args.quick else args.seeds)), args.quick)
    # Seeds from 1: vexo's generator, like srand, draws for seed 0 what it draws for seed 1.
    seeds = range(1, 1 + (3 if args.quick else args.seeds))
    threads = os.cpu_count() or 1
    rows = []
    for name, n, d, k in CASES:
        if args.quick:
            n //= 10
        X, truth = make_blobs(n_samples=n, n_features=d, centers=k, cluster_std=1.0, random_state=0)
        X = np.ascontiguousarray(X, dtype=np.float64)
        means = np.array([X[truth == j].mean(axis=0) for j in range(k)])
        true_sse = float(((X - means[truth]) ** 2).sum())
        sse_vexo, sse_sk, t1, tn = [], [], [], []
        for seed in seeds:
            t1.append(start_times(X, k, seed, 1))
            tn.append(start_times(X, k, seed, threads))
            os.environ["VEXO_THREADS"] = str(threads)
            sse_vexo.append(vexo.KMeans(k, random_state=seed).fit(X).inertia_)
            with threadpool_limits(threads):
                sse_sk.append(SkKMeans(k, init="k-means++", n_init=1, random_state=seed).fit(X).inertia_)
            print(f"{name} seed {seed}: sse vexo {sse_vexo[-1]:.6g} sklearn {sse_sk[-1]:.6g}; start 1 thread "
                  f"vexo {t1[-1][0]:.3f}s sklearn {t1[-1][1]:.3f}s, {threads} threads vexo {tn[-1][0]:.3f}s "
                  f"sklearn {tn[-1][1]:.3f}s", flush=True)
        t1, tn = np.median(np.array(t1), axis=0), np.median(np.array(tn), axis=0)
        rows.append(f"| {name} ({n} x {d}, k={k}) | {np.mean(sse_vexo):.5g} | {np.mean(sse_sk):.5g} | "
                    f"{100 * (np.mean(sse_vexo) / np.mean(sse_sk) - 1):+.2f}% | {true_sse:.5g} | "
                    f"{t1[0]:.2f} / {t1[1]:.2f} | {tn[0]:.2f} / {tn[1]:.2f} |")
    print()
    print(f"Mean sse over {len(seeds)} seeds after one run from each tool's own k-means++ start; median seconds "
          f"of the start alone, vexo / scikit-learn, with 1 and {threads} threads.")
    print()
    print("| case | sse vexo | sse scikit-learn | vexo vs sklearn | true partition | start, 1 thread | "
          f"start, {threads} threads |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for row in rows:
        print(row)


def start_only(seeds, quick):
    threads = os.cpu_count() or 1
    print(f"load average {os.getloadavg()[0]:.1f} at the start, {threads} CPUs", flush=True)
    rows = []
    for name, n, d, k in CASES:
        if quick:
            n //= 10
        X, _ = make_blobs(n_samples=n, n_features=d, centers=k, cluster_std=1.0, random_state=0)
        X = np.ascontiguousarray(X, dtype=np.float64)
        t1 = [start_times(X, k, seed, 1) for seed in seeds]
        tn = [start_times(X, k, seed, threads) for seed in seeds]
        for seed, a, b in zip(seeds, t1, tn):
            print(f"{name} seed {seed}: start 1 thread vexo {a[0]:.3f}s sklearn {a[1]:.3f}s, {threads} threads "
                  f"vexo {b[0]:.3f}s sklearn {b[1]:.3f}s", flush=True)
        t1, tn = np.median(np.array(t1), axis=0), np.median(np.array(tn), axis=0)
        rows.append(f"| {name} ({n} x {d}, k={k}) | {t1[0]:.2f} / {t1[1]:.2f} | {t1[1] / t1[0]:.1f} | "
                    f"{tn[0]:.2f} / {tn[1]:.2f} | {tn[1] / tn[0]:.1f} |")
    print(f"load average {os.getloadavg()[0]:.1f} at the end")
    print()
    print(f"Median seconds of the start alone over {len(seeds)} seeds, vexo / scikit-learn, and how many times "
          f"faster vexo's is, with 1 and {threads} threads.")
    print()
    print(f"| case | 1 thread | sklearn/vexo | {threads} threads | sklearn/vexo |")
    print("|---|---:|---:|---:|---:|")
    for row in rows:
        print(row)


if __name__ == "__main__":
    main()

"""Runs one peer k-means tool on one case and prints one JSON object; started by bench/compare.

    python3 peers.py TOOL DATA.f64 CENTERS.f64 THREADS REPEAT BUDGET ASSIGNMENT [NITER]

TOOL is sklearn-elkan, sklearn-lloyd, opencv, faiss or loadtxt (which times numpy.loadtxt on DATA, a text
file, and needs no centers), or a nearest-center search of every point against the given centers alone:
search-sklearn (pairwise_distances_argmin, double), search-faiss (IndexFlatL2, float32) or search-opencv
(BFMatcher with NORM_L2, float32). Every tool starts from the given centers and runs to convergence; FAISS has no
convergence test and runs NITER iterations (bench/compare passes vexo's number of center updates). A run is
repeated REPEAT times, or fewer once BUDGET seconds are spent; only the clustering call itself is timed.
The thread limit is set here through each library's own control; compare sets OMP_NUM_THREADS too.
"""
import json
import sys
import time

import numpy as np

from bench_data import read_binary


def nearest(X, C):
    """Nearest center of every point by direct squared differences (no norm expansion), ties to the lower index."""
    labels = np.empty(X.shape[0], dtype=np.int64)
    step = max(1, 4000000 // (C.shape[0] * C.shape[1]))
    for s in range(0, X.shape[0], step):
        diff = X[s:s + step, None, :] - C[None, :, :]
        labels[s:s + step] = np.argmin(np.einsum("pkd,pkd->pk", diff, diff), axis=1)
    return labels


def timed(repeat, budget, run):
    seconds, result = [], None
    start = time.perf_counter()
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = run()
        seconds.append(time.perf_counter() - t0)
        if time.perf_counter() - start > budget:
            break
    return seconds, result


def sse_of(X, labels, C):
    d = X - C[labels]
    return float(np.einsum("pd,pd->", d, d))


def nearest_search(tool, X, C, threads, repeat, budget):
    """The peer's nearest center of every point (0-based labels) and the seconds of each timed search; the
    conversion to float32 is not timed."""
    if tool == "search-sklearn":
        from sklearn.metrics import pairwise_distances_argmin
        from threadpoolctl import threadpool_limits
        with threadpool_limits(limits=threads):
            seconds, labels = timed(repeat, budget, lambda: pairwise_distances_argmin(X, C))
        return labels, seconds
    X32 = np.ascontiguousarray(X, dtype=np.float32)
    C32 = np.ascontiguousarray(C, dtype=np.float32)
    if tool == "search-faiss":
        import faiss
        faiss.omp_set_num_threads(threads)
        def run():
            index = faiss.IndexFlatL2(X.shape[1])
            index.add(C32)
            return index.search(X32, 1)[1].ravel()
        return timed(repeat, budget, run)[::-1]
    if tool == "search-opencv":
        import cv2
        cv2.setNumThreads(threads)
        matcher = cv2.BFMatcher(cv2.NORM_L2)
        def run():
            return np.fromiter((m.trainIdx for m in matcher.match(X32, C32)), dtype=np.int64, count=X.shape[0])
        return timed(repeat, budget, run)[::-1]
    raise SystemExit("peers.py: unknown tool " + tool)


def main(argv):
    tool, data, centers, threads, repeat, budget, out = argv[1:8]
    threads, repeat, budget = int(threads), int(repeat), float(budget)
    niter = int(argv[8]) if len(argv) > 8 else 0
    info = dict(tool=tool, threads=threads)

    if tool == "loadtxt":
        seconds, _ = timed(repeat, budget, lambda: np.loadtxt(data))
        print(json.dumps(dict(info, seconds=seconds)))
        return 0

    X = read_binary(data)
    C0 = read_binary(centers)
    n, k = X.shape[0], C0.shape[0]
    if tool.startswith("search-"):
        labels, seconds = nearest_search(tool, X, C0, threads, repeat, budget)
        np.savetxt(out, np.asarray(labels, dtype=np.int64) + 1, fmt="%d")
        print(json.dumps(dict(info, seconds=seconds)))
        return 0

    if tool.startswith("sklearn-"):
        from sklearn.cluster import KMeans
        from threadpoolctl import threadpool_limits

        def run():
            km = KMeans(n_clusters=k, init=C0, n_init=1, tol=0.0, max_iter=1000000,
                        algorithm=tool.split("-", 1)[1])
            with threadpool_limits(limits=threads):
                km.fit(X)
            return km
        seconds, km = timed(repeat, budget, run)
        labels, sse, info["passes"] = km.labels_, float(km.inertia_), int(km.n_iter_)
    elif tool == "opencv":
        import cv2
        cv2.setNumThreads(threads)
        X32 = np.ascontiguousarray(X, dtype=np.float32)
        # OpenCV starts from labels, not centers: the labels of the nearest initial center give, after its
        # first center update, the same centers as the other tools' first update.
        start = nearest(X, C0).astype(np.int32).reshape(-1, 1)
        criteria = (cv2.TERM_CRITERIA_EPS + cv2.TERM_CRITERIA_MAX_ITER, 1000000, 0.0)

        def run():
            return cv2.kmeans(X32, k, start.copy(), criteria, 1, cv2.KMEANS_USE_INITIAL_LABELS)
        seconds, (_, labels, C) = timed(repeat, budget, run)
        labels = labels.ravel().astype(np.int64)
        sse = sse_of(X, labels, C.astype(np.float64))
    elif tool == "faiss":
        import faiss
        faiss.omp_set_num_threads(threads)
        X32 = np.ascontiguousarray(X, dtype=np.float32)
        C32 = np.ascontiguousarray(C0, dtype=np.float32)

        def run():
            km = faiss.Kmeans(X.shape[1], k, niter=niter, nredo=1, verbose=False, seed=1,
                              max_points_per_centroid=n, min_points_per_centroid=1)
            km.train(X32, init_centroids=C32)
            return km
        seconds, km = timed(repeat, budget, run)
        _, labels = km.index.search(X32, 1)
        labels = labels.ravel().astype(np.int64)
        sse = sse_of(X, labels, km.centroids.astype(np.float64))
        info["passes"] = niter
    else:
        print("peers.py: unknown tool " + tool, file=sys.stderr)
        return 2

    np.savetxt(out, np.asarray(labels, dtype=np.int64) + 1, fmt="%d")
    print(json.dumps(dict(info, seconds=seconds, sse=sse)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

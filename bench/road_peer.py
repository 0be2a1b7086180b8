"""scikit-learn doing the program's job, started by bench/road.py; prints one JSON object:

    python3 road_peer.py DATA.txt K N_INIT THREADS OUTPUT

numpy.loadtxt reads the text file, KMeans(init="random", n_init=N_INIT) clusters it, numpy.savetxt writes the
centers. Timed from before the read to after the write (the interpreter's start and the imports are left out,
which favours the peer)."""
import json
import sys
import time

import numpy as np
from sklearn.cluster import KMeans
from threadpoolctl import threadpool_limits


def main(argv):
    data, k, n_init, threads, out = argv[1], int(argv[2]), int(argv[3]), int(argv[4]), argv[5]
    with threadpool_limits(limits=threads):
        t0 = time.perf_counter()
        X = np.loadtxt(data)
        t1 = time.perf_counter()
        km = KMeans(n_clusters=k, init="random", n_init=n_init, random_state=0).fit(X)
        t2 = time.perf_counter()
        np.savetxt(out, km.cluster_centers_)
        t3 = time.perf_counter()
    print(json.dumps(dict(seconds=t3 - t0, read=t1 - t0, cluster=t2 - t1, write=t3 - t2,
                          sse=float(km.inertia_), iterations=int(km.n_iter_))))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

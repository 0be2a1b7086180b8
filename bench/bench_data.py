"""The benchmark cases and their data, generated deterministically into bench/data/.

Every case is a data matrix and a set of initial centers shared by every tool. Per case the folder holds
  <case>.txt           the points as a text matrix (one point per line, %.17g, so every value reads back exactly)
  <case>.f64           the same points in binary: two little-endian uint64 (rows, cols), then the doubles
  <case>.centers.txt   the initial centers, likewise
  <case>.centers.f64
  <case>.json          shape, k, generator parameters and the SHA-256 of both text files

Synthetic data come from numpy's legacy RandomState, whose streams numpy keeps fixed across versions.
The initial centers are the first k distinct points of a fixed permutation of the points: distinct so
that no tool starts with two coinciding centers, which each would resolve its own way.
"""
import gzip
import hashlib
import json
import os

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DATA_DIR = os.path.join(HERE, "data")
GENERATOR_VERSION = 2

# "small" cases get more timed repetitions. The blobs' spread of 4 lets neighbouring blobs touch: with tight,
# far-apart blobs clusters empty in the first passes, every tool refills them its own way, and the tools then
# no longer make the same passes, so their times would compare different work.
CASES = {
    "blobs-100k-16": dict(kind="blobs", n=100000, d=16, k=100, seed=1, spread=4.0, small=False),
    "blobs-50k-128": dict(kind="blobs", n=50000, d=128, k=256, seed=2, spread=4.0, small=False),
    "uniform-20k-100": dict(kind="uniform", n=20000, d=100, k=100, seed=3, small=False),
    "digits": dict(kind="digits", n=1797, d=64, k=10, seed=4, small=True),
    "letter": dict(kind="letter", n=20000, d=16, k=26, seed=5, small=True),
}

# The end-to-end cases of the user's road (bench/compare --road) beyond the cases above: the program's own job
# on a large file. Not part of the default comparison.
ROAD_CASES = {
    "blobs-1m-8": dict(kind="blobs", n=1000000, d=8, k=256, seed=6, spread=4.0, small=False),
}

# The cases of the nearest-center search alone (bench/compare --search) beyond the cases above.
SEARCH_CASES = {
    "blobs-100k-128": dict(kind="blobs", n=100000, d=128, k=256, seed=7, spread=4.0, small=False),
}

# SHA-256 of <case>.txt and <case>.centers.txt as this generator writes them. A machine that produces other
# files (another numpy stream, another copy of a shipped data set) benchmarks other data, and ensure() says so.
EXPECTED_SHA256 = {
    "blobs-100k-16": ("3915796b6f2b09f0c8f50e1f71ca6af62d1abdb04cd86c47af73dbdfa844f110",
        "12ec20e12364c528b1842e4b399f40847afc64091e742efec57789f744769c8b"),
    "blobs-50k-128": ("ae00f8aa73ae9c8669a399825819b3f4de1465b7a21f4053439c6be8133aaf79",
        "c2e61251be0aef2dfe93fba447240e3e06103f8cad7c0a09c98f2093c89d929f"),
    "uniform-20k-100": ("5590c1092f551fe445946a0caf61e4d134dc660e73e2f674bba3e2ec2a2291c5",
        "08cffe3282ba1e83b3642a2288daecce930e1ec35b8193c9dfb17fa57ad25b28"),
    "digits": ("5b547d8a32314e556f0332d34e6a9d33979c53e9c41ba7f120c46c074e1cc3f9",
        "0589730a03ed70fc7110031d4ceabab0afed5d95ecab8b74e03c265062db2b4c"),
    "letter": ("10e26886aea34842ed65e3a5c9f9c380bc9611c6b4c9e187d39954d18835acb6",
        "b370e256b684fd0ae24b8a37cabb4cfccb7d9c67809c59f4576b5707df2ef652"),
}

LETTER_PATHS = [
    "/usr/share/doc/opencv-doc/examples/data/letter-recognition.data",
    "/usr/share/doc/opencv-doc/examples/data/letter-recognition.data.gz",
]


def blobs(n, d, k, seed, spread):
    """Gaussian blobs: k centers uniform in [-10, 10)^d, every point a random center plus spread times a
    standard normal vector."""
    rs = np.random.RandomState(seed)
    centers = rs.uniform(-10.0, 10.0, size=(k, d))
    labels = rs.randint(0, k, size=n)
    return centers[labels] + spread * rs.standard_normal(size=(n, d))


def uniform(n, d, seed):
    """Points uniform in the unit cube [0, 1)^d."""
    return np.random.RandomState(seed).uniform(0.0, 1.0, size=(n, d))


def digits():
    from sklearn.datasets import load_digits  # ships with python3-sklearn, no download
    return np.asarray(load_digits().data, dtype=np.float64)


def letter():
    """The 16 integer attributes of the UCI letter-recognition set (the letter in column 0 is dropped)."""
    for path in LETTER_PATHS:
        if os.path.exists(path):
            opener = gzip.open if path.endswith(".gz") else open
            with opener(path, "rt") as f:
                rows = [line.strip().split(",")[1:] for line in f if line.strip()]
            return np.asarray(rows, dtype=np.float64)
    raise FileNotFoundError("letter-recognition.data not found under /usr/share/doc/opencv-doc "
                            "(Debian package opencv-doc)")


def initial_centers(X, k, seed):
    """The first k distinct rows of X in the order of a fixed permutation."""
    order = np.random.RandomState(seed + 1000).permutation(X.shape[0])
    chosen, seen = [], set()
    for i in order:
        key = X[i].tobytes()
        if key not in seen:
            seen.add(key)
            chosen.append(i)
            if len(chosen) == k:
                return X[np.asarray(chosen)].copy()
    raise ValueError("fewer than %d distinct points" % k)


def make_points(params):
    kind = params["kind"]
    if kind == "blobs":
        return blobs(params["n"], params["d"], params["k"], params["seed"], params["spread"])
    if kind == "uniform":
        return uniform(params["n"], params["d"], params["seed"])
    if kind == "digits":
        return digits()
    if kind == "letter":
        return letter()
    raise ValueError("unknown kind " + kind)


def text_bytes(M):
    """M as a text matrix, %.17g, one blank between values, a newline after every row."""
    fmt = " ".join(["%.17g"] * M.shape[1]) + "\n"
    return "".join(fmt % tuple(row) for row in M.tolist()).encode("ascii")


def write_binary(path, M):
    with open(path, "wb") as f:
        np.asarray(M.shape, dtype="<u8").tofile(f)
        np.ascontiguousarray(M, dtype="<f8").tofile(f)


def read_binary(path):
    with open(path, "rb") as f:
        rows, cols = np.fromfile(f, dtype="<u8", count=2)
        return np.fromfile(f, dtype="<f8").reshape(int(rows), int(cols))


def paths(name, data_dir=DATA_DIR):
    base = os.path.join(data_dir, name)
    return dict(txt=base + ".txt", f64=base + ".f64", centers_txt=base + ".centers.txt",
                centers_f64=base + ".centers.f64", meta=base + ".json")


def matches_published(name, data_dir=DATA_DIR):
    """Whether the files of case `name` are byte for byte the ones this generator is known to write."""
    with open(paths(name, data_dir)["meta"]) as f:
        digests = json.load(f)["sha256"]
    return (digests["txt"], digests["centers_txt"]) == EXPECTED_SHA256.get(name)


def ensure(name, data_dir=DATA_DIR):
    """Writes the files of case `name` unless they exist from this generator version; returns their paths.
    Warns on standard error when the files differ from the published ones."""
    p = _ensure(name, data_dir)
    if name in EXPECTED_SHA256 and not matches_published(name, data_dir):
        import sys
        print("bench_data: %s differs from the published case data; results are not comparable with "
              "bench/RESULTS.md" % name, file=sys.stderr)
    return p


def _ensure(name, data_dir):
    params = CASES.get(name) or ROAD_CASES.get(name) or SEARCH_CASES[name]
    p = paths(name, data_dir)
    want = dict(params, name=name, generator=GENERATOR_VERSION)
    if all(os.path.exists(f) for f in p.values()):
        with open(p["meta"]) as f:
            meta = json.load(f)
        if {key: meta.get(key) for key in want} == want:
            return p
    os.makedirs(data_dir, exist_ok=True)
    X = make_points(params)
    if X.shape[1] != params["d"] or (params["kind"] in ("blobs", "uniform") and X.shape[0] != params["n"]):
        raise ValueError("case %s: generated %s, expected %d x %d" % (name, X.shape, params["n"], params["d"]))
    C = initial_centers(X, params["k"], params["seed"])
    digests = {}
    for key, M in (("txt", X), ("centers_txt", C)):
        data = text_bytes(M)
        digests[key] = hashlib.sha256(data).hexdigest()
        with open(p[key], "wb") as f:
            f.write(data)
    write_binary(p["f64"], X)
    write_binary(p["centers_f64"], C)
    meta = dict(want, n=int(X.shape[0]), sha256=digests)
    with open(p["meta"], "w") as f:
        json.dump(meta, f, indent=1)
    return p

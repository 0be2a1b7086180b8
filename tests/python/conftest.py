"""Shared helpers of the Python tests: the programs of the build, text matrix files, and exact oracles."""
import os
import subprocess
import sys

import numpy as np
import pytest

SOURCE_DIR = os.environ.get("VEXO_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
EXAMPLE_POINTS = os.path.join(SOURCE_DIR, "examples", "points.txt")
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "tools"))
from test_cli import drifting_grid  # noqa: E402  (the grid whose run a measured rule ends, k = 24)


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: registered with the slow tests (VEXO_SLOW_TESTS=ON) only")


def program(name):
    path = os.environ.get(name)
    if not path or not os.path.exists(path):
        pytest.skip(f"{name} (the path of the program) is not set; run the tests through CTest")
    return path


def write_matrix(path, M):
    """A text matrix file whose numbers read back exactly."""
    with open(path, "w") as f:
        for row in np.atleast_2d(M):
            f.write(" ".join("%.17g" % v for v in row) + "\n")


def program_centers(tmp_path, X, k, restarts=0, maxiter=0):
    """The text lines of the center file that vexo_kmeans writes for X."""
    data, out = tmp_path / "data.txt", tmp_path / "centers.txt"
    write_matrix(data, X)
    subprocess.run([program("VEXO_KMEANS"), "--k", str(k), "--restarts", str(restarts), "--maxiter", str(maxiter),
                    "--data", str(data), "--output", str(out)], check=True, stdout=subprocess.DEVNULL)
    return out.read_text().splitlines()


def program_labels(tmp_path, X, centers):
    """The 0-based labels that vexo_assign writes for X and centers."""
    data, cluster, out = tmp_path / "data.txt", tmp_path / "cluster.txt", tmp_path / "labels.txt"
    write_matrix(data, X)
    write_matrix(cluster, centers)
    subprocess.run([program("VEXO_ASSIGN"), "--data", str(data), "--cluster", str(cluster),
                    "--assignment", str(out)], check=True, stdout=subprocess.DEVNULL)
    return np.loadtxt(out, dtype=np.int64, ndmin=1) - 1


def as_center_lines(centers):
    """Centers as the programs print them: %.12g, space separated."""
    return [" ".join("%.12g" % v for v in row) for row in centers]


def nearest_exhaustive(X, C):
    """Nearest center by brute force, with the core's arithmetic: squared differences summed in coordinate
    order, one square root, the lowest index among equally near centers."""
    acc = np.zeros((X.shape[0], C.shape[0]))
    for d in range(X.shape[1]):
        acc = acc + (X[:, None, d] - C[None, :, d]) ** 2
    return np.argmin(np.sqrt(acc), axis=1)


def blobs(n, d, k, seed, spread=0.5, scale=10.0):
    rs = np.random.RandomState(seed)
    centers = rs.uniform(-scale, scale, size=(k, d))
    truth = rs.randint(0, k, size=n)
    return centers[truth] + spread * rs.standard_normal((n, d)), truth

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


# The estimator checks vexo.KMeans is expected to fail, with the reasons.
ZERO_WEIGHTS = ("a weight of 0 leaves the point out of the means and the inertia, but the check shuffles the rows, "
                "and starts drawn in the other order number the same clusters otherwise (scikit-learn's KMeans "
                "fails it too)")
# By the check's test id: its name, with a variant's keywords. Its case of weights 1 (kind=ones) passes.
EXPECTED_FAILURES = {"check_sample_weights_invariance(kind=zeros)": ZERO_WEIGHTS}
# The zero-weight case has names of its own from scikit-learn 1.6 on (check_sample_weight_equivalence, split
# by dense and sparse data in 1.7), where expected_failed_checks takes the expected failures by name.
EXPECTED_FAILURES_BY_NAME = {name: ZERO_WEIGHTS for name in (
    "check_sample_weight_equivalence", "check_sample_weight_equivalence_on_dense_data",
    "check_sample_weight_equivalence_on_sparse_data")}


def check_estimator_expecting_failures(estimator):
    """scikit-learn's check_estimator, told of the expected failures where it takes them (1.6 on); before, the
    estimator's _xfail_checks tag skips them."""
    import inspect
    from sklearn.utils.estimator_checks import check_estimator
    if "expected_failed_checks" in inspect.signature(check_estimator).parameters:
        return check_estimator(estimator, expected_failed_checks=dict(EXPECTED_FAILURES_BY_NAME))
    return check_estimator(estimator)

"""Greedy k-means++ against a plain numpy rendering of the same algorithm, fed by the same random values."""
import os
import subprocess
import sys

import numpy as np
import pytest
from sklearn.metrics import adjusted_rand_score

import vexo
from vexo import _vexo
from conftest import EXAMPLE_POINTS, blobs


def kmeanspp_draw_count(k):
    """The generator's values one k-means++ start takes: two per uniform number."""
    return 2 + 2 * (k - 1) * (2 + int(np.floor(np.log(k))))


def reference_kmeanspp(X, k, seed, draws=None):
    """Greedy k-means++ step by step in numpy: squared distances summed in coordinate order, potentials and
    running sums in point order (np.cumsum adds in order), uniform numbers from two 31-bit draws (the
    generator's first values for `seed`, or the values given)."""
    if draws is None:
        draws = _vexo.additive_random_draws(seed, kmeanspp_draw_count(k)).tolist()
    draws = iter(draws)

    def uniform():
        high, low = next(draws), next(draws)
        return ((high << 22) | (low >> 9)) * 2.0**-53

    def squared(c):
        acc = np.zeros(len(X))
        for d in range(X.shape[1]):
            acc = acc + (X[:, d] - c[d]) ** 2
        return acc

    trials = 2 + int(np.floor(np.log(k)))
    chosen = [min(int(uniform() * len(X)), len(X) - 1)]
    nearest = squared(X[chosen[0]])
    for _ in range(1, k):
        running = np.cumsum(nearest)
        ids = [min(int(np.searchsorted(running, uniform() * running[-1], side="right")), len(X) - 1)
               for _ in range(trials)]
        terms = [np.minimum(nearest, squared(X[i])) for i in ids]
        potentials = [np.cumsum(t)[-1] for t in terms]
        best = int(np.argmin(potentials))
        chosen.append(ids[best])
        nearest = terms[best]
    return np.array(chosen)


CASES = [
    ("example", lambda: np.loadtxt(EXAMPLE_POINTS), 4),
    ("example-many", lambda: np.loadtxt(EXAMPLE_POINTS), 40),
    ("blobs", lambda: blobs(3000, 6, 25, seed=1, spread=1.0)[0], 25),
    ("duplicates", lambda: np.repeat(np.arange(12.0).reshape(6, 2), 50, axis=0), 6),
    ("single", lambda: np.random.RandomState(3).standard_normal((30, 3)), 1),
    ("all", lambda: np.random.RandomState(4).standard_normal((30, 3)), 30),
]


@pytest.mark.parametrize("name,make,k", CASES, ids=[c[0] for c in CASES])
@pytest.mark.parametrize("seed", [1, 7, 2**32 - 1])
def test_centers_follow_the_reference_exactly(name, make, k, seed):
    X = make()
    centers, indices = vexo.kmeans_plusplus(X, k, random_state=seed)
    assert np.array_equal(indices, reference_kmeanspp(X, k, seed))
    assert np.array_equal(centers, X[indices])


def test_distinct_points_are_chosen_while_there_are_any():
    X = np.repeat(np.arange(12.0).reshape(6, 2), 50, axis=0)
    for seed in range(10):
        centers, _ = vexo.kmeans_plusplus(X, 6, random_state=seed)
        assert len({tuple(c) for c in centers}) == 6


@pytest.mark.parametrize("threads", ["1", "2", "5", "7", "16", "64"])
def test_the_thread_count_changes_nothing(threads):
    # k-means++, the estimator, the runs of vexo.kmeans (a restart, a pass limit) and the batched search.
    script = ("import numpy as np, vexo, sys; X = np.random.RandomState(5).standard_normal((40011, 5)); "
              "c, i = vexo.kmeans_plusplus(X, 50, random_state=3); "
              "m = vexo.KMeans(20, random_state=9, n_init=2).fit(X); "
              "C, L, s = vexo.kmeans(X, c[:30], restarts=1, random_state=4); "
              "D, M, t = vexo.kmeans(X, c[:30], max_iter=3); "
              "out = [c, m.cluster_centers_, m.labels_, C, L, np.float64(s), D, M, np.float64(t), vexo.assign(X, c)]; "
              "sys.stdout.write(' '.join(a.tobytes().hex() for a in out))")
    env = dict(os.environ, VEXO_THREADS=threads)
    out = subprocess.run([sys.executable, "-c", script], env=env, check=True, capture_output=True, text=True).stdout
    env["VEXO_THREADS"] = "3"
    reference = subprocess.run([sys.executable, "-c", script], env=env, check=True, capture_output=True,
                               text=True).stdout
    assert out == reference


def test_an_unusable_thread_setting_is_a_value_error():
    script = "import numpy as np, vexo; vexo.kmeans_plusplus(np.zeros((5, 2)), 2)"
    out = subprocess.run([sys.executable, "-c", script], env=dict(os.environ, VEXO_THREADS="many"),
                         capture_output=True, text=True)
    assert out.returncode == 1 and "ValueError" in out.stderr and "VEXO_THREADS" in out.stderr


def test_kmeanspp_starts_find_separated_blobs():
    X, truth = blobs(4000, 4, 30, seed=12, spread=0.3, scale=20.0)
    for seed in range(5):
        model = vexo.KMeans(30, random_state=seed).fit(X)
        assert adjusted_rand_score(truth, model.labels_) > 0.97


def test_n_init_keeps_the_least_true_sse_when_every_sse_overflows():
    """40 points at -L, 40 at 0 and 80 at L, L the largest coordinate of one dimension: the sse of every run
    is inf (about 5 or 6.7 times the largest double), and n_init must still keep the run of least true sse, as
    summed in 80-bit long double. No cluster empties here, so each run draws nothing but its k-means++ start
    and can be run alone from it."""
    assert np.finfo(np.longdouble).maxexp > np.finfo(np.float64).maxexp
    limit = 0.5 * np.sqrt(np.finfo(np.float64).max) * (1 - 2.0**-20)
    X = np.concatenate([np.full(40, -limit), np.zeros(40), np.full(80, limit)]).reshape(-1, 1)
    k, n_init, seed = 2, 8, 2
    draws = _vexo.additive_random_draws(seed, n_init * kmeanspp_draw_count(k)).tolist()
    runs = []
    for r in range(n_init):
        # The reference on X scaled by 2^-600, exactly, whose potentials stay finite: the draws of sums free of
        # the exponent limit, as the core's scaled sums give them.
        start = reference_kmeanspp(X * 2.0**-600, k, seed,
                                   draws[r * kmeanspp_draw_count(k):(r + 1) * kmeanspp_draw_count(k)])
        centers, labels, sse = vexo.kmeans(X, X[start])
        assert sse == np.inf
        diff = X.astype(np.longdouble)[:, 0] - centers.astype(np.longdouble)[labels, 0]
        runs.append((centers, labels, np.sum(diff * diff)))
    true_sse = [run[2] for run in runs]
    least = int(np.argmin(true_sse))  # the first of the least
    assert least > 0 and max(true_sse) > true_sse[least], "the runs must differ and the first must not be best"

    single = vexo.KMeans(k, init="k-means++", n_init=1, random_state=seed).fit(X)
    assert np.array_equal(single.cluster_centers_, runs[0][0]), "the first run alone is the call's first run"

    model = vexo.KMeans(k, init="k-means++", n_init=n_init, random_state=seed).fit(X)
    assert np.array_equal(model.cluster_centers_, runs[least][0])
    assert np.array_equal(model.labels_, runs[least][1])
    assert model.inertia_ == np.inf

"""sample_weight: weighted means, inertia and starts, the same on any thread count, weights of 1 as none."""
import os
import subprocess
import sys

import numpy as np
import pytest

import vexo
from conftest import blobs, nearest_exhaustive

STARTS = ["k-means++", "random", "origin"]


def integer_weights(n, seed, zeros=True):
    w = np.random.RandomState(seed).randint(0 if zeros else 1, 5, size=n).astype(np.float64)
    w[0] = 1.0
    return w


def test_weighted_fits_are_the_same_on_1_3_and_8_threads():
    # enough points that every thread count splits them, restarts of every start, k-means++, score
    script = ("import numpy as np, vexo, sys; rs = np.random.RandomState(5); X = rs.standard_normal((30011, 4)); "
              "w = rs.randint(0, 4, len(X)) * 0.75; out = []\n"
              "for init in ('k-means++', 'random', 'origin'):\n"
              "    m = vexo.KMeans(12, init=init, n_init=3, random_state=2).fit(X, sample_weight=w)\n"
              "    s = m.score(X, sample_weight=w)\n"
              "    out += [m.cluster_centers_, m.labels_, np.float64(m.inertia_), np.float64(s)]\n"
              "c, i = vexo.kmeans_plusplus(X, 40, sample_weight=w, random_state=3)\n"
              "C, L, s = vexo.kmeans(X, 15, restarts=2, sample_weight=w)\n"
              "out += [c, i, C, L, np.float64(s)]\n"
              "sys.stdout.write(' '.join(a.tobytes().hex() for a in out))")
    outputs = set()
    for threads in ("1", "3", "8"):
        env = dict(os.environ, VEXO_THREADS=threads)
        outputs.add(subprocess.run([sys.executable, "-c", script], env=env, check=True, capture_output=True,
                                   text=True).stdout)
    assert len(outputs) == 1


@pytest.mark.parametrize("init", STARTS)
def test_weights_of_one_are_no_weights_bit_for_bit(init):
    X, _ = blobs(900, 3, 7, seed=4, spread=2.0)
    ones = np.ones(len(X))
    plain = vexo.KMeans(7, init=init, n_init=3, random_state=5).fit(X)
    weighted = vexo.KMeans(7, init=init, n_init=3, random_state=5).fit(X, sample_weight=ones)
    assert weighted.cluster_centers_.tobytes() == plain.cluster_centers_.tobytes()
    assert np.array_equal(weighted.labels_, plain.labels_) and weighted.n_iter_ == plain.n_iter_
    assert weighted.inertia_ == plain.inertia_ and weighted.score(X, sample_weight=ones) == plain.score(X)
    # a common weight that is a power of two scales the weighted sums exactly: the same fit, the inertia scaled
    doubled = vexo.KMeans(7, init=init, n_init=3, random_state=5).fit(X, sample_weight=2.0)
    assert doubled.cluster_centers_.tobytes() == plain.cluster_centers_.tobytes()
    assert doubled.inertia_ == 2.0 * plain.inertia_


def test_weights_of_one_are_no_weights_in_the_functions():
    X, _ = blobs(700, 2, 5, seed=8, spread=1.5)
    ones = np.ones(len(X))
    for a, b in [(vexo.kmeans(X, 5, restarts=3), vexo.kmeans(X, 5, restarts=3, sample_weight=ones)),
                 (vexo.kmeans(X, X[:5], restarts=2, random_state=3),
                  vexo.kmeans(X, X[:5], restarts=2, random_state=3, sample_weight=ones)),
                 (vexo.kmeans_plusplus(X, 9, random_state=4), vexo.kmeans_plusplus(X, 9, random_state=4,
                                                                                   sample_weight=ones))]:
        assert [np.asarray(v).tobytes() for v in a] == [np.asarray(v).tobytes() for v in b]


@pytest.mark.parametrize("init", STARTS)
def test_a_weighted_fit_ends_at_the_weighted_means_of_its_nearest_points(init):
    """The oracle of a weighted Lloyd fixed point: every label the nearest center, every center the weighted
    mean of its points (np.average), and the inertia the weighted sum of squared distances."""
    X, _ = blobs(1200, 3, 6, seed=11, spread=2.5)
    w = np.random.RandomState(2).uniform(0.0, 3.0, len(X))
    w[::10] = 0.0
    m = vexo.KMeans(6, init=init, n_init=2, random_state=7).fit(X, sample_weight=w)
    assert np.array_equal(m.labels_, nearest_exhaustive(X, m.cluster_centers_))
    for j in range(6):
        members = m.labels_ == j
        np.testing.assert_allclose(m.cluster_centers_[j], np.average(X[members], axis=0, weights=w[members]),
                                   rtol=1e-12, atol=1e-12)
    squared = ((X - m.cluster_centers_[m.labels_]) ** 2).sum(axis=1)
    assert m.inertia_ == pytest.approx(np.dot(w, squared), rel=1e-12)
    assert m.score(X, sample_weight=w) == -m.inertia_


def test_integer_weights_fit_as_repeated_rows():
    X, _ = blobs(600, 2, 5, seed=6, spread=1.0)
    w = integer_weights(len(X), seed=3)
    repeated = np.repeat(X, w.astype(int), axis=0)
    start = X[[0, 150, 300, 450, 599]]
    for init, kwargs in [(start, {}), ("k-means++", {"random_state": 1})]:
        weighted = vexo.KMeans(5, init=init, **kwargs).fit(X, sample_weight=w)
        rows = vexo.KMeans(5, init=init, **kwargs).fit(repeated)
        # the same clusters (the label of every original row of positive weight), centers and inertia to rounding
        assert np.array_equal(np.repeat(weighted.labels_, w.astype(int)), rows.labels_)
        np.testing.assert_allclose(weighted.cluster_centers_, rows.cluster_centers_, rtol=1e-12, atol=1e-12)
        assert weighted.inertia_ == pytest.approx(rows.inertia_, rel=1e-12)
        assert weighted.score(X, sample_weight=w) == pytest.approx(rows.score(repeated), rel=1e-12)


def test_points_of_weight_0_never_start_a_cluster():
    """50 far points of weight 0 beside 40 of positive weight. A start on one of them would hold a cluster of
    weight 0, which keeps its center out there; the starts are watched directly too (a hook sees each run's
    start, and with the hook the fit is the one without it)."""
    rs = np.random.RandomState(3)
    X = np.vstack([rs.standard_normal((40, 2)), 1000.0 + rs.uniform(0, 100, (50, 2))])
    w = np.r_[rs.uniform(0.5, 2.0, 40), np.zeros(50)]
    idx = vexo.kmeans_plusplus(X, 40, sample_weight=w, random_state=0)[1]
    assert sorted(idx) == list(range(40))
    for seed in range(20):
        assert (w[vexo.kmeans_plusplus(X, 6, sample_weight=w, random_state=seed)[1]] > 0).all()
    for init in ("random", "k-means++"):
        starts = []

        def hook(run, pass_, changes, centers, labels):
            if pass_ < 0:
                starts.extend(map(tuple, centers))
            return False

        plain = vexo.KMeans(4, init=init, n_init=6, random_state=2).fit(X, sample_weight=w)
        hooked = vexo._vexo.cluster(X, np.empty((0, 0)), 4, init, 6, 0, 2, on_pass=hook, sample_weight=w)
        assert hooked[0].tobytes() == plain.cluster_centers_.tobytes()
        assert len(starts) == 24 and set(starts) <= set(map(tuple, X[:40]))
        assert (np.abs(plain.cluster_centers_) < 100).all()
    # the core's own restarts, after a first run from given centers
    centers = vexo.kmeans(X, X[:4], restarts=8, random_state=4, sample_weight=w)[0]
    assert (np.abs(centers) < 100).all()


def test_a_cluster_whose_points_all_weigh_0_keeps_its_center():
    X = np.array([[0.0], [1.0], [2.0], [10.0], [11.0], [30.0], [31.0]])
    w = np.array([1.0, 1.0, 1.0, 2.0, 2.0, 0.0, 0.0])
    start = np.array([[0.5], [10.5], [29.0]])
    centers, labels, sse = vexo.kmeans(X, start, sample_weight=w)
    assert centers.tolist() == [[1.0], [10.5], [29.0]] and labels.tolist() == [0, 0, 0, 1, 1, 2, 2]
    assert sse == 2.0 + 2 * 2 * 0.25

"""vexo.kmeans and vexo.assign against the programs' files and an exhaustive search."""
import ctypes
import re
import subprocess
import sys
import threading
import warnings

import numpy as np
import pytest

import vexo
from sklearn.exceptions import ConvergenceWarning
from conftest import (EXAMPLE_POINTS, as_center_lines, blobs, drifting_grid, nearest_exhaustive, program_centers,
                      program_labels)


def grid_with_ties():
    """Integer points on a grid, many of them equally far from two centers, and duplicated points."""
    g = np.array([[x, y] for x in range(-4, 5) for y in range(-3, 4)], dtype=float)
    return np.vstack([g, g[:10]])


DATA = {
    "example": lambda: np.loadtxt(EXAMPLE_POINTS),
    "blobs-5d": lambda: blobs(400, 5, 6, seed=3, spread=1.5)[0],
    "grid-ties": grid_with_ties,
    "one-coordinate": lambda: np.random.RandomState(7).standard_normal((90, 1)),
}

# (data, k, restarts, maxiter): the programs' own start (centers at the origin, random restarts).
PROGRAM_CASES = [
    ("example", 4, 0, 0),
    ("example", 4, 2, 0),
    ("example", 7, 3, 2),
    ("blobs-5d", 6, 1, 0),
    ("blobs-5d", 10, 0, 1),
    ("grid-ties", 5, 2, 0),
    ("grid-ties", 73, 0, 0),
    ("one-coordinate", 3, 4, 0),
    ("one-coordinate", 90, 0, 0),
]


@pytest.mark.parametrize("name,k,restarts,maxiter", PROGRAM_CASES)
def test_kmeans_writes_the_programs_centers(tmp_path, name, k, restarts, maxiter):
    X = DATA[name]()
    centers, labels, sse = vexo.kmeans(X, k, max_iter=maxiter, restarts=restarts)
    assert as_center_lines(centers) == program_centers(tmp_path, X, k, restarts, maxiter)
    # The estimator's "origin" start with seed 1 is the same rule.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model = vexo.KMeans(n_clusters=k, init="origin", n_init=1 + restarts, max_iter=maxiter,
                            random_state=1).fit(X)
    assert np.array_equal(model.cluster_centers_, centers) and model.inertia_ == sse
    # Fewer distinct clusters than asked (duplicate points, each its own center) are said, and labels_ is then
    # what predict names, as in scikit-learn.
    distinct = len(np.unique(nearest_exhaustive(X, centers)))
    fewer = [w for w in caught if issubclass(w.category, ConvergenceWarning)]
    assert len(fewer) == (distinct < k)
    assert np.array_equal(model.labels_, nearest_exhaustive(X, centers) if distinct < k else labels)


def test_a_run_ended_by_a_measured_rule_warns(tmp_path):
    # One RuntimeWarning per run that a measured rule ends, naming the run and its passes: the passes made, as
    # the plain algorithm stopped after as many gives the same centers. The result is the program's. A run
    # that ends by itself is silent, and a warning turned into an error ends the call.
    X = np.array(drifting_grid())
    drift = r"^run 1 of {} was ended after (\d+) passes because its passes kept repeating every decision"
    with pytest.warns(RuntimeWarning) as record:
        centers, _, _ = vexo.kmeans(X, 24)
        model = vexo.KMeans(n_clusters=24, init="origin", n_init=1, random_state=1).fit(X)
        vexo.kmeans(X, 24, restarts=2)
    messages = [str(w.message) for w in record]
    assert [w.category for w in record] == [RuntimeWarning] * 3, messages
    passes = re.match(drift.format(1), messages[0])
    assert passes and messages[1] == messages[0], messages
    assert re.match(drift.format(3), messages[2]), messages
    assert model.n_iter_ == int(passes.group(1))
    assert as_center_lines(centers) == program_centers(tmp_path, X, 24)
    assert as_center_lines(centers) == program_centers(tmp_path, X, 24, maxiter=int(passes.group(1)))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        vexo.kmeans(X, 20)
        with pytest.raises(RuntimeWarning, match=drift.format(1)):
            vexo.kmeans(X, 24)


@pytest.mark.parametrize("name", sorted(DATA))
def test_run_ends_on_a_fixed_point_of_the_exhaustive_search(name):
    X = DATA[name]()
    k = 5
    centers, labels, sse = vexo.kmeans(X, k)
    assert labels.dtype == np.int32 and labels.shape == (X.shape[0],)
    assert np.array_equal(labels, nearest_exhaustive(X, centers))
    for j in np.unique(labels):
        np.testing.assert_allclose(centers[j], X[labels == j].mean(axis=0), rtol=1e-12, atol=1e-12)
    expected_sse = sum(float(np.sum((X[p] - centers[labels[p]]) ** 2)) for p in range(len(X)))
    assert sse == pytest.approx(expected_sse, rel=1e-12)


@pytest.mark.parametrize("name", sorted(DATA))
def test_given_centers_start_the_first_run(tmp_path, name):
    X = DATA[name]()
    initial = X[:: max(1, len(X) // 4)][:4].copy()
    kept = initial.copy()
    centers, labels, _ = vexo.kmeans(X, initial)
    assert np.array_equal(initial, kept), "the caller's centers must not be written"
    # One run from given centers draws nothing: the result is the same whatever the seed.
    again, _, _ = vexo.kmeans(X, initial, random_state=99)
    assert np.array_equal(centers, again)
    assert np.array_equal(labels, nearest_exhaustive(X, centers))


@pytest.mark.parametrize("name", sorted(DATA))
def test_assign_matches_the_program_and_the_exhaustive_search(tmp_path, name):
    X = DATA[name]()
    rs = np.random.RandomState(11)
    # Centers on data points give exact ties on the grid; random ones give near ties elsewhere.
    C = np.vstack([X[rs.choice(len(X), 6, replace=False)], rs.uniform(X.min(), X.max(), (3, X.shape[1]))])
    labels = vexo.assign(X, C)
    assert labels.dtype == np.int32
    assert np.array_equal(labels, nearest_exhaustive(X, C))
    assert np.array_equal(labels, program_labels(tmp_path, X, C))


def points_at_the_limit(dims):
    """Points on the corners of the largest box the entries take, and inside it: means of them round past it."""
    limit = vexo._vexo.max_coordinate_magnitude(dims)
    rs = np.random.RandomState(0)
    return np.vstack([rs.choice([-limit, limit], size=(200, dims)), rs.uniform(-limit, limit, (50, dims))])


def test_centers_of_points_at_the_limit_are_taken_back(tmp_path):
    X = points_at_the_limit(2)
    limit = vexo._vexo.max_coordinate_magnitude(2)
    centers, _, _ = vexo.kmeans(X, 40)
    model = vexo.KMeans(40, init="origin", random_state=1).fit(X)
    # The program's center file holds them to 12 digits, farther past the limit.
    printed = np.array([[float(v) for v in line.split()] for line in program_centers(tmp_path, X, 40)])
    for C in (centers, model.cluster_centers_, printed):
        assert np.abs(C).max() > limit, "the fixture must give centers past the limit"
        assert np.array_equal(vexo.assign(X, C), nearest_exhaustive(X, C))
    assert np.array_equal(model.predict(X), nearest_exhaustive(X, model.cluster_centers_))
    distances = model.transform(X)
    assert np.isfinite(distances).all()
    np.testing.assert_allclose(distances, np.sqrt(((X[:, None, :] - model.cluster_centers_[None]) ** 2).sum(-1)),
                               rtol=1e-13)
    # The given centers of a run, too; centers farther out are still refused.
    again, labels, _ = vexo.kmeans(X, printed)
    assert np.array_equal(labels, nearest_exhaustive(X, again))
    with pytest.raises(ValueError, match="too large"):
        vexo.assign(X, [[0.0, limit * (1 + 2.0**-29)]])


@pytest.mark.parametrize("dims", [1, 3, 33, 1000, 65537])
def test_distances_to_centers_at_their_limit_stay_finite(dims):
    # Opposite corners: a point at the points' limit, a center at the centers' (from 32 dimensions on the search
    # takes its candidates from a matrix product, which must not overflow either).
    point = np.full((1, dims), vexo._vexo.max_coordinate_magnitude(dims))
    center = np.full((2, dims), -vexo._vexo.max_center_magnitude(dims))
    center[1] = -center[1]
    d = vexo._functions.distances(point, center)
    assert np.isfinite(d).all() and np.isfinite(d * d).all()
    assert vexo.assign(point, center).tolist() == [1]
    assert np.isfinite(vexo._functions.inertia(point, center[:1]))


def test_other_layouts_and_dtypes_give_the_same_result():
    X = np.loadtxt(EXAMPLE_POINTS)
    reference = vexo.kmeans(X, 4, restarts=1)
    X32 = X.astype(np.float32)
    for variant, exact in [(np.asfortranarray(X), X), (np.repeat(X, 2, axis=1)[:, ::2], X),
                           (X.tolist(), X), (X32, X32.astype(np.float64)), (np.round(X).astype(int), np.round(X))]:
        got = vexo.kmeans(variant, 4, restarts=1)
        want = vexo.kmeans(np.ascontiguousarray(exact), 4, restarts=1) if exact is not X else reference
        assert np.array_equal(got[0], want[0]) and np.array_equal(got[1], want[1]) and got[2] == want[2]


def test_seeds_decide_every_random_choice():
    X, _ = blobs(600, 3, 12, seed=5, spread=2.0)
    runs = {seed: vexo.KMeans(12, init="random", n_init=3, random_state=seed).fit(X) for seed in (0, 1, 2)}
    again = vexo.KMeans(12, init="random", n_init=3, random_state=1).fit(X)
    assert np.array_equal(again.cluster_centers_, runs[1].cluster_centers_)
    assert np.array_equal(again.labels_, runs[1].labels_)
    assert len({model.inertia_ for model in runs.values()}) > 1 or \
        len({model.cluster_centers_.tobytes() for model in runs.values()}) > 1
    # None is seed 1, the programs' never-seeded generator.
    assert np.array_equal(vexo.KMeans(12, init="random", n_init=3, random_state=None).fit(X).cluster_centers_,
                          runs[1].cluster_centers_)


def test_distinct_seeds_draw_distinct_starts():
    # srand(0) repeats srand(1): seed 0 must not. The k-means++ rows of 600 points tell the streams apart.
    X, _ = blobs(600, 3, 12, seed=5, spread=2.0)
    starts = {tuple(vexo.kmeans_plusplus(X, 12, random_state=seed)[1]) for seed in (0, 1, 2, 3, 2**32 - 1)}
    assert len(starts) == 5
    first = {vexo.KMeans(12, init="random", max_iter=1, random_state=seed).fit(X).cluster_centers_.tobytes()
             for seed in (0, 1)}
    assert len(first) == 2


def test_the_process_wide_rand_neither_disturbs_nor_is_disturbed():
    libc = ctypes.CDLL(None)
    X = np.loadtxt(EXAMPLE_POINTS)
    libc.srand(9)
    first = libc.rand()
    reference = vexo.kmeans(X, 6, restarts=3, random_state=4)
    second = libc.rand()
    libc.srand(1234)
    for _ in range(77):
        libc.rand()
    disturbed = vexo.kmeans(X, 6, restarts=3, random_state=4)
    assert np.array_equal(reference[0], disturbed[0]) and reference[2] == disturbed[2]
    libc.srand(9)
    assert (libc.rand(), libc.rand()) == (first, second), "a call must not advance the process-wide rand"


def test_a_call_leaves_rand_as_an_untouched_process_has_it():
    # Every random choice of every entry (origin start with restarts, random starts, k-means++, re-seeding)
    # between two draws of a never-seeded rand(): the draws must be a fresh process's first two.
    calls = ("X = np.loadtxt(%r); r = [libc.rand()]; "
             "vexo.kmeans(X, 9, restarts=3, random_state=5); "
             "vexo.KMeans(9, init='random', n_init=2, random_state=6).fit(X); "
             "vexo.KMeans(9, init='k-means++', n_init=2, random_state=7).fit(X); "
             "vexo.kmeans_plusplus(X, 9, random_state=8); "
             "r.append(libc.rand()); print(r[0], r[1])") % EXAMPLE_POINTS
    untouched = "import ctypes; libc = ctypes.CDLL(None); print(libc.rand(), libc.rand())"
    with_calls = "import ctypes, numpy as np, vexo; libc = ctypes.CDLL(None); " + calls

    def output(script):
        return subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True).stdout

    assert output(with_calls) == output(untouched)


def test_rand_drawn_by_another_thread_during_a_call_changes_nothing():
    # A call's draws come from its own generator: another thread drawing from rand() all the while cannot
    # shift them.
    libc = ctypes.CDLL(None)
    X, _ = blobs(20000, 3, 40, seed=6, spread=3.0)
    calls = [lambda: vexo.kmeans(X, 40, restarts=4, random_state=3),
             lambda: vexo.KMeans(40, init="k-means++", n_init=3, random_state=3).fit(X)]
    quiet = [calls[0](), calls[1]().cluster_centers_]
    done = threading.Event()

    def draw_until_done():
        while not done.is_set():
            libc.rand()

    drawer = threading.Thread(target=draw_until_done)
    drawer.start()
    try:
        busy = [calls[0](), calls[1]().cluster_centers_]
    finally:
        done.set()
        drawer.join()
    assert np.array_equal(busy[0][0], quiet[0][0]) and np.array_equal(busy[0][1], quiet[0][1])
    assert np.array_equal(busy[1], quiet[1])


def test_calls_in_several_threads_give_what_each_gives_alone():
    # Nothing serializes the calls any more: each must still draw only from its own generator.
    X, _ = blobs(8000, 3, 30, seed=4, spread=3.0)
    calls = [lambda s=s, init=init: vexo.KMeans(30, init=init, n_init=2, random_state=s).fit(X).cluster_centers_
             for s in (1, 2) for init in ("origin", "random", "k-means++")]
    alone = [call() for call in calls]
    together = [None] * len(calls)
    threads = [threading.Thread(target=lambda i=i: together.__setitem__(i, calls[i]())) for i in range(len(calls))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i, (a, b) in enumerate(zip(alone, together)):
        assert b is not None and np.array_equal(a, b), f"call {i}"


def test_the_gil_is_released_during_a_run():
    X, _ = blobs(200000, 8, 64, seed=2, spread=3.0)
    done = threading.Event()
    worker = threading.Thread(target=lambda: (vexo.kmeans(X, 64, restarts=2), done.set()))
    ticks = 0
    worker.start()
    while not done.is_set():
        ticks += 1
    worker.join()
    # With the GIL held for the whole run this loop would hardly run at all while the core works.
    assert ticks > 10000


# (start, the pass after which the hook ends every run (-1: before its first), runs, weighted)
STOP_CASES = [
    ("given", -1, 1, False),
    ("given", 0, 1, True),
    ("given", 3, 2, False),
    ("origin", 4, 2, True),
    ("random", 1, 3, True),
    ("k-means++", 2, 4, False),
    ("k-means++", 0, 3, True),
]


@pytest.mark.parametrize("init,stop_after,runs,weighted", STOP_CASES)
def test_a_run_the_hook_ends_ends_as_at_a_pass_limit(init, stop_after, runs, weighted):
    # A run whose hook returns True after pass s ends as a pass limit of s + 1 passes ends it: every point to
    # its nearest center (exhaustively), the sse that assignment's; before its first pass, from its start.
    X, _ = blobs(2000, 3, 9, seed=5, spread=3.0)
    w = np.random.RandomState(1).randint(0, 4, len(X)).astype(float) if weighted else None
    start = X[np.random.RandomState(2).choice(len(X), 9, replace=False)]
    told = []

    def hook(run, pass_, changes, centers, labels):
        told.append((run, pass_))
        return pass_ == stop_after

    centers, labels, sse, passes = vexo._vexo.cluster(X, start, 9, init, runs, 0, 7, on_pass=hook, sample_weight=w)
    assert np.array_equal(labels, nearest_exhaustive(X, centers))
    terms = ((X - centers[labels]) ** 2).sum(axis=1)
    np.testing.assert_allclose(sse, terms.sum() if w is None else np.dot(w, terms), rtol=1e-12)
    assert passes == stop_after + 1
    assert told == [(r, p) for r in range(runs) for p in range(-1, stop_after + 1)]
    if stop_after < 0:
        assert centers.tobytes() == start.tobytes()
    else:
        limited = vexo._vexo.cluster(X, start, 9, init, runs, stop_after + 1, 7, sample_weight=w)
        assert centers.tobytes() == limited[0].tobytes() and np.array_equal(labels, limited[1])
        assert sse == limited[2] and passes == limited[3]

"""vexo.KMeans as a scikit-learn estimator."""
import warnings

import numpy as np
import pytest
from sklearn.metrics import adjusted_rand_score
import vexo
from conftest import EXAMPLE_POINTS, blobs, check_estimator_expecting_failures, nearest_exhaustive


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.SkipTestWarning")
@pytest.mark.parametrize("init", ["k-means++", "random", "origin"])
def test_check_estimator(init):
    check_estimator_expecting_failures(vexo.KMeans(init=init))


@pytest.mark.parametrize("init", ["k-means++", "random", "origin"])
def test_sample_weight_checks(init):
    """check_estimator runs scikit-learn's sample-weight checks but one, check_sample_weights_invariance, whose
    case of weights 0 shuffles the rows: that case gives the same clusters, numbered otherwise. Its case of
    weights 1 runs here as it stands, the other up to the clusters' numbers."""
    from sklearn.metrics import adjusted_rand_score
    from sklearn.utils import shuffle
    from sklearn.utils.estimator_checks import check_sample_weights_invariance
    check_sample_weights_invariance("KMeans", vexo.KMeans(init=init), kind="ones")
    X1 = np.repeat([[1.0, 3.0], [2.0, 1.0], [3.0, 3.0], [4.0, 1.0]], 4, axis=0)
    X2, w2 = shuffle(np.vstack([X1, X1 + 1]), np.r_[np.ones(16), np.zeros(16)], random_state=0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # fewer distinct clusters than 8
        one = vexo.KMeans(init=init, random_state=0).fit(X1)
        two = vexo.KMeans(init=init, random_state=0).fit(X2, sample_weight=w2)
    assert adjusted_rand_score(one.predict(X1), two.predict(X1)) == 1.0
    assert one.inertia_ == two.inertia_


class Removed:
    """An attribute that is not there: any lookup raises AttributeError, hasattr says False."""

    def __get__(self, instance, owner):
        raise AttributeError("removed")


def without_validate_data(monkeypatch):
    """scikit-learn as vexo.KMeans meets it in later releases: BaseEstimator without _validate_data and the
    other helpers those releases dropped (scikit-learn's own estimators, which check_estimator also fits, keep
    them), and, as before 1.6, no validate_data either, so that vexo validates X with its own steps."""
    for name in ("_validate_data", "_check_n_features", "_check_feature_names"):
        monkeypatch.setattr(vexo.KMeans, name, Removed(), raising=False)
    monkeypatch.setattr(vexo._estimator, "_sklearn_validate_data", None, raising=False)


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.SkipTestWarning")
def test_check_estimator_without_validate_data(monkeypatch):
    without_validate_data(monkeypatch)
    check_estimator_expecting_failures(vexo.KMeans())


class Frame:
    """A table with column names, as scikit-learn reads a data frame's."""

    def __init__(self, values, columns):
        self.values, self.columns = np.asarray(values, dtype=float), np.asarray(columns, dtype=object)

    def __array__(self, dtype=None, copy=None):
        return self.values if dtype is None else self.values.astype(dtype)


def _steps(steps):
    """What fitting and predicting step by step leaves: the attributes, each warning, the error."""
    model, warned = vexo.KMeans(2, random_state=0), []
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            for method, X in steps:
                getattr(model, method)(X)
        error = None
    except (ValueError, TypeError) as e:
        error = (type(e).__name__, str(e))
    warned = [str(w.message) for w in caught if w.category is UserWarning]
    names = getattr(model, "feature_names_in_", None)
    return (None if names is None else list(names), getattr(model, "n_features_in_", None), warned, error)


X5 = np.random.RandomState(4).standard_normal((8, 7))
ab, abc = ["a", "b"], ["a", "b", "c"]
VALIDATION_STEPS = {
    "names kept": [("fit", Frame(X5[:, :2], ab)), ("predict", Frame(X5[:, :2], ab))],
    "names then none": [("fit", Frame(X5[:, :2], ab)), ("predict", X5[:, :2])],
    "none then names": [("fit", X5[:, :2]), ("predict", Frame(X5[:, :2], ab))],
    "other order": [("fit", Frame(X5[:, :2], ab)), ("predict", Frame(X5[:, :2], ["b", "a"]))],
    "unseen and missing": [("fit", Frame(X5[:, :3], abc)), ("predict", Frame(X5[:, :3], ["a", "x", "y"]))],
    "more than five": [("fit", Frame(X5, list("abcdefg"))), ("predict", Frame(X5, list("hijklmn")))],
    "refit without names": [("fit", Frame(X5[:, :2], ab)), ("fit", X5[:, :2])],
    "other feature count": [("fit", X5[:, :3]), ("transform", X5[:, :2])],
    "mixed name types": [("fit", Frame(X5[:, :2], ["a", 1]))],
}


@pytest.mark.parametrize("case", sorted(VALIDATION_STEPS))
def test_own_validation_sets_and_checks_what_scikit_learn_does(case, monkeypatch):
    expected = _steps(VALIDATION_STEPS[case])
    without_validate_data(monkeypatch)
    assert _steps(VALIDATION_STEPS[case]) == expected


@pytest.mark.parametrize("init", ["k-means++", "random", "origin", "array"])
def test_fitted_attributes_agree_with_the_entries(init):
    X = np.loadtxt(EXAMPLE_POINTS)
    start = X[[0, 1, 2, 3]] if init == "array" else init
    model = vexo.KMeans(4, init=start, random_state=3).fit(X)
    C = model.cluster_centers_
    assert C.shape == (4, 2) and model.n_features_in_ == 2 and model.labels_.dtype == np.int32
    assert np.array_equal(model.labels_, nearest_exhaustive(X, C))
    assert np.array_equal(model.predict(X), model.labels_)
    assert np.array_equal(vexo.KMeans(4, init=start, random_state=3).fit_predict(X), model.labels_)
    distances = model.transform(X)
    np.testing.assert_allclose(distances, np.sqrt(((X[:, None, :] - C[None]) ** 2).sum(-1)), rtol=1e-13)
    assert model.score(X) == pytest.approx(-model.inertia_, rel=1e-13)
    # The shipped example holds four blobs (point i in blob i mod 4); every start finds them.
    truth = vexo.assign(X, np.loadtxt(EXAMPLE_POINTS.replace("points", "centers")))
    assert adjusted_rand_score(truth, model.labels_) > 0.95


# Data where points lie as near to two centers as the bounds' slack tells: exact ties among few distinct
# values (of 9 possible points, 59 drawn), and a spread below the slack.
TIE_DATA = {
    "integer ties": (lambda: np.random.RandomState(8).randint(0, 3, (59, 2)).astype(float), 11),
    "below the slack": (lambda: np.random.RandomState(5).standard_normal((60, 2)) * 1e-7, 6),
}


@pytest.mark.parametrize("name", sorted(TIE_DATA))
def test_labels_differ_from_predict_only_within_the_slack(name):
    make, k = TIE_DATA[name]
    X = make()
    differing = 0
    for init in ("k-means++", "random", "origin"):
        model = vexo.KMeans(k, init=init, n_init=2, random_state=3).fit(X)
        assert np.array_equal(model.predict(X), nearest_exhaustive(X, model.cluster_centers_))
        D = np.sqrt(((X[:, None, :] - model.cluster_centers_[None]) ** 2).sum(-1))
        own = D[np.arange(len(X)), model.labels_]
        assert (own - D.min(axis=1) <= 1e-6).all(), init
        differing += int((model.labels_ != model.predict(X)).sum())
    assert differing > 0, "the fixture must keep some point on a center that predict does not name"


def test_more_runs_never_end_worse_and_the_best_is_kept():
    X, _ = blobs(3000, 4, 30, seed=8, spread=3.0)
    single = [vexo.KMeans(30, init="random", n_init=1, random_state=s).fit(X).inertia_ for s in range(3)]
    several = vexo.KMeans(30, init="random", n_init=6, random_state=0).fit(X)
    assert several.inertia_ <= single[0]
    for init in ("k-means++", "origin"):
        one = vexo.KMeans(30, init=init, n_init=1, random_state=0).fit(X)
        four = vexo.KMeans(30, init=init, n_init=4, random_state=0).fit(X)
        assert four.inertia_ <= one.inertia_


def test_array_init_makes_one_run_and_says_so():
    X = np.loadtxt(EXAMPLE_POINTS)
    with pytest.warns(RuntimeWarning, match="single run"):
        model = vexo.KMeans(4, init=X[:4], n_init=5).fit(X)
    assert np.array_equal(model.cluster_centers_, vexo.kmeans(X, X[:4])[0])


def test_max_iter_bounds_the_passes():
    X, _ = blobs(2000, 3, 20, seed=4, spread=4.0)
    short = vexo.KMeans(20, init="random", max_iter=1, random_state=2).fit(X)
    direct = vexo.kmeans(X, vexo.KMeans(20, init="random", max_iter=1, random_state=2).fit(X).cluster_centers_)
    full = vexo.KMeans(20, init="random", random_state=2).fit(X)
    assert full.inertia_ <= short.inertia_
    assert direct[2] <= short.inertia_


def lloyd_passes(X, C, max_iter):
    """The passes of a plain Lloyd iteration from centers C: a pass assigns every point to its nearest center
    (exhaustive search) and, unless it changed nothing or reached max_iter, moves the centers to their
    clusters' means. The first pass changes every point."""
    previous, passes = None, 0
    while True:
        labels = nearest_exhaustive(X, C)
        passes += 1
        if previous is not None and np.array_equal(labels, previous):
            return passes
        if max_iter and passes >= max_iter:
            return passes
        assert len(np.unique(labels)) == C.shape[0], "the fixture must not empty a cluster"
        C = np.array([X[labels == j].mean(axis=0) for j in range(C.shape[0])])
        previous = labels


# (n, dims, k, blob seed, start seed, max_iter)
N_ITER_CASES = [
    (600, 2, 5, 1, 11, 0),
    (600, 2, 5, 1, 11, 2),
    (600, 2, 5, 1, 11, 1),
    (2000, 4, 12, 2, 12, 0),
    (2000, 4, 12, 2, 12, 3),
    (3000, 3, 25, 3, 13, 0),
]


@pytest.mark.parametrize("n,dims,k,blob_seed,start_seed,max_iter", N_ITER_CASES)
def test_n_iter_counts_the_passes_of_a_plain_lloyd(n, dims, k, blob_seed, start_seed, max_iter):
    X, _ = blobs(n, dims, k, seed=blob_seed, spread=2.0)
    start = X[np.random.RandomState(start_seed).choice(n, k, replace=False)]
    model = vexo.KMeans(k, init=start, max_iter=max_iter).fit(X)
    assert model.n_iter_ == lloyd_passes(X, start, max_iter)


def test_n_iter_without_a_run_and_within_max_iter():
    X = np.loadtxt(EXAMPLE_POINTS)[:6]
    assert vexo.KMeans(6, init="random").fit(X).n_iter_ == 0, "as many clusters as points: no run"
    X, _ = blobs(1500, 3, 10, seed=9, spread=3.0)
    for init in ("k-means++", "random", "origin"):
        for max_iter in (1, 2, 5):
            model = vexo.KMeans(10, init=init, n_init=3, max_iter=max_iter, random_state=4).fit(X)
            assert 1 <= model.n_iter_ <= max_iter, (init, max_iter)


def lloyd_with_tol(X, C, tol):
    """Plain Lloyd from C (exhaustive search, means of the clusters) ending as scikit-learn's: after the first
    pass whose squared center shift is at most tol times the mean variance, the points then assigned to the
    final centers; (centers, labels, passes)."""
    bound = np.mean(np.var(X, axis=0)) * tol
    passes = 0
    while True:
        labels = nearest_exhaustive(X, C)
        passes += 1
        assert len(np.unique(labels)) == C.shape[0], "the fixture must not empty a cluster"
        moved = np.array([X[labels == j].mean(axis=0) for j in range(C.shape[0])])
        shift = ((moved - C) ** 2).sum()
        C = moved
        if shift == 0 or shift <= bound:
            return C, nearest_exhaustive(X, C), passes


@pytest.mark.parametrize("tol", [1e-1, 1e-3, 1e-6])
def test_tol_ends_a_run_as_a_plain_lloyd_with_the_same_rule(tol):
    X, _ = blobs(3000, 3, 12, seed=6, spread=4.0)
    start = X[np.random.RandomState(3).choice(len(X), 12, replace=False)]
    C, labels, passes = lloyd_with_tol(X, start, tol)
    model = vexo.KMeans(12, init=start, tol=tol).fit(X)
    assert model.n_iter_ == passes
    np.testing.assert_allclose(model.cluster_centers_, C, rtol=1e-12, atol=1e-12)
    assert np.array_equal(model.labels_, labels)
    # verbose and the thread count change nothing
    from threadpoolctl import threadpool_limits
    with threadpool_limits(limits=1):
        one = vexo.KMeans(12, init=start, tol=tol, verbose=1).fit(X)
    assert one.cluster_centers_.tobytes() == model.cluster_centers_.tobytes() and one.n_iter_ == model.n_iter_


@pytest.mark.parametrize("init", ["k-means++", "random", "origin"])
def test_verbose_prints_a_line_per_pass_and_changes_nothing(init, capsys):
    X, _ = blobs(1500, 3, 10, seed=9, spread=3.0)
    quiet = vexo.KMeans(10, init=init, n_init=3, random_state=4).fit(X)
    capsys.readouterr()
    loud = vexo.KMeans(10, init=init, n_init=3, random_state=4, verbose=1).fit(X)
    lines = capsys.readouterr().out.splitlines()
    assert loud.cluster_centers_.tobytes() == quiet.cluster_centers_.tobytes()
    assert np.array_equal(loud.labels_, quiet.labels_) and loud.n_iter_ == quiet.n_iter_
    assert lines.count("Initialization complete") == 3
    assert sum(line.startswith("Iteration ") for line in lines) >= quiet.n_iter_
    assert any("strict convergence" in line for line in lines)


def test_threadpool_limits_lower_the_threads_a_call_starts():
    # The threads a call starts, counted from inside its per-pass hook, while its pool is up.
    import os
    from threadpoolctl import threadpool_limits
    X, _ = blobs(20000, 4, 16, seed=2, spread=3.0)
    baseline = len(os.listdir("/proc/self/task"))

    def threads_during_a_pass():
        seen = []
        vexo._vexo.cluster(X, np.empty((0, 0)), 16, "k-means++", 1, 2, 1, vexo._functions.thread_limit(),
                           lambda run, p, changes, c, l: seen.append(len(os.listdir("/proc/self/task"))) and False)
        return max(seen)

    with threadpool_limits(limits=1):
        assert threads_during_a_pass() == baseline
    if len(os.sched_getaffinity(0)) > 1 and "VEXO_THREADS" not in os.environ:
        assert threads_during_a_pass() > baseline


def test_float32_and_sparse_give_the_float64_result():
    import scipy.sparse
    X, _ = blobs(800, 3, 6, seed=1, spread=2.0)
    X = X.astype(np.float32).astype(np.float64)
    dense = vexo.KMeans(6, random_state=2).fit(X)
    single = vexo.KMeans(6, random_state=2).fit(X.astype(np.float32))
    sparse = vexo.KMeans(6, random_state=2).fit(scipy.sparse.csr_matrix(X))
    assert single.cluster_centers_.dtype == np.float32 and single.transform(X.astype(np.float32)).dtype == np.float32
    assert np.array_equal(single.cluster_centers_, dense.cluster_centers_.astype(np.float32))
    assert np.array_equal(single.labels_, dense.labels_) and single.inertia_ == dense.inertia_
    assert sparse.cluster_centers_.tobytes() == dense.cluster_centers_.tobytes()
    # one common weight scales the inertia only; weight 0 leaves a point out
    weighted = vexo.KMeans(6, random_state=2).fit(X, sample_weight=np.full(len(X), 2.0))
    assert weighted.cluster_centers_.tobytes() == dense.cluster_centers_.tobytes()
    assert weighted.inertia_ == 2.0 * dense.inertia_
    w = np.ones(len(X))
    w[::7] = 0
    left_out = vexo.KMeans(6, random_state=2).fit(X, sample_weight=w)
    kept = vexo.KMeans(6, random_state=2).fit(X[w > 0])
    assert left_out.cluster_centers_.tobytes() == kept.cluster_centers_.tobytes()
    assert np.array_equal(left_out.labels_, left_out.predict(X))


def test_the_functions_work_without_scikit_learn():
    import subprocess
    import sys
    script = ("import sys; sys.modules['sklearn'] = None\n"
              "import numpy as np, vexo\n"
              "X = np.arange(20.0).reshape(10, 2)\n"
              "print(vexo.kmeans(X, 2)[2] > 0, len(vexo.assign(X, X[:2])), len(vexo.kmeans_plusplus(X, 3)[1]))\n"
              "try:\n    vexo.KMeans\nexcept ImportError as e:\n    print('ImportError', 'scikit-learn' in str(e))\n")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert out.stdout.splitlines() == ["True 10 3", "ImportError True"]


def _duplicates_among_spread_points():
    X, _ = blobs(40, 2, 3, seed=7, spread=1.0)
    return np.vstack([X, np.repeat(X[:1], 10, axis=0)]), 44


# X, n_clusters and the weights (None: none) of fits where centers coincide or may; each value is a function
# so that the arrays are made when the case runs.
FEWER_CLUSTERS = {
    "three values, k 5": lambda: (np.repeat(np.arange(3.0), 10)[:, None], 5, None),
    "four points weighted, k 7": lambda: (np.repeat([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0], [5.0, 5.0]],
                                                    [12, 3, 7, 1], axis=0), 7,
                                          np.random.RandomState(2).uniform(0.5, 2.0, 23)),
    "as many clusters as points": lambda: (np.array([[0.0, 0], [0, 1], [1, 0], [1, 0]]), 4, None),
    "duplicates among spread points": lambda: _duplicates_among_spread_points() + (None,),
    "spread points, k 6": lambda: (blobs(300, 3, 6, seed=3, spread=1.0)[0], 6, None),
}


@pytest.mark.parametrize("case", sorted(FEWER_CLUSTERS))
@pytest.mark.parametrize("init", ["k-means++", "random", "origin"])
def test_coincident_centers_are_one_cluster_and_fewer_clusters_warn(case, init):
    """labels_ is the exhaustive nearest-center search's (the first of equally near centers), the warning
    counts the clusters that search names, and the centers and inertia are those of the run itself."""
    from sklearn.exceptions import ConvergenceWarning
    X, k, w = FEWER_CLUSTERS[case]()
    too_few_points = len(np.unique(X, axis=0)) < k
    for seed in range(3):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            model = vexo.KMeans(k, init=init, random_state=seed).fit(X, sample_weight=w)
        C = model.cluster_centers_
        nearest = nearest_exhaustive(X, C)
        assert np.array_equal(model.labels_, nearest), (seed, np.bincount(model.labels_, minlength=k))
        assert np.array_equal(model.predict(X), nearest)
        distinct = len(np.unique(nearest))
        assert distinct == len(np.unique(C[nearest], axis=0))
        messages = [str(c.message) for c in caught if c.category is ConvergenceWarning]
        expected = [f"Number of distinct clusters ({distinct}) found smaller than n_clusters ({k}). Possibly due "
                    "to duplicate points in X."] if distinct < k else []
        assert messages == expected, seed
        assert bool(expected) or not too_few_points
        weights = np.ones(len(X)) if w is None else w
        assert model.inertia_ == pytest.approx(float(weights @ ((X - C[nearest]) ** 2).sum(axis=1)),
                                               rel=1e-12, abs=1e-300)
        if init == "origin" and seed == 1:
            # the programs' run: the same centers and sse, its labels differ only between coincident centers
            centers, labels, sse = vexo.kmeans(X, k, sample_weight=w)
            assert centers.tobytes() == C.tobytes() and sse == model.inertia_
            assert (C[labels] == C[model.labels_]).all()


def test_k_means_is_a_fit_with_the_same_keywords_and_defaults():
    import inspect
    own = inspect.signature(vexo.KMeans).parameters
    function = inspect.signature(vexo.k_means).parameters
    shared = set(own) - {"n_clusters", "verbose"}  # k is required; verbose is scikit-learn's False there
    assert {name: function[name].default for name in shared} == {name: own[name].default for name in shared}
    assert function["verbose"].default is False and function["return_n_iter"].default is False
    X, _ = blobs(500, 3, 5, seed=2, spread=2.0)
    w = np.random.RandomState(1).uniform(0.5, 2.0, len(X))
    for keywords in ({}, {"init": "random", "n_init": 3, "max_iter": 4, "tol": 1e-3}):
        model = vexo.KMeans(5, random_state=6, **keywords).fit(X, sample_weight=w)
        centers, labels, inertia, n_iter = vexo.k_means(X, 5, sample_weight=w, random_state=6, return_n_iter=True,
                                                        **keywords)
        assert centers.tobytes() == model.cluster_centers_.tobytes() and np.array_equal(labels, model.labels_)
        assert (inertia, n_iter) == (model.inertia_, model.n_iter_)
        assert len(vexo.k_means(X, 5, sample_weight=w, random_state=6, **keywords)) == 3

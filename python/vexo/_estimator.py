"""vexo.KMeans: the core as a scikit-learn estimator, a drop-in for sklearn.cluster.KMeans."""
import numbers
import warnings

import numpy as np
from sklearn.base import BaseEstimator, ClusterMixin, TransformerMixin
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils.validation import _get_feature_names, check_array, check_is_fitted

try:
    from sklearn.base import ClassNamePrefixFeaturesOutMixin
except ImportError:  # scikit-learn before 1.2 had it under another name
    from sklearn.base import _ClassNamePrefixFeaturesOutMixin as ClassNamePrefixFeaturesOutMixin
try:
    from sklearn.utils.validation import validate_data as _sklearn_validate_data
except ImportError:  # scikit-learn before 1.6: the estimator's own method _validate_data
    _sklearn_validate_data = None
try:
    from sklearn.utils.validation import _check_sample_weight
except ImportError:
    _check_sample_weight = None

from . import _functions

_STARTS = ("k-means++", "random", "origin")


def _validate_data(estimator, X, reset, **check_params):
    """X checked and converted as scikit-learn's estimators do it, n_features_in_ and feature_names_in_ set
    (reset) or checked: by validate_data where scikit-learn has it (1.6 on), else by the estimator's
    _validate_data, else (a release with neither) by the same steps over check_array."""
    if _sklearn_validate_data is not None:
        return _sklearn_validate_data(estimator, X, reset=reset, **check_params)
    if hasattr(estimator, "_validate_data"):
        return estimator._validate_data(X, reset=reset, **check_params)
    _check_feature_names(estimator, X, reset)
    X = check_array(X, input_name="X", **check_params)
    _check_n_features(estimator, X.shape[1], reset)
    return X


def _check_feature_names(estimator, X, reset):
    """Sets feature_names_in_ from a fit's X (removes it for X without names), or checks X's names against it."""
    names = _get_feature_names(X)
    name = type(estimator).__name__
    if reset:
        if names is not None:
            estimator.feature_names_in_ = names
        elif hasattr(estimator, "feature_names_in_"):
            del estimator.feature_names_in_
        return
    fitted = getattr(estimator, "feature_names_in_", None)
    if fitted is None and names is None:
        return
    if fitted is None:
        warnings.warn(f"X has feature names, but {name} was fitted without feature names")
        return
    if names is None:
        warnings.warn(f"X does not have valid feature names, but {name} was fitted with feature names")
        return
    if len(fitted) == len(names) and not np.any(fitted != names):
        return
    unexpected, missing = sorted(set(names) - set(fitted)), sorted(set(fitted) - set(names))

    def listed(items):
        return "".join(f"- {item}\n" for item in items[:5]) + ("- ...\n" if len(items) > 5 else "")

    message = "The feature names should match those that were passed during fit.\n"
    if unexpected:
        message += "Feature names unseen at fit time:\n" + listed(unexpected)
    if missing:
        message += "Feature names seen at fit time, yet now missing:\n" + listed(missing)
    if not unexpected and not missing:
        message += "Feature names must be in the same order as they were in fit.\n"
    raise ValueError(message)


def _check_n_features(estimator, n_features, reset):
    if reset:
        estimator.n_features_in_ = n_features
    elif hasattr(estimator, "n_features_in_") and n_features != estimator.n_features_in_:
        raise ValueError(f"X has {n_features} features, but {type(estimator).__name__} is expecting "
                         f"{estimator.n_features_in_} features as input.")
_ALGORITHMS = ("lloyd", "elkan", "auto", "full")


def _first_of_equal(centers):
    """For every center, the index of the first center with equal coordinates (int32, as the labels)."""
    _, first, inverse = np.unique(centers, axis=0, return_index=True, return_inverse=True)
    return first.astype(np.int32)[np.reshape(inverse, -1)]


class KMeans(ClassNamePrefixFeaturesOutMixin, TransformerMixin, ClusterMixin, BaseEstimator):
    """k-means clustering by vexo's core (Lloyd's iteration with Elkan's bounds, exact and deterministic).

    The keywords, methods and attributes are scikit-learn's; where vexo differs:

    ============  ===================  =====================================================================
    keyword       vexo (sklearn)       why
    ============  ===================  =====================================================================
    max_iter      0 (300)              0: a run goes on until a pass changes nothing, as the programs do
    tol           0 (1e-4)             0: no tolerance; tol > 0 ends a run as scikit-learn's does, when the
                                       squared center shift of a pass is at most tol times the mean variance
                                       of the coordinates
    n_init        "auto" (1.4: auto)   "auto": 1, except 10 for "random" and a callable init
    init          also "origin"        the programs' rule: the first run from all centers at the origin,
                                       every further run from random points
    algorithm     any choice           moot: every choice gives the same exact result ("auto" and "full" are
                                       scikit-learn 1.2's deprecated names of "lloyd")
    copy_x        any choice           moot: X is never changed
    random_state  None = seed 1        None makes the programs' choices; an integer is the seed itself
    sample_weight weighted means       a point counts by its weight in the means, the inertia and the
                                       starts; a cluster whose members all weigh 0 keeps its center;
                                       negative or all-zero weights raise ValueError
    sparse X      densified            the core reads dense rows: a dense float64 copy of X is made
    float32 X     computed in float64  the result of the float64 call, centers and transform as float32
    ============  ===================  =====================================================================

    Parameters
    ----------
    n_clusters : int, default 8
    init : "k-means++", "random", "origin", callable or array of shape (n_clusters, n_features)
        "k-means++": greedy k-means++ (2 + floor(ln k) candidates per step, the one that lowers the sum of
        squared distances most). "random": n_clusters distinct random points. "origin": see above. A callable
        init(X, n_clusters, random_state) returns the initial centers of a run; an array: the initial centers
        of a single run.
    n_init : int or "auto", default "auto"
        Runs, each from a fresh start; the one with the lowest sse is kept (of equal ones the earlier).
    max_iter : int, default 0
        Passes per run; 0: until a pass changes nothing.
    tol : float, default 0
    verbose : int, default 0
        1 or more: a line per pass (its number, the points that changed, the inertia of its assignment).
    random_state : None, int or numpy RandomState, default None
        Seed of the fit's own generator; None acts as seed 1, the programs' unseeded choice, so
        KMeans(init="origin", n_init=1 + R) gives the centers of `vexo_kmeans --restarts R`. Distinct
        integers give distinct streams.
    copy_x : bool, default True (moot)
    algorithm : "lloyd", "elkan", default "lloyd" (moot)

    Attributes
    ----------
    cluster_centers_, labels_ (int32, 0-based), inertia_ (the sse, each term times its weight), n_iter_,
    n_features_in_, feature_names_in_.
    labels_ is the assignment of the kept run's last pass: a point as near to another center as to its own
        (to within the bounds' slack of 1e-6) keeps its own, where predict names the first of the nearest.
        Clusters whose centers coincide (duplicate points, n_clusters above the distinct points) are one
        cluster: their points are labelled with the first of them, as predict labels them. When fewer distinct
        clusters (labels) than n_clusters remain, a ConvergenceWarning says so, as scikit-learn's does.
    n_iter_ : the passes of the run kept, the last one included (the pass that changed nothing, or the final
        assignment at max_iter); 0 when n_clusters equals the number of samples, where no run is needed.

    Examples
    --------
    >>> import numpy as np
    >>> import vexo
    >>> X = np.array([[1, 2], [1, 4], [1, 0], [10, 2], [10, 4], [10, 0]])
    >>> model = vexo.KMeans(n_clusters=2, random_state=0).fit(X)
    >>> model.labels_
    array([0, 0, 0, 1, 1, 1], dtype=int32)
    >>> model.predict([[0, 0], [12, 3]])
    array([0, 1], dtype=int32)
    >>> model.cluster_centers_
    array([[ 1.,  2.],
           [10.,  2.]])
    >>> model.inertia_, model.n_iter_
    (16.0, 2)

    A point of weight 3 counts as three in its cluster's mean and in the inertia:

    >>> weighted = vexo.KMeans(n_clusters=2, random_state=0).fit(X, sample_weight=[1, 3, 1, 1, 1, 1])
    >>> weighted.cluster_centers_
    array([[ 1. ,  2.8],
           [10. ,  2. ]])
    >>> weighted.inertia_
    20.8

    Sparse and float32 input give the float64 result (computed on a dense float64 copy), centers as float32:

    >>> import scipy.sparse
    >>> vexo.KMeans(n_clusters=2, random_state=0).fit(scipy.sparse.csr_matrix(X, dtype=np.float32)).cluster_centers_
    array([[ 1.,  2.],
           [10.,  2.]], dtype=float32)
    """

    def __init__(self, n_clusters=8, *, init="k-means++", n_init="auto", max_iter=0, tol=0.0, verbose=0,
                 random_state=None, copy_x=True, algorithm="lloyd"):
        self.n_clusters = n_clusters
        self.init = init
        self.n_init = n_init
        self.max_iter = max_iter
        self.tol = tol
        self.verbose = verbose
        self.random_state = random_state
        self.copy_x = copy_x
        self.algorithm = algorithm

    def _more_tags(self):
        return {"preserves_dtype": [np.float64, np.float32],
                "_xfail_checks": {
                    "check_sample_weights_invariance": "a weight of 0 leaves the point out of the means and the "
                                                       "inertia, but the check shuffles the rows, and starts drawn "
                                                       "in the other order number the same clusters otherwise"}}

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.transformer_tags.preserves_dtype = ["float64", "float32"]
        tags.input_tags.sparse = True
        return tags

    def _runs(self, init):
        if isinstance(init, np.ndarray):
            if self.n_init not in ("auto", 1):
                warnings.warn("Explicit initial center position passed: performing only one init in KMeans "
                              f"instead of n_init={self.n_init} (an array init makes a single run; n_init is "
                              "ignored)", RuntimeWarning, stacklevel=3)
            return 1
        if isinstance(self.n_init, str) and self.n_init == "auto":
            return 1 if isinstance(init, str) and init in ("k-means++", "origin") else 10
        if isinstance(self.n_init, (bool, np.bool_)) or not isinstance(self.n_init, numbers.Integral) \
                or self.n_init < 1:
            raise ValueError(f"n_init must be 'auto' or an integer of at least 1, got {self.n_init!r}")
        return int(self.n_init)

    def _check_params(self):
        if self.algorithm not in _ALGORITHMS:
            raise ValueError(f"algorithm must be one of 'lloyd', 'elkan', got {self.algorithm!r}")
        if self.algorithm in ("auto", "full"):
            warnings.warn(f"algorithm='{self.algorithm}' is deprecated, it will be removed in 1.3. Using 'lloyd' "
                          "instead.", FutureWarning, stacklevel=3)
        self._algorithm = "lloyd" if self.algorithm in ("auto", "full") else self.algorithm
        if self._algorithm == "elkan" and self.n_clusters == 1:
            warnings.warn("algorithm='elkan' doesn't make sense for a single cluster. Using 'lloyd' instead.",
                          RuntimeWarning, stacklevel=3)
            self._algorithm = "lloyd"
        if isinstance(self.tol, (bool, np.bool_)) or not isinstance(self.tol, numbers.Real) \
                or not self.tol >= 0:
            raise ValueError(f"tol must be a number of at least 0, got {self.tol!r}")
        if isinstance(self.verbose, (bool, np.bool_)):
            return
        if not isinstance(self.verbose, numbers.Integral) or self.verbose < 0:
            raise ValueError(f"verbose must be an integer of at least 0, got {self.verbose!r}")

    def _validated(self, X, reset):
        X = _validate_data(self, X, dtype=[np.float64, np.float32], accept_sparse="csr", reset=reset,
                           accept_large_sparse=True)
        dtype = X.dtype
        if hasattr(X, "toarray"):
            X = X.toarray()
        return np.ascontiguousarray(X, dtype=np.float64), dtype

    def fit(self, X, y=None, sample_weight=None):
        """Clusters the rows of X (float64 used as is, float32, integers and sparse matrices converted once).
        sample_weight: None, one weight, or a weight per row (finite, at least 0, not all 0): a point counts by
        its weight in its cluster's mean and the inertia, and random and k-means++ starts draw points in
        proportion to it; a cluster whose members all weigh 0 keeps its center. Weights of 1 give the fit
        without weights, bit for bit."""
        self._check_params()
        X, dtype = self._validated(X, reset=True)
        weights = self._weights(sample_weight, X)
        k = self.n_clusters
        if isinstance(k, (bool, np.bool_)) or not isinstance(k, numbers.Integral) or k < 1:
            raise ValueError(f"n_clusters must be an integer of at least 1, got {k!r}")
        if X.shape[0] < k:
            raise ValueError(f"n_samples={X.shape[0]} should be >= n_clusters={k}.")
        init = self.init
        if isinstance(init, str):
            if init not in _STARTS:
                raise ValueError(f"init must be one of {', '.join(_STARTS)}, a callable or an array, got {init!r}")
            start, initial = str(init), None
        elif callable(init):
            start, initial = "given", None
        else:
            if np.ndim(init) == 0:
                raise ValueError(f"init must be one of {', '.join(_STARTS)}, a callable or an array, got {init!r}")
            init = np.asarray(init, dtype=np.float64)
            start, initial = "given", self._checked_centers(init, X)
        n_init = self._n_init = self._runs(init)
        hook = _Passes(X, weights, self.tol, self.verbose) if self.tol > 0 or self.verbose else None
        if callable(init):
            found = self._callable_runs(init, X, weights, n_init, hook)
        else:
            found = _functions.run(X, initial if start == "given" else k, start, n_init, self.max_iter,
                                   self.random_state, hook, weights)
        centers, labels, sse, passes = found
        # Coincident centers are one cluster to every point (the same distances, bit for bit), so their points
        # take the first of them, as predict names it; neither the centers nor the inertia change.
        labels = _first_of_equal(centers)[labels]
        distinct = len(np.unique(labels))
        if distinct < k:
            warnings.warn(f"Number of distinct clusters ({distinct}) found smaller than n_clusters ({k}). "
                          "Possibly due to duplicate points in X.", ConvergenceWarning, stacklevel=2)
        self.cluster_centers_ = centers.astype(np.float32) if dtype == np.float32 else centers
        self.labels_ = labels
        self.inertia_ = sse
        self.n_iter_ = passes
        self._n_features_out = k
        return self

    @staticmethod
    def _weights(sample_weight, X):
        """sample_weight checked as scikit-learn's estimators check it (its own messages where it is installed),
        negative weights refused; None stays None."""
        if sample_weight is None:
            return None
        if _check_sample_weight is not None:
            sample_weight = _check_sample_weight(sample_weight, X, dtype=np.float64)
        return _functions.sample_weights(sample_weight, X.shape[0])

    def _checked_centers(self, centers, X):
        if centers.ndim != 2 or centers.shape[0] != self.n_clusters:
            raise ValueError(f"The shape of the initial centers {centers.shape} does not match the number of "
                             f"clusters {self.n_clusters}.")
        if centers.shape[1] != X.shape[1]:
            raise ValueError(f"The shape of the initial centers {centers.shape} does not match the number of "
                             f"features of the data {X.shape[1]}.")
        return centers

    def _callable_runs(self, init, X, weights, n_init, hook):
        """n_init runs, each from the centers init(X, n_clusters, random_state) returns; the lowest sse kept
        (of equal ones the earlier)."""
        k = self.n_clusters
        rs = self.random_state
        if rs is None or isinstance(rs, numbers.Integral):
            rs = np.random.RandomState(_functions.seed_of(rs))
        best = None
        for _ in range(n_init):
            centers = self._checked_centers(np.asarray(init(X, k, rs), dtype=np.float64), X)
            found = _functions.run(X, centers, "given", 1, self.max_iter, None, hook, weights)
            if best is None or found[2] < best[2]:
                best = found
        return best

    def fit_predict(self, X, y=None, sample_weight=None):
        return self.fit(X, sample_weight=sample_weight).labels_

    def fit_transform(self, X, y=None, sample_weight=None):
        return self.fit(X, sample_weight=sample_weight).transform(X)

    def _checked(self, X):
        check_is_fitted(self)
        X, dtype = self._validated(X, reset=False)
        return X, np.ascontiguousarray(self.cluster_centers_, dtype=np.float64), dtype

    def predict(self, X, sample_weight="deprecated"):
        """The 0-based index of the nearest center of every row of X (of equally near ones the lowest).
        sample_weight has no effect on the nearest centers (scikit-learn deprecates it)."""
        X, C, _ = self._checked(X)
        return _functions.assign(X, C)

    def transform(self, X):
        """Euclidean distances of the rows of X to the centers, (n_samples, n_clusters), float32 for float32 X."""
        X, C, dtype = self._checked(X)
        d = _functions.distances(X, C)
        return d.astype(np.float32) if dtype == np.float32 else d

    def score(self, X, y=None, sample_weight=None):
        """The negative sse of X against its nearest centers, each term times its weight (checked as fit checks
        it), summed in row order."""
        X, C, _ = self._checked(X)
        return -_functions.inertia(X, C, self._weights(sample_weight, X))


def k_means(X, n_clusters, *, sample_weight=None, init="k-means++", n_init="auto", max_iter=0, verbose=False,
            tol=0.0, random_state=None, copy_x=True, algorithm="lloyd", return_n_iter=False):
    """scikit-learn's function k_means: a fit of KMeans with these keywords (vexo's defaults, see KMeans),
    returning (cluster_centers_, labels_, inertia_), and n_iter_ as a fourth with return_n_iter.

    Examples
    --------
    >>> import numpy as np
    >>> import vexo
    >>> X = np.array([[1, 2], [1, 4], [1, 0], [10, 2], [10, 4], [10, 0]])
    >>> centers, labels, inertia, n_iter = vexo.k_means(X, 2, random_state=0, return_n_iter=True)
    >>> centers
    array([[ 1.,  2.],
           [10.,  2.]])
    >>> labels, inertia, n_iter
    (array([0, 0, 0, 1, 1, 1], dtype=int32), 16.0, 2)
    """
    model = KMeans(n_clusters=n_clusters, init=init, n_init=n_init, max_iter=max_iter, verbose=verbose, tol=tol,
                   random_state=random_state, copy_x=copy_x, algorithm=algorithm).fit(X, sample_weight=sample_weight)
    if return_n_iter:
        return model.cluster_centers_, model.labels_, model.inertia_, model.n_iter_
    return model.cluster_centers_, model.labels_, model.inertia_


class _Passes:
    """The fit's per-pass hook: prints a line per pass when verbose, and with tol > 0 ends a run once the squared
    shift of its centers in a pass is at most tol times the mean variance of the coordinates, as scikit-learn
    ends its runs (numpy's sums of fixed arrays: the same verdict on any machine and thread count)."""

    def __init__(self, X, weights, tol, verbose):
        self.X, self.weights, self.verbose = X, weights, verbose
        self.tol = float(np.mean(np.var(X, axis=0)) * tol) if tol > 0 else 0.0
        self.use_tol = tol > 0
        self.before = None

    def __call__(self, run, pass_, changes, centers, labels):
        if pass_ < 0:
            self.before = np.array(centers)
            if self.verbose:
                print("Initialization complete")
            return False
        if self.verbose:
            squared = (self.X - self.before[labels]) ** 2
            inertia = float(squared.sum() if self.weights is None else np.dot(self.weights, squared.sum(axis=1)))
            print(f"Iteration {pass_}, inertia {inertia}, {changes} points changed.")
        shift = float(((centers - self.before) ** 2).sum())
        self.before = np.array(centers)
        if changes == 0:
            if self.verbose:
                print(f"Converged at iteration {pass_}: strict convergence.")
            return False
        if self.use_tol and shift <= self.tol:
            if self.verbose:
                print(f"Converged at iteration {pass_}: center shift {shift} within tolerance {self.tol}.")
            return True
        return False

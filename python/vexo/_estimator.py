"""vexo.KMeans: the core as a scikit-learn estimator."""
import numbers
import warnings

import numpy as np
from sklearn.base import BaseEstimator, ClusterMixin, TransformerMixin
from sklearn.utils.validation import check_is_fitted

from . import _functions

_STARTS = ("k-means++", "random", "origin")


class KMeans(TransformerMixin, ClusterMixin, BaseEstimator):
    """k-means clustering by vexo's core (Lloyd's iteration with Elkan's bounds, exact and deterministic).

    Parameters
    ----------
    n_clusters : int, default 8
    init : "k-means++", "random", "origin" or array of shape (n_clusters, n_features), default "k-means++"
        "k-means++": greedy k-means++ (2 + floor(ln k) candidates per step, the one that lowers the sum of
        squared distances most). "random": n_clusters distinct random points. "origin": the programs' rule,
        the first run from all centers at the origin, every further run from random points. An array: the
        initial centers of a single run.
    n_init : int or "auto", default "auto"
        Runs, each from a fresh start; the one with the lowest sse is kept (of equal ones the earlier).
        "auto": 1, except 10 for "random". An array init makes one run whatever n_init says.
    max_iter : int, default 0
        Passes per run; 0 runs until a pass changes nothing, as the programs do.
    random_state : None, int or numpy RandomState, default None
        Seed of the fit's own generator; None acts as seed 1, the programs' unseeded choice, so
        KMeans(init="origin", n_init=1 + R) gives the centers of `vexo_kmeans --restarts R`. As with the C
        library's srand, seed 0 draws what seed 1 draws.

    Attributes
    ----------
    cluster_centers_, labels_ (int32, 0-based), inertia_ (the sse), n_features_in_, feature_names_in_.
    labels_ is the assignment of the kept run's last pass: a point as near to another center as to its own
        (to within the bounds' slack of 1e-6) keeps its own, where predict names the first of the nearest.
    n_iter_ : the passes of the run kept, the last one included (the pass that changed nothing, or the final
        assignment at max_iter); 0 when n_clusters equals the number of samples, where no run is needed.
    """

    def __init__(self, n_clusters=8, *, init="k-means++", n_init="auto", max_iter=0, random_state=None):
        self.n_clusters = n_clusters
        self.init = init
        self.n_init = n_init
        self.max_iter = max_iter
        self.random_state = random_state

    def _runs(self, init):
        if isinstance(init, np.ndarray):
            if self.n_init not in ("auto", 1):
                warnings.warn("an array init makes a single run; n_init is ignored", RuntimeWarning)
            return 1
        if self.n_init == "auto":
            return 10 if init == "random" else 1
        if isinstance(self.n_init, (bool, np.bool_)) or not isinstance(self.n_init, numbers.Integral) \
                or self.n_init < 1:
            raise ValueError(f"n_init must be 'auto' or an integer of at least 1, got {self.n_init!r}")
        return int(self.n_init)

    def fit(self, X, y=None):
        """Clusters the rows of X (float64 used as is, float32 and integers converted once)."""
        X = self._validate_data(X, dtype=[np.float64, np.float32], order="C", accept_sparse=False)
        init = self.init
        if isinstance(init, str):
            if init not in _STARTS:
                raise ValueError(f"init must be one of {', '.join(_STARTS)} or an array, got {init!r}")
            start, initial, k = init, None, self.n_clusters
        else:
            if np.ndim(init) == 0:
                raise ValueError(f"init must be one of {', '.join(_STARTS)} or an array, got {init!r}")
            init = np.asarray(init)
            k = self.n_clusters
            if init.ndim != 2 or init.shape != (k, X.shape[1]):
                raise ValueError(f"init array must have shape (n_clusters, n_features) = ({k}, {X.shape[1]}), "
                                 f"got {init.shape}")
            start, initial = "given", init
        if isinstance(k, (bool, np.bool_)) or not isinstance(k, numbers.Integral) or k < 1:
            raise ValueError(f"n_clusters must be an integer of at least 1, got {k!r}")
        if X.shape[0] < k:
            raise ValueError(f"n_samples={X.shape[0]} should be >= n_clusters={k}.")
        centers, labels, sse, passes = _functions.run(X, initial if start == "given" else k, start, self._runs(init),
                                             self.max_iter, self.random_state)
        self.cluster_centers_ = centers
        self.labels_ = labels
        self.inertia_ = sse
        self.n_iter_ = passes
        return self

    def fit_predict(self, X, y=None):
        return self.fit(X).labels_

    def _checked(self, X):
        check_is_fitted(self)
        return self._validate_data(X, dtype=[np.float64, np.float32], order="C", accept_sparse=False,
                                   reset=False)

    def predict(self, X):
        """The 0-based index of the nearest center of every row of X."""
        return _functions.assign(self._checked(X), self.cluster_centers_)

    def transform(self, X):
        """Euclidean distances of the rows of X to the centers, (n_samples, n_clusters)."""
        return _functions.distances(self._checked(X), self.cluster_centers_)

    def score(self, X, y=None):
        """The negative sse of X against its nearest centers."""
        return -_functions.inertia(self._checked(X), self.cluster_centers_)


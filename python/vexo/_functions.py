"""The core's entries on numpy arrays: argument checks, conversion, and the seed of a call."""
import math
import numbers
import os

import numpy as np

from . import _vexo

_MAX_COUNT = 2**32 - 1


def _points(array, name):
    """array as a C-contiguous float64 matrix: as it is when it already is one, otherwise converted once."""
    if hasattr(array, "toarray") or type(array).__module__.startswith("scipy.sparse"):
        raise TypeError(f"{name} is a sparse matrix; vexo needs dense data (use .toarray())")
    a = np.asarray(array)
    if a.dtype.kind == "O":
        try:
            a = a.astype(np.float64)
        except (TypeError, ValueError) as e:
            raise ValueError(f"{name} must hold numbers: {e}") from e
    elif a.dtype.kind not in "biuf":
        raise ValueError(f"{name} must be a real numeric array, not of dtype {a.dtype}")
    if a.ndim != 2:
        raise ValueError(f"{name} must be a 2-D array (one point per row), got shape {a.shape}")
    if a.dtype != np.float64 or not a.flags.c_contiguous:
        a = np.ascontiguousarray(a, dtype=np.float64)
    return a


def _count(value, name, minimum, maximum=_MAX_COUNT):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise ValueError(f"{name} must be an integer, got {value!r}")
    value = int(value)
    if not minimum <= value <= maximum:
        raise ValueError(f"{name} must be from {minimum} to {maximum}, got {value}")
    return value


def thread_limit():
    """The thread limit in effect for the process, 0 for none: unless VEXO_THREADS is set (which then decides),
    the OpenMP limit threadpoolctl reports (threadpool_limits, joblib's per-worker limits), else a limit set in
    OMP_NUM_THREADS."""
    if "VEXO_THREADS" in os.environ:
        return 0
    try:
        from threadpoolctl import threadpool_info
    except ImportError:
        threadpool_info = None
    if threadpool_info is not None:
        limits = [int(info["num_threads"]) for info in threadpool_info()
                  if info.get("user_api") == "openmp" and info.get("num_threads")]
        if limits:
            return max(1, min(limits))
    value = os.environ.get("OMP_NUM_THREADS", "").split(",")[0].strip()
    return int(value) if value.isdigit() and int(value) > 0 else 0


def seed_of(random_state):
    """The seed of a call's generator. None behaves as the programs' never-seeded generator (seed 1); an
    integer from 0 to 2**32 - 1 is the seed itself (seed 0 takes the values of seed 1 from the second on, as
    srand(0) would repeat srand(1)); a numpy RandomState or Generator gives one draw."""
    if random_state is None:
        return 1
    if isinstance(random_state, np.random.RandomState):
        return int(random_state.randint(0, 2**32, dtype=np.uint64))
    if isinstance(random_state, np.random.Generator):
        return int(random_state.integers(0, 2**32, dtype=np.uint64))
    if isinstance(random_state, (bool, np.bool_)) or not isinstance(random_state, numbers.Integral):
        raise ValueError(f"random_state must be None, an integer or a numpy RandomState, got {random_state!r}")
    seed = int(random_state)
    if not 0 <= seed <= _MAX_COUNT:
        raise ValueError(f"random_state must be from 0 to {_MAX_COUNT}, got {seed}")
    return seed


_NO_CENTERS = np.empty((0, 0))


def sample_weights(sample_weight, n):
    """sample_weight as n float64 weights, checked as scikit-learn checks them (one weight, or one per row;
    numbers, finite, none negative), or None for None. That not every weight is 0 the core checks."""
    if sample_weight is None:
        return None
    if isinstance(sample_weight, numbers.Number):
        w = np.full(n, sample_weight, dtype=np.float64)
    else:
        a = np.asarray(sample_weight)
        if a.dtype.kind == "c":
            raise ValueError("Complex data not supported")
        try:
            w = np.ascontiguousarray(a, dtype=np.float64)
        except (TypeError, ValueError) as e:
            raise ValueError(f"sample_weight must hold numbers: {e}") from e
        if w.ndim != 1:
            raise ValueError("Sample weights must be 1D array or scalar")
        if w.shape != (n,):
            raise ValueError(f"sample_weight.shape == {w.shape}, expected {(n,)}!")
    if np.isnan(w).any():
        raise ValueError("Input sample_weight contains NaN.")
    if np.isinf(w).any():
        raise ValueError("Input sample_weight contains infinity or a value too large for dtype('float64').")
    if (w < 0).any():
        raise ValueError("Negative values in data passed to `sample_weight`")
    return w


def run(X, k_or_centers, init, n_init, max_iter, random_state, on_pass=None, sample_weight=None):
    """(centers, labels, sse, passes) of n_init runs of the core from the start `init`, passes being the number
    of passes of the run kept (0 when every point is its own center); see kmeans."""
    X = _points(X, "X")
    if init == "given":
        centers = _points(k_or_centers, "centers")
        if centers.shape[1] != X.shape[1]:
            raise ValueError(f"centers have {centers.shape[1]} coordinates, the points of X {X.shape[1]}")
        k = centers.shape[0]
    else:
        centers = _NO_CENTERS
        k = _count(k_or_centers, "the number of clusters", 1)
    if X.shape[0] == 0:
        raise ValueError("X holds no points")
    if X.shape[1] == 0:
        raise ValueError("the points of X have no coordinates")
    if k > X.shape[0]:
        raise ValueError(f"n_samples={X.shape[0]} should be >= n_clusters={k}")
    n_init = _count(n_init, "n_init", 1)
    max_iter = _count(max_iter, "max_iter", 0)
    weights = sample_weights(sample_weight, X.shape[0])
    return _vexo.cluster(X, centers, k, init, n_init, max_iter, seed_of(random_state), thread_limit(), on_pass,
                         weights)


def kmeans(X, k_or_centers, max_iter=0, restarts=0, random_state=None, sample_weight=None):
    """k-means clustering of the rows of X: the core's entry, exactly as the programs call it.

    X: (n_samples, n_features) array. A C-contiguous float64 array is read in place; any other layout or
    dtype (float32, integers) is converted to one once.
    k_or_centers: the number of clusters k, or a (k, n_features) array of initial centers for the first run.
    With a number the first run starts, as in the program vexo_kmeans, from k centers at the origin (the
    runs' re-seeding of empty clusters spreads them over random points).
    max_iter: passes per run (0: until a pass changes nothing).
    restarts: runs after the first, each from k distinct random points; the run with the lowest sse is kept
    (of equal ones the earlier).
    random_state: seed of the call's own generator (None: 1, the programs' choice), see the package doc.
    sample_weight: None, one weight, or a weight per row (finite, at least 0, not all 0): each point counts
    in its cluster's mean and in the sse by its weight, and restarts draw points in proportion to it. A
    cluster whose members all weigh 0 keeps its center. Weights of 1 give the result of none, bit for bit.

    Returns (centers, labels, sse): centers (k, n_features) float64, labels (n_samples,) int32 0-based,
    sse the sum of squared distances of the points to their centers (each times its weight). With k equal to
    n_samples every point is its own center. The GIL is released while the core runs; on the main thread, signal handlers run
    between passes (and between the rounds of a k-means++ seeding), so Ctrl-C ends the call with
    KeyboardInterrupt.

    Raises ValueError for unusable input (NaN or infinity, coordinates so large that squared distances would
    overflow, wrong shapes, k < 1 or k > n_samples, non-numeric arrays, weights as above), TypeError for sparse
    matrices and MemoryError when the core cannot obtain its working memory.

    Examples
    --------
    >>> import numpy as np
    >>> import vexo
    >>> X = np.array([[1, 2], [1, 4], [1, 0], [10, 2], [10, 4], [10, 0]])
    >>> centers, labels, sse = vexo.kmeans(X, 2, restarts=3)
    >>> centers
    array([[ 1.,  2.],
           [10.,  2.]])
    >>> labels, sse
    (array([0, 0, 0, 1, 1, 1], dtype=int32), 16.0)
    >>> vexo.kmeans(X, 2, sample_weight=[1, 3, 1, 1, 1, 1])[0]
    array([[ 1. ,  2.8],
           [10. ,  2. ]])
    """
    runs = 1 + _count(restarts, "restarts", 0, _MAX_COUNT - 1)
    given = not isinstance(k_or_centers, numbers.Integral) or isinstance(k_or_centers, (bool, np.bool_))
    if given and np.ndim(k_or_centers) == 0:
        raise ValueError(f"k_or_centers must be a number of clusters (an integer) or a 2-D array of initial "
                         f"centers, got {k_or_centers!r}")
    return run(X, k_or_centers, "given" if given else "origin", runs, max_iter, random_state,
               sample_weight=sample_weight)[:3]


def assign(X, centers):
    """The 0-based index of the nearest center of every row of X (of equally near centers the lowest), as
    int32 array. Same conversions and errors as kmeans; the GIL is released during the search.

    Examples
    --------
    >>> import numpy as np
    >>> import vexo
    >>> X = np.array([[1, 2], [1, 4], [1, 0], [10, 2], [10, 4], [10, 0]])
    >>> vexo.assign(X, [[0, 0], [10, 3]])
    array([0, 0, 0, 1, 1, 1], dtype=int32)
    >>> vexo.assign([[5, 1.5]], [[0, 0], [10, 3]])     # equally near: the lower index
    array([0], dtype=int32)
    """
    X = _points(X, "X")
    centers = _points(centers, "centers")
    if centers.shape[0] == 0:
        raise ValueError("no centers given")
    if centers.shape[1] != X.shape[1]:
        raise ValueError(f"centers have {centers.shape[1]} coordinates, the points of X {X.shape[1]}")
    return _vexo.assign(X, centers, thread_limit())


def kmeans_plusplus(X, n_clusters, *, sample_weight=None, x_squared_norms=None, random_state=None,
                    n_local_trials=None):
    """Greedy k-means++ initial centers: returns (centers, indices), centers[i] = X[indices[i]].

    Each step draws 2 + floor(ln n_clusters) candidates with probability proportional to their squared
    distance to the nearest center so far, and keeps the one that lowers the sum of those distances most.
    Deterministic for a given random_state; conversions and errors as kmeans. As scikit-learn's
    kmeans_plusplus it takes a sparse matrix (densified once: a dense copy of X is made) and float32 (the
    centers are then float32, the rows of X chosen). x_squared_norms is checked and otherwise unused (the
    distances are computed exactly from the points); n_local_trials may only be None or 2 + floor(ln
    n_clusters); sample_weight as kmeans takes it: the first center is drawn in proportion to weight, every
    candidate to weight times squared distance, and a point of weight 0 is never chosen while another can be.
    On the main thread, signal handlers run between the rounds of candidates: Ctrl-C ends a long seeding with
    KeyboardInterrupt.

    Examples
    --------
    >>> import numpy as np
    >>> import vexo
    >>> X = np.array([[1, 2], [1, 4], [1, 0], [10, 2], [10, 4], [10, 0]])
    >>> centers, indices = vexo.kmeans_plusplus(X, 2, random_state=0)
    >>> centers
    array([[ 1.,  0.],
           [10.,  2.]])
    >>> indices
    array([2, 3])
    >>> vexo.kmeans_plusplus(X, 2, random_state=0, sample_weight=[0, 0, 0, 1, 1, 1])[1]   # weight 0: never drawn
    array([4, 5])
    """
    dtype = getattr(X, "dtype", None)
    if hasattr(X, "toarray"):
        X = X.toarray()
    X = _points(X, "X")
    if X.shape[0] == 0 or X.shape[1] == 0:
        raise ValueError(f"X must hold at least one point of at least one coordinate, got shape {X.shape}")
    k = _count(n_clusters, "n_clusters", 1)
    if k > X.shape[0]:
        raise ValueError(f"n_samples={X.shape[0]} should be >= n_clusters={k}")
    if x_squared_norms is not None and len(x_squared_norms) != X.shape[0]:
        raise ValueError(f"The length of x_squared_norms {len(x_squared_norms)} should be equal to the length of "
                         f"n_samples {X.shape[0]}.")
    if n_local_trials is not None and n_local_trials != 2 + int(math.log(k)):
        raise ValueError(f"n_local_trials must be None or {2 + int(math.log(k))} (2 + floor(ln n_clusters)), "
                         f"the candidates vexo's k-means++ tries per step; got {n_local_trials!r}")
    weights = sample_weights(sample_weight, X.shape[0])
    centers, indices = _vexo.kmeans_plusplus(X, k, seed_of(random_state), thread_limit(), weights)
    if dtype == np.float32:
        centers = centers.astype(np.float32)
    return centers, indices


def distances(X, centers):
    """Euclidean distance of every row of X to every center, (n_samples, k)."""
    return _vexo.distances(_points(X, "X"), _points(centers, "centers"))


def inertia(X, centers, sample_weight=None):
    """The sum of squared distances of the rows of X to their nearest centers, each times its weight when
    sample_weight (checked as kmeans checks it) is given, summed in row order."""
    X = _points(X, "X")
    weights = sample_weights(sample_weight, X.shape[0])
    return _vexo.inertia(X, _points(centers, "centers"), thread_limit(), weights)

"""vexo: exact k-means clustering (Lloyd's iteration with Elkan's bounds) on numpy arrays.

    centers, labels, sse = vexo.kmeans(X, 4)            # the core's entry, as the programs call it
    labels = vexo.assign(X, centers)                    # nearest center of every point
    model = vexo.KMeans(n_clusters=4, random_state=0).fit(X)   # a scikit-learn estimator

Points are the rows of X. Labels are 0-based. Results depend on nothing but the arguments: the same call gives
the same centers bit for bit, and random_state=1 (or None) makes the same random choices as the programs; distinct seeds give distinct streams.
"""
from ._functions import assign, kmeans, kmeans_plusplus

try:
    from ._estimator import KMeans, k_means
except ImportError as _missing:  # scikit-learn is not installed: the functions work, the estimator says why not
    _ESTIMATOR_MISSING = _missing

    def __getattr__(name):
        if name in ("KMeans", "k_means"):
            raise ImportError(f"vexo.{name} needs scikit-learn, which cannot be imported ({_ESTIMATOR_MISSING}); "
                              "vexo.kmeans, vexo.assign and vexo.kmeans_plusplus work without it") \
                from _ESTIMATOR_MISSING
        raise AttributeError(f"module 'vexo' has no attribute {name!r}")

__version__ = "0.1.0"

__all__ = ["kmeans", "assign", "kmeans_plusplus", "KMeans", "k_means", "__version__"]

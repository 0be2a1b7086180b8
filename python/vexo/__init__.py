"""vexo: exact k-means clustering (Lloyd's iteration with Elkan's bounds) on numpy arrays.

    centers, labels, sse = vexo.kmeans(X, 4)            # the core's entry, as the programs call it
    labels = vexo.assign(X, centers)                    # nearest center of every point
    model = vexo.KMeans(n_clusters=4, random_state=0).fit(X)   # a scikit-learn estimator

Points are the rows of X. Labels are 0-based. Results depend on nothing but the arguments: the same call gives
the same centers bit for bit, and random_state=1 (or None) makes the same random choices as the programs.
"""
from ._functions import assign, kmeans, kmeans_plusplus
from ._estimator import KMeans

__version__ = "0.1.0"

__all__ = ["kmeans", "assign", "kmeans_plusplus", "KMeans", "__version__"]

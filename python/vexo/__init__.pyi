# The types of the package's public names (the package itself is plain Python over the extension _vexo).
from typing import Any, Callable, Literal, Optional, Tuple, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

__version__: str

_Seed = Union[None, int, np.random.RandomState]
_Start = Union[Literal["k-means++", "random", "origin"], ArrayLike,
               Callable[[NDArray[np.float64], int, np.random.RandomState], ArrayLike]]

def kmeans(X: ArrayLike, k_or_centers: Union[int, ArrayLike], max_iter: int = 0, restarts: int = 0,
           random_state: _Seed = None, sample_weight: Optional[ArrayLike] = None
           ) -> Tuple[NDArray[np.float64], NDArray[np.int32], float]: ...
def assign(X: ArrayLike, centers: ArrayLike) -> NDArray[np.int32]: ...
def kmeans_plusplus(X: Any, n_clusters: int, *, sample_weight: Optional[ArrayLike] = None,
                    x_squared_norms: Optional[ArrayLike] = None, random_state: _Seed = None,
                    n_local_trials: Optional[int] = None) -> Tuple[NDArray[np.floating[Any]], NDArray[np.intp]]: ...
def k_means(X: Any, n_clusters: int, *, sample_weight: Optional[ArrayLike] = None, init: _Start = "k-means++",
            n_init: Union[int, Literal["auto"]] = "auto", max_iter: int = 0, verbose: Union[bool, int] = False,
            tol: float = 0.0, random_state: _Seed = None, copy_x: bool = True, algorithm: str = "lloyd",
            return_n_iter: bool = False
            ) -> Union[Tuple[NDArray[np.floating[Any]], NDArray[np.int32], float],
                       Tuple[NDArray[np.floating[Any]], NDArray[np.int32], float, int]]: ...

class KMeans:
    n_clusters: int
    init: _Start
    n_init: Union[int, Literal["auto"]]
    max_iter: int
    tol: float
    verbose: int
    random_state: _Seed
    copy_x: bool
    algorithm: str
    cluster_centers_: NDArray[np.floating[Any]]
    labels_: NDArray[np.int32]
    inertia_: float
    n_iter_: int
    n_features_in_: int
    feature_names_in_: NDArray[np.object_]
    def __init__(self, n_clusters: int = 8, *, init: _Start = "k-means++",
                 n_init: Union[int, Literal["auto"]] = "auto", max_iter: int = 0, tol: float = 0.0,
                 verbose: int = 0, random_state: _Seed = None, copy_x: bool = True,
                 algorithm: str = "lloyd") -> None: ...
    def fit(self, X: Any, y: Any = None, sample_weight: Optional[ArrayLike] = None) -> "KMeans": ...
    def fit_predict(self, X: Any, y: Any = None, sample_weight: Optional[ArrayLike] = None) -> NDArray[np.int32]: ...
    def fit_transform(self, X: Any, y: Any = None,
                      sample_weight: Optional[ArrayLike] = None) -> NDArray[np.floating[Any]]: ...
    def predict(self, X: Any, sample_weight: Any = "deprecated") -> NDArray[np.int32]: ...
    def transform(self, X: Any) -> NDArray[np.floating[Any]]: ...
    def score(self, X: Any, y: Any = None, sample_weight: Optional[ArrayLike] = None) -> float: ...
    def get_feature_names_out(self, input_features: Any = None) -> NDArray[np.object_]: ...
    def set_output(self, *, transform: Optional[str] = None) -> "KMeans": ...
    def get_params(self, deep: bool = True) -> dict: ...
    def set_params(self, **params: Any) -> "KMeans": ...

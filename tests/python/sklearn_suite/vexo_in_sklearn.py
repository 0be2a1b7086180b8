"""pytest plugin: scikit-learn's own KMeans tests (sklearn/cluster/tests/test_k_means.py, as installed) run
against vexo. Before the test module is imported, the names it imports from sklearn.cluster (KMeans, k_means,
kmeans_plusplus) are vexo's. The cases below are left out, each for its reason."""
import pytest
import sklearn.cluster

import vexo

sklearn.cluster.KMeans = vexo.KMeans
sklearn.cluster.k_means = vexo.k_means
sklearn.cluster.kmeans_plusplus = vexo.kmeans_plusplus

PRIVATE = "tests scikit-learn's private helpers, not its KMeans"
MINIBATCH = "tests MiniBatchKMeans"
# test name (without parameters) or full node id part -> reason
EXCLUDED = {
    "test_relocate_empty_clusters": PRIVATE,
    "test_euclidean_distance": PRIVATE,
    "test_inertia": PRIVATE,
    "test_is_same_clustering": PRIVATE,
    "test_minibatch_update_consistency": PRIVATE + " (_mini_batch_step)",
    "test_change_n_init_future_warning": "tests scikit-learn 1.2's FutureWarning announcing n_init='auto', "
                                         "vexo's default already",
}


def pytest_collection_modifyitems(config, items):
    for item in items:
        name = item.originalname if hasattr(item, "originalname") else item.name
        reason = EXCLUDED.get(name)
        if reason is None and ("MiniBatchKMeans" in item.name or name.startswith("test_minibatch")):
            reason = MINIBATCH
        if reason is not None:
            item.add_marker(pytest.mark.skip(reason="excluded: " + reason))

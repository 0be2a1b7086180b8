"""pytest plugin: scikit-learn's own KMeans tests run against vexo. Before the test module is imported, the names
it imports from sklearn.cluster (KMeans, kmeans_plusplus) are vexo's."""
import sklearn.cluster

import vexo

sklearn.cluster.KMeans = vexo.KMeans
sklearn.cluster.kmeans_plusplus = vexo.kmeans_plusplus

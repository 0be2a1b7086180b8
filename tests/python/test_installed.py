"""The package as pip installs it: from a copy of the sources, into a folder of its own, then imported there."""
import os
import shutil
import subprocess
import sys

from conftest import SOURCE_DIR

# What the package's build reads: the top-level CMake project and its cmake/ files, the core, the programs'
# folder it configures, and the package itself.
SOURCES = ["CMakeLists.txt", "cmake", "core", "tools", "python"]


def test_pip_installs_a_package_that_imports_and_clusters(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    for name in SOURCES:
        path = os.path.join(SOURCE_DIR, name)
        if os.path.isdir(path):
            shutil.copytree(path, src / name, ignore=shutil.ignore_patterns("build", "__pycache__", "*.egg-info"))
        else:
            shutil.copy(path, src / name)
    target = tmp_path / "site"
    env = dict(os.environ, PIP_NO_INPUT="1", VEXO_BUILD_JOBS="4")
    env.pop("PYTHONPATH", None)
    subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps",
                    "--disable-pip-version-check", "--target", str(target), "."],
                   cwd=src / "python", env=env, check=True, capture_output=True)
    script = (
        "import numpy as np, vexo; print(vexo.__file__); "
        "X = np.loadtxt(%r); c, l, s = vexo.kmeans(X, 4, restarts=2); "
        "print(np.bincount(l).tolist(), round(s, 3)); "
        "print(vexo.KMeans(4, random_state=0).fit(X).cluster_centers_.shape)"
    ) % os.path.join(SOURCE_DIR, "examples", "points.txt")
    out = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, env=dict(env, PYTHONPATH=str(target)),
                         check=True, capture_output=True, text=True).stdout.splitlines()
    assert out[0].startswith(str(target))
    assert out[1] == "[125, 124, 126, 125] 719.292"
    assert out[2] == "(4, 2)"

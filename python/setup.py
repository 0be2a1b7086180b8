"""Installs the package vexo: `pip install --no-build-isolation .` in this folder.

The extension is built by the project's own CMake (the folder above this one), so that the core is compiled
with exactly the flags of the programs; nothing is fetched, everything needed comes from Debian's packages
(cmake, g++, pybind11-dev, python3-dev, python3-numpy, libboost-program-options-dev)."""
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def version():
    with open(os.path.join(HERE, "vexo", "__init__.py")) as f:
        return re.search(r'^__version__ = "([^"]+)"', f.read(), re.M).group(1)


class cmake_build_ext(build_ext):
    """Configures the project with only the Python package switched on and builds the extension's target."""

    def build_extension(self, ext):
        build_dir = os.path.join(os.path.abspath(self.build_temp), "cmake")
        os.makedirs(build_dir, exist_ok=True)
        subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                        "-DVEXO_BUILD_TESTS=OFF", "-DVEXO_BUILD_MEX=OFF", "-DVEXO_BUILD_MPI=OFF",
                        "-DVEXO_BUILD_PYTHON=ON",
                        "-DVEXO_PYTHON=" + sys.executable], check=True)
        jobs = os.environ.get("VEXO_BUILD_JOBS", str(min(os.cpu_count() or 2, 6)))
        subprocess.run(["cmake", "--build", build_dir, "--target", "vexo_python", "-j", jobs], check=True)
        package_dir = os.path.join(build_dir, "python", "vexo")
        built = [name for name in os.listdir(package_dir) if name.startswith("_vexo") and name.endswith(".so")]
        if len(built) != 1:
            raise RuntimeError(f"expected one extension _vexo*.so in {package_dir}, found {built}")
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(os.path.join(package_dir, built[0]), target)


setup(
    name="vexo",
    version=version(),
    description="Exact k-means clustering (Lloyd's iteration with Elkan's bounds) for numpy and scikit-learn",
    packages=["vexo"],
    ext_modules=[Extension("vexo._vexo", sources=[])],
    cmdclass={"build_ext": cmake_build_ext},
    install_requires=["numpy"],
    extras_require={"estimator": ["scikit-learn"]},
    python_requires=">=3.8",
    zip_safe=False,
)

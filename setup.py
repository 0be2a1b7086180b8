"""Builds the Python package vexo (python/vexo/) for the interpreter that runs it; its metadata is in
pyproject.toml: `pip install --no-build-isolation .` here, `python3 -m build --no-isolation` for an sdist and a wheel.

The extension is built by the project's own CMake (this folder), so that the core is compiled with exactly the
flags of the programs; nothing is fetched, everything needed comes from Debian's packages (cmake, g++,
libboost-program-options-dev, libopenblas-openmp-dev, pybind11-dev, python3-dev, python3-numpy). Every build
file goes to a temporary folder outside the source tree, removed when the build ends."""
import atexit
import os
import re
import shutil
import subprocess
import sys
import tempfile

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


def version():
    """The project's version (CMakeLists.txt), which the package's __version__ must repeat."""
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        project = re.search(r"^project\(vexo VERSION ([0-9.]+)", f.read(), re.M).group(1)
    with open(os.path.join(ROOT, "python", "vexo", "__init__.py")) as f:
        package = re.search(r'^__version__ = "([^"]+)"', f.read(), re.M).group(1)
    if package != project:
        raise RuntimeError(f"python/vexo/__init__.py has __version__ {package!r}, CMakeLists.txt the project "
                           f"version {project!r}: they must be the same")
    return project


def build_folder():
    """A fresh folder for setuptools' and CMake's build files, outside the source tree (the folder build/ here
    is the programs' own build)."""
    folder = tempfile.mkdtemp(prefix="vexo-build-")
    atexit.register(shutil.rmtree, folder, ignore_errors=True)
    return folder


BUILD_FOLDER = build_folder()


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
    version=version(),
    ext_modules=[Extension("vexo._vexo", sources=[])],
    cmdclass={"build_ext": cmake_build_ext},
    options={"build": {"build_base": BUILD_FOLDER}, "egg_info": {"egg_base": BUILD_FOLDER}},
)

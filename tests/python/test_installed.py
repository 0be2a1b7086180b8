"""The package as users install it, from a fresh copy of the repository's files: the README's install lines run
as written (offline: pip may use no package index), the sdist and the wheel; each installed package imports
and clusters outside the build folder, and the build leaves nothing in the source tree."""
import ast
import inspect
import os
import re
import shlex
import shutil
import subprocess
import sys
import tarfile
import zipfile

import pytest

import vexo
from conftest import SOURCE_DIR

with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
    PROJECT_VERSION = re.search(r"^project\(vexo VERSION ([0-9.]+)", f.read(), re.M).group(1)

CLUSTERING = (
    "import numpy as np, vexo; print(vexo.__file__); "
    "X = np.loadtxt(%r); c, l, s = vexo.kmeans(X, 4, restarts=2); "
    "print(np.bincount(l).tolist(), round(s, 3)); "
    "print(vexo.KMeans(4, random_state=0).fit(X).cluster_centers_.shape)"
) % os.path.join(SOURCE_DIR, "examples", "points.txt")


def fresh_clone(dest):
    """The files a clone of the repository holds (tracked ones and new ones not ignored, as they are now)."""
    listed = subprocess.run(["git", "-C", SOURCE_DIR, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            capture_output=True)
    if listed.returncode != 0:  # not a git checkout: the tree without build products
        shutil.copytree(SOURCE_DIR, dest, ignore=shutil.ignore_patterns(
            ".git", "build*", "dist", "__pycache__", "*.egg-info"))
        return
    for name in listed.stdout.decode().split("\0"):
        path = os.path.join(SOURCE_DIR, name)
        if name and os.path.isfile(path):
            os.makedirs(os.path.dirname(os.path.join(dest, name)), exist_ok=True)
            shutil.copy2(path, os.path.join(dest, name))


def tree(root):
    return {os.path.relpath(os.path.join(folder, name), root)
            for folder, _, names in os.walk(root) for name in names}


def readme_install_lines():
    """The command lines of the README's Python section."""
    with open(os.path.join(SOURCE_DIR, "README.md")) as f:
        section = f.read().split("## From Python", 1)[1].split("\n## ", 1)[0]
    return [line.split("#", 1)[0].strip() for line in section.splitlines()
            if line.startswith("    /usr/bin/python3 ") or line.startswith("    ~/vexo-env/")]


@pytest.fixture
def workspace(tmp_path):
    """A fresh clone, the environment of an offline user (no package index, no PYTHONPATH), and a runner of
    README lines with ~/vexo-env and DIR standing for folders of tmp_path."""
    src = tmp_path / "src"
    fresh_clone(src)
    env = dict(os.environ, PIP_NO_INDEX="1", PIP_NO_INPUT="1", PIP_DISABLE_PIP_VERSION_CHECK="1",
               PIP_NO_CACHE_DIR="1", VEXO_BUILD_JOBS="4", TMPDIR=str(tmp_path / "tmp"))
    env.pop("PYTHONPATH", None)
    (tmp_path / "tmp").mkdir()

    def run(command, **kwargs):
        result = subprocess.run(command, cwd=kwargs.pop("cwd", src), env=kwargs.pop("env", env),
                                capture_output=True, text=True, **kwargs)
        assert result.returncode == 0, f"{command} failed:\n{result.stdout}\n{result.stderr}"
        return result.stdout

    def readme(word):
        lines = [line for line in readme_install_lines() if word in line]
        assert lines, f"the README's Python section has no install line with {word!r}"
        for line in lines:
            line = line.replace("~/vexo-env", str(tmp_path / "vexo-env")).replace("DIR", str(tmp_path / "DIR"))
            run([sys.executable if token == "/usr/bin/python3" else token for token in shlex.split(line)])

    return src, env, run, readme


def assert_installed(run, python, env, location):
    """The package imports from location, clusters as the programs do, and holds its types."""
    out = run([str(python), "-c", CLUSTERING], env=env, cwd=location).splitlines()
    assert out[0].startswith(str(location))
    assert out[1:] == ["[125, 124, 126, 125] 719.292", "(4, 2)"]
    package = os.path.dirname(out[0])
    assert {"py.typed", "__init__.pyi"} <= set(os.listdir(package))


def test_the_readme_venv_lines_install_a_package_with_its_metadata(workspace, tmp_path):
    src, env, run, readme = workspace
    before = tree(src)
    readme("vexo-env")
    python = tmp_path / "vexo-env" / "bin" / "python"
    assert_installed(run, python, env, tmp_path / "vexo-env")
    metadata = run([str(python), "-c", "import importlib.metadata as m; d = m.metadata('vexo'); "
                    "print(d['Version']); print(d['Requires-Python']); print(d.get_all('Requires-Dist'))"],
                   cwd=tmp_path).splitlines()
    assert metadata == [PROJECT_VERSION, ">=3.8", str(["numpy", "scikit-learn ; extra == 'estimator'"])]
    # Every build file went elsewhere, and was removed.
    assert tree(src) == before
    assert os.listdir(tmp_path / "tmp") == []


@pytest.mark.slow
def test_the_readme_target_line_installs_into_a_folder(workspace, tmp_path):
    src, env, run, readme = workspace
    before = tree(src)
    readme("--target")
    assert_installed(run, sys.executable, dict(env, PYTHONPATH=str(tmp_path / "DIR")), tmp_path / "DIR")
    assert tree(src) == before


@pytest.mark.slow
def test_the_sdist_holds_the_build_and_installs_and_so_does_the_wheel(workspace, tmp_path):
    src, env, run, readme = workspace
    before = tree(src)
    readme("-m build")
    dist = src / "dist"
    sdist, wheel = sorted(os.listdir(dist), key=lambda name: name.endswith(".whl"))
    assert sdist == f"vexo-{PROJECT_VERSION}.tar.gz" and wheel.startswith(f"vexo-{PROJECT_VERSION}-cp")
    assert tree(src) - before == {f"dist/{sdist}", f"dist/{wheel}"}

    with tarfile.open(dist / sdist) as archive:
        packed = {name.split("/", 1)[1] for name in archive.getnames() if "/" in name}
    needed = {name for name in before if name.split("/")[0] in ("core", "cmake", "tools", "python")}
    assert needed <= packed, sorted(needed - packed)
    assert {"CMakeLists.txt", "setup.py", "pyproject.toml", "README.md", "PKG-INFO"} <= packed
    assert not any(name.startswith("tests/") for name in packed)
    with zipfile.ZipFile(dist / wheel) as archive:
        assert {"vexo/py.typed", "vexo/__init__.pyi"} <= set(archive.namelist())
        assert any(re.fullmatch(r"vexo/_vexo\..*\.so", name) for name in archive.namelist())

    # The sdist alone, away from the repository, builds; the wheel installs as it is.
    for archive, venv in [(sdist, "from-sdist"), (wheel, "from-wheel")]:
        shutil.copy(dist / archive, tmp_path / archive)
        run([sys.executable, "-m", "venv", "--system-site-packages", str(tmp_path / venv)])
        run([str(tmp_path / venv / "bin" / "pip"), "install", "--no-build-isolation", str(tmp_path / archive)],
            cwd=tmp_path)
        assert_installed(run, tmp_path / venv / "bin" / "python", env, tmp_path / venv)
    assert os.listdir(tmp_path / "tmp") == []


REQUIRED = "(no default)"


def stub_signatures():
    with open(os.path.join(SOURCE_DIR, "python", "vexo", "__init__.pyi")) as f:
        module = ast.parse(f.read())
    found = {}
    for node in module.body:
        methods = [(f"KMeans.{item.name}", item) for item in node.body
                   if isinstance(item, ast.FunctionDef)] if isinstance(node, ast.ClassDef) else []
        for name, function in methods + ([(node.name, node)] if isinstance(node, ast.FunctionDef) else []):
            a = function.args
            positional = a.posonlyargs + a.args
            defaults = [REQUIRED] * (len(positional) - len(a.defaults)) + a.defaults
            found[name] = ([(p.arg, "positional", d) for p, d in zip(positional, defaults)]
                           + [(p.arg, "keyword", REQUIRED if d is None else d)
                              for p, d in zip(a.kwonlyargs, a.kw_defaults)]
                           + ([(a.kwarg.arg, "**", REQUIRED)] if a.kwarg else []))
    return found


def test_the_type_stub_has_every_public_name_with_the_signature_of_the_code():
    stubs = stub_signatures()
    public = {name: getattr(vexo, name) for name in ("kmeans", "assign", "kmeans_plusplus", "k_means")}
    public.update({f"KMeans.{name}": getattr(vexo.KMeans, name) for name in (
        "__init__", "fit", "fit_predict", "fit_transform", "predict", "transform", "score",
        "get_feature_names_out", "set_output", "get_params", "set_params")})
    kinds = {inspect.Parameter.POSITIONAL_OR_KEYWORD: "positional", inspect.Parameter.KEYWORD_ONLY: "keyword",
             inspect.Parameter.VAR_KEYWORD: "**"}
    for name, function in public.items():
        expected = [(p.name, kinds[p.kind], REQUIRED if p.default is p.empty else p.default)
                    for p in inspect.signature(function).parameters.values()]
        got = [(n, kind, d if d == REQUIRED else ast.literal_eval(d)) for n, kind, d in stubs[name]]
        assert got == expected, name
    assert set(stubs) == set(public)

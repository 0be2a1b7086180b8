"""The installed toolkit, as a user meets it: `cmake --install` into a temporary prefix, then a program built
against the installed core through its CMake package and through pkg-config, the installed programs against
the build tree's, the man pages rendered and checked, and the MEX help in the installed folder.

Usage: test_install.py --build BUILD --source SOURCE --cmake CMAKE --cc CC --cxx CXX --libdir LIBDIR --mandir MANDIR
                       --datadir DATADIR --version VERSION --kmeans BUILT_KMEANS --assign BUILT_ASSIGN [--octave OCTAVE_CLI]
                       [--mpi BUILT_KMEANS_MPI]

With --mpi (vexo_kmeans_mpi was built) the installed files hold it and its man page, and the installed program
runs under mpirun.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mpi"))
from mpi_launch import mpirun  # noqa: E402

ARGS = None


def programs():
    """The programs installed, each with its man page."""
    return ("vexo_kmeans", "vexo_assign") + (("vexo_kmeans_mpi",) if ARGS.mpi else ())


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def run(command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)


class InstalledToolkit(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="vexo-install-")
        cls.prefix = os.path.join(cls.scratch, "prefix")
        done = run([ARGS.cmake, "--install", ARGS.build, "--prefix", cls.prefix])
        if done.returncode != 0:
            raise AssertionError("cmake --install failed:\n" + done.stdout.decode() + done.stderr.decode())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def path(self, *parts):
        return os.path.join(self.prefix, *parts)

    def consumer_source(self, name):
        return os.path.join(ARGS.source, "tests", "install", "consumer", name)

    def check_consumer_programs(self, folder):
        """The consumer programs of `folder`: the hand-checked clustering, the default error path and a
        host's own kmeans_error; the C++ interface on threads with a seed against one thread; the C entry
        points from a C program."""
        cluster = os.path.join(folder, "cluster_four_points")
        done = run([cluster])
        self.assertEqual((done.returncode, done.stdout), (0, b"centers 0.5 and 10.5, sse 1\n"), done.stdout)
        done = run([cluster, "--no-clusters"])
        self.assertEqual((done.returncode, done.stdout), (255, b"Error: Number of clusters is 0\n"))
        done = run([os.path.join(folder, "own_error")])
        self.assertEqual((done.returncode, done.stdout),
                         (3, b"own kmeans_error: Error: Number of clusters is 0\n"))
        done = run([os.path.join(folder, "threads_and_seed")])
        self.assertEqual((done.returncode, done.stdout), (0, b"same bits on 1 and 4 threads\n"), done.stdout)
        done = run([os.path.join(folder, "c_entry")])
        self.assertEqual((done.returncode, done.stdout), (0, b"C: centers 0.5 and 10.5, sse 1\n"), done.stdout)

    def test_installs_exactly_these_files(self):
        expected = {
            "bin/vexo_kmeans", "bin/vexo_assign",
            f"{ARGS.libdir}/libvexo_core.a", f"{ARGS.libdir}/libvexo_kmeans_error.a",
            "include/vexo/vexo.h", "include/vexo/vexo_kmeans.h",
            f"{ARGS.libdir}/cmake/vexo/vexoConfig.cmake", f"{ARGS.libdir}/cmake/vexo/vexoConfigVersion.cmake",
            f"{ARGS.libdir}/cmake/vexo/vexoTargets.cmake", f"{ARGS.libdir}/cmake/vexo/vexoTargets-release.cmake",
            f"{ARGS.libdir}/pkgconfig/vexo.pc",
            f"{ARGS.mandir}/man1/vexo_kmeans.1", f"{ARGS.mandir}/man1/vexo_assign.1",
        }
        if ARGS.mpi:
            expected |= {"bin/vexo_kmeans_mpi", f"{ARGS.mandir}/man1/vexo_kmeans_mpi.1"}
        if ARGS.octave:
            expected |= {f"{ARGS.datadir}/vexo/matlab/{name}" for name in
                         ("vexo_kmeans_mex.mex", "vexo_kmeans_mex.m", "vexo_assign_mex.mex", "vexo_assign_mex.m")}
        found = set()
        for folder, _, files in os.walk(self.prefix):
            found |= {os.path.relpath(os.path.join(folder, f), self.prefix) for f in files}
        # The build type's targets file is named after it; any one build type is fine.
        found = {re.sub(r"vexoTargets-\w+\.cmake$", "vexoTargets-release.cmake", f) for f in found}
        self.assertEqual(sorted(found), sorted(expected))
        for program in programs():
            self.assertTrue(os.access(self.path("bin", program), os.X_OK), program)

    def test_no_file_names_the_build_or_source_tree(self):
        # A package that points back into the tree it was built in breaks once that tree is gone.
        for folder, _, files in os.walk(self.prefix):
            for name in files:
                if name.endswith((".cmake", ".pc", ".h")):
                    text = read(os.path.join(folder, name))
                    for tree in (os.path.realpath(ARGS.source), os.path.realpath(ARGS.build)):
                        self.assertNotIn(tree, text, name)

    def test_cmake_package(self):
        build = os.path.join(self.scratch, "consumer-cmake")
        configure = run([ARGS.cmake, "-S", self.consumer_source(""), "-B", build,
                         f"-DCMAKE_C_COMPILER={ARGS.cc}", f"-DCMAKE_CXX_COMPILER={ARGS.cxx}",
                         f"-DCMAKE_PREFIX_PATH={self.prefix}", f"-DVEXO_WANTED_VERSION={ARGS.version}"])
        self.assertEqual(configure.returncode, 0, configure.stderr.decode())
        done = run([ARGS.cmake, "--build", build])
        self.assertEqual(done.returncode, 0, done.stdout.decode() + done.stderr.decode())
        self.check_consumer_programs(build)

    def test_cmake_package_version(self):
        major, minor, _ = (int(part) for part in ARGS.version.split("."))
        # {version asked for, accepted}: before 1.0 a new minor version may change the interface.
        cases = [(f"{major}.{minor}", True), (f"{major}.{minor}.0", True),
                 (f"{major}.{minor + 1}", False), (f"{major + 1}.0", False)]
        for wanted, accepted in cases:
            with self.subTest(wanted=wanted):
                build = os.path.join(self.scratch, "consumer-version-" + wanted)
                configure = run([ARGS.cmake, "-S", self.consumer_source(""), "-B", build,
                                 f"-DCMAKE_C_COMPILER={ARGS.cc}", f"-DCMAKE_CXX_COMPILER={ARGS.cxx}",
                                 f"-DCMAKE_PREFIX_PATH={self.prefix}",
                                 f"-DVEXO_WANTED_VERSION={wanted}"])
                self.assertEqual(configure.returncode == 0, accepted, configure.stderr.decode())

    def test_pkg_config(self):
        environment = dict(os.environ, PKG_CONFIG_PATH=self.path(ARGS.libdir, "pkgconfig"))
        done = run(["pkg-config", "--modversion", "vexo"], env=environment)
        self.assertEqual(done.stdout.decode().strip(), ARGS.version, done.stderr.decode())
        done = run(["pkg-config", "--cflags", "--libs", "vexo"], env=environment)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        flags = done.stdout.decode().split()
        includes = [os.path.normpath(f[2:]) for f in flags if f.startswith("-I")]
        self.assertEqual(includes, [self.path("include")])
        build = os.path.join(self.scratch, "consumer-pkg-config")
        os.makedirs(build)
        for program in ("cluster_four_points", "own_error", "threads_and_seed"):
            compile_ = run([ARGS.cxx, "-std=c++17", "-Wall", "-Wextra", "-pedantic", "-Werror",
                            self.consumer_source(program + ".cpp"), "-o", os.path.join(build, program)] + flags)
            self.assertEqual(compile_.returncode, 0, compile_.stderr.decode())
        # The C program: compiled as C11 by the C compiler, linked by the C++ driver the core's archive needs.
        c_object = os.path.join(build, "c_entry.o")
        compile_ = run([ARGS.cc, "-std=c11", "-Wall", "-Wextra", "-pedantic", "-Werror", "-c",
                        self.consumer_source("c_entry.c"), "-o", c_object] +
                       [f for f in flags if f.startswith("-I")])
        self.assertEqual(compile_.returncode, 0, compile_.stderr.decode())
        link = run([ARGS.cxx, c_object, "-o", os.path.join(build, "c_entry")] + flags)
        self.assertEqual(link.returncode, 0, link.stderr.decode())
        self.check_consumer_programs(build)

    def test_installed_programs_write_the_build_trees_files(self):
        points = os.path.join(ARGS.source, "examples", "points.txt")
        results = {}
        for who, kmeans, assign in (("built", ARGS.kmeans, ARGS.assign),
                                    ("installed", self.path("bin", "vexo_kmeans"), self.path("bin", "vexo_assign"))):
            folder = os.path.join(self.scratch, "programs-" + who)
            os.makedirs(folder)
            shutil.copy(points, os.path.join(folder, "points.txt"))
            # The same relative names in both folders, so that the console lines are comparable too.
            clustered = run([kmeans, "--data", "points.txt", "--k", "4", "--restarts", "2", "--output",
                             "centers.txt"], cwd=folder)
            assigned = run([assign, "--data", "points.txt", "--cluster", "centers.txt", "--assignment",
                            "labels.txt"], cwd=folder)
            self.assertEqual((clustered.returncode, assigned.returncode), (0, 0), who)
            files = {name: read(os.path.join(folder, name), "rb") for name in ("centers.txt", "labels.txt")}
            results[who] = (clustered.stdout, clustered.stderr, assigned.stdout, assigned.stderr, files)
        self.assertEqual(results["installed"], results["built"])
        self.assertEqual(len(results["installed"][4]["centers.txt"].splitlines()), 4)

    def test_installed_mpi_program_writes_the_build_trees_files(self):
        if not ARGS.mpi:
            self.skipTest("built without vexo_kmeans_mpi")
        points = os.path.join(ARGS.source, "examples", "points.txt")
        results = {}
        for who, program in (("built", ARGS.mpi), ("installed", self.path("bin", "vexo_kmeans_mpi"))):
            folder = os.path.join(self.scratch, "mpi-" + who)
            os.makedirs(folder)
            shutil.copy(points, os.path.join(folder, "points.txt"))
            clustered = run(mpirun(2, program, ["--data", "points.txt", "--k", "4", "--restarts", "2", "--output",
                                                "centers.txt"]), cwd=folder, stdin=subprocess.DEVNULL)
            self.assertEqual(clustered.returncode, 0, who + ": " + clustered.stderr.decode())
            results[who] = (clustered.stdout, clustered.stderr, read(os.path.join(folder, "centers.txt"), "rb"))
        self.assertEqual(results["installed"], results["built"])
        self.assertIn(b"Sum of Squared Error : ", results["installed"][0])

    def man_page(self, program):
        return self.path(ARGS.mandir, "man1", program + ".1")

    def render(self, *man_arguments):
        environment = dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="", LC_ALL="C.UTF-8")
        return run(["man", "-P", "cat"] + list(man_arguments), env=environment)

    def test_man_pages_render_without_warnings(self):
        for program in programs():
            with self.subTest(program=program):
                checked = run(["groff", "-ww", "-man", "-z", self.man_page(program)])
                self.assertEqual((checked.returncode, checked.stderr.decode()), (0, ""))
                for arguments in (["-l", self.man_page(program)],
                                  ["-M", self.path(ARGS.mandir), program]):  # found by name under the prefix
                    shown = self.render(*arguments)
                    self.assertEqual((shown.returncode, shown.stderr.decode()), (0, ""), arguments)
                    text = shown.stdout.decode()
                    for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "FILE FORMATS", "EXIT STATUS",
                                    "ENVIRONMENT", "EXAMPLES", "SEE ALSO"):
                        self.assertRegex(text, rf"(?m)^{section}$")
                    self.assertIn("VEXO_THREADS", text)

    def help_text(self, program):
        """The help text of the installed program, as it prints it."""
        command = [self.path("bin", program), "--help"]
        if program == "vexo_kmeans_mpi":
            command = mpirun(1, command[0], command[1:])
        shown = run(command, stdin=subprocess.DEVNULL)
        self.assertEqual((shown.returncode, shown.stdout), (0, b""), program)
        return shown.stderr.decode()

    def test_man_pages_document_exactly_the_programs_options(self):
        for program in programs():
            with self.subTest(program=program):
                help_text = self.help_text(program)
                # "  --data arg (=data.txt)  ..." : option and default as the program prints them.
                from_help = dict(re.findall(r"(?m)^  --(\w+)(?: arg \(=([^)]*)\))?", help_text))
                text = re.sub(r".\x08", "", self.render("-l", self.man_page(program)).stdout.decode())
                options = text.split("\nOPTIONS\n", 1)[1].split("\nFILE FORMATS\n", 1)[0]
                items = re.split(r"(?m)^       (?=--)", options)[1:]
                documented = {}
                for item in items:
                    name = re.match(r"--(\w+)", item).group(1)
                    default = re.search(r"Default: (\S+?)[.]?\s", " ".join(item.split()) + " ")
                    documented[name] = default.group(1) if default else ""
                self.assertEqual(documented, from_help)

    def test_mex_help_in_the_installed_folder(self):
        if not ARGS.octave:
            self.skipTest("built without the MEX functions")
        suite = run([ARGS.octave, "-H", "-f", os.path.join(ARGS.source, "tests", "matlab", "run_mex_tests.m"),
                     self.path(ARGS.datadir, "vexo", "matlab"), "suite_help"])
        self.assertEqual(suite.returncode, 0, suite.stdout.decode() + suite.stderr.decode())


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("build", "source", "cmake", "cc", "cxx", "libdir", "mandir", "datadir", "version", "kmeans", "assign"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--octave", default="")
    parser.add_argument("--mpi", default="")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""vexo_kmeans_mpi on P ranks against vexo_kmeans on one process: for every data set and command line the exit
status, standard output, standard error and center file must be the same byte for byte.

The data sets are chosen for the steps whose order crosses ranks: re-seeding of empty clusters and merges of
coinciding centers (data with few distinct points, restarts from random points), random restarts, pass limits,
the end of runs on fewer distinct points than clusters, in clumps or collapsing near the origin, degenerate
cluster counts; and for the split of the file at line ends: lines of very different lengths, empty lines and
DOS line ends, the first row far into the file, files so small that some ranks hold no line. Malformed files must give the single process's message with
its line number, once, and the same status.

    test_mpi_identity.py --ranks P --single build/tools/vexo_kmeans build/mpi/vexo_kmeans_mpi [unittest args]
"""
import argparse
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

from mpi_launch import mpirun, require_mpirun

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
from test_cli import drifting_grid  # noqa: E402

ROOT = os.path.join(HERE, "..", "..")
RANKS = 1
SINGLE = MPI = None


def matrix_text(rows):
    return "".join(" ".join(repr(v) for v in row) + "\n" for row in rows)


def blobs(nof_points, dims, nof_blobs, seed, spread=1.0):
    rng = random.Random(seed)
    means = [[rng.uniform(-50, 50) for _ in range(dims)] for _ in range(nof_blobs)]
    return [[rng.gauss(m, spread) for m in means[i % nof_blobs]] for i in range(nof_points)]


def few_distinct(nof_points, dims, nof_distinct, seed):
    """Points drawn from a few distinct ones: coinciding centers, merges and empty clusters in every run."""
    rng = random.Random(seed)
    distinct = [[float(rng.randint(-20, 20)) for _ in range(dims)] for _ in range(nof_distinct)]
    return [rng.choice(distinct) for _ in range(nof_points)]


def clumps(nof_points, dims, nof_clumps, seed):
    """Points in clumps some 1e-7 across, far apart in the unit cube: with more clusters than clumps two centers
    of a clump merge in every pass and the seed lands in a clump again, until the clumps prove it endless."""
    rng = random.Random(seed)
    centers = [[rng.uniform(0, 1) for _ in range(dims)] for _ in range(nof_clumps)]
    return [[c + rng.uniform(-1e-7, 1e-7) for c in centers[i % nof_clumps]] for i in range(nof_points)]


def ragged_text(seed):
    """Lines of very different byte lengths (short integers next to 17-digit numbers), blanks and tabs, empty
    lines and DOS line ends: the ranks' byte ranges end anywhere within a line."""
    rng = random.Random(seed)
    lines = []
    for i in range(3000):
        values = [rng.gauss(0, 10) for _ in range(3)]
        if i % 7 == 0:
            text = " ".join(str(round(v)) for v in values)
        else:
            text = "\t ".join(repr(v) for v in values)
        if i % 11 == 0:
            lines.append("")
        lines.append(("  " if i % 5 == 0 else "") + text + ("\r" if i % 3 == 0 else ""))
    return "\n".join(lines)  # the last line without a newline


def near_limit_points(m, seed):
    """40m points at -L, 40m at 0 and 80m at L, L the largest coordinate a 1-D file may hold (shuffled when a seed
    is given). With k = 2 the sse of every run overflows; the first run of vexo_kmeans on these files ends in
    the worse of the two local optima, a restart in the better."""
    limit = 0.5 * math.sqrt(sys.float_info.max) * (1 - 2 ** -20)
    points = [-limit] * (40 * m) + [0.0] * (40 * m) + [limit] * (80 * m)
    if seed is not None:
        random.Random(seed).shuffle(points)
    return points


def fixture(name):
    with open(os.path.join(ROOT, name)) as f:
        return f.read()


# (what, data file text, options)
RUNS = [
    ("the shipped example", fixture("examples/points.txt"), ["--k", "4", "--restarts", "2"]),
    ("blobs, restarts", matrix_text(blobs(20000, 8, 12, seed=1)), ["--k", "50", "--restarts", "1"]),
    ("blobs, pass limits", matrix_text(blobs(4000, 5, 6, seed=2)), ["--k", "9", "--restarts", "3", "--maxiter", "2"]),
    ("one pass", matrix_text(blobs(3000, 2, 3, seed=3, spread=20.0)), ["--k", "7", "--maxiter", "1"]),
    ("one cluster", matrix_text(blobs(1000, 4, 2, seed=4)), ["--k", "1", "--restarts", "1"]),
    ("fewer distinct points than clusters", matrix_text(few_distinct(2000, 2, 30, seed=5)), ["--k", "40"]),
    ("coinciding random centers", matrix_text(few_distinct(3000, 3, 30, seed=6)), ["--k", "25", "--restarts", "4"]),
    ("ties on a grid", matrix_text([[float(random.Random(7 + i).randint(-5, 5))] for i in range(1000)]),
     ["--k", "6", "--restarts", "2"]),
    ("many clusters", matrix_text(blobs(5000, 3, 4, seed=8)), ["--k", "300"]),
    # From 32 coordinates on, vexo_kmeans's first pass and its search after a pass limit take their candidates
    # from a matrix product; the ranks' passes must decide the same, ties between integer points included.
    ("blobs in 40 dimensions, restarts and a pass limit", matrix_text(blobs(3000, 40, 10, seed=15)),
     ["--k", "24", "--restarts", "1", "--maxiter", "3"]),
    ("few distinct points in 33 dimensions", matrix_text(few_distinct(2000, 33, 20, seed=16)),
     ["--k", "30", "--restarts", "1"]),
    ("large coordinates", fixture("tests/hardening/data/hang_large_coordinates.txt"), ["--k", "4"]),
    ("large coordinates, 15 clusters", fixture("tests/hardening/data/hang_large_coordinates_k15.txt"), ["--k", "15"]),
    ("ragged lines", ragged_text(9), ["--k", "8", "--restarts", "1"]),
    ("first row far into the file", "\n" * 20000 + "1 2\n3 4\n5 6\n7 9\n", ["--k", "2"]),
    ("a few short lines", "1 2\n3 4\n5 6\n7 9\n9 10\n", ["--k", "2"]),
    ("one long line, then short ones", " ".join(["1.5"] * 400) + "\n" + ("2 " * 400 + "\n") * 3, ["--k", "2"]),
    ("fewer points than clusters, a negative zero", "-0 1\n2 -0\n3 3\n", ["--k", "5"]),
    ("as many points as clusters", matrix_text(blobs(6, 2, 2, seed=10)), ["--k", "6"]),
    # every run's sse is inf: the restarts are told apart by their scaled sums, which cross the ranks
    ("sse that overflow in every run", matrix_text([[v] for v in near_limit_points(1, None)]),
     ["--k", "2", "--restarts", "6"]),
]



def end_rule_problems(count, seed):
    """Small problems of the kinds whose runs cannot end by themselves (a state that repeats, seeds that only
    duplicate a center, a collapse near the origin): tight groups of points a few 1e-6 apart, and a few
    distinct points repeated, at several scales; each with k from 2 to 4 and restarts."""
    rng = random.Random(seed)
    problems = []
    for i in range(count):
        dims, k = rng.randint(1, 2), rng.randint(2, 4)
        n = rng.randint(k + 1, 12)
        if i % 2 == 0:
            spread = 10 ** rng.uniform(-6, -5)
            groups = rng.randint(1, k)
            rows = [[spread * (6 * g + rng.randint(0, 3)) for _ in range(dims)]
                    for g in (rng.randrange(groups) for _ in range(n))]
        else:
            scale = rng.choice([1.0, 1e-7, 1e-3, 1e6, 1e30])
            values = [[scale * rng.randint(-2, 3) for _ in range(dims)] for _ in range(rng.randint(1, k - 1))]
            rows = [rng.choice(values) for _ in range(n)]
        problems.append((f"end rules {i}", matrix_text(rows), ["--k", str(k), "--restarts", "2"]))
    return problems


RUNS += [
    # the centers alternate between two states: no cluster empties, nothing is drawn
    ("seven tight points", matrix_text([[v] for v in (2e-6, 4e-6, 4e-6, 1e-6, 3e-6, 2e-6, 4e-6)]), ["--k", "2"]),
    ("four points near the origin", matrix_text([[v] for v in (1e-7, 2e-7, 5e-7, 6e-7)]), ["--k", "2"]),
    ("two distinct points", matrix_text([[float(v)] for v in (1, 1, 1, 0, 1, 0, 1, 1, 1)]), ["--k", "4"]),
    # data too tight for the centers ever to stay apart: a merge and a move in every pass, whatever the draws
    ("four points beyond 1e-6", matrix_text([[v] for v in (1.5e-6, 2.5e-6, 2.5e-6, 2e-6)]), ["--k", "2"]),
    ("a tight square, three clusters",
     matrix_text([[1e-6, 1e-6], [1.5e-6, 1e-6], [1e-6, 1.5e-6], [1.5e-6, 1.5e-6], [1.2e-6, 1.2e-6]]), ["--k", "3"]),
    ("two slabs, three clusters", matrix_text([[v] for v in (3e-6, 4.5e-6, 6e-6, 6e-6)]),
     ["--k", "3", "--restarts", "2"]),
    # near the origin a merge and a re-seed in every pass: every state the draws can reach is explored (rank 0
    # gathers them), and where they are too many the run ends all the same
    ("six points near the origin, explored",
     matrix_text([[v] for v in (1.148153621496884e-06, 3.444460864490652e-06, 1.148153621496884e-06,
                                2.296307242993768e-06, 2.296307242993768e-06, 0.0)]), ["--k", "3"]),
    ("nine points near the origin, too many states",
     matrix_text([[v] for v in (3.954770215669222e-06, 0.0, 5.2730269542256296e-06, 5.2730269542256296e-06,
                                3.954770215669222e-06, 5.2730269542256296e-06, 2.6365134771128148e-06,
                                5.2730269542256296e-06, 3.954770215669222e-06)]), ["--k", "4"]),
    # the clumps prove the collapse endless: member sums added rank after rank, the radii's maxima over the ranks
    ("clumps, more clusters than clumps", matrix_text(clumps(40, 3, 5, seed=17)), ["--k", "8", "--restarts", "2"]),
    ("clumps in 20 dimensions", matrix_text(clumps(300, 20, 10, seed=17)), ["--k", "16", "--restarts", "1"]),
    # the passes go round, every decision repeated, while the means drift: the measured rule ends the run (the
    # first of three with restarts), and rank 0 prints the note vexo_kmeans prints
    ("a grid whose means drift", matrix_text(drifting_grid()), ["--k", "24"]),
    ("a grid whose means drift, restarts", matrix_text(drifting_grid()), ["--k", "24", "--restarts", "2"]),
] + end_rule_problems(24, seed=12)

# Runs that re-seed and restart from random centers on shares large enough for a rank's threads (chunks of 512
# points), with many moves per pass for the means to be moved cluster by cluster: run with VEXO_THREADS 1 and 3.
THREADED_RUNS = [
    ("blobs, restarts", matrix_text(blobs(20000, 8, 12, seed=1)), ["--k", "50", "--restarts", "1"]),
    ("uniform, pass limits", matrix_text(blobs(16000, 8, 1, seed=13, spread=30.0)),
     ["--k", "40", "--restarts", "2", "--maxiter", "6"]),
    ("few distinct points, many of them", matrix_text(few_distinct(12000, 3, 30, seed=14)),
     ["--k", "40", "--restarts", "2"]),
    ("sse that overflow, shuffled", matrix_text([[v] for v in near_limit_points(10, 1)]),
     ["--k", "2", "--restarts", "4"]),
]

half = "".join(f"{i} {i + 1}\n" for i in range(500))
# (what, data file text or None for no file)
MALFORMED = [
    ("not a number late in the file", half * 3 + "1 x\n" + half),
    ("out of range before a word", half + "1 1e999\n" + half + "2 two\n"),
    ("a word on the last line, no newline", half * 2 + "3 4,5"),
    ("a long token", half + "1 " + "9" * 100 + "q\n"),
    ("the second half one value wider", half + "".join(f"{i} {i} {i}\n" for i in range(1500))),
    ("one row too short near the end", half * 3 + "1\n" + half),
    ("first row far into the file, then a wrong width", "\n" * 5000 + "1 2\n" + "\n" * 5000 + "1 2 3\n"),
    ("empty lines only", "\n" * 3000),
    ("empty file", ""),
    ("a too large coordinate in a late row", half * 3 + "1 1e300\n"),
    ("no file", None),
]


class IdentityTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vexo_mpi_")
        self.addCleanup(shutil.rmtree, self.dir)

    def outcome(self, command, env=None):
        out = os.path.join(self.dir, "o.txt")
        if os.path.exists(out):
            os.remove(out)
        # The timeout only guards against a hang: a run that ends a million collapsed passes with collectives
        # on each takes minutes on ranks that share two CPUs, longer in the sanitizer build.
        p = subprocess.run(command, cwd=self.dir, capture_output=True, text=True, timeout=1200, env=env)
        content = None
        if os.path.exists(out):
            with open(out, newline="") as f:
                content = f.read()
        leftovers = sorted(n for n in os.listdir(self.dir) if n not in ("d.txt", "o.txt"))
        return {"status": p.returncode, "stdout": p.stdout, "stderr": p.stderr, "centers": content,
                "other files": leftovers}

    def check_same(self, data, options, rank_threads=None):
        path = os.path.join(self.dir, "d.txt")
        if os.path.exists(path):
            os.remove(path)
        if data is not None:
            with open(path, "w", newline="") as f:
                f.write(data)
        args = ["--data", "d.txt", "--output", "o.txt"] + options
        expected = self.outcome([SINGLE] + args)
        env = None
        if rank_threads is not None:
            env = dict(os.environ, VEXO_THREADS=str(rank_threads))
        got = self.outcome(mpirun(RANKS, MPI, args), env)
        for key in expected:
            self.assertEqual(got[key], expected[key], key)
        return expected

    def test_runs(self):
        for what, data, options in RUNS:
            with self.subTest(what):
                expected = self.check_same(data, options)
                self.assertEqual(expected["status"], 0, expected["stderr"])

    def test_runs_on_threads(self):
        for threads in (1, 3):
            for what, data, options in THREADED_RUNS:
                with self.subTest(what, threads=threads):
                    expected = self.check_same(data, options, rank_threads=threads)
                    self.assertEqual(expected["status"], 0, expected["stderr"])

    def test_malformed_files(self):
        for what, data in MALFORMED:
            with self.subTest(what):
                expected = self.check_same(data, ["--k", "2"])
                self.assertEqual(expected["status"], 1)
                self.assertEqual(expected["stderr"].count("\n"), 1, expected["stderr"])
                self.assertIsNone(expected["centers"])


def main():
    global RANKS, SINGLE, MPI
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ranks", type=int, required=True)
    parser.add_argument("--single", required=True, help="path of vexo_kmeans")
    parser.add_argument("program", help="path of vexo_kmeans_mpi")
    args, rest = parser.parse_known_args()
    require_mpirun()
    RANKS, SINGLE, MPI = args.ranks, os.path.abspath(args.single), os.path.abspath(args.program)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()

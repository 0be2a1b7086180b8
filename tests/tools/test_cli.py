#!/usr/bin/python3
"""Black-box tests of the command-line programs vexo_assign and vexo_kmeans.

Every case runs the built program in a fresh temporary folder and compares its standard output, standard
error, exit status and written files exactly. Assignments are checked against a brute-force nearest-center
search done here with the same arithmetic as the program (squared differences summed in index order, one
square root, strict <), cluster centers against the means of the points nearest to them.

    test_cli.py --assign build/tools/vexo_assign [--kmeans build/tools/vexo_kmeans] [unittest arguments]

The programs may also be given as VEXO_ASSIGN and VEXO_KMEANS in the environment, and the preloadable library
that refuses temporary files (tests/tools/refuse_temporary_files.c) as VEXO_REFUSE_TEMPORARY_FILES; the cases
that need it are skipped without it. The cases of a program
that is not given are skipped, so the vexo_assign cases run on their own (for instance against the 32-bit
build).
"""
import argparse
import errno
import math
import os
import random
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(HERE, "..", "..", "examples")
PROGRAMS = {"assign": os.environ.get("VEXO_ASSIGN"), "kmeans": os.environ.get("VEXO_KMEANS")}
ASSIGN_HINT = "Try vexo_assign --help\n"
KMEANS_HINT = "Try vexo_kmeans --help\n"
TEMPORARY_FILE_REFUSER = os.environ.get("VEXO_REFUSE_TEMPORARY_FILES")


def refusing_temporary_files(unnamed=0, named=0):
    """The environment of a program whose unnamed files (O_TMPFILE) and named temporary files (mkstemp) fail
    with these error numbers (0: made as usual), or None without the preloadable library."""
    if not TEMPORARY_FILE_REFUSER:
        return None
    env = dict(os.environ)
    env["LD_PRELOAD"] = TEMPORARY_FILE_REFUSER
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
    env["REFUSE_UNNAMED_FILES"] = str(unnamed)
    env["REFUSE_MKSTEMP"] = str(named)
    return env


def open_failure(name, reason):
    return f'Failed to open "{name}" for writing. {reason}\n'


def golden(name):
    with open(os.path.join(HERE, name)) as f:
        return f.read()


def read_rows(text):
    """Rows of a text matrix file as Python reads them: floats are doubles, parsed correctly rounded."""
    return [[float(t) for t in line.split()] for line in text.splitlines() if line.strip()]


def matrix_text(rows, fmt="{!r}"):
    return "".join(" ".join(fmt.format(v) for v in row) + "\n" for row in rows)


def distance(a, b):
    s = 0.0
    for x, y in zip(a, b):
        d = x - y
        s += d * d
    return math.sqrt(s)


def nearest(point, centers):
    """0-based index of the nearest center; of equally near ones the first."""
    best, best_j = sys.float_info.max, None
    for j, c in enumerate(centers):
        d = distance(point, c)
        if d < best:
            best, best_j = d, j
    return best_j


def assign_output(data, centers, nof_points, nof_clusters, dims):
    return (f"Input file: {data}\nClustercenter file: {centers}\nStarting Assignment ...\n"
            f" ... with {nof_points} training points \n ... for {nof_clusters} clusters \n"
            f" ... in {dims} dimensions \nDone!\n")


def coordinate_limit(dims):
    """The points' limit: 0.5*sqrt(DBL_MAX/dims), less a hair of 2^-20."""
    return 0.5 * math.sqrt(sys.float_info.max / dims) * (1.0 - 1.0 / 1048576.0)


def too_large(value, row, filename, dims, hint="", centers=False):
    """The refusal of a coordinate beyond the points' limit (centers: 2^-30 of it beyond); value and limit are
    printed in their shortest exact form, as Python's repr prints them."""
    limit = coordinate_limit(dims) * (1.0 + 1.0 / 1073741824.0 if centers else 1.0)
    return (f'Coordinate {value!r} in row {row} of file "{filename}" is too large: at most {limit!r} '
            f"is allowed in {dims} dimensions\n" + hint)


class ProgramTest(unittest.TestCase):
    program = None  # key of PROGRAMS

    def setUp(self):
        if not PROGRAMS[self.program]:
            self.skipTest(f"no vexo_{self.program} given")
        self.dir = tempfile.mkdtemp(prefix="vexo_cli_")
        self.addCleanup(shutil.rmtree, self.dir)

    def write(self, name, text):
        with open(os.path.join(self.dir, name), "w", newline="") as f:
            f.write(text)

    def read(self, name):
        with open(os.path.join(self.dir, name), newline="") as f:
            return f.read()

    def exists(self, name):
        return os.path.exists(os.path.join(self.dir, name))

    def listing(self):
        return sorted(os.listdir(self.dir))

    def run_program(self, args, threads=None):
        """threads: the VEXO_THREADS value to run with (None: as inherited)."""
        env = dict(os.environ)
        if threads is not None:
            env["VEXO_THREADS"] = threads
        p = subprocess.run([PROGRAMS[self.program]] + list(args), cwd=self.dir, capture_output=True, text=True,
                           timeout=120, env=env)
        return p.returncode, p.stdout, p.stderr

    def require_direct_run(self):
        """Skips a case that starts the program itself, with limits or descriptors of its own, where a subclass
        starts it otherwise (through a launcher)."""
        if type(self).run_program is not ProgramTest.run_program:
            self.skipTest("starts the program directly")

    def check(self, args, status, stdout, stderr, threads=None):
        """stderr is the exact text, or a compiled pattern that must match all of it."""
        got = self.run_program(args, threads)
        if isinstance(stderr, re.Pattern):
            self.assertEqual(got[:2], (status, stdout), f"command line {args}")
            self.assertRegex(got[2], stderr)
            self.assertIsNotNone(stderr.fullmatch(got[2]), got[2])
        else:
            self.assertEqual(got, (status, stdout, stderr), f"command line {args}")
        return got


THREAD_COUNTS = ["1", "2", "3", "7", "16", "64"]

# Settings of VEXO_THREADS that are refused: not a decimal count from 1 to 1024 (leading zeros are fine).
UNUSABLE_THREADS = ["", "0", "000", "-1", "+2", " 2", "2 ", "2.5", "0x10", "1025", "99999999999999999999", "two"]


def thread_refusal(value):
    return f'Error: VEXO_THREADS="{value}" is not a number of threads from 1 to 1024\n'


class ThreadSettingTests:
    """The same bytes for every thread count, the refusal of an unusable setting before any file is read, and
    a run's outputs that cannot be written. A program class provides run_args (a run on a file large enough to be read in pieces and to split every
    pass over 64 threads), outputs (the files it writes) and prepare (writes the inputs)."""

    def test_same_bytes_for_every_thread_count(self):
        self.prepare()
        results = {}
        for threads in THREAD_COUNTS + [None]:
            status, stdout, stderr = self.run_program(self.run_args, threads)
            self.assertEqual((status, stderr), (0, ""), f"VEXO_THREADS={threads}: {stdout}")
            results[threads] = (stdout, [self.read(name) for name in self.outputs])
        for threads in THREAD_COUNTS[1:] + [None]:
            with self.subTest(threads=threads):
                self.assertTrue(results[threads] == results["1"], f"VEXO_THREADS={threads} differs from 1")

    def test_unusable_thread_settings(self):
        # Before any file: the data file is missing and no output may appear. An unusable setting is not a
        # mistake of the command line, so no hint follows; --help and command-line errors still come first.
        for value in UNUSABLE_THREADS:
            with self.subTest(value=value):
                self.check(self.run_args, 1, "", thread_refusal(value), threads=value)
                self.assertEqual(self.listing(), [])
        status, _, stderr = self.run_program(["--help"], "0")
        self.assertEqual(status, 0)
        self.assertNotIn("VEXO_THREADS", stderr)
        status, _, stderr = self.run_program(["--no-such-option"], "0")
        self.assertEqual((status, stderr.splitlines()[-1] + "\n"), (1, self.hint))

    def test_leading_zeros_are_a_count(self):
        self.prepare()
        self.assertEqual(self.run_program(self.run_args, "0003"), self.run_program(self.run_args, "3"))

    def test_lost_standard_output_is_a_failure(self):
        # The lines that do not reach standard output (a full disk, a closed descriptor) may be the result the
        # caller wanted: the run says so and ends with status 1, its files written as ever.
        self.require_direct_run()
        self.prepare()
        status, _, _ = self.run_program(self.run_args)
        self.assertEqual(status, 0)
        expected = [self.read(name) for name in self.outputs]
        for what, stdout in [("a full disk", "/dev/full"), ("a closed descriptor", None), ("a closed pipe", "|")]:
            with self.subTest(what):
                for name in self.outputs:
                    os.remove(os.path.join(self.dir, name))
                if stdout == "|":
                    reader, sink = os.pipe()
                    os.close(reader)  # the reader has gone before the program starts (... | head -1 later on)
                else:
                    sink = os.open(stdout or os.devnull, os.O_WRONLY)
                try:
                    p = subprocess.run([PROGRAMS[self.program]] + self.run_args, cwd=self.dir, stdout=sink,
                                       stderr=subprocess.PIPE, text=True, timeout=120,
                                       preexec_fn=None if stdout else lambda: os.close(1))
                finally:
                    os.close(sink)
                self.assertEqual((p.returncode, p.stderr), (1, "Failed to write standard output\n"))
                self.assertEqual([self.read(name) for name in self.outputs], expected)

    def test_no_room_for_a_new_file_leaves_the_old_one(self):
        # Where no new file can be made beside the output (a file system out of inodes), the output is refused
        # before any input is read, and the earlier file is not written in place, where a failed write would
        # cut it short. The program is started by itself (on one rank), as it must be preloaded or mounted for.
        self.prepare()
        os.mkdir(os.path.join(self.dir, "m"))
        output = "m/" + self.outputs[0]
        args = [PROGRAMS[self.program]] + [output if a == self.outputs[0] else a for a in self.run_args]
        earlier = "".join(f"earlier result {i}\n" for i in range(200))
        expected = (1, "", open_failure(output, "No space left on device") + self.hint_after_open)
        # A tmpfs of two inodes: its root and the earlier file. Mounted in a mount namespace of the run's own.
        on_tmpfs = ('mount -t tmpfs -o size=8k,nr_inodes=2 tmpfs m || exit 77; printf %s "$EARLIER" > "$OUTPUT"; '
                    '"$@"; status=$?; ls -A m > listing; cat "$OUTPUT" > after; exit $status')
        mechanisms = [
            ("no inodes on a tmpfs", ["unshare", "-m", "sh", "-c", on_tmpfs, "sh"],
             dict(os.environ, EARLIER=earlier, OUTPUT=output)),
            ("no unnamed file and no named one", [], refusing_temporary_files(errno.ENOSPC, errno.ENOSPC)),
            ("no unnamed files on this system, no named one", [],
             refusing_temporary_files(errno.EOPNOTSUPP, errno.ENOSPC)),
        ]
        for what, launcher, env in mechanisms:
            with self.subTest(what):
                if env is None:
                    self.skipTest("no VEXO_REFUSE_TEMPORARY_FILES given")
                if launcher and (os.geteuid() != 0 or not shutil.which("unshare")):
                    self.skipTest("needs root to mount a tmpfs")
                if not launcher:
                    self.write(output, earlier)
                p = subprocess.run(launcher + args, cwd=self.dir, capture_output=True, text=True, timeout=120,
                                   env=env)
                if launcher and p.returncode == 77:
                    self.skipTest("no tmpfs can be mounted here")
                self.assertEqual((p.returncode, p.stdout, p.stderr), expected)
                if launcher:
                    self.assertEqual((self.read("listing"), self.read("after")), (self.outputs[0] + "\n", earlier))
                else:
                    self.assertEqual((os.listdir(os.path.join(self.dir, "m")), self.read(output)),
                                     ([self.outputs[0]], earlier))

    def test_file_size_limit_is_a_failed_write(self):
        # Beyond ulimit -f a write fails like one to a full disk: a message and status 1, not the end of the
        # program by SIGXFSZ, and the earlier file stays as it was, with no temporary file left beside it.
        self.require_direct_run()
        self.prepare()
        _, stdout, _ = self.run_program(self.run_args)
        for name in self.outputs:
            self.write(name, "earlier result\n")
        before = self.listing()
        limited = lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (64, resource.RLIM_INFINITY))
        p = subprocess.run([PROGRAMS[self.program]] + self.run_args, cwd=self.dir, capture_output=True, text=True,
                           timeout=120, preexec_fn=limited)
        self.assertEqual((p.returncode, p.stdout, p.stderr),
                         (1, stdout, f'Failed to write "{self.outputs[0]}": File too large\n'))
        self.assertEqual(self.listing(), before)
        for name in self.outputs:
            self.assertEqual(self.read(name), "earlier result\n")


def big_rows(nof_points, dims, seed):
    """Rows of a few loose blobs. Written with 17 digits, 75000 rows of 3 values take about 4.2 MiB, beyond the
    4 MiB from which the reader cuts a file into pieces."""
    rng = random.Random(seed)
    means = [[rng.uniform(-20, 20) for _ in range(dims)] for _ in range(12)]
    return [[rng.gauss(m, 3.0) for m in means[rng.randrange(12)]] for _ in range(nof_points)]


def mt19937_64(seed):
    """The values of C++'s std::mt19937_64 seeded with `seed`, written from its definition."""
    mask = (1 << 64) - 1
    state = [seed & mask]
    for i in range(1, 312):
        state.append((6364136223846793005 * (state[-1] ^ (state[-1] >> 62)) + i) & mask)
    while True:
        for i in range(312):
            y = (state[i] & ~0x7FFFFFFF & mask) | (state[(i + 1) % 312] & 0x7FFFFFFF)
            state[i] = state[(i + 156) % 312] ^ (y >> 1) ^ (0xB5026F5AA96619E9 if y & 1 else 0)
        for y in state:
            y ^= (y >> 29) & 0x5555555555555555
            y ^= (y << 17) & 0x71D67FFFEDA60000
            y ^= (y << 37) & 0xFFF7EEE000000000
            yield y ^ (y >> 43)


def drifting_grid():
    """300 points on a grid of halves of 1e-6 in 5 coordinates, drawn by mt19937_64 from seed 17 as the core's
    end-rule tests draw them: from the origin with 24 clusters the passes go round with every decision repeated
    while the means drift in their last digits, so the run ends by the measured rule. Other cluster counts end
    otherwise (20: by themselves; 23: on a repeated state)."""
    draws = mt19937_64(17)
    halves = (1.0, 0.5, 1.5)
    rows = []
    for _ in range(300):
        row = []
        for _ in range(5):
            v = float(next(draws) % 5)
            row.append(v * halves[next(draws) % 3] * 1e-6)
        rows.append(row)
    return rows


class AssignTest(ThreadSettingTests, ProgramTest):
    program = "assign"
    hint = ASSIGN_HINT
    hint_after_open = ASSIGN_HINT  # a file it cannot open for writing takes the hint; a failed write does not
    run_args = ["--data", "points.txt", "--cluster", "centers.txt", "--assignment", "labels.txt"]
    outputs = ["labels.txt"]

    def prepare(self):
        rows = big_rows(75000, 3, 4)
        self.write("points.txt", matrix_text(rows, "{:.17g}"))
        self.write("centers.txt", matrix_text(rows[:: 75000 // 40][:40], "{:.17g}"))

    def check_assignment(self, data_rows, center_rows, dims, extra_args=()):
        """Writes both files, runs, and compares with the brute-force search."""
        self.write("points.txt", matrix_text(data_rows))
        self.write("centers.txt", matrix_text(center_rows))
        self.check(["--data", "points.txt", "--cluster", "centers.txt", "--assignment", "labels.txt", *extra_args],
                   0, assign_output("points.txt", "centers.txt", len(data_rows), len(center_rows), dims), "")
        expected = "".join(f"{nearest(p, center_rows) + 1}\n" for p in data_rows)
        self.assertEqual(self.read("labels.txt"), expected)

    def test_files(self):
        # (what, data file, center file, assignment file)
        cases = [
            ("one point, one center", "3 4\n", "1 1\n", "1\n"),
            ("tie between centers 2 and 3 goes to 2", "0 0\n", "9 9\n1 0\n-1 0\n5 5\n", "2\n"),
            ("a point on a center given twice takes the first", "2 2\n", "0 0\n2 2\n2 2\n", "2\n"),
            ("empty lines count for nothing", "\n1\n\n\n10\n\n", "\n\n0\n\n11\n", "1\n2\n"),
            ("DOS line ends and trailing blanks", "1 1\r\n\r\n8 8 \t\r\n", "0 0\r\n9 9\r\n", "1\n2\n"),
            ("old Mac line ends, and CR, CRLF, LF mixed", "1 1\r\r8 8 \t\r", "0 0\r\r\n\n\r9 9", "1\n2\n"),
            ("one dimension", "5\n-5\n0.5\n", "-1\n1\n", "2\n1\n2\n"),
        ]
        for what, data, centers, expected in cases:
            with self.subTest(what):
                self.write("points.txt", data)
                self.write("centers.txt", centers)
                rows, center_rows = read_rows(data), read_rows(centers)
                self.check(["--data", "points.txt", "--cluster", "centers.txt", "--assignment", "labels.txt"], 0,
                           assign_output("points.txt", "centers.txt", len(rows), len(center_rows), len(rows[0])),
                           "")
                self.assertEqual(self.read("labels.txt"), expected)

    def test_against_brute_force_search(self):
        rng = random.Random(2024)
        for nof_points, nof_clusters, dims, spread in [(400, 1, 3, 1e3), (1000, 37, 5, 1.0), (300, 8, 1, 1e-3),
                                                         (200, 50, 16, 1e6)]:
            with self.subTest(points=nof_points, clusters=nof_clusters, dims=dims):
                data = [[rng.gauss(0, spread) for _ in range(dims)] for _ in range(nof_points)]
                centers = [[rng.gauss(0, spread) for _ in range(dims)] for _ in range(nof_clusters)]
                self.check_assignment(data, centers, dims)

    def test_against_brute_force_search_with_many_ties(self):
        # Small integer coordinates: many points lie exactly between centers, some centers repeat.
        rng = random.Random(5)
        data = [[float(rng.randint(-3, 3)) for _ in range(2)] for _ in range(500)]
        centers = [[float(rng.randint(-3, 3)) for _ in range(2)] for _ in range(12)]
        self.check_assignment(data, centers, 2)

    def test_same_bytes_for_every_thread_count_from_products(self):
        # From 32 coordinates on the search takes its distances from a matrix product on each thread: mirrored
        # center pairs put points at equal distances, a large common offset makes the estimates cancel.
        rng = random.Random(11)
        dims = 40
        data, centers = [], []
        for _ in range(30):
            anchor = [1048576.0 + rng.randint(0, 7) for _ in range(dims)]
            step = [float(rng.randint(-2, 2)) for _ in range(dims)]
            step[0] = 1.0
            centers += [[a + s for a, s in zip(anchor, step)], [a - s for a, s in zip(anchor, step)]]
            data += [anchor] + [[a + rng.randint(-1, 1) * 0.5 for a in anchor] for _ in range(60)]
        self.write("points.txt", matrix_text(data))
        self.write("centers.txt", matrix_text(centers))
        expected = "".join(f"{nearest(p, centers) + 1}\n" for p in data)
        for threads in ["1", "2", "7"]:
            with self.subTest(threads=threads):
                self.check(["--data", "points.txt", "--cluster", "centers.txt", "--assignment", "labels.txt"], 0,
                           assign_output("points.txt", "centers.txt", len(data), len(centers), dims), "",
                           threads=threads)
                got = self.read("labels.txt")
                wrong = sum(a != b for a, b in zip(got.splitlines(), expected.splitlines()))
                self.assertTrue(got == expected, f"{wrong} of {len(data)} points assigned otherwise")

    def test_shipped_example(self):
        with open(os.path.join(EXAMPLES, "points.txt")) as f:
            data = read_rows(f.read())
        with open(os.path.join(EXAMPLES, "centers.txt")) as f:
            centers = read_rows(f.read())
        self.check_assignment(data, centers, 2)

    def test_default_names_verbose_and_bare_words(self):
        self.write("data.txt", "1 1\n7 7\n")
        self.write("clustercenter.txt", "0 0\n8 8\n")
        expected = assign_output("data.txt", "clustercenter.txt", 2, 2, 2)
        for args in [[], ["--verbose"], ["some", "words", "--verbose", "here"]]:
            with self.subTest(args=args):
                self.check(args, 0, expected, "")
                self.assertEqual(self.read("assignment.txt"), "1\n2\n")
                os.remove(os.path.join(self.dir, "assignment.txt"))

    def test_option_spellings(self):
        self.write("p.txt", "1\n7\n")
        self.write("c.txt", "0\n8\n")
        for args in [["--data=p.txt", "--cluster=c.txt", "--assignment=a.txt"],
                     ["--dat", "p.txt", "--cl", "c.txt", "--a", "a.txt"],
                     ["--assignment", "a.txt", "--cluster", "c.txt", "--data", "p.txt"]]:
            with self.subTest(args=args):
                self.check(args, 0, assign_output("p.txt", "c.txt", 2, 2, 1), "")
                self.assertEqual(self.read("a.txt"), "1\n2\n")

    def test_replaces_a_longer_assignment_file(self):
        self.write("labels.txt", "9\n9\n9\n9\n9\n")
        self.write("p.txt", "1\n")
        self.write("c.txt", "0\n")
        self.check(["--data", "p.txt", "--cluster", "c.txt", "--assignment", "labels.txt"], 0,
                   assign_output("p.txt", "c.txt", 1, 1, 1), "")
        self.assertEqual(self.read("labels.txt"), "1\n")
        self.assertEqual(self.listing(), ["c.txt", "labels.txt", "p.txt"])

    def test_file_of_another_owner_keeps_its_owner(self):
        # Replacing it by a renamed copy would change its owner, and a sticky folder such as /tmp forbids it.
        if os.geteuid() != 0:
            self.skipTest("needs root to give a file away")
        self.write("p.txt", "1 1\n5 5\n")
        self.write("c.txt", "0 0\n4 4\n")
        self.write("a.txt", "earlier result\n")
        os.chown(os.path.join(self.dir, "a.txt"), 65534, 65534)
        self.check(["--data", "p.txt", "--cluster", "c.txt", "--assignment", "a.txt"], 0,
                   assign_output("p.txt", "c.txt", 2, 2, 2), "")
        self.assertEqual(self.read("a.txt"), "1\n2\n")
        info = os.stat(os.path.join(self.dir, "a.txt"))
        self.assertEqual((info.st_uid, info.st_gid), (65534, 65534))

    def test_help(self):
        self.write("p.txt", "1\n")
        self.write("c.txt", "0\n")
        for args in [["--help"], ["--data", "p.txt", "--help", "--cluster", "c.txt", "--assignment", "a.txt"],
                     ["--verbose", "--he", "--data=missing.txt"]]:
            with self.subTest(args=args):
                self.check(args, 0, "", golden("vexo_assign_help.txt"))
                self.assertEqual(self.listing(), ["c.txt", "p.txt"])

    def test_rejected_command_lines(self):
        self.write("data.txt", "1\n")
        self.write("clustercenter.txt", "0\n")
        cases = [
            (["--foo"], "unrecognised option '--foo'"),
            (["-d", "x"], "unrecognised option '-d'"),
            (["--data"], "the required argument for option '--data' is missing"),
            (["--verbose=yes"], "option '--verbose' does not take any arguments"),
            (["--help=1"], "option '--help' does not take any arguments"),
            (["--data", "a", "--data", "b"], "option '--data' cannot be specified more than once"),
            (["--help", "--help"], "option '--help' cannot be specified more than once"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.check(args, 1, "", f"Error: {message}\n" + ASSIGN_HINT)
                self.assertEqual(self.listing(), ["clustercenter.txt", "data.txt"])

    def test_file_failures(self):
        # (what, data file or None, center file or None, assignment name, status, stdout lines, stderr)
        out_both = "Input file: p.txt\nClustercenter file: c.txt\n"
        done = assign_output("p.txt", "c.txt", 1, 1, 2)
        cases = [
            ("data file missing", None, "0 0\n", "a.txt", 1, "Input file: p.txt\n",
             'Failed to open file "p.txt" for reading.\n' + ASSIGN_HINT),
            ("center file missing", "1 1\n", None, "a.txt", 1, out_both,
             'Failed to open file "c.txt" for reading.\n' + ASSIGN_HINT),
            ("data file empty", "\n \n", "0 0\n", "a.txt", 1, "Input file: p.txt\n",
             'No points read from file "p.txt"\n' + ASSIGN_HINT),
            ("center file empty", "1 1\n", "", "a.txt", 1, out_both,
             'No points read from file "c.txt"\n' + ASSIGN_HINT),
            # What a file holds is no mistake of the command line: no hint after it, nor after a failed write.
            ("bad token in the center file", "1 1\n", "0 0\n1;1\n", "a.txt", 1, out_both,
             'Not a number in line 2 of file "c.txt": "1;1"\n'),
            ("ragged data file", "1 1\n2\n", "0 0\n", "a.txt", 1, "Input file: p.txt\n",
             'Wrong number of values in line 2 of file "p.txt": 1, but the first row has 2\n'),
            ("centers one longer", "1 1\n", "0 0 0\n", "a.txt", 1, out_both,
             "Dimension mismatch between points and clusters\n"),
            ("centers one shorter", "1 1\n", "0\n", "a.txt", 1, out_both,
             "Dimension mismatch between points and clusters\n"),
            # An assignment file that cannot be opened is refused before any file is read, with the reason.
            ("assignment folder missing", "1 1\n", "0 0\n", "no/such/a.txt", 1, "",
             open_failure("no/such/a.txt", "No such file or directory") + ASSIGN_HINT),
            ("assignment name is a folder", "1 1\n", "0 0\n", ".", 1, "",
             open_failure(".", "Is a directory") + ASSIGN_HINT),
            ("assignment folder missing, data file too", None, "0 0\n", "no/such/a.txt", 1, "",
             open_failure("no/such/a.txt", "No such file or directory") + ASSIGN_HINT),
            ("full disk", "1 1\n", "0 0\n", "/dev/full", 1, done,
             'Failed to write "/dev/full": No space left on device\n'),
            ("huge data coordinate", "1 1\n1 1e300\n", "0 0\n", "a.txt", 1, out_both,
             too_large(1e300, 2, "p.txt", 2)),
            ("huge center coordinate", "1 1\n", "0 0\n-1e160 0\n", "a.txt", 1, out_both,
             too_large(-1e160, 2, "c.txt", 2, centers=True)),
        ]
        for what, data, centers, assignment, status, stdout, stderr in cases:
            with self.subTest(what):
                for name in ["p.txt", "c.txt"]:
                    if self.exists(name):
                        os.remove(os.path.join(self.dir, name))
                if data is not None:
                    self.write("p.txt", data)
                if centers is not None:
                    self.write("c.txt", centers)
                self.write("a.txt", "earlier result\n")
                self.check(["--data", "p.txt", "--cluster", "c.txt", "--assignment", assignment], status, stdout,
                           stderr)
                self.assertEqual(self.read("a.txt"), "earlier result\n")
                self.assertEqual([n for n in self.listing() if n not in ("p.txt", "c.txt")], ["a.txt"])

    def test_file_names_holding_a_newline(self):
        # A name is reported exactly as given, even when that makes the message span two lines.
        self.write("p\n1.txt", "1 1\n")
        self.write("c\n1.txt", "0 0\n")
        cases = [
            (["--data", "no\nsuch.txt"], "Input file: no\nsuch.txt\n",
             'Failed to open file "no\nsuch.txt" for reading.\n' + ASSIGN_HINT),
            (["--data", "p\n1.txt", "--cluster", "no\nsuch.txt"], "Input file: p\n1.txt\nClustercenter file: no\nsuch.txt\n",
             'Failed to open file "no\nsuch.txt" for reading.\n' + ASSIGN_HINT),
            (["--data", "p\n1.txt", "--cluster", "c\n1.txt", "--assignment", "no\n/a.txt"], "",
             open_failure("no\n/a.txt", "No such file or directory") + ASSIGN_HINT),
        ]
        for args, stdout, stderr in cases:
            with self.subTest(args=args):
                self.check(args, 1, stdout, stderr)
                self.assertEqual(self.listing(), ["c\n1.txt", "p\n1.txt"])


class KmeansTest(ThreadSettingTests, ProgramTest):
    program = "kmeans"
    hint = KMEANS_HINT
    hint_after_open = ""
    run_args = ["--data", "points.txt", "--k", "30", "--restarts", "1", "--output", "centers.txt"]
    outputs = ["centers.txt"]

    def prepare(self):
        self.write("points.txt", matrix_text(big_rows(75000, 3, 5), "{:.17g}"))

    def kmeans_output(self, data, nof_points, k, output, sse_text):
        return (f"Training file: {data}\nStarting Kmeans ...\n ... with {nof_points} training points \n"
                f" ... for {k} clusters \nDone!\nSum of Squared Error : {sse_text}\n"
                f'Writing cluster centers to "{output}"\n')

    def run_ok(self, args, data, nof_points, k, output):
        """Runs to completion and checks every console line but the sse, whose text is returned."""
        status, stdout, stderr = self.run_program(args)
        self.assertEqual((status, stderr), (0, ""), f"command line {args}: {stdout}")
        m = re.search(r"^Sum of Squared Error : (\S+)\n", stdout, re.M)
        self.assertIsNotNone(m, stdout)
        self.assertEqual(stdout, self.kmeans_output(data, nof_points, k, output, m.group(1)))
        return m.group(1)

    def blobs(self, name, nof_points=300, dims=3, seed=1):
        rng = random.Random(seed)
        means = [[rng.uniform(-50, 50) for _ in range(dims)] for _ in range(5)]
        rows = [[rng.gauss(m, 1.0) for m in means[i % 5]] for i in range(nof_points)]
        self.write(name, matrix_text(rows))
        return rows

    def check_fixed_point(self, rows, centers, sse_text):
        """A converged run: every center is the mean of the points nearest to it, and the printed sse is the
        sse of that assignment."""
        members = [[] for _ in centers]
        sse = 0.0
        for p in rows:
            j = nearest(p, centers)
            members[j].append(p)
            sse += distance(p, centers[j]) ** 2
        for j, group in enumerate(members):
            self.assertTrue(group, f"center {j} has no points")
            for d in range(len(rows[0])):
                mean = math.fsum(p[d] for p in group) / len(group)
                self.assertAlmostEqual(centers[j][d], mean, delta=1e-9 * max(1.0, abs(mean)))
        self.assertEqual(sse_text, f"{sse:g}")

    def test_defaults(self):
        rows = self.blobs("data.txt", nof_points=250)
        sse = self.run_ok([], "data.txt", 250, 100, "output.txt")
        centers = read_rows(self.read("output.txt"))
        self.assertEqual(len(centers), 100)
        self.assertTrue(all(len(c) == 3 for c in centers))
        self.assertGreater(float(sse), 0.0)
        self.assertEqual(len(rows), 250)

    def test_converged_centers_are_means_of_their_points(self):
        with open(os.path.join(EXAMPLES, "points.txt")) as f:
            example = f.read()
        self.write("points.txt", example)
        rows = read_rows(example)
        for args in [["--k", "4"], ["--k", "4", "--restarts", "3"], ["--k", "7", "--restarts", "1"]]:
            with self.subTest(args=args):
                k = int(args[1])
                sse = self.run_ok(args + ["--data", "points.txt", "--output", "c.txt"], "points.txt", 500, k,
                                  "c.txt")
                centers = read_rows(self.read("c.txt"))
                self.assertEqual(len(centers), k)
                self.check_fixed_point(rows, centers, sse)
        blob_rows = self.blobs("blobs.txt", nof_points=1000, dims=6, seed=9)
        sse = self.run_ok(["--data", "blobs.txt", "--k", "5", "--restarts", "4", "--output", "b.txt"],
                          "blobs.txt", 1000, 5, "b.txt")
        self.check_fixed_point(blob_rows, read_rows(self.read("b.txt")), sse)

    def test_same_run_for_equivalent_command_lines(self):
        self.blobs("d.txt")
        base = ["--data", "d.txt", "--k", "3", "--restarts", "2", "--maxiter", "10"]
        sse = self.run_ok(base + ["--output", "ref.txt"], "d.txt", 300, 3, "ref.txt")
        reference = self.read("ref.txt")
        self.assertEqual(len(reference.splitlines()), 3)
        for args in [base, base + ["--verbose"],
                     ["--data=d.txt", "--k=3", "--restarts=2", "--maxiter=10"],
                     ["--max", "10", "--res", "2", "--k", "3", "--dat", "d.txt"],
                     ["--data", "d.txt", "word", "--k", "3", "another", "--restarts", "2", "--maxiter", "10"]]:
            with self.subTest(args=args):
                self.assertEqual(self.run_ok(args + ["--output", "o.txt"], "d.txt", 300, 3, "o.txt"), sse)
                self.assertEqual(self.read("o.txt"), reference)

    def test_line_ends_of_every_kind_read_as_unix_ones(self):
        self.blobs("unix.txt", nof_points=400, dims=2, seed=3)
        lines = self.read("unix.txt").split("\n")[:-1]
        lines = [line + ("\n" if i % 7 == 0 else "") for i, line in enumerate(lines)]  # empty lines too
        self.write("unix.txt", "".join(line + "\n" for line in lines))
        args = ["--k", "4", "--restarts", "2", "--output", "c.txt"]
        sse = self.run_ok(["--data", "unix.txt"] + args, "unix.txt", 400, 4, "c.txt")
        centers = self.read("c.txt")
        ends = ["\r", "\r\n", "\n"]
        for what, end in (("old Mac", lambda i: "\r"), ("CR, CRLF, LF in turn", lambda i: ends[i % 3])):
            with self.subTest(what):
                self.write("d.txt", "".join(line.replace("\n", end(i + 1)) + end(i) for i, line in enumerate(lines)))
                self.assertEqual(self.run_ok(["--data", "d.txt"] + args, "d.txt", 400, 4, "c.txt"), sse)
                self.assertEqual(self.read("c.txt"), centers)

    def test_runs_that_cannot_end_by_themselves_end(self):
        # Tight points whose centers alternate between two states for ever (the merge of centers within 2e-6
        # and the bound slack undo each other): the run ends on the repeating state.
        self.write("tight7.txt", "2e-6\n4e-6\n4e-6\n1e-6\n3e-6\n2e-6\n4e-6\n")
        self.run_ok(["--data", "tight7.txt", "--k", "2"], "tight7.txt", 7, 2, "output.txt")
        centers = read_rows(self.read("output.txt"))
        self.assertEqual(len(centers), 2)
        self.assertTrue(all(1e-6 <= c[0] <= 4e-6 for c in centers), centers)
        # A run that ends by itself near the origin keeps its own end: the plain algorithm's centers and sse.
        self.write("d.txt", "1e-7\n2e-7\n5e-7\n6e-7\n")
        self.assertEqual(self.run_ok(["--data", "d.txt", "--k", "2"], "d.txt", 4, 2, "output.txt"), "1.875e-13")
        self.assertEqual(self.read("output.txt"), "3.5e-07\n0\n")
        # Fewer distinct points than clusters: re-seeding could only duplicate a center.
        self.write("dup.txt", "1\n1\n1\n0\n1\n0\n1\n1\n1\n")
        self.run_ok(["--data", "dup.txt", "--k", "4"], "dup.txt", 9, 4, "output.txt")
        self.assertEqual(sorted(set(c[0] for c in read_rows(self.read("output.txt")))), [0.0, 1.0])

    def test_runs_ended_by_a_measured_rule_say_so(self):
        # A run that a measured rule ends, rather than its own end or a proof, says so once on standard error;
        # standard output and the status stay those of any run. The passes the note names are the passes made:
        # the plain algorithm stopped after as many writes the same centers. Other ends print no note.
        self.write("grid.txt", matrix_text(drifting_grid()))
        note = re.compile(r"Note: (the run|run \d+ of \d+) was ended after (\d+) passes because its passes kept "
                          r"repeating every decision while the means drifted by rounding; it might have ended by "
                          r"itself later, with other centers\n")
        # (what, options, the run the note names or None, the pass limit whose plain run writes the same centers)
        cases = [
            ("means that drift", ["--k", "24"], "the run", "noted"),
            ("the first of three runs", ["--k", "24", "--restarts", "2"], "run 1 of 3", None),
            ("a run that converges", ["--k", "20"], None, "5000"),
            ("a cycle ended on its repeated state", ["--k", "23"], None, None),
            ("a pass limit", ["--k", "24", "--maxiter", "1000"], None, None),
        ]
        for what, options, noted, limit in cases:
            with self.subTest(what):
                status, stdout, stderr = self.run_program(["--data", "grid.txt", "--output", "c.txt"] + options)
                m = re.search(r"^Sum of Squared Error : (\S+)\n", stdout, re.M)
                self.assertIsNotNone(m, stdout)
                self.assertEqual((status, stdout),
                                 (0, self.kmeans_output("grid.txt", 300, int(options[1]), "c.txt", m.group(1))))
                if noted is None:
                    self.assertEqual(stderr, "")
                else:
                    found = note.fullmatch(stderr)
                    self.assertIsNotNone(found, stderr)
                    self.assertEqual(found.group(1), noted)
                if limit:
                    limit = found.group(2) if limit == "noted" else limit
                    self.run_ok(["--data", "grid.txt", "--k", options[1], "--maxiter", limit, "--output", "p.txt"],
                                "grid.txt", 300, int(options[1]), "p.txt")
                    self.assertEqual(self.read("p.txt"), self.read("c.txt"))

    def test_centers_of_points_at_the_limit_are_assigned(self):
        # Means of points at the largest coordinates taken round past them, and the center file's 12 digits
        # farther: vexo_assign takes what vexo_kmeans wrote, and names the nearest center of each point.
        if not PROGRAMS["assign"]:
            self.skipTest("no vexo_assign given")
        limit = coordinate_limit(2)
        rng = random.Random(0)
        rows = [[rng.choice([-limit, limit]) for _ in range(2)] for _ in range(200)]
        rows += [[rng.uniform(-limit, limit) for _ in range(2)] for _ in range(50)]
        self.write("edge.txt", matrix_text(rows))
        self.run_ok(["--data", "edge.txt", "--k", "40", "--output", "c.txt"], "edge.txt", 250, 40, "c.txt")
        centers = read_rows(self.read("c.txt"))
        self.assertGreater(max(abs(v) for c in centers for v in c), limit, "the fixture must pass the limit")
        p = subprocess.run([PROGRAMS["assign"], "--data", "edge.txt", "--cluster", "c.txt", "--assignment", "a.txt"],
                           cwd=self.dir, capture_output=True, text=True, timeout=120)
        self.assertEqual((p.returncode, p.stderr), (0, ""), p.stdout)
        self.assertEqual([int(t) for t in self.read("a.txt").split()], [nearest(x, centers) + 1 for x in rows])

    def test_no_more_points_than_clusters(self):
        # The points become the first centers, the rest stay at the origin.
        self.write("d.txt", "1 2\n3.5 -4\n5 6\n")
        self.assertEqual(self.run_ok(["--data", "d.txt", "--k", "5"], "d.txt", 3, 5, "output.txt"), "0")
        self.assertEqual(self.read("output.txt"), "1 2\n3.5 -4\n5 6\n0 0\n0 0\n")
        # As many points as clusters: every point is a center.
        self.assertEqual(self.run_ok(["--data", "d.txt", "--k", "3"], "d.txt", 3, 3, "output.txt"), "0")
        self.assertEqual(self.read("output.txt"), "1 2\n3.5 -4\n5 6\n")

    def test_one_cluster_is_the_mean(self):
        self.write("d.txt", "1\n2\n4\n")
        self.assertEqual(self.run_ok(["--data", "d.txt", "--k", "1"], "d.txt", 3, 1, "output.txt"), "4.66667")
        self.assertEqual(self.read("output.txt"), "2.33333333333\n")

    def test_no_clusters(self):
        self.write("d.txt", "1\n2\n")
        self.check(["--data", "d.txt", "--k", "0"], 255,
                   "Training file: d.txt\nStarting Kmeans ...\n ... with 2 training points \n ... for 0 clusters \n"
                   "Error: Number of clusters is 0\n", "")
        self.assertEqual(self.listing(), ["d.txt"])

    def test_help(self):
        self.write("d.txt", "1\n")
        for args in [["--help"], ["--k", "3", "--help", "--data", "d.txt"], ["--he", "--verbose"],
                     ["--k", "-3", "--help"], ["--help", "--maxiter=-1", "--restarts", "-2"]]:
            with self.subTest(args=args):
                self.check(args, 0, "", golden("vexo_kmeans_help.txt"))
                self.assertEqual(self.listing(), ["d.txt"])

    def test_rejected_command_lines(self):
        self.write("data.txt", "1\n2\n")
        cases = [
            (["--foo"], "unrecognised option '--foo'"),
            (["-k", "3"], "unrecognised option '-k'"),
            (["--k"], "the required argument for option '--k' is missing"),
            (["--k", "2.5"], "the argument ('2.5') for option '--k' is invalid"),
            (["--restarts", "2x"], "the argument ('2x') for option '--restarts' is invalid"),
            (["--maxiter", "99999999999"], "the argument ('99999999999') for option '--maxiter' is invalid"),
            (["--k=", "3"], "the argument for option '--k' should follow immediately after the equal sign"),
            (["--verbose=1"], "option '--verbose' does not take any arguments"),
            (["--k", "1", "--k", "2"], "option '--k' cannot be specified more than once"),
            (["--k", "-1"], "the argument ('-1') for option '--k' is invalid: it must not be negative"),
            (["--restarts=-2"], "the argument ('-2') for option '--restarts' is invalid: it must not be negative"),
            (["--max", "-2147483648"],
             "the argument ('-2147483648') for option '--maxiter' is invalid: it must not be negative"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.check(args, 1, "", f"Error: {message}\n" + KMEANS_HINT)
                self.assertEqual(self.listing(), ["data.txt"])

    def test_kill_while_writing_leaves_nothing(self):
        # The new file has no name while it is written: a kill -9 then leaves the folder as it was. Ten million
        # centers take a while to write; the kill comes once the progress line is out and the file is open.
        self.require_direct_run()
        self.write("d.txt", "1\n2\n3\n")
        self.write("o.txt", "earlier result\n")
        folder = os.path.realpath(self.dir) + "/"
        args = [PROGRAMS["kmeans"], "--data", "d.txt", "--k", "10000000", "--output", "o.txt"]

        def writing(pid):
            """Whether the process holds a file of the folder other than the data file."""
            for fd in os.listdir(f"/proc/{pid}/fd"):
                try:
                    target = os.readlink(f"/proc/{pid}/fd/{fd}")
                except OSError:
                    continue
                if target.startswith(folder) and target != folder + "d.txt":
                    return True
            return False

        for attempt in range(5):
            p = subprocess.Popen(args, cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            while p.stdout.readline() not in ('Writing cluster centers to "o.txt"\n', ""):
                pass
            while p.poll() is None and not writing(p.pid):
                time.sleep(0.001)
            p.kill()
            killed = p.wait(timeout=120) == -signal.SIGKILL
            p.stdout.close()
            if killed:
                self.assertEqual(self.listing(), ["d.txt", "o.txt"])
                self.assertEqual(self.read("o.txt"), "earlier result\n")
                return
            self.write("o.txt", "earlier result\n")  # it had finished writing: try again
        self.fail("the write was never caught")

    def test_signal_while_writing_leaves_no_temporary_file(self):
        # Ten million centers take a while to write. The program is stopped while its temporary file exists,
        # sent the signal and let go on: it removes the file and ends by the signal, the earlier file intact.
        # The temporary file has a name from the start where the system has no unnamed files, as here.
        env = refusing_temporary_files(unnamed=errno.EOPNOTSUPP)
        if env is None:
            self.skipTest("no VEXO_REFUSE_TEMPORARY_FILES given")
        self.write("d.txt", "1\n2\n3\n")
        args = [PROGRAMS["kmeans"], "--data", "d.txt", "--k", "10000000", "--output", "o.txt"]
        for sig in [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]:
            with self.subTest(signal=sig.name):
                for attempt in range(5):
                    self.write("o.txt", "earlier result\n")
                    # A signal ignored where the tests run (a background job ignores SIGINT) is taken as usual.
                    p = subprocess.Popen(args, cwd=self.dir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                         preexec_fn=lambda: signal.signal(sig, signal.SIG_DFL), env=env)
                    temporary = lambda: [n for n in self.listing() if n.startswith(".o.txt.")]
                    while p.poll() is None and not temporary():
                        time.sleep(0.001)
                    p.send_signal(signal.SIGSTOP)
                    if p.poll() is None and temporary():
                        p.send_signal(sig)
                        p.send_signal(signal.SIGCONT)
                        self.assertEqual(p.wait(timeout=120), -sig)
                        self.assertEqual(self.listing(), ["d.txt", "o.txt"])
                        self.assertEqual(self.read("o.txt"), "earlier result\n")
                        break
                    p.send_signal(signal.SIGCONT)  # it had finished writing: try again
                    p.wait(timeout=120)
                else:
                    self.fail("the write was never caught")

    def test_file_failures(self):
        def done(output):
            return self.kmeans_output("d.txt", 2, 1, output, "0.5")
        cases = [
            ("data file missing", None, "o.txt", 1, "Training file: d.txt\n",
             'Failed to open file "d.txt" for reading.\n'),
            ("data file empty", "\n\n", "o.txt", 1, "Training file: d.txt\n",
             'No points read from file "d.txt"\n'),
            ("bad number", "1\n2\n1e999\n", "o.txt", 1, "Training file: d.txt\n",
             'Number out of range in line 3 of file "d.txt": "1e999"\n'),
            ("huge coordinate", "1\n-1e154\n", "o.txt", 1, "Training file: d.txt\n",
             too_large(-1e154, 2, "d.txt", 1)),
            # A center file that cannot be opened is refused before the data is read, with the reason.
            ("output folder missing", "1\n2\n", "no/such/o.txt", 1, "",
             open_failure("no/such/o.txt", "No such file or directory")),
            ("output folder missing, data file too", None, "no/such/o.txt", 1, "",
             open_failure("no/such/o.txt", "No such file or directory")),
            ("output name is a folder", "1\n2\n", ".", 1, "", open_failure(".", "Is a directory")),
            ("full disk", "1\n2\n", "/dev/full", 1, done("/dev/full"),
             'Failed to write "/dev/full": No space left on device\n'),
        ]
        for what, data, output, status, stdout, stderr in cases:
            with self.subTest(what):
                if self.exists("d.txt"):
                    os.remove(os.path.join(self.dir, "d.txt"))
                if data is not None:
                    self.write("d.txt", data)
                self.write("o.txt", "earlier result\n")
                self.check(["--data", "d.txt", "--k", "1", "--output", output], status, stdout, stderr)
                self.assertEqual(self.read("o.txt"), "earlier result\n")
                self.assertEqual([n for n in self.listing() if n != "d.txt"], ["o.txt"])

    def test_file_names_holding_a_newline(self):
        # A name is reported exactly as given, even when that makes the message span two lines.
        self.write("d\n1.txt", "1\n2\n")
        cases = [
            (["--data", "no\nsuch.txt"], "Training file: no\nsuch.txt\n",
             'Failed to open file "no\nsuch.txt" for reading.\n'),
            (["--data", "d\n1.txt", "--k", "1", "--output", "no\n/o.txt"], "",
             open_failure("no\n/o.txt", "No such file or directory")),
        ]
        for args, stdout, stderr in cases:
            with self.subTest(args=args):
                self.check(args, 1, stdout, stderr)
                self.assertEqual(self.listing(), ["d\n1.txt"])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--assign", help="path of vexo_assign")
    parser.add_argument("--kmeans", help="path of vexo_kmeans")
    args, rest = parser.parse_known_args()
    for key in ("assign", "kmeans"):
        path = getattr(args, key)
        if path:
            PROGRAMS[key] = os.path.abspath(path)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()

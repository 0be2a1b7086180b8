#!/usr/bin/python3
"""Lower bounds under a per-rank memory limit (an address-space limit set by ulimit -v in each rank's shell).

- A run whose lower bounds do not fit in one rank's limit but fit across four: on one rank it goes without them
  and says so with vexo_kmeans's notice under the same limit; on four ranks, each under that limit, it keeps them
  and says nothing; both write what vexo_kmeans writes without a limit, byte for byte.
- The ranks decide together: when one rank alone cannot have its rows, no rank uses the lower bounds, rank 0
  names the rank in the notice, and the job writes what vexo_kmeans writes without lower bounds. The data are
  chosen so that this differs from the run with lower bounds (exact ties between identical points, broken
  otherwise by the bounds' slack), so ranks that decided alone would not give it.
- The bookkeeping of the lower bounds is as optional as the rows: when one rank cannot have it (its allocator
  refuses that one block), every rank goes without the lower bounds, as vexo_kmeans does when it cannot have it.
- A small job starts and ends as vexo_kmeans does under any address-space limit from somewhat above what MPI
  itself needs (the threads' allocation arenas, which reserve address space of their own, once made Open MPI
  crash or hang at start-up at limits of 160 to 240 MB, more with more ranks).
- One rank whose limit leaves MPI's start-up too little room (a shared-memory segment of a peer it could not map
  once left every rank waiting in the first collective for ever): the job ends, not 0, and the rank says so with
  its rank and host.

    test_mpi_memory_limit.py [--sanitized] --refuse-allocation=build/tests/mpi/librefuse_allocation.so
                             --single build/tools/vexo_kmeans build/mpi/vexo_kmeans_mpi
"""
import argparse
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from mpi_launch import mpirun, single_and_mpi_programs

SINGLE = MPI = None
SANITIZED = False
REFUSE_ALLOCATION = None  # the preloaded allocator that refuses the block of REFUSED_BYTES bytes
CONSEQUENCE = "; the run goes on without them: slower, same result up to float-rounded ties\n"

# A rank of a small job needs about 50 MB of address space besides its data (MPI's libraries and shared-memory
# segments). The limits leave well over 20 MB on either side of the lower bounds that decide, so that the limit
# decides only them.
UNIFORM_ROWS = 100000   # 2-D points, k = 1000: 400 MB of lower bounds in one rank, 100 MB in each of four
UNIFORM_LIMIT_KB = 370000
TIES_ROWS = 100000      # 1-D points in 1000 groups of identical values, k = 1000: 200 MB per rank of two
TIES_LIMIT_KB = {2: 200000, 4: 120000}  # for the one limited rank (100 MB of rows in four)
SINGLE_LIMIT_KB = 300000                # vexo_kmeans without the whole matrix (400 MB)
# Every rank under each of these limits, for a job of the shipped example: from 120 MB, well above what a small
# job needs, to beyond where the arenas made a difference.
START_LIMITS_KB = range(120000, 260001, 5000)
START_RANKS = (2, 4, 8)


def rank_shell(setup, rank=None):
    """A shell that runs the shell command `setup`, then the rest of its command line: on every rank, or with
    `setup` only on `rank`."""
    if rank is None:
        return ["sh", "-c", f'{setup} && exec "$@"', "sh"]
    return ["sh", "-c", f'[ "$OMPI_COMM_WORLD_RANK" = {rank} ] && {setup}; exec "$@"', "sh"]


def limited(limit_kb, rank=None):
    """Under an address-space limit."""
    return rank_shell(f"ulimit -v {limit_kb}", rank)


def refusing(refused_bytes, rank=None):
    """With every allocation of `refused_bytes` bytes refused."""
    return rank_shell(f'export LD_PRELOAD="{REFUSE_ALLOCATION}" REFUSED_BYTES={refused_bytes}', rank)


class MemoryLimitTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vexo_mpi_limit_")
        rng = random.Random(15)
        with open(os.path.join(cls.dir, "uniform.txt"), "w") as f:
            for _ in range(UNIFORM_ROWS):
                f.write(f"{rng.random()!r} {rng.random()!r}\n")
        values = [float(i % 1000) for i in range(TIES_ROWS)]
        rng.shuffle(values)
        with open(os.path.join(cls.dir, "ties.txt"), "w") as f:
            f.writelines(f"{v!r}\n" for v in values)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def run_job(self, command, output, timeout=300):
        """(status, stdout, stderr, center file) of the job; None when it has not ended within `timeout` seconds
        (its processes are then killed)."""
        path = os.path.join(self.dir, output)
        if os.path.exists(path):
            os.remove(path)
        job = subprocess.Popen(command, cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               stdin=subprocess.DEVNULL, start_new_session=True)
        try:
            stdout, stderr = job.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(job.pid, signal.SIGKILL)
            job.communicate()
            return None
        done = subprocess.CompletedProcess(command, job.returncode, stdout, stderr)
        centers = None
        if os.path.exists(path):
            with open(path, "rb") as f:
                centers = f.read()
        # The console names the output file; the results are compared under one name.
        return done.returncode, done.stdout.replace(output, "centers.txt"), done.stderr, centers

    def test_fits_across_four_ranks_not_in_one(self):
        args = ["--data", "uniform.txt", "--k", "1000", "--maxiter", "20"]
        unlimited = self.run_job([SINGLE] + args + ["--output", "single.txt"], "single.txt")
        one_limited = self.run_job(limited(SINGLE_LIMIT_KB) + [SINGLE] + args + ["--output", "single1.txt"],
                                   "single1.txt")
        self.assertEqual(unlimited[0], 0)
        self.assertEqual(unlimited[2], "")
        self.assertEqual(one_limited[2], f"Note: the lower bounds (4 bytes x {UNIFORM_ROWS} points x 1000 clusters "
                                         f"= 400.0 MB) could not be allocated" + CONSEQUENCE)
        # {ranks: standard error}: one rank says what vexo_kmeans says without room, four say nothing.
        for ranks, stderr in ((1, one_limited[2]), (4, "")):
            with self.subTest(ranks=ranks):
                output = f"mpi{ranks}.txt"
                got = self.run_job(mpirun(ranks, MPI, args + ["--output", output], limited(UNIFORM_LIMIT_KB)),
                                   output)
                self.assertEqual(got, (unlimited[0], unlimited[1], stderr, unlimited[3]))

    def test_one_rank_without_room_takes_every_rank_without_lower_bounds(self):
        args = ["--data", "ties.txt", "--k", "1000", "--maxiter", "3"]
        with_bounds = self.run_job([SINGLE] + args + ["--output", "with.txt"], "with.txt")
        without = self.run_job(limited(SINGLE_LIMIT_KB) + [SINGLE] + args + ["--output", "without.txt"],
                               "without.txt")
        self.assertEqual((with_bounds[0], without[0]), (0, 0))
        self.assertNotEqual(with_bounds[3], without[3], "the fixture no longer tells the two runs apart")
        self.assertEqual(with_bounds, self.run_job(mpirun(4, MPI, args + ["--output", "all.txt"]), "all.txt"))
        notice = re.compile(r"Note: the lower bounds of rank (\d+) \(4 bytes x (\d+) points x 1000 clusters = "
                            r"([0-9.]+) MB\) could not be allocated" + re.escape(CONSEQUENCE))
        for ranks, rank in ((2, 1), (4, 3), (4, 0)):
            with self.subTest(ranks=ranks, limited_rank=rank):
                output = f"mpi{ranks}-{rank}.txt"
                status, stdout, stderr, centers = self.run_job(
                    mpirun(ranks, MPI, args + ["--output", output], limited(TIES_LIMIT_KB[ranks], rank)), output)
                self.assertEqual((status, stdout, centers), (without[0], without[1], without[3]))
                said = notice.fullmatch(stderr)
                self.assertIsNotNone(said, stderr)
                self.assertEqual(int(said.group(1)), rank)
                points = int(said.group(2))
                self.assertLess(abs(points - TIES_ROWS // ranks), 100)  # the rank's share, not the file
                self.assertEqual(said.group(3), f"{4 * points * 1000 / 1e6:.1f}")

    def test_bookkeeping_refused_on_one_rank_takes_every_rank_without_lower_bounds(self):
        # The last 16 drifts of the 1000 centers, 64000 bytes: no other block of the run has that size.
        args = ["--data", "ties.txt", "--k", "1000", "--maxiter", "3"]
        with_bounds = self.run_job([SINGLE] + args + ["--output", "with.txt"], "with.txt")
        expected = self.run_job(refusing(16 * 1000 * 4) + [SINGLE] + args + ["--output", "refused.txt"], "refused.txt")
        self.assertEqual(expected[0], 0)
        self.assertEqual(expected[2], "Note: the bookkeeping of the lower bounds (64.0 kB) could not be allocated"
                         + CONSEQUENCE)
        self.assertNotEqual(with_bounds[3], expected[3], "the fixture no longer tells the two runs apart")
        for ranks, rank in ((1, 0), (2, 1), (4, 0), (4, 3)):
            with self.subTest(ranks=ranks, refused_on_rank=rank):
                output = f"refused{ranks}-{rank}.txt"
                got = self.run_job(mpirun(ranks, MPI, args + ["--output", output], refusing(16 * 1000 * 4, rank)),
                                   output)
                whose = f"the lower bounds of rank {rank}" if ranks > 1 else "the lower bounds"
                self.assertEqual(got, (expected[0], expected[1], expected[2].replace("the lower bounds", whose),
                                       expected[3]))

    def test_small_job_under_any_limit_above_mpis_own_needs(self):
        shutil.copy(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "points.txt"),
                    os.path.join(self.dir, "points.txt"))
        args = ["--data", "points.txt", "--k", "4", "--restarts", "1"]
        expected = self.run_job([SINGLE] + args + ["--output", "start.txt"], "start.txt")
        self.assertEqual(expected[0], 0)
        for ranks in START_RANKS:
            for limit in START_LIMITS_KB:
                with self.subTest(ranks=ranks, limit_kb=limit):
                    got = self.run_job(mpirun(ranks, MPI, args + ["--output", "start.txt"], limited(limit)),
                                       "start.txt", timeout=30)
                    self.assertEqual(got, expected)


    def test_one_rank_without_room_for_mpis_start(self):
        shutil.copy(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "points.txt"),
                    os.path.join(self.dir, "points.txt"))
        args = ["--data", "points.txt", "--k", "4", "--output", "tight.txt"]
        # Limits at which Open MPI 4.1 itself starts in four ranks but without all it needs on rank 1.
        for limit in (50000, 55000):
            with self.subTest(limit_kb=limit):
                # The timeout only guards against the hang: the verdict is the job's end.
                got = self.run_job(mpirun(4, MPI, args, limited(limit, 1)), "tight.txt", timeout=240)
                self.assertIsNotNone(got, "the job did not end")
                status, _, stderr, centers = got
                self.assertNotEqual(status, 0)
                self.assertIsNone(centers)
                # Near these limits Open MPI's own start-up may crash instead, depending on what it mapped first,
                # before the program has run a line of its own: the job ends all the same, with Open MPI's report
                # of the crash inside its start-up (mpirun -q names no rank).
                ours = (r"(?m)^Not enough memory on rank 1 \(host [^ ()]+\): MPI's start-up came within [0-9.]+ MB "
                        r"of the address-space limit of [0-9.]+ MB")
                mpis = r"\*\*\* Process received signal \*\*\*(?s:.*)ompi_mpi_init"
                self.assertRegex(stderr, f"{ours}|{mpis}")


def main():
    global SINGLE, MPI, SANITIZED, REFUSE_ALLOCATION
    SINGLE, MPI, SANITIZED, rest = single_and_mpi_programs(__doc__)
    parser = argparse.ArgumentParser()
    parser.add_argument("--refuse-allocation", required=True, help="path of librefuse_allocation.so")
    own, rest = parser.parse_known_args(rest)
    REFUSE_ALLOCATION = os.path.abspath(own.refuse_allocation)
    if SANITIZED:
        print("skipped: AddressSanitizer's shadow memory does not fit a limited address space")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()

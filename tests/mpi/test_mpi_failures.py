#!/usr/bin/python3
"""Failures that end a vexo_kmeans_mpi job: every rank ends, the status is not 0, and no center file is written
(an earlier one stays as it was).

- A rank killed in the middle of a long run: mpirun ends the job, and a surviving rank of its machine names it,
  even under mpirun -q.
- An allocation that fails on one rank only (its address space limited): the single process's message, once,
  and its status, as vexo_kmeans gives under the same limit, with the rank and its host named when it is not
  rank 0.
- Copies of the data file that differ between ranks (a copy per machine, simulated by a directory per rank):
  refused, naming the rank of the copy that is not rank 0's; an identical copy gives vexo_kmeans's result.

- A data file that one rank cannot open, or that cannot be read by position (a pipe): a message that says so
  (naming the rank and its host when it is not rank 0), status 1, at once.

    test_mpi_failures.py --single build/tools/vexo_kmeans build/mpi/vexo_kmeans_mpi [unittest arguments]
"""
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from mpi_launch import mpirun, single_and_mpi_programs

SINGLE = MPI = None
SANITIZED = False
EARLIER = "earlier result\n"


def rank_processes(root):
    """{rank: pid} of the MPI processes below the process `root`, from their environment."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(parent, []).append(int(entry))
    found, todo = {}, [root]
    while todo:
        pid = todo.pop()
        for child in children.get(pid, []):
            todo.append(child)
            try:
                with open(f"/proc/{child}/environ", "rb") as f:
                    env = dict(v.split(b"=", 1) for v in f.read().split(b"\0") if b"=" in v)
            except OSError:
                continue
            if b"OMPI_COMM_WORLD_RANK" in env:
                found[int(env[b"OMPI_COMM_WORLD_RANK"])] = child
    return found


class FailureTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vexo_mpi_")
        self.addCleanup(shutil.rmtree, self.dir)
        rng = random.Random(11)
        with open(os.path.join(self.dir, "d.txt"), "w") as f:
            for _ in range(20000):
                f.write(f"{rng.uniform(0, 1)!r} {rng.uniform(0, 1)!r}\n")

    def earlier_output(self):
        with open(os.path.join(self.dir, "o.txt"), "w") as f:
            f.write(EARLIER)

    def assert_output_untouched(self):
        with open(os.path.join(self.dir, "o.txt")) as f:
            self.assertEqual(f.read(), EARLIER)
        self.assertEqual(sorted(os.listdir(self.dir)), ["d.txt", "o.txt"])

    def test_killed_rank(self):
        # A run of endless restarts; the rank is killed once the run has begun on every rank.
        args = ["--data", "d.txt", "--output", "o.txt", "--k", "50", "--restarts", "1000000"]
        for victim in (1, 0, 2):
            with self.subTest(killed_rank=victim):
                self.earlier_output()
                job = subprocess.Popen(mpirun(3, MPI, args), cwd=self.dir, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True, start_new_session=True)
                try:
                    lines = [job.stdout.readline() for _ in range(4)]
                    self.assertEqual(lines[3], " ... for 50 clusters \n", lines)
                    deadline = time.monotonic() + 30
                    ranks = rank_processes(job.pid)
                    while len(ranks) < 3 and time.monotonic() < deadline:
                        time.sleep(0.1)
                        ranks = rank_processes(job.pid)
                    self.assertEqual(sorted(ranks), [0, 1, 2])
                    time.sleep(0.5)
                    os.kill(ranks[victim], signal.SIGKILL)
                    _, stderr = job.communicate(timeout=60)
                finally:
                    if job.poll() is None:
                        os.killpg(job.pid, signal.SIGKILL)
                        job.wait()
                self.assertNotEqual(job.returncode, 0)
                lost = re.findall(r"^Lost rank (\d+) \(host [^ ()]+\): its process ended before the job was done$",
                                  stderr, re.M)
                self.assertEqual(lost, [str(victim)], stderr)
                self.assert_output_untouched()

    def test_allocation_failing_on_one_rank(self):
        if SANITIZED:
            self.skipTest("AddressSanitizer's shadow memory does not fit a limited address space")
        # 2^27 centers of 2 values: 2 GiB, beyond an address space of 1 GB, which the rest of a run fits in.
        args = ["--data", "d.txt", "--output", "o.txt", "--k", str(1 << 27)]
        expected = self.check_limited_rank(args, "ulimit -v 1000000", [(2, 1), (3, 2), (3, 0)])
        self.assertEqual(expected.returncode, 1)
        self.assertRegex(expected.stderr, r"^Not enough memory for the cluster centers \([0-9]+ values of 8 bytes\)\n$")

    def check_limited_rank(self, args, limit, jobs, single_env=None):
        """vexo_kmeans under `limit` (with `single_env` added to its environment), then for every (ranks, limited
        rank) of `jobs` vexo_kmeans_mpi with only that rank under it: the same status and output, the message naming
        the rank and its host when it is not rank 0, and the earlier center file untouched. Returns the former."""
        self.earlier_output()
        expected = subprocess.run(["sh", "-c", f'{limit} && exec "$@"', "sh", SINGLE] + args, cwd=self.dir,
                                  env=dict(os.environ, **(single_env or {})), capture_output=True, text=True,
                                  timeout=120)
        for ranks, limited in jobs:
            with self.subTest(ranks=ranks, limited_rank=limited):
                wrapper = ["sh", "-c", f'[ "$OMPI_COMM_WORLD_RANK" = {limited} ] && {limit}; exec "$@"', "sh"]
                got = subprocess.run(mpirun(ranks, MPI, args, wrapper), cwd=self.dir, capture_output=True,
                                     text=True, timeout=120)
                self.assertEqual((got.returncode, got.stdout), (expected.returncode, expected.stdout))
                place = rf" on rank {limited} \(host [^ ()]+\)" if limited else ""
                self.assertRegex(got.stderr, "^" + re.escape(expected.stderr.rstrip("\n")) + place + "\n$")
                self.assert_output_untouched()
        return expected

    def test_data_block_failing_on_one_rank(self):
        if SANITIZED:
            self.skipTest("AddressSanitizer's shadow memory does not fit a limited address space")
        # 5e7 values (400 MB as doubles) in 100 MB of text; a limited rank's share alone (200 MB on 2 ranks,
        # 133 MB on 3) does not fit in 150 MB of address space with the rest of the process (about 50 MB). The
        # block of the values is had before any row is parsed, by the single process as by the rank: "0 rows
        # read". The single process reads so only on two threads or more (on one it grows its block row by row),
        # hence two threads for it whatever the CPUs.
        with open(os.path.join(self.dir, "d.txt"), "w") as f:
            line = "0 " * 9 + "0\n"
            for _ in range(50):
                f.write(line * 100000)
        args = ["--data", "d.txt", "--output", "o.txt", "--k", "2"]
        expected = self.check_limited_rank(args, "ulimit -v 150000", [(2, 1), (3, 0)], {"VEXO_THREADS": "2"})
        self.assertEqual((expected.returncode, expected.stderr),
                         (1, 'Not enough memory to read file "d.txt" (0 rows read)\n'))

    def test_data_file_not_readable_in_shares(self):
        os.mkfifo(os.path.join(self.dir, "pipe"))
        elsewhere = os.path.join(self.dir, "elsewhere")
        os.mkdir(elsewhere)
        pipe_message = ": it is a pipe or terminal, and the ranks read their shares of the data file by position\n"
        # (what, ranks, data file, wrapper of every rank, standard input, standard error as a pattern)
        cases = [
            ("a pipe without a writer", 1, "pipe", (), None, re.escape('Failed to read file "pipe"' + pipe_message)),
            ("a pipe without a writer", 3, "pipe", (), None, re.escape('Failed to read file "pipe"' + pipe_message)),
            ("standard input", 2, "/dev/stdin", (), "d.txt",
             re.escape('Failed to read file "/dev/stdin"' + pipe_message)),
            ("missing on rank 2 only", 3, "d.txt",
             ("sh", "-c", f'[ "$OMPI_COMM_WORLD_RANK" = 2 ] && cd "{elsewhere}"; exec "$@"', "sh"), None,
             r'Failed to open file "d\.txt" for reading on rank 2 \(host [^ ()]+\)\.\n'),
            ("missing on every rank", 3, "e.txt", (), None, re.escape('Failed to open file "e.txt" for reading.\n')),
        ]
        for what, ranks, data, wrapper, stdin, stderr in cases:
            with self.subTest(what, ranks=ranks):
                self.earlier_output()
                with open(os.path.join(self.dir, stdin) if stdin else os.devnull) as given:
                    got = subprocess.run(mpirun(ranks, MPI, ["--data", data, "--output", "o.txt", "--k", "2"],
                                                wrapper), cwd=self.dir, stdin=given, capture_output=True, text=True,
                                         timeout=60)
                self.assertEqual((got.returncode, got.stdout), (1, f"Training file: {data}\n"))
                self.assertRegex(got.stderr, "^" + stderr + "$")
                with open(os.path.join(self.dir, "o.txt")) as f:
                    self.assertEqual(f.read(), EARLIER)


    def test_copies_of_the_data_file(self):
        # Rank 2 reads the copy in its own directory: the same bytes, or the same lines in another order (the
        # same size, so every rank's share starts where it would).
        with open(os.path.join(self.dir, "d.txt")) as f:
            lines = f.readlines()
        args = ["--data", "d.txt", "--output", "o.txt", "--k", "3", "--maxiter", "5"]
        expected = subprocess.run([SINGLE] + args, cwd=self.dir, capture_output=True, text=True, timeout=120)
        self.assertEqual(expected.returncode, 0)
        with open(os.path.join(self.dir, "o.txt"), "rb") as f:
            centers = f.read()
        copy = os.path.join(self.dir, "copy")
        os.mkdir(copy)
        wrapper = ("sh", "-c", f'[ "$OMPI_COMM_WORLD_RANK" = 2 ] && cd "{copy}"; exec "$@"', "sh")
        differs = ('Failed to read file "d.txt" on rank 2 \\(host [^ ()]+\\): its copy differs from the one rank 0 '
                   'reads \\(host [^ ()]+\\), and every rank must read the same data\n')
        for what, copied, status, stdout, stderr in (
                ("identical", lines, 0, expected.stdout, ""),
                ("lines reordered", lines[1:] + lines[:1], 1, "Training file: d.txt\n", differs)):
            with self.subTest(what):
                with open(os.path.join(copy, "d.txt"), "w") as f:
                    f.writelines(copied)
                self.earlier_output()
                got = subprocess.run(mpirun(3, MPI, args, wrapper), cwd=self.dir, capture_output=True, text=True,
                                     timeout=120)
                self.assertEqual((got.returncode, got.stdout), (status, stdout))
                self.assertRegex(got.stderr, "^" + stderr + "$")
                with open(os.path.join(self.dir, "o.txt"), "rb") as f:
                    self.assertEqual(f.read(), centers if status == 0 else EARLIER.encode())


def main():
    global SINGLE, MPI, SANITIZED
    SINGLE, MPI, SANITIZED, rest = single_and_mpi_programs(__doc__)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""The black-box cases of vexo_kmeans (tests/tools/test_cli.py, KmeansTest) run against vexo_kmeans_mpi on P
ranks: the same console lines, exit statuses and files, where the program names itself vexo_kmeans_mpi (the
usage example of the help and the hint after a bad command line).

    test_mpi_cli.py --ranks P build/mpi/vexo_kmeans_mpi [unittest arguments]
"""
import argparse
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import test_cli  # noqa: E402
from mpi_launch import mpirun, require_mpirun  # noqa: E402

RANKS = 1

MPI_HINT = "Try vexo_kmeans_mpi --help\n"
test_cli.KMEANS_HINT = MPI_HINT
single_process_golden = test_cli.golden


def golden(name):
    text = single_process_golden(name)
    if name == "vexo_kmeans_help.txt":
        example = "  vexo_kmeans --k 2 --data example.txt"
        assert example in text
        text = text.replace(example, "  vexo_kmeans_mpi --k 2 --data example.txt")
    return text


test_cli.golden = golden


class MpiKmeansTest(test_cli.KmeansTest):
    hint = MPI_HINT

    def run_program(self, args, threads=None):
        """threads: the VEXO_THREADS value to run with (None: as inherited); mpirun hands it to the ranks."""
        env = dict(os.environ)
        if threads is not None:
            env["VEXO_THREADS"] = threads
        p = subprocess.run(mpirun(RANKS, test_cli.PROGRAMS["kmeans"], args), cwd=self.dir, capture_output=True,
                           text=True, timeout=300, env=env)
        return p.returncode, p.stdout, p.stderr


def main():
    global RANKS
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ranks", type=int, required=True)
    parser.add_argument("program", help="path of vexo_kmeans_mpi")
    args, rest = parser.parse_known_args()
    require_mpirun()
    RANKS = args.ranks
    test_cli.PROGRAMS["kmeans"] = os.path.abspath(args.program)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()

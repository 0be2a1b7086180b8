"""How the MPI tests start vexo_kmeans_mpi: `mpirun -q --oversubscribe -np P`, with --allow-run-as-root when
running as root. -q keeps mpirun's own banners off standard error, so that what is left is the program's.

A test script calls require_mpirun() first: without mpirun it prints why and exits with SKIP (CTest's
SKIP_RETURN_CODE)."""
import argparse
import os
import shutil
import sys

SKIP = 77
RANK_COUNTS = (1, 2, 3, 4)


def require_mpirun():
    if shutil.which("mpirun") is None:
        print("skipped: mpirun not found (Open MPI: scripts/deps/mpi.txt, installed by `make deps`)")
        sys.exit(SKIP)


def mpirun(ranks, program, args=(), wrapper=()):
    """The command line of `program args` on `ranks` ranks, each rank started through `wrapper` if given."""
    command = ["mpirun", "-q", "--oversubscribe", "-np", str(ranks)]
    if os.geteuid() == 0:
        command.append("--allow-run-as-root")
    return command + list(wrapper) + [program] + list(args)


def single_and_mpi_programs(doc):
    """The command line of a test that compares vexo_kmeans_mpi with vexo_kmeans: the two programs' absolute
    paths, whether they are built with the sanitizers, and the arguments left for unittest. Skips without
    mpirun."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--single", required=True, help="path of vexo_kmeans")
    parser.add_argument("--sanitized", action="store_true", help="the programs are built with the sanitizers")
    parser.add_argument("program", help="path of vexo_kmeans_mpi")
    args, rest = parser.parse_known_args()
    require_mpirun()
    return os.path.abspath(args.single), os.path.abspath(args.program), args.sanitized, rest

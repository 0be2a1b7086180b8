"""How the MPI tests start vexo_kmeans_mpi: `mpirun -q --oversubscribe -np P`, with --allow-run-as-root when
running as root. -q keeps mpirun's own banners off standard error, so that what is left is the program's.

A test script calls require_mpirun() first: without mpirun it prints why and exits with SKIP (CTest's
SKIP_RETURN_CODE)."""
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

#!/usr/bin/env bash
# Usage: host_survives.sh OCTAVE_CLI MEX_FOLDER
# Runs the host-survival suite in an octave-cli whose address space is bounded, so that the core's large
# allocations fail while Octave itself (about 250 MB of address space with one BLAS thread) and the data fit.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# Every BLAS or OpenMP thread reserves address space of its own; with one each the bound stays predictable.
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
export VEXO_VM_LIMIT_KB=1048576   # 1 GiB; the suite sizes its data from it
ulimit -v "$VEXO_VM_LIMIT_KB"
exec "$1" -H -f "$here/run_mex_tests.m" "$2" suite_host_survives

#!/usr/bin/python3
"""valgrind memcheck over the programs' example runs and failure runs.

A run passes when memcheck finds no error and no leak and the program ends with its own expected status.
The programs end through exit() with their matrices still allocated, which memcheck counts as still
reachable: that is by design and allowed. Definitely or indirectly lost blocks, invalid reads and writes,
and uses of uninitialised values are errors (memcheck's status 99).

Usage: valgrind_runs.py --kmeans PATH --assign PATH --examples DIR
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

MEMCHECK_STATUS = 99


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kmeans", required=True)
    parser.add_argument("--assign", required=True)
    parser.add_argument("--examples", required=True)
    args = parser.parse_args()
    valgrind = shutil.which("valgrind")
    if not valgrind:
        print("valgrind is not installed (scripts/install-deps hardening)")
        return 77
    kmeans, assign = os.path.abspath(args.kmeans), os.path.abspath(args.assign)
    points = os.path.join(os.path.abspath(args.examples), "points.txt")
    centers = os.path.join(os.path.abspath(args.examples), "centers.txt")

    with tempfile.TemporaryDirectory(prefix="vexo_memcheck_") as folder:
        def write(name, text):
            with open(os.path.join(folder, name), "w") as f:
                f.write(text)

        write("empty.txt", "")
        write("ragged.txt", "1 2\n3\n")
        write("word.txt", "1 2\n3 x\n")
        write("three.txt", "1 1\n2 2\n3 3\n")
        write("one_dim.txt", "1\n2\n")
        runs = [
            # (what, command, expected status)
            ("example clustering", [kmeans, "--k", "4", "--data", points, "--output", "c.txt"], 0),
            ("restarts and an iteration limit",
             [kmeans, "--k", "4", "--restarts", "2", "--maxiter", "3", "--data", points, "--output", "c.txt"], 0),
            ("more clusters than points", [kmeans, "--k", "5", "--data", "three.txt", "--output", "c.txt"], 0),
            ("example assignment",
             [assign, "--data", points, "--cluster", centers, "--assignment", "a.txt"], 0),
            ("help", [kmeans, "--help"], 0),
            ("missing data file", [kmeans, "--data", "missing.txt", "--output", "c.txt"], 1),
            ("empty data file", [kmeans, "--data", "empty.txt", "--output", "c.txt"], 1),
            ("ragged data file", [kmeans, "--data", "ragged.txt", "--output", "c.txt"], 1),
            ("a word in the data", [assign, "--data", "word.txt", "--cluster", centers, "--assignment", "a.txt"], 1),
            ("dimension mismatch",
             [assign, "--data", "one_dim.txt", "--cluster", centers, "--assignment", "a.txt"], 1),
            ("output folder missing", [kmeans, "--k", "2", "--data", points, "--output", "no/such/c.txt"], 1),
            ("assignment folder missing",
             [assign, "--data", points, "--cluster", centers, "--assignment", "no/such/a.txt"], 1),
            ("not an integer", [kmeans, "--k", "2x", "--data", points], 1),
            ("unknown option", [assign, "--colour", "red"], 1),
            ("zero clusters", [kmeans, "--k", "0", "--data", points, "--output", "c.txt"], 255),
        ]
        if os.path.exists("/dev/full"):
            runs.append(("full device", [kmeans, "--k", "2", "--data", points, "--output", "/dev/full"], 1))

        failures = 0
        for what, command, expected in runs:
            proc = subprocess.run(
                [valgrind, "--quiet", "--error-exitcode=%d" % MEMCHECK_STATUS, "--leak-check=full",
                 "--show-leak-kinds=definite,indirect", "--errors-for-leak-kinds=definite,indirect",
                 "--track-origins=yes"] + command,
                cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                timeout=600)
            err = proc.stderr.decode(errors="replace")
            if proc.returncode != expected:
                failures += 1
                print(f"FAIL {what}: status {proc.returncode}, expected {expected}")
                print("  " + " ".join(command))
                print("\n".join("  " + line for line in err.splitlines()[-40:]))
            else:
                print(f"ok   {what} (status {expected})")
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

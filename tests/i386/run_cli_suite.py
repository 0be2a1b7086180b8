#!/usr/bin/python3
"""Runs the black-box suite of the programs (tests/tools/test_cli.py) on the 32-bit programs.

  run_cli_suite.py --build32 DIR --suite PATH
"""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from i386_build import program_32  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build32", required=True)
    parser.add_argument("--suite", required=True)
    args = parser.parse_args()
    command = [sys.executable, args.suite, "--assign", program_32(args.build32, "vexo_assign")]
    if os.path.exists(os.path.join(args.build32, "tools", "vexo_kmeans")):
        command += ["--kmeans", program_32(args.build32, "vexo_kmeans")]
    sys.exit(subprocess.run(command).returncode)


if __name__ == "__main__":
    main()

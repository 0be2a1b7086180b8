#!/usr/bin/python3
"""The 32-bit vexo_assign refuses what does not fit its address space: a message and status 1, never a crash,
and an existing assignment file is left as it was.

  test_address_space.py --build32 DIR --work DIR

1. A data file of one line longer than 4 GiB (a sparse file: it costs no disk, only the reading) cannot even be
   held in 32-bit memory, whatever it holds.
2. The address space is narrowed step by step (RLIMIT_AS) under a run on a few megabytes of valid data, so that
   every allocation of the program fails in turn: each run either writes the full, right assignment file or is
   refused cleanly.
3. vexo_kmeans, when built, with 30000 to 65536 clusters: the matrix of distances between centers (k*k floats,
   3.6 to 17 GB) cannot be addressed, and the run must stop with the core's message, not crash.
"""
import argparse
import os
import resource
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from i386_build import program_32  # noqa: E402

OLD_CONTENT = b"an assignment file from an earlier run\n"
MiB = 1 << 20


def run(program, data, centers, cwd, limit=None):
    """Runs vexo_assign writing assignment.txt in cwd, which first holds OLD_CONTENT."""
    target = os.path.join(cwd, "assignment.txt")
    with open(target, "wb") as f:
        f.write(OLD_CONTENT)

    def narrow():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    done = subprocess.run([program, "--data", data, "--cluster", centers, "--assignment", "assignment.txt"],
                          cwd=cwd, capture_output=True, timeout=300, preexec_fn=narrow if limit else None)
    with open(target, "rb") as f:
        content = f.read()
    return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace"), content


def refusal_problem(status, stderr, content):
    """What is wrong with a run that was expected to refuse, or None if it refused cleanly."""
    if status < 0:
        return f"killed by signal {-status}"
    if status != 1:
        return f"exit status {status} instead of 1"
    lines = stderr.strip().split("\n")
    if not stderr.strip() or len(lines) > 3 or "terminate called" in stderr:
        return "no clear message"
    if content != OLD_CONTENT:
        return "the earlier assignment file was changed"
    return None


def memory_available():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def check_long_line(program, work):
    # The reader holds an unfinished line in one buffer, which cannot reach 2 GiB in a 32-bit process: it fills
    # up to 3 GiB of memory before it gives up.
    if memory_available() < 4 << 30:
        print("long line: skipped, less than 4 GiB of memory available")
        return []
    data = os.path.join(work, "one_long_line.txt")
    try:
        with open(data, "wb") as f:
            f.truncate((4 << 30) + 1)
        sparse = os.stat(data).st_blocks * 512 < MiB
    except OSError:
        sparse = False
    if not sparse:
        if os.path.exists(data):
            os.remove(data)
        print("long line: skipped, the file system holds no sparse files")
        return []
    centers = os.path.join(work, "one_center.txt")
    with open(centers, "w") as f:
        f.write("0\n")
    try:
        status, _, stderr, content = run(program, data, centers, work)
    finally:
        os.remove(data)
    problem = refusal_problem(status, stderr, content)
    if problem is None and data not in stderr:
        problem = "the message does not name the file"
    print(f"long line: status {status}, {stderr.strip()!r}")
    return [f"a data line of 4 GiB: {problem}; stderr: {stderr!r}"] if problem else []


def check_narrowed(program, work):
    # 200000 points of 5 coordinates (8 MB of doubles), 40 centers.
    data = os.path.join(work, "points.txt")
    with open(data, "w") as f:
        f.write("".join(f"{i % 7} {i % 11}.5 {i % 13} -{i % 3}.25 {i % 5}\n" for i in range(200000)))
    centers = os.path.join(work, "centers.txt")
    with open(centers, "w") as f:
        f.write("".join(f"{j % 7} {j % 11} {j % 13}.5 -{j % 3} {j}\n" for j in range(40)))
    status, _, stderr, expected = run(program, data, centers, work)
    if status != 0:
        return [f"unlimited run failed with status {status}: {stderr}"]

    # The smallest address space in which the program starts at all, on a one-point problem.
    tiny = os.path.join(work, "tiny.txt")
    with open(tiny, "w") as f:
        f.write("1 2 3 4 5\n")
    start = 4 * MiB
    while run(program, tiny, tiny, work, start)[0] != 0:
        start += MiB
        if start > 256 * MiB:
            return ["the program does not start even in 256 MiB of address space"]

    failures, refused, completed = [], 0, 0
    for limit in range(start, start + 48 * MiB, 2 * MiB):
        status, _, stderr, content = run(program, data, centers, work, limit)
        if status == 0 and content == expected:
            completed += 1
            continue
        problem = refusal_problem(status, stderr, content)
        if problem:
            failures.append(f"address space of {limit // MiB} MiB: {problem}; stderr: {stderr!r}")
        else:
            refused += 1
    print(f"narrowed address space from {start // MiB} MiB: {refused} runs refused, {completed} completed")
    if refused == 0 or completed == 0:
        failures.append(f"the sweep missed its range: {refused} runs refused, {completed} completed")
    return failures


def check_many_clusters(program, work):
    data = os.path.join(work, "many_points.txt")
    with open(data, "w") as f:
        f.write("".join(f"{i % 1000}.{i % 7} {i % 3}\n" for i in range(65537)))
    failures = []
    for k in (30000, 32768, 65536):
        target = os.path.join(work, "centers.txt")
        with open(target, "wb") as f:
            f.write(OLD_CONTENT)
        done = subprocess.run([program, "--data", data, "--output", "centers.txt", "--k", str(k)], cwd=work,
                              capture_output=True, timeout=300)
        output = (done.stdout + done.stderr).decode(errors="replace")
        with open(target, "rb") as f:
            content = f.read()
        last = output.strip().split("\n")[-1]
        print(f"vexo_kmeans --k {k}: status {done.returncode}, {last!r}")
        if done.returncode <= 0:
            problem = f"status {done.returncode}"
        elif "terminate called" in output or not any(w in last for w in ("mem", "Mem")):
            problem = "no clear message"
        elif content != OLD_CONTENT:
            problem = "the earlier center file was changed"
        else:
            continue
        failures.append(f"vexo_kmeans --k {k}: {problem}; output: {output!r}")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build32", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    program = program_32(args.build32, "vexo_assign")
    os.makedirs(args.work, exist_ok=True)
    failures = check_long_line(program, args.work) + check_narrowed(program, args.work)
    if os.path.exists(os.path.join(args.build32, "tools", "vexo_kmeans")):
        failures += check_many_clusters(program_32(args.build32, "vexo_kmeans"), args.work)
    if failures:
        sys.exit("FAIL:\n" + "\n".join(failures))


if __name__ == "__main__":
    main()

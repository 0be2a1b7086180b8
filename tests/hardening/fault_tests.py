#!/usr/bin/python3
"""Black-box fault tests of vexo_kmeans and vexo_assign: memory that cannot be had, output that cannot be
written, and data files that no one should write but someone will. Every run must end with a clean result
(status 0 and its output) or a clean refusal (status 1 with a message on standard error, or the core's status
255 with its message), within bounded time and address space, and never leave a partial output file.

Usage: fault_tests.py --kmeans PATH --assign PATH [--sanitized] CASE...
Big files are generated in a fresh temporary folder. Exit status 77 means the case was skipped (an address
space limit cannot be applied to a sanitized build, whose shadow memory alone exceeds it).
"""
import argparse
import os
import resource
import subprocess
import sys
import tempfile

SKIP = 77
MB = 1 << 20


class Failure(Exception):
    pass


def run(args, cwd, address_space=None, timeout=120):
    def limit():
        if address_space is not None:
            resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))

    try:
        proc = subprocess.run(args, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, preexec_fn=limit, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise Failure(f"{' '.join(args)} did not end within {timeout} s")
    return proc.returncode, proc.stdout.decode(errors="replace"), proc.stderr.decode(errors="replace")


def expect(condition, what, status=None, out="", err=""):
    if not condition:
        detail = f"\n  status {status}\n  stdout (end): {out[-600:]!r}\n  stderr (end): {err[-600:]!r}"
        raise Failure(what + detail)


def expect_clean(status, out, err, what):
    """A clean result or a clean refusal: no signal, no sanitizer report, a message with every refusal."""
    expect(status in (0, 1), f"{what}: ends with status 0 or 1", status, out, err)
    expect("Sanitizer" not in err and "runtime error" not in err, f"{what}: no sanitizer report",
           status, out, err)
    if status == 1:
        expect(err.strip() != "", f"{what}: a refusal says why on standard error", status, out, err)


def smallest_address_space(tool, folder):
    """The least address space (to 1 MB) in which vexo_kmeans clusters a tiny file: the base that the
    memory-limit cases add their data to."""
    with open(os.path.join(folder, "tiny.txt"), "w") as f:
        f.write("0\n1\n2\n3\n")
    lo, hi = 1 * MB, 1024 * MB
    status, out, err = run([tool.kmeans, "--k", "2", "--data", "tiny.txt", "--output", "tiny_out.txt"],
                           folder, hi)
    expect(status == 0, "a tiny run succeeds within 1 GB of address space", status, out, err)
    while hi - lo > MB:
        mid = (lo + hi) // 2
        status, _, _ = run([tool.kmeans, "--k", "2", "--data", "tiny.txt", "--output", "tiny_out.txt"],
                           folder, mid)
        if status == 0:
            hi = mid
        else:
            lo = mid
    return hi


def write_groups(path, groups, nof_points):
    """One-dimensional points in well separated groups of identical points (group g at 1000*g plus a small
    offset): no point is nearly as far from two centers, so that a run with and one without the lower-bound
    matrix take the same decisions and agree exactly."""
    with open(path, "w") as f:
        for i in range(nof_points):
            g = i % groups
            f.write(f"{1000 * g + (7 * g) % 10}\n")


def files_in(folder):
    return sorted(os.listdir(folder))


# ----------------------------------------------------------------------------------------------------------
# Cases


def case_lower_bounds_unobtainable(tool, folder):
    """The lower-bound matrix (4*n*k bytes) does not fit the address space, everything else does: the run
    goes on without it and writes exactly the centers of an unlimited run."""
    if tool.sanitized:
        return SKIP
    n, k = 50000, 200  # lower bounds 40 MB; data, centers, other bounds and permutations below 4 MB
    write_groups(os.path.join(folder, "groups.txt"), k, n)
    base = smallest_address_space(tool, folder)
    # Four passes bound the time that re-seeding from the all-zero start takes.
    args = ["--k", str(k), "--maxiter", "4", "--data", "groups.txt"]
    status, out, err = run([tool.kmeans] + args + ["--output", "unlimited.txt"], folder)
    expect(status == 0, "the unlimited run succeeds", status, out, err)
    expect(err == "", "the unlimited run writes nothing on standard error", status, out, err)
    status, out, err = run([tool.kmeans] + args + ["--output", "limited.txt"], folder, base + 20 * MB)
    expect(status == 0, "the run without room for the lower bounds succeeds", status, out, err)
    expect(err == lower_bounds_notice(n, k, "could not be allocated"),
           "the run says once that it goes without the lower bounds, and why", status, out, err)
    with open(os.path.join(folder, "unlimited.txt"), "rb") as a, open(os.path.join(folder, "limited.txt"), "rb") as b:
        expect(a.read() == b.read(), "both runs write the same center file")
    return 0


def lower_bounds_notice(n, k, why):
    """The line vexo_kmeans writes on standard error when its n*k lower-bound matrix of floats cannot be had."""
    size = 4 * n * k
    units = [(1e18, "EB"), (1e15, "PB"), (1e12, "TB"), (1e9, "GB"), (1e6, "MB"), (1e3, "kB")]
    shown = next((f"{size / scale:.1f} {unit}" for scale, unit in units if size >= scale * 0.99995), f"{size} bytes")
    return (f"Note: the lower bounds (4 bytes x {n} points x {k} clusters = {shown}) {why}; the run goes on without "
            "them: slower, same result up to float-rounded ties\n")


def case_lower_bounds_notice_once(tool, folder):
    """Restarts without room for the lower bounds: the notice comes once per program run, not once per run,
    standard output and the center file are those of an unlimited run."""
    if tool.sanitized:
        return SKIP
    n, k = 20000, 100  # lower bounds 8 MB
    # The restarts start from random points, several from one group; identical points there would put
    # centers on top of each other, whose exact ties the runs with and without the bounds may break apart.
    # Points spread within their group by irregular offsets leave no tie.
    with open(os.path.join(folder, "groups.txt"), "w") as f:
        f.writelines(f"{1000 * (i % k) + ((i * 7919) % 10007) / 10007:.6f}\n" for i in range(n))
    base = smallest_address_space(tool, folder)
    args = ["--k", str(k), "--restarts", "2", "--maxiter", "3", "--data", "groups.txt"]
    free_out = run([tool.kmeans] + args + ["--output", "unlimited.txt"], folder)
    expect(free_out[0] == 0 and free_out[2] == "", "the unlimited run succeeds, silent on standard error",
           *free_out)
    status, out, err = run([tool.kmeans] + args + ["--output", "limited.txt"], folder, base + 6 * MB)
    expect(status == 0, "the run without room for the lower bounds succeeds", status, out, err)
    expect(err == lower_bounds_notice(n, k, "could not be allocated"), "one notice for three runs", status, out,
           err)
    expect(out == free_out[1].replace("unlimited.txt", "limited.txt"), "standard output as without the limit",
           status, out, err)
    with open(os.path.join(folder, "unlimited.txt"), "rb") as a, open(os.path.join(folder, "limited.txt"), "rb") as b:
        expect(a.read() == b.read(), "both runs write the same center file")
    return 0


def case_half_distances_unobtainable(tool, folder):
    """Neither the lower bounds nor the half distances between centers (4*k*k bytes) fit: the core's message,
    status 255, and no output file, not even a partial or temporary one."""
    if tool.sanitized:
        return SKIP
    k = 20000  # half distances 1.6 GB
    with open(os.path.join(folder, "line.txt"), "w") as f:
        f.writelines(f"{i}\n" for i in range(k + 1))
    base = smallest_address_space(tool, folder)
    before = files_in(folder)
    status, out, err = run([tool.kmeans, "--k", str(k), "--data", "line.txt", "--output", "centers.txt"],
                           folder, base + 64 * MB)
    expect(status == 255, "the run ends with the core's status 255", status, out, err)
    expect("Failed to allocate mem for cluster-cluster distance" in out, "the core's message on standard output",
           status, out, err)
    expect(files_in(folder) == before, f"no file is left behind: {sorted(set(files_in(folder)) - set(before))}")
    return 0


def case_output_to_full_device(tool, folder):
    """Writing to a full device is a failure with status 1 and a message, for both programs."""
    if not os.path.exists("/dev/full"):
        return SKIP
    with open(os.path.join(folder, "points.txt"), "w") as f:
        f.write("0 0\n0 1\n5 5\n5 6\n")
    status, out, err = run([tool.kmeans, "--k", "2", "--data", "points.txt", "--output", "/dev/full"], folder)
    expect(status == 1 and err.strip() != "", "vexo_kmeans: status 1 and a message", status, out, err)
    with open(os.path.join(folder, "centers.txt"), "w") as f:
        f.write("0 0\n5 5\n")
    status, out, err = run([tool.assign, "--data", "points.txt", "--cluster", "centers.txt",
                            "--assignment", "/dev/full"], folder)
    expect(status == 1 and err.strip() != "", "vexo_assign: status 1 and a message", status, out, err)
    return 0


def cluster_file(tool, folder, name, content_writer, address_space=4096 * MB, timeout=120):
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        content_writer(f)
    out_name = name + ".centers"
    status, out, err = run([tool.kmeans, "--k", "1", "--data", name, "--output", out_name], folder,
                           None if tool.sanitized else address_space, timeout)
    expect_clean(status, out, err, name)
    if status == 0:
        expect("Sum of Squared Error" in out, f"{name}: a result is reported", status, out, err)
        expect(os.path.exists(os.path.join(folder, out_name)), f"{name}: the center file is written")
    else:
        expect(not os.path.exists(os.path.join(folder, out_name)), f"{name}: a refusal writes no center file")
    os.remove(path)
    return status


def case_bad_files(tool, folder):
    """Small malformed files: each a clean result or a clean refusal."""
    expected = {
        "ends_mid_number.txt": (lambda f: f.write(b"1 2\n3 4."), 0),
        "ends_mid_exponent.txt": (lambda f: f.write(b"1 2\n3 4e"), 1),
        "ends_in_sign.txt": (lambda f: f.write(b"1 2\n3 -"), 1),
        "nul_bytes.txt": (lambda f: f.write(b"\0" * MB), 1),
        "nul_in_number.txt": (lambda f: f.write(b"1 2\n3\x004\n"), 1),
        "binary.txt": (lambda f: f.write(bytes(range(256)) * 64), 1),
        "no_newline_at_all.txt": (lambda f: f.write(b"1 2 3"), 0),
    }
    for name, (writer, status) in expected.items():
        got = cluster_file(tool, folder, name, writer, timeout=30)
        if got != status:
            raise Failure(f"{name}: status {got}, expected {status}")
    return 0


def case_big_files(tool, folder):
    """Big malformed files: a 100 MB line (of numbers, of one long token, of blanks), a million empty lines,
    100 MB of NUL bytes. Bounded by a 4 GB address space and two minutes each."""
    cases = {
        "long_line_of_numbers.txt": (lambda f: f.write(b"0.5 " * (25 * MB) + b"\n"), 0),
        "long_token.txt": (lambda f: f.write(b"1" * (100 * MB) + b"\n"), 1),
        "long_blank_line.txt": (lambda f: f.write(b" " * (100 * MB) + b"7\n"), 0),
        "million_empty_lines.txt": (lambda f: f.write(b"\n" * 1000000), 1),
        "million_empty_lines_then_points.txt": (lambda f: f.write(b"\n" * 1000000 + b"1 2\n3 4\n"), 0),
        "nul_bytes_100mb.txt": (lambda f: f.write(b"\0" * (100 * MB)), 1),
    }
    for name, (writer, status) in cases.items():
        got = cluster_file(tool, folder, name, writer)
        if got != status:
            raise Failure(f"{name}: status {got}, expected {status}")
    return 0


def run_must_end(tool, folder, name, k):
    """vexo_kmeans on tests/hardening/data/<name> with --k k and no pass limit must end by itself with k
    centers. The files hold fewer distinct points than clusters, with coordinates of some 1e9: centers of
    identical points sit a few ulps off them there."""
    data = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", name)
    status, out, err = run([tool.kmeans, "--k", str(k), "--data", data, "--output", "centers.txt"], folder,
                           timeout=30)
    expect(status == 0, f"{name}, k {k}: the run ends with a result", status, out, err)
    with open(os.path.join(folder, "centers.txt")) as f:
        expect(len(f.readlines()) == k, f"{name}: {k} centers are written")
    return 0


def case_large_coordinates_fewer_distinct_points(tool, folder):
    return run_must_end(tool, folder, "hang_large_coordinates.txt", 4)


def case_large_coordinates_fewer_distinct_points_k15(tool, folder):
    return run_must_end(tool, folder, "hang_large_coordinates_k15.txt", 15)


CASES = {
    "lower_bounds_unobtainable": case_lower_bounds_unobtainable,
    "lower_bounds_notice_once": case_lower_bounds_notice_once,
    "half_distances_unobtainable": case_half_distances_unobtainable,
    "output_to_full_device": case_output_to_full_device,
    "bad_files": case_bad_files,
    "big_files": case_big_files,
    "large_coordinates_fewer_distinct_points": case_large_coordinates_fewer_distinct_points,
    "large_coordinates_fewer_distinct_points_k15": case_large_coordinates_fewer_distinct_points_k15,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kmeans", required=True)
    parser.add_argument("--assign", required=True)
    parser.add_argument("--sanitized", action="store_true")
    parser.add_argument("cases", nargs="+", choices=sorted(CASES))
    tool = parser.parse_args()
    tool.kmeans = os.path.abspath(tool.kmeans)
    tool.assign = os.path.abspath(tool.assign)
    result = 0
    for name in tool.cases:
        with tempfile.TemporaryDirectory(prefix="vexo_fault_") as folder:
            try:
                status = CASES[name](tool, folder)
            except Failure as failure:
                print(f"FAIL {name}: {failure}")
                result = 1
                continue
            print(("SKIP " if status == SKIP else "ok   ") + name)
            if status == SKIP and len(tool.cases) == 1:
                result = SKIP
    return result


if __name__ == "__main__":
    sys.exit(main())

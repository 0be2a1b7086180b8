#!/usr/bin/python3
"""The 32-bit programs give byte for byte the files and console output of the 64-bit ones.

  test_same_results.py assign --assign64 PATH --build32 DIR --work DIR
  test_same_results.py kmeans --kmeans64 PATH --build32 DIR --examples DIR --work DIR

`assign` runs vexo_assign on 200000 points of 8 coordinates against 300 centers, built so that many points are
exactly or within a few units in the last place equally far from two centers: there the slightest difference in
rounding between the builds changes the assignment. The assignment is also checked against an exhaustive
nearest-center search done here, distances summed in index order and compared after the square root, the lower
center number winning a tie. `kmeans` runs vexo_kmeans on the shipped example and on grid data full of
coinciding points, with several cluster counts, restarts and pass limits, and compares the center files.
Each build runs in a folder of its own with the same relative file names, so even the console lines match.
"""
import argparse
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from i386_build import program_32  # noqa: E402

NOF_POINTS, DIMS, NOF_CENTERS = 200000, 8, 300


def write_matrix(path, rows):
    # repr is the shortest text that reads back as the same double, so both builds read identical values.
    with open(path, "w") as f:
        f.write("".join(" ".join(map(repr, row)) + "\n" for row in rows.tolist()))


def run(program, args, cwd):
    os.makedirs(cwd, exist_ok=True)
    done = subprocess.run([os.path.abspath(program)] + args, cwd=cwd, capture_output=True, timeout=600)
    if done.returncode != 0:
        sys.exit(f"FAIL: {program} {' '.join(args)} ended with status {done.returncode}\n"
                 f"stdout: {done.stdout.decode(errors='replace')}\nstderr: {done.stderr.decode(errors='replace')}")
    return done.stdout


def first_difference(a, b):
    la, lb = a.split(b"\n"), b.split(b"\n")
    for i, (x, y) in enumerate(zip(la, lb)):
        if x != y:
            return i, x.decode(errors="replace"), y.decode(errors="replace")
    return min(len(la), len(lb)), "<end>" if len(la) < len(lb) else "...", "<end>" if len(lb) < len(la) else "..."


def tie_data():
    """Centers on a grid of step 0.5. Points at the midpoint of a center and one of its three nearest other
    centers: exact ties, as every value, difference and sum is exact. Most of them moved by a perturbation of
    1e-10 down to below the last place (near ties), and a quarter of perturbed grid points of step 0.25."""
    rng = np.random.RandomState(20240601)
    centers = rng.randint(-6, 7, size=(NOF_CENTERS, DIMS)) * 0.5
    centers[NOF_CENTERS - 1] = centers[17]  # a center given twice: the first one is taken
    centers[150] = centers[151]
    gaps = ((centers[:, None, :] - centers[None, :, :]) ** 2).sum(axis=2)
    gaps[np.arange(NOF_CENTERS), np.arange(NOF_CENTERS)] = np.inf
    neighbours = np.argsort(gaps, axis=1, kind="stable")[:, :3]
    quarter = NOF_POINTS // 4
    first = rng.randint(0, NOF_CENTERS, size=3 * quarter)
    second = neighbours[first, rng.randint(0, 3, size=3 * quarter)]
    midpoints = (centers[first] + centers[second]) / 2
    grid = rng.randint(-12, 13, size=(NOF_POINTS - 3 * quarter, DIMS)) * 0.25
    points = np.vstack([midpoints, grid])
    # One scale per point, so that all of its perturbations are about as small.
    scale = 10.0 ** -rng.uniform(10, 17, size=(NOF_POINTS, 1))
    perturbation = rng.choice([-1.0, 0.0, 1.0], size=(NOF_POINTS, DIMS)) * rng.uniform(0.5, 1, (NOF_POINTS, DIMS))
    perturbed = np.arange(NOF_POINTS) >= quarter
    points[perturbed] += (scale * perturbation)[perturbed]
    return points, centers


def nearest_centers(points, centers):
    """Exhaustive search: for every point the nearest center (lowest index of equally near ones), its distance
    and the second smallest distance over the other centers."""
    cols = [np.ascontiguousarray(points[:, i]) for i in range(points.shape[1])]
    best = np.full(len(points), np.inf)
    second = np.full(len(points), np.inf)
    index = np.zeros(len(points), dtype=np.int64)
    for j, center in enumerate(centers):
        acc = (cols[0] - center[0]) ** 2
        for i in range(1, len(center)):
            acc += (cols[i] - center[i]) ** 2
        d = np.sqrt(acc)
        better = d < best
        second = np.where(better, best, np.minimum(second, d))
        best = np.where(better, d, best)
        index = np.where(better, j, index)
    return index, best, second


def check_assign(args):
    assign32 = program_32(args.build32, "vexo_assign")
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    points, centers = tie_data()
    data, clusters = os.path.join(work, "ties_points.txt"), os.path.join(work, "ties_centers.txt")
    write_matrix(data, points)
    write_matrix(clusters, centers)

    # The data set must really be full of ties for the comparison to mean anything.
    index, best, second = nearest_centers(points, centers)
    exact = int(np.sum(second == best))
    near = int(np.sum((second > best) & (second - best <= 4 * np.spacing(best))))
    print(f"{exact} points with an exact tie, {near} within 4 units in the last place of a tie")
    if exact < 10000 or near < 1000:
        sys.exit("FAIL: the generated data set has too few ties to compare the builds")

    outputs = {}
    for name, program in (("64", args.assign64), ("32", assign32)):
        cwd = os.path.join(work, "assign" + name)
        stdout = run(program, ["--data", data, "--cluster", clusters, "--assignment", "assignment.txt"], cwd)
        with open(os.path.join(cwd, "assignment.txt"), "rb") as f:
            outputs[name] = (stdout, f.read())

    expected = "".join(f"{j + 1}\n" for j in index.tolist()).encode()
    if outputs["64"][1] != expected:
        line, got, want = first_difference(outputs["64"][1], expected)
        sys.exit(f"FAIL: the 64-bit vexo_assign disagrees with the exhaustive search at point {line}: "
                 f"{got} instead of {want}")
    if outputs["32"][1] != outputs["64"][1]:
        line, got32, got64 = first_difference(outputs["32"][1], outputs["64"][1])
        sys.exit(f"FAIL: assignment files differ at point {line}: 32-bit {got32}, 64-bit {got64} "
                 f"(nearest distance {best[line]!r}, next {second[line]!r})")
    if outputs["32"][0] != outputs["64"][0]:
        sys.exit("FAIL: console output differs:\n32-bit:\n" + outputs["32"][0].decode(errors="replace") +
                 "\n64-bit:\n" + outputs["64"][0].decode(errors="replace"))
    print(f"identical assignment files of {NOF_POINTS} points")


def grid_data():
    """3000 points of 4 coordinates on a grid of step 1 in [-2, 2]: many coinciding points and exact ties, so
    that runs merge coinciding centers and re-seed empty clusters; every 7th point slightly perturbed."""
    rng = np.random.RandomState(7)
    points = rng.randint(-2, 3, size=(3000, 4)).astype(float)
    points[::7] += rng.uniform(-1e-9, 1e-9, size=points[::7].shape)
    return points


# (data set, --k, --restarts, --maxiter)
KMEANS_RUNS = [
    ("points", 1, 0, 0),
    ("points", 3, 0, 0),
    ("points", 4, 5, 0),
    ("points", 25, 3, 0),
    ("points", 60, 1, 2),
    ("grid", 10, 4, 0),
    ("grid", 40, 2, 0),
    ("grid", 700, 0, 0),  # more clusters than distinct points
]


def check_kmeans(args):
    kmeans32 = program_32(args.build32, "vexo_kmeans")
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    grid = os.path.join(work, "grid_points.txt")
    write_matrix(grid, grid_data())
    datasets = {"points": os.path.abspath(os.path.join(args.examples, "points.txt")), "grid": grid}
    failures = []
    for dataset, k, restarts, maxiter in KMEANS_RUNS:
        options = ["--data", datasets[dataset], "--output", "centers.txt", "--k", str(k),
                   "--restarts", str(restarts), "--maxiter", str(maxiter)]
        outputs = {}
        for name, program in (("64", args.kmeans64), ("32", kmeans32)):
            cwd = os.path.join(work, f"kmeans{name}_{dataset}_{k}_{restarts}_{maxiter}")
            stdout = run(program, options, cwd)
            with open(os.path.join(cwd, "centers.txt"), "rb") as f:
                outputs[name] = (stdout, f.read())
        what = f"{dataset} --k {k} --restarts {restarts} --maxiter {maxiter}"
        if outputs["32"][1] != outputs["64"][1]:
            line, got32, got64 = first_difference(outputs["32"][1], outputs["64"][1])
            failures.append(f"{what}: center files differ at center {line}: 32-bit '{got32}', 64-bit '{got64}'")
        elif outputs["32"][0] != outputs["64"][0]:
            line, got32, got64 = first_difference(outputs["32"][0], outputs["64"][0])
            failures.append(f"{what}: console output differs at line {line}: 32-bit '{got32}', 64-bit '{got64}'")
        else:
            print(f"{what}: identical")
    if failures:
        sys.exit("FAIL:\n" + "\n".join(failures))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("what", choices=["assign", "kmeans"])
    parser.add_argument("--assign64")
    parser.add_argument("--kmeans64")
    parser.add_argument("--build32", required=True)
    parser.add_argument("--examples")
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    if args.what == "assign":
        check_assign(args)
    else:
        check_kmeans(args)


if __name__ == "__main__":
    main()

"""The user's road, end to end (bench/compare --road): the program vexo_kmeans itself reads the file, clusters
with its default start (every center at the origin, so that the first pass re-seeds k-1 clusters) and with
--restarts 3, and writes the centers; scikit-learn does the same job (numpy.loadtxt, KMeans(init="random"),
numpy.savetxt) with one thread and with all. Also: the share of each phase of the program's default run (perf
samples by function), and the devices that are to shorten the road against the steps they replace
(bench/road_bench.cpp)."""
import json
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# case -> (k, whether it is big enough for one timed run only)
ROAD = {"letter": (26, False), "blobs-100k-16": (100, False), "blobs-1m-8": (256, True)}
# cases of higher dimension whose first pass and exhaustive search are timed too (the devices only)
DEVICES_ONLY = ["blobs-50k-128", "uniform-20k-100"]

# Functions of the program by phase of the run; the rest of the samples are "other".
PHASES = [
    ("read", r"read_problem_data|from_chars|parse|getline|strto|istream|text_matrix|memchr"),
    ("write", r"write_cluster_centers|ostream|printf|to_chars|num_put|write"),
    ("re-seeding", r"randperm|random|rand\b|qsort|msort|radix"),
    ("first pass", r"init_point|block_distances|block_group|block_centers"),
    ("later passes", r"assign_point|candidate_mask|widen|catch_up|lookahead|compute_cluster_distances|"
                     r"merge_identical|remove_point|add_point|compute_distance|squared_sums|distances_ahead|"
                     r"compute_sserror|every_point|kmeans_run|nearest_with"),
]


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def median(v):
    v = sorted(v)
    n = len(v)
    return v[n // 2] if n % 2 else 0.5 * (v[n // 2 - 1] + v[n // 2])


def run_program(program, txt, k, restarts, out):
    t0 = time.perf_counter()
    r = subprocess.run([program, "--data", txt, "--output", out, "--k", str(k), "--restarts", str(restarts)],
                       check=True, stdout=subprocess.PIPE, text=True)
    seconds = time.perf_counter() - t0
    m = re.search(r"Sum of Squared Error : (\S+)", r.stdout)
    return seconds, float(m.group(1)) if m else None


def phases(program, txt, k, tmp):
    if not shutil.which("perf"):
        return None
    data = os.path.join(tmp, "road-perf.data")
    try:
        subprocess.run(["perf", "record", "-q", "-o", data, program, "--data", txt, "--output",
                        os.path.join(tmp, "road-perf.out"), "--k", str(k)], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        out = subprocess.run(["perf", "report", "-i", data, "--stdio", "--sort", "symbol", "--no-children"],
                             check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    shares = {name: 0.0 for name, _ in PHASES}
    shares["other"] = 0.0
    for line in out.splitlines():
        m = re.match(r"\s*([0-9.]+)%\s+\[[.k]\]\s+(\S.*?)\s*$", line)
        if not m:
            continue
        share, symbol = float(m.group(1)), m.group(2)
        for name, pattern in PHASES:
            if re.search(pattern, symbol):
                shares[name] += share
                break
        else:
            shares["other"] += share
    return shares


def devices(res, p, bins, big):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    if res.get("k"):
        out = subprocess.run([bins["road"], "draws", str(res["n"]), "5", str(res["k"])], check=True,
                             stdout=subprocess.PIPE, text=True, env=env).stdout
        res["draws"] = json.loads(out.strip().splitlines()[-1])
    out = subprocess.run([bins["road"], "first", p["f64"], p["centers_f64"], "1" if big else "3"],
                         check=True, stdout=subprocess.PIPE, text=True, env=env).stdout
    res["first"] = json.loads(out.strip().splitlines()[-1])


def devices_case(name, bins):
    import bench_data
    p = bench_data.ensure(name)
    with open(p["meta"]) as f:
        meta = json.load(f)
    res = dict(case=name, n=meta["n"], d=meta["d"], k=None)
    log("[road %s] devices" % name)
    devices(res, p, bins, False)
    return res


def road_case(name, bins, threads_all, repeat):
    import bench_data
    k, big = ROAD[name]
    p = bench_data.ensure(name)
    tmp = os.path.join(bench_data.DATA_DIR, "out")
    os.makedirs(tmp, exist_ok=True)
    reps = 1 if big else repeat
    res = dict(case=name, k=k, runs={}, peers={})
    with open(p["meta"]) as f:
        meta = json.load(f)
    res["n"], res["d"] = meta["n"], meta["d"]
    for restarts in (0, 3):
        log("[road %s] vexo_kmeans --restarts %d" % (name, restarts))
        runs = [run_program(bins["program"], p["txt"], k, restarts, os.path.join(tmp, name + ".road.out"))
                for _ in range(reps)]
        res["runs"][str(restarts)] = dict(seconds=median([s for s, _ in runs]), sse=runs[0][1])
        for threads in (1, threads_all):
            log("[road %s] scikit-learn, n_init %d, %d thread(s)" % (name, restarts + 1, threads))
            env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1")
            env.pop("OPENBLAS_CORETYPE", None)
            env.pop("OPENBLAS_L2_SIZE", None)
            peer = [json.loads(subprocess.run(
                [sys.executable, os.path.join(HERE, "road_peer.py"), p["txt"], str(k), str(restarts + 1),
                 str(threads), os.path.join(tmp, name + ".road.sklearn")], check=True, env=env,
                stdout=subprocess.PIPE, text=True).stdout.strip().splitlines()[-1]) for _ in range(reps)]
            res["peers"]["%d/%d" % (restarts, threads)] = dict(
                seconds=median([q["seconds"] for q in peer]), sse=peer[0]["sse"])
    if "run" in bins:
        # the same clustering from k random data points (the case's initial centers), the file read apart
        log("[road %s] a run from random data points" % name)
        out = subprocess.run([bins["run"], "--data", p["txt"], "--centers", p["centers_txt"], "--repeat",
                              str(reps)], check=True, stdout=subprocess.PIPE, text=True).stdout
        r = json.loads(out.strip().splitlines()[-1])
        res["random_start"] = dict(seconds=median(r["seconds"]), read=r.get("read_seconds"))
    log("[road %s] phases" % name)
    res["phases"] = phases(bins["program"], p["txt"], k, tmp)
    if "road" in bins:
        log("[road %s] devices" % name)
        devices(res, p, bins, big)
    return res


def fmt(s):
    return "%.3g" % s if s is not None else "n/a"


def tables(results, threads_all):
    L = ["### The user's road: the program end to end against scikit-learn doing the same job", "",
         "Seconds of the whole job: read the text file, cluster, write the centers. vexo_kmeans starts from "
         "its default (all centers at the origin) or adds `--restarts 3`; scikit-learn runs numpy.loadtxt + "
         "KMeans(init=\"random\", n_init = 1 + restarts) + numpy.savetxt, timed inside Python (imports left "
         "out). vexo is single-threaded here.", "",
         "| case | restarts | vexo_kmeans s | sklearn 1 thread s | vexo/sklearn | sklearn %d threads s | "
         "vexo/sklearn (target <= 0.5) |" % threads_all, "|---|---:|---:|---:|---:|---:|---:|"]
    for r in results:
        if "runs" not in r:
            continue
        for restarts in ("0", "3"):
            v = r["runs"][restarts]["seconds"]
            one, many = r["peers"]["%s/1" % restarts], r["peers"]["%s/%d" % (restarts, threads_all)]
            q = v / many["seconds"]
            L.append("| %s (%d x %d, k=%d) | %s | %s | %s | %.2f | %s | %.2f %s |" % (
                r["case"], r["n"], r["d"], r["k"], restarts, fmt(v), fmt(one["seconds"]), v / one["seconds"],
                fmt(many["seconds"]), q, "met" if q <= 0.5 else "**missed**"))
    L.append("")
    if any(r.get("random_start") for r in results):
        L += ["The default start against a start from random data points (target: default run within 1.3 x; "
              "clustering only, the read taken out of the program's time):", "",
              "| case | default run s | from random data points s | ratio (target <= 1.3) |",
              "|---|---:|---:|---:|"]
        for r in results:
            rs = r.get("random_start")
            if rs:
                v = r["runs"]["0"]["seconds"] - (rs["read"] or 0.0)
                q = v / rs["seconds"]
                L.append("| %s | %s | %s | %.2f %s |" % (r["case"], fmt(v), fmt(rs["seconds"]), q,
                                                         "met" if q <= 1.3 else "**missed**"))
        L.append("")
    if any(r.get("phases") for r in results):
        names = [n for n, _ in PHASES] + ["other"]
        L += ["### Where the program's default run spends its time (perf samples, % by phase)", "",
              "| case | " + " | ".join(names) + " |", "|---|" + "---:|" * len(names)]
        for r in results:
            if r.get("phases"):
                L.append("| %s | %s |" % (r["case"], " | ".join("%.1f" % r["phases"][n] for n in names)))
        L.append("")
    if any(r.get("draws") for r in results):
        L += ["### Re-seeding and random starts: rand() one call at a time against one pass over the keys", "",
              "Seconds per call over n points. A re-seed by randperm draws and sorts a permutation and scans "
              "it; by one pass it draws the keys many at a time (the C library's generator stepped in user "
              "space) and keeps the smallest qualifying (key, index). A random start takes the first k entries.",
              "",
              "| case | n | n rand() calls | n draws, many at a time | re-seed by randperm | re-seed by one pass "
              "| one pass / n rand() (target <= 2) | random start by randperm | by selection |",
              "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for r in results:
            d = r.get("draws")
            if d:
                q = d["reseed_scan"] / d["plain_draws"]
                L.append("| %s | %d | %s | %s | %s | %s | %.2f %s (%.2f x the fast draws) | %s | %s |" % (
                    r["case"], d["n"], fmt(d["plain_draws"]), fmt(d["fast_draws"]), fmt(d["reseed_randperm"]),
                    fmt(d["reseed_scan"]), q, "met" if q <= 2 else "**missed**",
                    d["reseed_scan"] / d["fast_draws"], fmt(d["start_randperm"]), fmt(d["start_prefix"])))
        L.append("")
    if any(r.get("first") for r in results):
        L += ["### The first assignment and the exhaustive search from a matrix product (one thread)", "",
              "Seconds over all points from the case's initial centers; the results are checked identical "
              "(assignments, upper bounds, lower bounds). `init_point_to_cluster`: the exported first-pass "
              "search for every point; the run's own first pass uses the exhaustive search's block kernels "
              "instead and costs about a run of one pass (`maxiter` 1) less one exhaustive search. Points with "
              "exact distances: points for which the error interval left a question open.", "",
              "| case | init_point_to_cluster | run's first pass (est.) | from products | "
              "init/products | run's/products | points with exact | exhaustive search, core | from products "
              "| core/products (d >= 64: target >= 3) | points with exact |",
              "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for r in results:
            f = r.get("first")
            if f:
                run_first = f["one_pass_run"] - f["core_assign"] if "one_pass_run" in f else None
                q = f["core_assign"] / f["product_assign"]
                target = ("met" if q >= 3 else "**missed**") if f["d"] >= 64 else ""
                L.append("| %s (d=%d, k=%d) | %s | %s | %s | %.2f | %s | %d | %s | %s | %.2f %s | %d |%s" % (
                    r["case"], f["d"], f["k"], fmt(f["core_init"]), fmt(run_first), fmt(f["product_init"]),
                    f["core_init"] / f["product_init"],
                    "%.2f" % (run_first / f["product_init"]) if run_first is not None else "n/a",
                    f["init_points_with_exact"], fmt(f["core_assign"]), fmt(f["product_assign"]), q, target,
                    f["assign_points_with_exact"], "" if f["identical"] else " **results differ**"))
        L.append("")
    return "\n".join(L) + "\n"

"""Bad input raises clear Python exceptions; the process survives."""
import os
import re
import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse

import vexo
from conftest import EXAMPLE_POINTS

X = np.arange(40, dtype=float).reshape(20, 2)


def with_value(row, col, value):
    bad = X.copy()
    bad[row, col] = value
    return bad


LIMIT_2D = vexo._vexo.max_coordinate_magnitude(2)

# (call, exception, part of the message)
CASES = {
    "nan in X": (lambda: vexo.kmeans(with_value(3, 1, np.nan), 2), ValueError, "NaN or infinity"),
    "inf in X": (lambda: vexo.kmeans(with_value(0, 0, -np.inf), 2), ValueError, "row 0"),
    "nan in centers": (lambda: vexo.kmeans(X, np.array([[0, 0], [np.nan, 1]])), ValueError, "centers"),
    "nan in X to assign": (lambda: vexo.assign(with_value(5, 0, np.nan), X[:2]), ValueError, "row 5"),
    "too large": (lambda: vexo.kmeans(with_value(2, 0, LIMIT_2D * 1.001), 2), ValueError, "too large"),
    "too large centers": (lambda: vexo.assign(X, [[0, -LIMIT_2D * 2]]), ValueError, "too large"),
    "1-D X": (lambda: vexo.kmeans(np.arange(5.0), 2), ValueError, "2-D"),
    "3-D X": (lambda: vexo.kmeans(np.zeros((2, 3, 4)), 1), ValueError, "2-D"),
    "no points": (lambda: vexo.kmeans(np.zeros((0, 3)), 1), ValueError, "no points"),
    "no coordinates": (lambda: vexo.kmeans(np.zeros((4, 0)), 1), ValueError, "no coordinates"),
    "k > n": (lambda: vexo.kmeans(X, 21), ValueError, "n_samples=20 should be >= n_clusters=21"),
    "k = 0": (lambda: vexo.kmeans(X, 0), ValueError, "from 1 to"),
    "k negative": (lambda: vexo.kmeans(X, -3), ValueError, "from 1"),
    "k not integral": (lambda: vexo.kmeans(X, 2.5), ValueError, "2-D"),
    "k a float": (lambda: vexo.kmeans(X, 4.0), ValueError, "or a 2-D array of initial centers, got 4.0"),
    "k a flag": (lambda: vexo.kmeans(X, True), ValueError, "got True"),
    "centers of other width": (lambda: vexo.kmeans(X, np.zeros((2, 3))), ValueError, "3 coordinates"),
    "assign without centers": (lambda: vexo.assign(X, np.zeros((0, 2))), ValueError, "no centers"),
    "assign centers of other width": (lambda: vexo.assign(X, np.zeros((2, 1))), ValueError, "1 coordinates"),
    "strings": (lambda: vexo.kmeans(np.array([["a", "b"], ["c", "d"]]), 1), ValueError, "numeric"),
    "objects": (lambda: vexo.kmeans(np.array([[1.0, {"a": 1}]], dtype=object), 1), ValueError, "numbers"),
    "complex": (lambda: vexo.kmeans(X + 1j, 2), ValueError, "numeric"),
    "negative max_iter": (lambda: vexo.kmeans(X, 2, max_iter=-1), ValueError, "max_iter"),
    "negative restarts": (lambda: vexo.kmeans(X, 2, restarts=-1), ValueError, "restarts"),
    "negative seed": (lambda: vexo.kmeans(X, 2, random_state=-5), ValueError, "random_state"),
    "seed not integral": (lambda: vexo.kmeans(X, 2, random_state="x"), ValueError, "random_state"),
    "sparse": (lambda: vexo.kmeans(scipy.sparse.csr_matrix(X), 2), TypeError, "sparse"),
    "k-means++ k > n": (lambda: vexo.kmeans_plusplus(X, 30), ValueError, "n_clusters=30"),
    "estimator init": (lambda: vexo.KMeans(2, init="far").fit(X), ValueError, "init must be"),
    "estimator init callable": (lambda: vexo.KMeans(2, init=lambda X, k, rs: X[:3]).fit(X), ValueError,
                                "does not match the number of clusters 2"),
    "negative weight": (lambda: vexo.KMeans(2).fit(X, sample_weight=np.r_[np.ones(19), -2.0]), ValueError,
                        "Negative values in data passed to `sample_weight`"),
    "negative weight to kmeans": (lambda: vexo.kmeans(X, 2, sample_weight=np.r_[-1.0, np.ones(19)]), ValueError,
                                  "Negative values in data passed to `sample_weight`"),
    "nan weight": (lambda: vexo.KMeans(2).fit(X, sample_weight=np.r_[np.ones(19), np.nan]), ValueError,
                   "Input sample_weight contains NaN"),
    "infinite weight to k-means++": (lambda: vexo.kmeans_plusplus(X, 2, sample_weight=np.r_[np.inf, np.ones(19)]),
                                     ValueError, "Input sample_weight contains infinity"),
    "weights of other length": (lambda: vexo.KMeans(2).fit(X, sample_weight=np.ones(19)), ValueError,
                                "sample_weight.shape == (19,), expected (20,)!"),
    "weights of other length to kmeans": (lambda: vexo.kmeans(X, 2, sample_weight=np.ones(21)), ValueError,
                                          "sample_weight.shape == (21,), expected (20,)!"),
    "weights in 2-D": (lambda: vexo.kmeans(X, 2, sample_weight=np.ones((20, 1))), ValueError,
                       "Sample weights must be 1D array or scalar"),
    "weights not numbers": (lambda: vexo.kmeans(X, 2, sample_weight=["a"] * 20), ValueError, "sample_weight"),
    "all weights 0": (lambda: vexo.KMeans(2).fit(X, sample_weight=np.zeros(20)), ValueError,
                      "sample_weight: no weight is above 0"),
    "weights 0 to k-means++": (lambda: vexo.kmeans_plusplus(X, 2, sample_weight=0), ValueError,
                               "sample_weight: no weight is above 0"),
    "weights 0 to score": (lambda: vexo.KMeans(2).fit(X).score(X, sample_weight=np.zeros(20)), ValueError,
                           "sample_weight: no weight is above 0"),
    "weights beyond the means' range": (lambda: vexo.kmeans(with_value(0, 0, LIMIT_2D), 2,
                                                            sample_weight=np.full(20, 1e300)), ValueError,
                                        "weighted means would overflow"),
    "negative weight behind sklearn's checks": (lambda: vexo._vexo.cluster(X, np.empty((0, 0)), 2, "origin", 1, 0, 1,
                                                                           sample_weight=np.r_[np.ones(19), -1.0]),
                                                ValueError, "sample_weight: negative weights are not allowed "
                                                            "(-1.0 in row 19)"),
    "estimator init shape": (lambda: vexo.KMeans(3, init=np.zeros((2, 2))).fit(X), ValueError, "shape"),
    "estimator n_init": (lambda: vexo.KMeans(2, n_init=0).fit(X), ValueError, "n_init"),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_bad_input_raises(name):
    call, exception, message = CASES[name]
    with pytest.raises(exception, match=re.escape(message)):
        call()


def test_a_failed_allocation_of_the_core_is_a_memory_error():
    # With the address space capped just above what the process holds, the core's first sizeable buffer
    # (the previous assignment, 4 bytes per point) cannot be had; the call must raise, not end the process.
    script = r"""
import resource, numpy as np, vexo
X = np.random.RandomState(0).standard_normal((2000000, 2))
vexo.kmeans(X[:100], 3)
size = int(open('/proc/self/status').read().split('VmSize:')[1].split()[0]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + (10 << 20), resource.RLIM_INFINITY))
try:
    vexo.kmeans(X, 3)
except MemoryError as e:
    print("MemoryError:", e)
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print("sse", vexo.kmeans(X[:1000], 3)[2] > 0)
"""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    assert "MemoryError: Failed to allocate" in out.stdout
    assert "sse True" in out.stdout


WITHOUT_BOUNDS = r"""
import resource, sys, warnings, numpy as np, vexo
rs = np.random.RandomState(0)
X = rs.uniform(-10, 10, (16, 2))[rs.randint(0, 16, 40000)] + rs.standard_normal((40000, 2))
call = lambda: eval(compile(sys.argv[1], "<call>", "eval"))
free = call()
# The address space capped below the lower bounds' 6.4 MB above what the process holds: the rest of the run
# fits, the bounds do not.
size = int(open('/proc/self/status').read().split('VmSize:')[1].split()[0]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + (3 << 20), resource.RLIM_INFINITY))
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    capped = call()
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
for w in caught:
    print(w.category.__name__ + ":", w.message)
print("same", all(np.array_equal(a, b) for a, b in zip(free, capped)))
"""


@pytest.mark.parametrize("call", ["vexo.kmeans(X, 40, random_state=4)",
                                  "(lambda m: (m.cluster_centers_, m.labels_, m.inertia_))"
                                  "(vexo.KMeans(40, random_state=4).fit(X))"])
def test_a_call_without_lower_bounds_warns_and_gives_the_same_result(call):
    # One thread: the stacks of more would take the address space the test leaves.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", VEXO_THREADS="1")
    out = subprocess.run([sys.executable, "-c", WITHOUT_BOUNDS, call], capture_output=True, text=True, env=env,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "UserWarning: the lower bounds (4 bytes x 40000 points x 40 clusters = 6.4 MB) could not be allocated; "
        "the run goes on without them: slower, same result up to float-rounded ties",
        "same True"]


INTERRUPTED = r"""
import os, signal, sys, threading, numpy as np, vexo
X = np.loadtxt(sys.argv[1])
handler, call = sys.argv[2], sys.argv[3]
main = threading.main_thread().ident
# The thread that signals then runs only where the call gives the GIL up (in the extension), never between two
# steps of the Python code before it, where the handler would run outside the call.
sys.setswitchinterval(1000.0)


class Stop(Exception):
    pass


def in_call(frame):
    # The core runs inside vexo's run() or kmeans_plusplus(), which wait in the extension with the GIL released.
    return frame is not None and frame.f_code.co_name in ("run", "kmeans_plusplus") and \
        frame.f_code.co_filename.endswith("_functions.py")


if "BIG" in call:
    # k-means++ seeding of nearly every point: one round of candidates after another, for many minutes
    BIG = np.random.default_rng(0).random((300000, 16))


returned = []
handled = threading.Event()


def return_twice_then_stop(signum, frame):
    if not in_call(frame):
        raise Stop("outside the call")
    if len(returned) == 2:
        raise Stop("after %d returns" % len(returned))
    returned.append(signum)
    handled.set()


def stop(signum, frame):
    raise Stop("by the handler")


if handler == "raising":
    signal.signal(signal.SIGINT, stop)
elif handler == "returning":
    signal.signal(signal.SIGINT, return_twice_then_stop)
elif handler == "ignoring":
    signal.signal(signal.SIGINT, lambda signum, frame: None)
done = threading.Event()


def interrupt():
    # Each signal once the call is under way (not in a handler): the first when it has begun, for a handler
    # that returns each further one when the handler of the one before has returned, so every signal is
    # handled at a later pass of the same call, which runs for hours. For a handler that ignores them, one
    # every 20 ms until the call returns: the verdict is its result, however many of them land within it.
    while not done.is_set():
        while not done.is_set() and not in_call(sys._current_frames().get(main)):
            done.wait(0.001)
        if done.is_set():
            return
        handled.clear()
        os.kill(os.getpid(), signal.SIGINT)
        if handler == "returning":
            handled.wait()
        elif handler != "ignoring" or done.wait(0.02):
            return


threading.Thread(target=interrupt, daemon=True).start()
try:
    result = eval(compile(call, "<call>", "eval"))  # a string given to eval would mark the exit as by SIGINT
    done.set()
    print("finished", result[0].tobytes().hex())
except KeyboardInterrupt:
    print("KeyboardInterrupt")
except Stop as e:
    print("Stop", e)
done.set()
print(vexo.kmeans(X, 7, restarts=3, random_state=2)[0].tobytes().hex())
"""

# (handler of SIGINT, the call, what ends it). Every call but the ignored one would run for hours if the signals
# waited for it to return.
INTERRUPT_CASES = [
    ("default", "vexo.kmeans(X, 7, restarts=10**6)", "KeyboardInterrupt"),
    ("default", "vexo.KMeans(7, n_init=10**6).fit(X)", "KeyboardInterrupt"),
    ("raising", "vexo.KMeans(7, init='random', n_init=10**6, max_iter=3).fit(X)", "Stop by the handler"),
    ("returning", "vexo.kmeans(X, 7, restarts=10**6)", "Stop after 2 returns"),
    ("ignoring", "vexo.kmeans(X, 7, restarts=2000, random_state=5)", "finished"),
    # within a k-means++ seeding, between its rounds of candidates
    ("default", "vexo.kmeans_plusplus(BIG, 299999)", "KeyboardInterrupt"),
    ("returning", "vexo.kmeans_plusplus(BIG, 299999)", "Stop after 2 returns"),
    ("returning", "vexo.KMeans(299999, n_init=1).fit(BIG)", "Stop after 2 returns"),
]


@pytest.mark.parametrize("handler,call,ending", INTERRUPT_CASES)
def test_a_signal_during_a_call_runs_its_handler_between_passes(handler, call, ending):
    X = np.loadtxt(EXAMPLE_POINTS)
    out = subprocess.run([sys.executable, "-c", INTERRUPTED, EXAMPLE_POINTS, handler, call], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    if ending == "finished":
        # A handler that returns lets the call go on to the result it gives undisturbed.
        assert lines[0] == "finished %s" % vexo.kmeans(X, 7, restarts=2000, random_state=5)[0].tobytes().hex()
    else:
        assert lines[0] == ending
    # The process goes on, and its calls give what they give in any other process.
    assert lines[1] == vexo.kmeans(X, 7, restarts=3, random_state=2)[0].tobytes().hex()

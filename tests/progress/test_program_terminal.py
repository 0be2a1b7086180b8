#!/usr/bin/python3
"""vexo_kmeans and its status line: a run long enough to draw the line shows it on a terminal standard error,
each drawing erased before any other byte reaches the terminal ("Done!" included), and a short run never
draws it; with standard error on a pipe, a file or /dev/null not one byte is added, standard output and the
center file are what they are without a terminal.

The core's failure message, which goes to standard output, must not land on a shown status line either: a
probe (run_display_probe) draws the line and fails as the core fails. A hangup, interrupt, quit or termination
signal sent once the line is on the terminal erases it, then ends the program as the signal does; a hangup
the program was started to ignore (nohup) stays ignored.

Usage: test_program_terminal.py --kmeans PATH --probe PATH
"""
import argparse
import fcntl
import os
import random
import re
import resource
import signal
import struct
import subprocess
import sys
import tempfile
import termios

DRAW = re.compile(rb"\r(run (\d+) of (\d+), pass (\d+), (\d+) points? changed, (\d+\.\d) s)\x1b\[K")
ERASE = b"\r\x1b[K"
FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL " + what)


def terminal():
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 200, 0, 0))
    return master, slave


def read_all(master):
    data = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: the program has closed the terminal
            break
        if not chunk:
            break
        data += chunk
    return data


def run(program, args, folder, stdout, stderr):
    """Runs the program with stdout and stderr each on "terminal", "pipe", "file" or "null"; returns the bytes
    the terminal, the stdout pipe and the stderr pipe or file received (the terminal with the line ends it
    writes, \\r\\n)."""
    master, slave = terminal()
    ends = {}
    err_path = os.path.join(folder, "stderr.txt")
    for name, how in (("stdout", stdout), ("stderr", stderr)):
        ends[name] = {"terminal": slave, "pipe": subprocess.PIPE, "null": subprocess.DEVNULL,
                      "file": None}[how]
    err_file = open(err_path, "wb") if stderr == "file" else None
    if err_file:
        ends["stderr"] = err_file
    # One thread: the long run must stay long on any machine (the line is the same with any number).
    proc = subprocess.Popen([program] + args, cwd=folder, stdin=subprocess.DEVNULL, stdout=ends["stdout"],
                            stderr=ends["stderr"], env=dict(os.environ, VEXO_THREADS="1"))
    os.close(slave)
    # The terminal is read to its end first: what the pipes take (a few lines) never fills them.
    screen = read_all(master)
    o, e = proc.communicate(timeout=300)
    os.close(master)
    out, err = o or b"", e or b""
    if err_file:
        err_file.close()
        with open(err_path, "rb") as f:
            err = f.read()
    return proc.returncode, screen, out, err


ENDING_SIGNALS = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM)


def interrupted(program, args, folder, signals, ignored=()):
    """Runs the program with both streams on a terminal and, once it has drawn the status line, sends it the
    signals in turn; returns its status and the terminal's bytes. The signals in `ignored` are ignored from
    the start, as nohup ignores a hangup."""
    def start():
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # no core file for a quit
        for s in ENDING_SIGNALS:
            signal.signal(s, signal.SIG_IGN if s in ignored else signal.SIG_DFL)

    master, slave = terminal()
    proc = subprocess.Popen([program] + args, cwd=folder, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave,
                            env=dict(os.environ, VEXO_THREADS="1"), preexec_fn=start)
    os.close(slave)
    screen = b""
    while DRAW.search(screen) is None:
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        screen += chunk
    for s in signals:
        proc.send_signal(s)
    screen += read_all(master)
    proc.wait(timeout=300)
    os.close(master)
    return proc.returncode, screen


def plain_and_drawings(screen, what):
    """The terminal's bytes without the status line, and the drawings; checks that every drawing is erased
    (or redrawn) before any other byte."""
    plain, drawings, shown, at = b"", [], False, 0
    while at < len(screen):
        m = DRAW.match(screen, at)
        if m:
            drawings.append(m)
            shown, at = True, m.end()
            continue
        if screen.startswith(ERASE, at):
            check(shown, f"{what}: an erase only follows a drawing")
            shown, at = False, at + len(ERASE)
            continue
        check(not shown, f"{what}: the status line is erased before {screen[at:at + 20]!r}")
        shown = False
        plain += screen[at:at + 1]
        at += 1
    check(not shown, f"{what}: the status line is gone at the end")
    check(b"\x1b" not in plain, f"{what}: no other control sequence")
    return plain, drawings


def check_drawings(drawings, runs, what):
    check(drawings, f"{what}: a run of more than a second draws the status line")
    last = (0, 0, -1.0)
    for m in drawings:
        run_no, of, pass_no, seconds = int(m.group(2)), int(m.group(3)), int(m.group(4)), float(m.group(6))
        check(of == runs and 1 <= run_no <= runs, f"{what}: run numbers count from 1 to {runs}: {m.group(1)!r}")
        check(pass_no >= 1, f"{what}: passes count from 1: {m.group(1)!r}")
        check((run_no, pass_no) > last[:2] and seconds >= last[2], f"{what}: the line moves forward: {m.group(1)!r}")
        last = (run_no, pass_no, seconds)


def write_points(path, n, dims, seed):
    rng = random.Random(seed)
    with open(path, "w") as f:
        for _ in range(n):
            f.write(" ".join("%.6f" % rng.random() for _ in range(dims)) + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kmeans", required=True)
    parser.add_argument("--probe", required=True)
    options = parser.parse_args()
    program = os.path.abspath(options.kmeans)
    with tempfile.TemporaryDirectory(prefix="vexo_terminal_") as folder:
        # 60000 uniform points, 100 clusters, two runs: about a second a run on a current machine.
        write_points(os.path.join(folder, "long.txt"), 60000, 3, 1)
        long_args = ["--k", "100", "--restarts", "1", "--data", "long.txt", "--output", "centers.txt"]
        status, _, reference, err = run(program, long_args, folder, "pipe", "pipe")
        check(status == 0 and err == b"", "without a terminal the run succeeds, silent on standard error")
        check(re.fullmatch(rb"Training file: long.txt\nStarting Kmeans ...\n ... with 60000 training points \n"
                           rb" ... for 100 clusters \nDone!\nSum of Squared Error : [0-9.e+]+\n"
                           rb"Writing cluster centers to \"centers.txt\"\n", reference) is not None,
                 f"standard output without a terminal is the program's usual: {reference!r}")
        with open(os.path.join(folder, "centers.txt"), "rb") as f:
            centers = f.read()
        on_terminal = reference.replace(b"\n", b"\r\n")

        # (stdout, stderr): where the status line may appear, and what each stream must hold
        for stdout, stderr in (("terminal", "terminal"), ("pipe", "terminal"), ("terminal", "pipe"),
                               ("pipe", "file"), ("terminal", "null"), ("terminal", "file")):
            what = f"stdout on {stdout}, stderr on {stderr}"
            os.remove(os.path.join(folder, "centers.txt"))
            status, screen, out, err = run(program, long_args, folder, stdout, stderr)
            check(status == 0, f"{what}: the run succeeds")
            with open(os.path.join(folder, "centers.txt"), "rb") as f:
                check(f.read() == centers, f"{what}: the center file is the same")
            if stderr == "terminal":
                plain, drawings = plain_and_drawings(screen, what)
                check_drawings(drawings, 2, what)
                if stdout == "terminal":
                    check(plain == on_terminal, f"{what}: apart from the status line, the usual lines: {plain!r}")
                    done = screen.index(b"Done!")
                    check(screen[:done].endswith(ERASE), f"{what}: the line is erased just before Done!")
                else:
                    check(plain == b"" and out == reference, f"{what}: the status line alone on the terminal")
            else:
                check(err == b"", f"{what}: nothing on standard error")
                check(screen == (on_terminal if stdout == "terminal" else b""), f"{what}: no status line")
                if stdout == "pipe":
                    check(out == reference, f"{what}: standard output as without a terminal")

        # A run shorter than the first redraw interval never draws the line.
        with open(os.path.join(folder, "short.txt"), "w") as f:
            f.write("0 0\n1 1\n5 5\n6 6\n")
        short_args = ["--k", "2", "--data", "short.txt", "--output", "short_centers.txt"]
        _, _, short_reference, _ = run(program, short_args, folder, "pipe", "pipe")
        status, screen, _, _ = run(program, short_args, folder, "terminal", "terminal")
        check(status == 0 and screen == short_reference.replace(b"\n", b"\r\n"),
              f"a short run on a terminal shows exactly the usual lines: {screen!r}")

        # Runs far longer than it takes to send a signal once the line is shown: the signal ends each.
        endless_args = ["--k", "100", "--restarts", "1000", "--data", "long.txt", "--output", "endless.txt"]
        started = on_terminal[:on_terminal.index(b"Done!")]
        for signals, ignored in [((s,), ()) for s in ENDING_SIGNALS] + [((signal.SIGHUP, signal.SIGTERM),
                                                                          (signal.SIGHUP,))]:
            what = " then ".join(signal.Signals(s).name for s in signals) + \
                "".join(f", {signal.Signals(s).name} ignored" for s in ignored)
            status, screen = interrupted(program, endless_args, folder, signals, ignored)
            check(status == -signals[-1], f"{what}: the program ends by {signal.Signals(signals[-1]).name}: {status}")
            plain, drawings = plain_and_drawings(screen, what)
            check(drawings and plain == started, f"{what}: the usual lines up to the run, and the line: {plain!r}")
            check(not os.path.exists(os.path.join(folder, "endless.txt")), f"{what}: no center file")

        status, screen, _, _ = run(os.path.abspath(options.probe), [], folder, "terminal", "terminal")
        check(status == 255 and re.fullmatch(rb"\rrun 1 of 1, pass 5, 7 points changed, \d+\.\d s\x1b\[K\r\x1b\[K"
                                             rb"Failed to allocate mem for the probe\r\n", screen) is not None,
              f"the core's failure erases the status line before its message: {status}, {screen!r}")
    if FAILURES:
        return 1
    print("ok: the status line on a terminal, nothing without one")
    return 0


if __name__ == "__main__":
    sys.exit(main())

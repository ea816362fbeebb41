#!/usr/bin/env python3
"""Measures how long the window stops answering during and after big runs:
the real window on Xvfb with openbox (started here unless --display is
given) runs, through its test-only entry, a Check, a Sync stopped after a
while, the Sync of the rest and a second Check, on a tree of 200,000 small
files in 2,000 folders (a list of 202,000 lines and a run log of as many) and
on one of 20,000 files of 64 KiB. A timer of the window that should fire
every 5 ms notes how late it fires; the longest gap of each step (the run and
the 500 ms after it, the end box answered at once) is its event-loop latency.
The runs themselves poll every 10 ms. Also the window's peak memory beside
that of tandra-cli doing the same (check, then sync of the lists).

    bench/window_latency_bench.py [--work DIR] [--cpus LIST] [--trees small,large]
                                  [--display :N] [--build DIR]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

TREES = {
    "small": dict(folders=2000, files=100, size=100),
    "large": dict(folders=200, files=100, size=64 << 10),
}


def make_tree(src, folders, files, size):
    marker = os.path.join(src, ".complete")
    if os.path.exists(marker):
        return
    shutil.rmtree(src, ignore_errors=True)
    block = os.urandom(size)
    for d in range(folders):
        folder = os.path.join(src, f"dir{d:04d}")
        os.makedirs(folder)
        for f in range(files):
            with open(os.path.join(folder, f"file{f:03d}.dat"), "wb") as out:
                out.write(block)
    open(marker, "w").close()


def free_display():
    for n in range(90, 200):
        if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"):
            return f":{n}"
    raise SystemExit("no free X display")


class Session:
    """Xvfb and openbox, ended when the benchmark ends."""

    def __init__(self, display):
        self.procs = []
        self.display = display
        if display:
            return
        self.display = free_display()
        self.procs.append(subprocess.Popen(["Xvfb", self.display, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        sock = f"/tmp/.X11-unix/X{self.display[1:]}"
        for _ in range(200):
            if os.path.exists(sock):
                break
            time.sleep(0.05)
        env = dict(os.environ, DISPLAY=self.display)
        self.procs.append(subprocess.Popen(["openbox"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(0.5)

    def close(self):
        for p in reversed(self.procs):
            p.terminate()
            p.wait()


def peak_kib(argv, pin):
    """Runs argv; its peak resident memory in KiB."""
    proc = subprocess.Popen(pin + argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    if os.waitstatus_to_exitcode(status) not in (0, 1):
        raise SystemExit(f"{argv[0]} failed: {status}")
    return usage.ru_maxrss


def window_steps(window_exe, home, src, dst, script, display, pin):
    log = os.path.join(home, "latency.txt")
    if os.path.exists(log):
        os.remove(log)
    env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb", HOME=home, LANG="C.UTF-8",
               TANDRA_TEST_CHECK_SOURCE=src, TANDRA_TEST_CHECK_TARGET=dst, TANDRA_TEST_SCRIPT=script,
               TANDRA_TEST_LATENCY_LOG=log)
    start = time.perf_counter()
    subprocess.run(pin + [window_exe], check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    steps, peak = [], 0
    with open(log) as f:
        for line in f:
            words = line.split()
            if words[0] == "step":
                steps.append((words[2], float(words[4]), float(words[6]), int(words[8])))
            elif words[0] == "peak_rss_kib":
                peak = int(words[1])
    return steps, peak, elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "tandra-bench-window"))
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build", "default"))
    ap.add_argument("--cpus", default="", help="run the window and tandra-cli under taskset -c LIST")
    ap.add_argument("--trees", default="small,large")
    ap.add_argument("--stop-after-ms", type=int, default=1500, help="when the stopped Sync is stopped")
    ap.add_argument("--display", default="", help="an X display with a window manager (default: Xvfb + openbox)")
    args = ap.parse_args()
    pin = ["taskset", "-c", args.cpus] if args.cpus else []
    cli = os.path.join(args.build, "cli", "tandra-cli")
    session = Session(args.display)
    try:
        for name in args.trees.split(","):
            shape = TREES[name]
            src = os.path.join(args.work, name + "-src")
            dst = os.path.join(args.work, name + "-dst")
            plan = os.path.join(args.work, name + "-plan")
            make_tree(src, **shape)
            entries = shape["folders"] * (shape["files"] + 1)
            # The window keeps its INI and log beside a copy of itself.
            home = tempfile.mkdtemp(prefix="tandra-window-")
            window_exe = os.path.join(home, "tandra")
            shutil.copy(os.path.join(args.build, "ui", "tandra"), window_exe)
            shutil.rmtree(dst, ignore_errors=True)
            subprocess.run(["sync"], check=True)
            script = f"check,sync-stop={args.stop_after_ms},sync,check"
            steps, window_peak, elapsed = window_steps(window_exe, home, src, dst, script, session.display, pin)
            shutil.rmtree(dst, ignore_errors=True)
            shutil.rmtree(plan, ignore_errors=True)
            cli_check = peak_kib([cli, "check", "--source", src, "--target", dst, "--plan", plan], pin)
            cli_sync = peak_kib([cli, "sync", "--plan", plan, "--yes"], pin)
            shutil.rmtree(dst, ignore_errors=True)
            shutil.rmtree(home, ignore_errors=True)
            print(f"== {name}: {entries:,} entries ({shape['folders']} folders of {shape['files']} files of "
                  f"{shape['size']:,} bytes){', cpus ' + args.cpus if args.cpus else ''}")
            print(f"{'step':<22}{'longest gap':>14}{'99th percentile':>18}{'peak memory so far':>21}")
            for step, longest, p99, peak in steps:
                print(f"{step:<22}{longest:>11.1f} ms{p99:>15.1f} ms{peak / 1024:>17.0f} MiB")
            print(f"longest gap of all steps {max(s[1] for s in steps):.1f} ms  (target <= 100)")
            print(f"peak memory: window {steps[-1][3] / 1024:.0f} MiB over the runs, {window_peak / 1024:.0f} MiB with "
                  f"its close (the log file written); tandra-cli check {cli_check / 1024:.0f} MiB, "
                  f"sync {cli_sync / 1024:.0f} MiB  (the whole script took {elapsed:.1f} s)")
            sys.stdout.flush()
    finally:
        session.close()


if __name__ == "__main__":
    main()

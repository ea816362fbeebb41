#!/usr/bin/env python3
"""Times a Check through the window (Qt's offscreen platform, the test-only
entry that runs F5 on given folders and closes) against `tandra-cli check` on
the same warm tree of 100,000 files (made by make_check_tree.py).

    bench/window_bench.py [--work DIR] [--runs N]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.join(HERE, "..", "build", "default")


def timed(argv, env=None):
    start = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "tandra-bench-check"))
    ap.add_argument("--runs", type=int, default=7)
    args = ap.parse_args()
    src, dst = os.path.join(args.work, "src"), os.path.join(args.work, "dst")
    if not os.path.exists(os.path.join(args.work, ".complete")):
        os.makedirs(args.work, exist_ok=True)
        subprocess.run([sys.executable, os.path.join(HERE, "make_check_tree.py"), args.work], check=True)
        open(os.path.join(args.work, ".complete"), "w").close()
    cli = [os.path.join(BUILD, "cli", "tandra-cli"), "check", "--source", src, "--target", dst,
           "--plan", os.path.join(args.work, "plan")]
    # The window keeps its INI and log beside a copy of itself, away from the build.
    home = tempfile.mkdtemp()
    window_exe = os.path.join(home, "tandra")
    with open(os.path.join(BUILD, "ui", "tandra"), "rb") as f, open(window_exe, "wb") as out:
        out.write(f.read())
    os.chmod(window_exe, 0o755)
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", TANDRA_TEST_CHECK_SOURCE=src, TANDRA_TEST_CHECK_TARGET=dst)
    startup_env = dict(env, TANDRA_TEST_CHECK_SOURCE=os.path.join(home, "empty"),
                       TANDRA_TEST_CHECK_TARGET=os.path.join(home, "empty"))
    os.makedirs(os.path.join(home, "empty"))
    timed(cli), timed([window_exe], env)  # warm up
    cli_times, window_times, empty_times = [], [], []
    for _ in range(args.runs):
        cli_times.append(timed(cli))
        window_times.append(timed([window_exe], env))
        empty_times.append(timed([window_exe], startup_env))
    c, w, e = (statistics.median(v) for v in (cli_times, window_times, empty_times))
    print(f"tandra-cli check                 median {c:.3f} s")
    print(f"window, F5 on the same tree      median {w:.3f} s")
    print(f"window, F5 on an empty folder    median {e:.3f} s  (start-up, fixed delays and close)")
    print(f"window Check alone / cli         {(w - e) / c:.2f}  (target <= 1.2)")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Times what the output of `tandra-cli check` costs when every entry is
listed: the 100,000-file tree of make_check_tree.py (outside the repository)
checked against an empty target, so that each of its 105,000 entries is an
event. Text into a file (written in blocks), text and -v into a pipe (flushed
line by line), --json into a file and into a pipe, and -q; medians of warm
runs, each against the plain text run.

    bench/output_bench.py [--work DIR] [--runs N] [--cli PATH]
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def run(argv, into_pipe, sink_path):
    """Runs argv with standard output into a pipe that is read to its end, or
    into the file sink_path; returns the seconds until it ended."""
    start = time.perf_counter()
    if into_pipe:
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        while proc.stdout.read(1 << 16):
            pass
        status = proc.wait()
    else:
        with open(sink_path, "wb") as sink:
            status = subprocess.call(argv, stdout=sink, stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    if status != 0:
        sys.exit(f"failed ({status}): {' '.join(argv)}")
    return elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "tandra-bench-check"))
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--cli", default=os.path.join(HERE, "..", "build", "default", "cli", "tandra-cli"))
    args = ap.parse_args()
    src = os.path.join(args.work, "src")
    empty = os.path.join(args.work, "empty-target")
    marker = os.path.join(args.work, ".complete")
    if not os.path.exists(marker):
        os.makedirs(args.work, exist_ok=True)
        subprocess.run([sys.executable, os.path.join(HERE, "make_check_tree.py"), args.work], check=True)
        open(marker, "w").close()
    os.makedirs(empty, exist_ok=True)
    plan = os.path.join(args.work, "plan-output")
    sink = os.path.join(args.work, "output-bench.out")
    check = [args.cli, "check", "--source", src, "--target", empty, "--plan", plan]

    ways = {
        "text into a file": (check, False),
        "text into a pipe": (check, True),
        "-v into a pipe": (check + ["-v"], True),
        "--json into a file": (check + ["--json"], False),
        "--json into a pipe": (check + ["--json"], True),
        "-q": (check + ["-q"], False),
    }
    for argv, pipe in ways.values():  # warm the cache
        run(argv, pipe, sink)
    times = {name: [] for name in ways}
    for _ in range(args.runs):
        for name, (argv, pipe) in ways.items():
            times[name].append(run(argv, pipe, sink))
    os.remove(sink)
    base = statistics.median(times["text into a file"])
    print(f"tree: {src} (100,000 files in 5,000 folders) against an empty target: 105,000 entries listed")
    print(f"{args.runs} runs, warm cache, {os.cpu_count()} cores")
    for name in ways:
        med = statistics.median(times[name])
        print(f"{name:22s} median {med:.3f} s   {med / base:.2f} x text into a file")


if __name__ == "__main__":
    main()

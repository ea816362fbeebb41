#!/usr/bin/env python3
"""What recording the plan costs a Check: times `tandra-cli check` of this
build against another build (--baseline, e.g. one of the commit before) on the
same warm tree (made by make_check_tree.py outside the repository), the two
run in turn so that the machine's load falls on both alike, and reports the
medians and minimums of the elapsed time, the processor time (user + system)
and the peak memory (maximum resident set), with the ratios.

    bench/check_cost_bench.py --baseline PATH [--work DIR] [--runs N] [--cli PATH] [--files N] [--cpus LIST]
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def run(argv):
    """Runs argv with output discarded; returns (seconds, processor seconds, peak RSS in KiB)."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {' '.join(argv)}")
    return elapsed, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--baseline", required=True, help="the tandra-cli to compare with")
    ap.add_argument("--work", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "tandra-bench-check"))
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("--cli", default=os.path.join(HERE, "..", "build", "default", "cli", "tandra-cli"))
    ap.add_argument("--files", type=int, default=1000000, help="files of the source tree")
    ap.add_argument("--max-size", type=int, default=512, help="largest file of the trees")
    ap.add_argument("--cpus", default=None, help="run every command under taskset -c CPUS")
    args = ap.parse_args()
    pin = ["taskset", "-c", args.cpus] if args.cpus else []
    src = os.path.join(args.work, "src")
    dst = os.path.join(args.work, "dst")
    marker = os.path.join(args.work, ".complete")
    if not os.path.exists(marker):
        os.makedirs(args.work, exist_ok=True)
        subprocess.run([sys.executable, os.path.join(HERE, "make_check_tree.py"), args.work, "--files",
                        str(args.files), "--max-size", str(args.max_size)], check=True, stdout=subprocess.DEVNULL)
        open(marker, "w").close()
    builds = {"this build": args.cli, "baseline": args.baseline}
    commands = {name: pin + [cli, "check", "--source", src, "--target", dst, "--plan",
                             os.path.join(args.work, "plan-" + name.replace(" ", "-")), "-q"]
                for name, cli in builds.items()}
    for argv in commands.values():  # warm the cache
        run(argv)
    results = {name: [] for name in commands}
    for _ in range(args.runs):
        for name, argv in commands.items():
            results[name].append(run(argv))
    files = sum(len(f) for _, _, f in os.walk(src))
    print(f"tree: {src} ({files:,} files) against {dst}; {args.runs} runs each, in turn, warm cache; "
          f"processors: {args.cpus or 'all'} of {os.cpu_count()}")
    stats = {}
    for name, rows in results.items():
        wall = [r[0] for r in rows]
        cpu = [r[1] for r in rows]
        rss = [r[2] for r in rows]
        stats[name] = (statistics.median(wall), min(wall), statistics.median(cpu), max(rss) / 1024)
        print(f"  {name:<11} elapsed median {stats[name][0]:.3f} s (min {stats[name][1]:.3f}), processor median "
              f"{stats[name][2]:.2f} s, peak memory {stats[name][3]:.1f} MiB")
    a, b = stats["this build"], stats["baseline"]
    print(f"  ratio       elapsed {a[0] / b[0]:.3f} (min {a[1] / b[1]:.3f}), processor {a[2] / b[2]:.3f}, "
          f"memory {a[3] / b[3]:.3f}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Times `tandra-cli check` against `rsync --dry-run` and two `find` runs on
the same warm tree (made by make_check_tree.py outside the repository), and
reports the medians, the ratios and the peak memory of the Check (the
maximum resident set, as /usr/bin/time -v reports it). With --cpus LIST every
command runs under `taskset -c LIST`.

    bench/check_bench.py [--work DIR] [--runs N] [--cli PATH] [--files N] [--max-size BYTES] [--cpus LIST]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from sync_bench import processors_of  # noqa: E402


PIN = []


def run(argv):
    """Runs argv with output discarded; returns (seconds, peak RSS in KiB)."""
    start = time.perf_counter()
    proc = subprocess.Popen(PIN + argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {' '.join(argv)}")
    return elapsed, usage.ru_maxrss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "tandra-bench-check"))
    ap.add_argument("--runs", type=int, default=9)
    ap.add_argument("--cli", default=os.path.join(HERE, "..", "build", "default", "cli", "tandra-cli"))
    ap.add_argument("--files", type=int, default=100000, help="files of the source tree")
    ap.add_argument("--max-size", type=int, default=4096, help="largest file of the trees")
    ap.add_argument("--cpus", default=None, help="run every command under taskset -c CPUS")
    args = ap.parse_args()
    if args.cpus:
        PIN.extend(["taskset", "-c", args.cpus])
    for tool in ("rsync", "find"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is needed (apt-get install {tool})")
    src = os.path.join(args.work, "src")
    dst = os.path.join(args.work, "dst")
    marker = os.path.join(args.work, ".complete")
    if not os.path.exists(marker):
        os.makedirs(args.work, exist_ok=True)
        subprocess.run([sys.executable, os.path.join(HERE, "make_check_tree.py"), args.work, "--files",
                        str(args.files), "--max-size", str(args.max_size)], check=True, stdout=subprocess.DEVNULL)
        open(marker, "w").close()
    plan = os.path.join(args.work, "plan")

    commands = {
        "tandra-cli check": [args.cli, "check", "--source", src, "--target", dst, "--plan", plan],
        "rsync -a --dry-run": ["rsync", "-a", "--dry-run", "--delete", "--itemize-changes", src + "/", dst + "/"],
        "find src": ["find", src],
        "find dst": ["find", dst],
    }
    for argv in commands.values():  # warm the cache
        run(argv)
    times = {name: [] for name in commands}
    peak = 0
    for _ in range(args.runs):
        for name, argv in commands.items():
            seconds, rss = run(argv)
            times[name].append(seconds)
            if name == "tandra-cli check":
                peak = max(peak, rss)
    med = {name: statistics.median(v) for name, v in times.items()}
    finds = statistics.median([a + b for a, b in zip(times["find src"], times["find dst"])])
    files = sum(len(f) for _, _, f in os.walk(src))
    ratio = med["tandra-cli check"] / med["rsync -a --dry-run"]
    print(f"tree: {src} ({files:,} files) against {dst}; {args.runs} runs, warm cache; "
          f"processors: {args.cpus or 'all'} of {os.cpu_count()}")
    print(f"  tandra-cli check         median {med['tandra-cli check']:.3f} s")
    print(f"  rsync -a --dry-run       median {med['rsync -a --dry-run']:.3f} s")
    print(f"  find src + find dst      median {finds:.3f} s")
    # What the Check should reach against rsync on this many processors.
    usable = len(processors_of(args.cpus)) if args.cpus else len(os.sched_getaffinity(0))
    target = 0.15 if files >= 1000000 else 0.3 if usable < 4 else 0.2
    print(f"  check / rsync            {ratio:.2f}  (target <= {target}){'' if ratio <= target else '  MISSED'}")
    print(f"  check / (find + find)    {med['tandra-cli check'] / finds:.2f}")
    mib = peak / 1024
    print(f"  peak memory of check     {mib:.1f} MiB ({peak * 1024 / files:.0f} bytes per source file)"
          f"{'  (target <= 120 MiB for 1,000,000 files)' if files >= 1000000 else ''}")


if __name__ == "__main__":
    main()

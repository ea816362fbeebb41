#!/usr/bin/env python3
"""The peak memory (maximum resident set) and time of `tandra-cli check` and
`tandra-cli sync` over a large tree: 1,000,000 empty files in 10,000 folders
(about 1,010,000 list lines) copied into an empty target, the plan restored
before every Sync. Trees live outside the repository (--work).

    bench/sync_memory_bench.py [--work DIR] [--cli PATH] [--files N] [--runs N]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def run(argv):
    """Runs argv with output discarded; returns (seconds, peak RSS in KiB)."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {' '.join(argv)}")
    return elapsed, usage.ru_maxrss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "tandra-bench-memory"))
    ap.add_argument("--cli", default=os.path.join(HERE, "..", "build", "default", "cli", "tandra-cli"))
    ap.add_argument("--files", type=int, default=1000000)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    cli = os.path.abspath(args.cli)
    src, dst, plan = (os.path.join(args.work, n) for n in ("src", "dst", "plan"))
    folders = max(1, args.files // 100)
    marker = os.path.join(args.work, f".complete-{args.files}")
    if not os.path.exists(marker):
        shutil.rmtree(args.work, ignore_errors=True)
        for d in range(folders):
            folder = os.path.join(src, f"top{d // 100:03d}", f"dir{d:05d}")
            os.makedirs(folder)
            for f in range(args.files // folders):
                open(os.path.join(folder, f"file{f:03d}.txt"), "wb").close()
        open(marker, "w").close()

    def fresh():
        shutil.rmtree(dst, ignore_errors=True)
        shutil.rmtree(plan, ignore_errors=True)

    checks, syncs = [], []
    for _ in range(args.runs):
        fresh()
        checks.append(run([cli, "check", "--source", src, "--target", dst, "--plan", plan]))
        lines = sum(1 for name in ("new.txt", "update.txt", "delete.txt")
                    for _ in open(os.path.join(plan, name), "rb"))
        syncs.append(run([cli, "sync", "--plan", plan, "--yes"]))
    fresh()
    print(f"{args.files:,} empty files in {folders:,} folders ({lines:,} list lines) into an empty target; "
          f"{args.runs} runs")
    for label, got in (("check", checks), ("sync", syncs)):
        seconds = statistics.median(t for t, _ in got)
        peak = max(m for _, m in got) / 1024
        target = "  (target <= 150 MiB)" if label == "sync" else ""
        print(f"  tandra-cli {label:6} median {seconds:.2f} s, peak memory {peak:.1f} MiB{target}"
              f"{'  MISSED' if label == 'sync' and peak > 150 else ''}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Counts the system calls `tandra-cli sync --jobs N` (1 unless given) makes
per file, under strace: 10,000 files of 4 KiB in 100 folders copied into an
empty target (new files), then the same files copied over the copies
(updates). The calls of a Sync with empty lists (start, plan, log) are taken
off. The futex calls of the threads handing work over are counted apart
(strace slows every call, so they say how often threads waited for each
other, not what that costs untraced). Trees live outside the repository
(--work, on the file system to measure).

    bench/calls_bench.py [--work DIR] [--cli PATH] [--files N] [--jobs N]
"""
import argparse
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def counts(path):
    """{syscall: calls} from an strace -c summary."""
    out = {}
    for line in open(path):
        parts = line.split()
        if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] not in ("total", "syscall"):
            try:
                out[parts[-1]] = int(parts[3])
            except ValueError:
                pass
    return out


def traced_sync(cli, plan, work, label, jobs):
    """{syscall: calls} without futex, and the futex calls."""
    summary = os.path.join(work, label + ".strace")
    subprocess.run(["strace", "-f", "-c", "-o", summary, cli, "sync", "--plan", plan, "--yes", "--jobs", str(jobs)],
                   check=True, stdout=subprocess.DEVNULL)
    c = counts(summary)
    return c, c.pop("futex", 0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "tandra-bench-calls"))
    ap.add_argument("--cli", default=os.path.join(HERE, "..", "build", "default", "cli", "tandra-cli"))
    ap.add_argument("--files", type=int, default=10000)
    ap.add_argument("--jobs", type=int, default=1)
    args = ap.parse_args()
    if shutil.which("strace") is None:
        sys.exit("strace is missing")
    cli = os.path.abspath(args.cli)
    shutil.rmtree(args.work, ignore_errors=True)
    src, dst, plan = (os.path.join(args.work, n) for n in ("src", "dst", "plan"))
    folders = 100
    block = os.urandom(4096)
    for d in range(folders):
        os.makedirs(os.path.join(src, f"dir{d:03d}"))
        for f in range(args.files // folders):
            with open(os.path.join(src, f"dir{d:03d}", f"file{f:04d}.dat"), "wb") as out:
                out.write(block)
    files = folders * (args.files // folders)

    def check(rule):
        subprocess.run([cli, "check", "--source", src, "--target", dst, "--plan", plan, "--rule", rule],
                       check=True, stdout=subprocess.DEVNULL)

    check("different")
    new, new_futex = traced_sync(cli, plan, args.work, "new", args.jobs)
    check("different")
    idle, idle_futex = traced_sync(cli, plan, args.work, "idle", args.jobs)  # nothing listed now
    for root, _, names in os.walk(dst):
        for n in names:
            os.utime(os.path.join(root, n), (1577836800, 1577836800))  # 2020-01-01: older than the sources
    check("different")
    update, update_futex = traced_sync(cli, plan, args.work, "update", args.jobs)

    fs = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "--target", args.work], capture_output=True,
                        text=True).stdout.strip()
    print(f"system calls of tandra-cli sync --jobs {args.jobs} per file ({files} files of 4 KiB in {folders} folders, "
          f"{fs}, {len(os.sched_getaffinity(0))} processors)")
    for label, c, futex in (("new file", new, new_futex), ("update", update, update_futex)):
        extra = {k: v - idle.get(k, 0) for k, v in c.items() if v - idle.get(k, 0) > 0}
        total = sum(extra.values())
        per = ", ".join(f"{k} {v / files:.2f}" for k, v in sorted(extra.items(), key=lambda kv: -kv[1])
                        if v / files >= 0.01)
        print(f"  {label:9} {total / files:5.2f}  ({per}); futex {max(0, futex - idle_futex) / files:.2f}")
    shutil.rmtree(args.work, ignore_errors=True)


if __name__ == "__main__":
    main()

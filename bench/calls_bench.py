#!/usr/bin/env python3
"""Counts the system calls `tandra-cli sync --jobs 1` makes per file, under
strace: 10,000 files of 4 KiB in 100 folders copied into an empty target
(new files), then the same files copied over the copies (updates). The calls
of a Sync with empty lists (start, plan, log) are taken off, and the futex
calls of the threads handing work over are left out. Trees live outside the
repository (--work, on the file system to measure).

    bench/calls_bench.py [--work DIR] [--cli PATH] [--files N]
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


def traced_sync(cli, plan, work, label):
    summary = os.path.join(work, label + ".strace")
    subprocess.run(["strace", "-f", "-c", "-o", summary, cli, "sync", "--plan", plan, "--yes", "--jobs", "1"],
                   check=True, stdout=subprocess.DEVNULL)
    c = counts(summary)
    c.pop("futex", None)
    return c


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "tandra-bench-calls"))
    ap.add_argument("--cli", default=os.path.join(HERE, "..", "build", "default", "cli", "tandra-cli"))
    ap.add_argument("--files", type=int, default=10000)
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
    new = traced_sync(cli, plan, args.work, "new")
    check("different")
    idle = traced_sync(cli, plan, args.work, "idle")  # nothing listed now
    for root, _, names in os.walk(dst):
        for n in names:
            os.utime(os.path.join(root, n), (1577836800, 1577836800))  # 2020-01-01: older than the sources
    check("different")
    update = traced_sync(cli, plan, args.work, "update")

    fs = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "--target", args.work], capture_output=True,
                        text=True).stdout.strip()
    print(f"system calls of tandra-cli sync --jobs 1 per file ({files} files of 4 KiB in {folders} folders, {fs})")
    for label, c in (("new file", new), ("update", update)):
        extra = {k: v - idle.get(k, 0) for k, v in c.items() if v - idle.get(k, 0) > 0}
        total = sum(extra.values())
        per = ", ".join(f"{k} {v / files:.2f}" for k, v in sorted(extra.items(), key=lambda kv: -kv[1])
                        if v / files >= 0.01)
        print(f"  {label:9} {total / files:5.2f}  ({per})")
    shutil.rmtree(args.work, ignore_errors=True)


if __name__ == "__main__":
    main()

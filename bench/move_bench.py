#!/usr/bin/env python3
"""Times the update of a target after a folder of the source was renamed (301
files of 256 KiB by default): `tandra-cli check --detect-moves` and `sync
--delete` (one rename in the target), against the same without
--detect-moves (every file copied again and deleted) and against
`rsync -a --delete`; on the local disk (--work) and, with --share (as root),
onto an sshfs mount of a folder served on 127.0.0.1 (the media tests'
harness, tandra-mount-medium). Each run starts from a target that holds the
folder under its old name, with the page cache warm.

    bench/move_bench.py [--work DIR] [--runs N] [--files N] [--size BYTES] [--share] [--cli PATH] [--mounter PATH]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.join(HERE, "..", "build", "default")


class Share:
    """An sshfs mount of a fresh served folder, kept until close()."""

    def __init__(self, mounter, work):
        os.makedirs(work)
        self.proc = subprocess.Popen([mounter, "sshfs", work], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        self.path = self.proc.stdout.readline().strip()
        self.served = self.proc.stdout.readline().strip()
        if not self.path:
            self.proc.wait()
            sys.exit("could not mount sshfs (see the message above)")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def run(argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_tree(folder, files, size):
    os.makedirs(folder)
    data = os.urandom(size)
    for i in range(files):
        sub = os.path.join(folder, f"part{i % 3}")
        os.makedirs(sub, exist_ok=True)
        path = os.path.join(sub, f"photo{i:04d}.jpg")
        with open(path, "wb") as f:
            f.write(data[i % 7:] + data[: i % 7])
        os.utime(path, ns=((1_700_000_000 + i) * 10**9,) * 2)


def measure(name, src, dst, cli, plan, runs):
    """Medians of each way of bringing `dst` (a copy of the source with the
    folder under its old name) up to date after the rename."""
    ways = {
        "tandra-cli --detect-moves": lambda: (
            run([cli, "check", "--source", src, "--target", dst, "--plan", plan, "-q", "--detect-moves"]),
            run([cli, "sync", "--plan", plan, "--yes", "--delete", "-q"])),
        "tandra-cli (copy + delete)": lambda: (
            run([cli, "check", "--source", src, "--target", dst, "--plan", plan, "-q"]),
            run([cli, "sync", "--plan", plan, "--yes", "--delete", "-q"])),
        "rsync -a --delete": lambda: run(["rsync", "-a", "--delete", src + "/", dst + "/"]),
    }
    times = {w: [] for w in ways}
    for _ in range(runs):
        for way, do in ways.items():
            # The target as it was: the folder under its old name.
            shutil.rmtree(dst, ignore_errors=True)
            os.makedirs(dst)
            run(["cp", "-a", os.path.join(src, "..", "before") + "/.", dst])
            start = time.perf_counter()
            do()
            times[way].append(time.perf_counter() - start)
            if not os.path.isdir(os.path.join(dst, "renamed album")) or os.path.exists(os.path.join(dst, "album")):
                sys.exit(f"{way} did not bring {dst} up to date")
    print(f"{name}:")
    for way, t in times.items():
        print(f"  {way:<28} median {statistics.median(t):.3f} s")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", default=None, help="folder for the trees (default: a new one in $TMPDIR)")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--files", type=int, default=301)
    ap.add_argument("--size", type=int, default=256 * 1024)
    ap.add_argument("--share", action="store_true", help="also onto an sshfs share (as root)")
    ap.add_argument("--cli", default=os.path.join(BUILD, "cli", "tandra-cli"))
    ap.add_argument("--mounter", default=os.path.join(BUILD, "tests", "support", "tandra-mount-medium"))
    args = ap.parse_args()
    if shutil.which("rsync") is None:
        sys.exit("rsync is needed (apt-get install rsync)")
    work = args.work or tempfile.mkdtemp(prefix="tandra-move-bench-")
    os.makedirs(work, exist_ok=True)
    src = os.path.join(work, "src")
    before = os.path.join(work, "before")
    for d in (src, before):
        shutil.rmtree(d, ignore_errors=True)
    make_tree(os.path.join(before, "album"), args.files, args.size)
    shutil.copytree(before, src, symlinks=True, copy_function=shutil.copy2)
    os.rename(os.path.join(src, "album"), os.path.join(src, "renamed album"))
    print(f"{args.files} files of {args.size // 1024} KiB in a folder renamed in the source; {args.runs} runs")
    measure("local disk (" + work + ")", src, os.path.join(work, "dst"), args.cli, os.path.join(work, "plan"), args.runs)
    if args.share:
        share = Share(args.mounter, os.path.join(work, "share"))
        try:
            measure("sshfs share on 127.0.0.1", src, os.path.join(share.path, "dst"), args.cli,
                    os.path.join(work, "plan"), args.runs)
        finally:
            share.close()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Times tandra-cli on a network share: an sshfs mount of a folder served by an
sshd of its own on 127.0.0.1 (the media harness of the tests, through
tandra-mount-medium: throwaway keys, a free loopback port, stopped at the end).

  - Sync of 2,000 files of 4 KiB into an empty folder on the share, against
    `cp -a` and `rsync -a` onto the same mount (tandra-cli with its default
    jobs and with --jobs 1);
  - Check of two trees of 10,000 files on the share, pinned to two processors
    (taskset), against `find` of both trees; each run on a fresh mount, so no
    run finds the share's caches warm from the one before.

Medians of --runs runs. Needs root (FUSE and sshd).

    sudo bench/share_bench.py [--work DIR] [--runs N] [--cli PATH] [--mounter PATH]
                              [--sync-only] [--tools NAME,...]

--sync-only leaves out the Check; --tools times only the tools named (e.g.
"cp -a,tandra-cli sync --jobs 1"). The whole run may be pinned with taskset:
sshd and sshfs inherit its processors.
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


def timed(argv):
    start = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def make_small_tree(src, files):
    block = os.urandom(4096)
    for f in range(files):
        folder = os.path.join(src, f"dir{f // 100:03d}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"file{f % 100:03d}.dat"), "wb") as out:
            out.write(block)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", default=None, help="folder for the trees and the share (default: a new one in $TMPDIR)")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--files", type=int, default=2000, help="files of the Sync")
    ap.add_argument("--check-files", type=int, default=10000, help="files of each tree of the Check")
    ap.add_argument("--cli", default=os.path.join(BUILD, "cli", "tandra-cli"))
    ap.add_argument("--mounter", default=os.path.join(BUILD, "tests", "support", "tandra-mount-medium"))
    ap.add_argument("--sync-only", action="store_true", help="time the Sync only, not the Check")
    ap.add_argument("--tools", default=None, help="comma-separated names of the Sync's tools to time (default: all)")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("share_bench.py mounts sshfs and starts sshd: run it as root")
    for tool in ("cp", "rsync", "find", "taskset"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing")
    cli = os.path.abspath(args.cli)
    work = args.work or tempfile.mkdtemp(prefix="tandra-bench-share-")
    os.makedirs(work, exist_ok=True)
    usable = sorted(os.sched_getaffinity(0))
    two = ",".join(str(c) for c in usable[:2])
    print(f"cores (nproc): {os.cpu_count()}, usable: {len(usable)}; the Check pinned to {two}")
    shares = 0

    def new_share():
        nonlocal shares
        shares += 1
        return Share(args.mounter, os.path.join(work, f"share{shares}"))

    try:
        # Sync onto the share.
        src = os.path.join(work, "small-src")
        make_small_tree(src, args.files)
        share = new_share()
        try:
            plan = os.path.join(work, "plan")
            n = 0

            def target():
                nonlocal n
                n += 1
                return os.path.join(share.path, f"dst{n}")  # never seen before: no cache to help

            def tandra(extra):
                def run():
                    dst = target()
                    subprocess.run([cli, "check", "--source", src, "--target", dst, "--plan", plan], check=True,
                                   stdout=subprocess.DEVNULL)
                    return timed([cli, "sync", "--plan", plan, "--yes"] + extra)
                return run

            tools = {
                "tandra-cli sync": tandra([]),
                "tandra-cli sync --jobs 1": tandra(["--jobs", "1"]),
                "cp -a": lambda: timed(["cp", "-a", src, target()]),
                "rsync -a": lambda: timed(["rsync", "-a", src + "/", target() + "/"]),
            }
            if args.tools is not None:
                wanted = [t.strip() for t in args.tools.split(",")]
                unknown = [t for t in wanted if t not in tools]
                if unknown:
                    sys.exit(f"unknown tools {unknown}; known: {list(tools)}")
                tools = {k: tools[k] for k in wanted}
            times = {k: [] for k in tools}
            for fn in tools.values():
                fn()  # warm up
            for _ in range(args.runs):
                for k, fn in tools.items():
                    times[k].append(fn())
        finally:
            share.close()
        med = {k: statistics.median(v) for k, v in times.items()}
        print(f"Sync of {args.files} files of 4 KiB onto sshfs on 127.0.0.1 ({args.runs} runs)")
        for k in tools:
            print(f"  {k:26} median {med[k]:.3f} s  (runs {min(times[k]):.3f} .. {max(times[k]):.3f})")
        if "tandra-cli sync" in med and "cp -a" in med:
            sync_cp = med["tandra-cli sync"] / med["cp -a"]
            print(f"  sync / cp -a               {sync_cp:.2f}  (target <= 0.3){'' if sync_cp <= 0.3 else '  MISSED'}")
        if "tandra-cli sync" in med and "rsync -a" in med:
            sync_rsync = med["tandra-cli sync"] / med["rsync -a"]
            print(f"  sync / rsync -a            {sync_rsync:.2f}  (target <= 0.3){'' if sync_rsync <= 0.3 else '  MISSED'}")
        if "tandra-cli sync --jobs 1" in med and "cp -a" in med:
            one_cp = med["tandra-cli sync --jobs 1"] / med["cp -a"]
            print(f"  sync --jobs 1 / cp -a      {one_cp:.2f}  (target <= 1.2){'' if one_cp <= 1.2 else '  MISSED'}")
        if args.sync_only:
            return

        # Check of two trees on the share, two processors.
        check_times = {"tandra-cli check": [], "find src + find dst": []}
        made = None
        for i in range(args.runs + 1):
            for who in ("tandra", "find"):
                share = new_share()
                try:
                    trees = os.path.join(share.served, "check")
                    if made is None:
                        subprocess.run([sys.executable, os.path.join(HERE, "make_check_tree.py"), trees, "--files",
                                        str(args.check_files)], check=True, stdout=subprocess.DEVNULL)
                        made = trees
                    else:
                        # The same trees for every run: moved into the new share's folder.
                        os.rename(made, trees)
                        made = trees
                    s = os.path.join(share.path, "check", "src")
                    d = os.path.join(share.path, "check", "dst")
                    if who == "tandra":
                        t = timed(["taskset", "-c", two, cli, "check", "--source", s, "--target", d, "--plan",
                                   os.path.join(work, "check-plan")])
                        key = "tandra-cli check"
                    else:
                        t = timed(["taskset", "-c", two, "find", s]) + timed(["taskset", "-c", two, "find", d])
                        key = "find src + find dst"
                    if i > 0:  # the first round warms the served folder's page cache
                        check_times[key].append(t)
                finally:
                    share.close()
        cmed = {k: statistics.median(v) for k, v in check_times.items()}
        print(f"Check of two trees of {args.check_files} files on sshfs, 2 processors, a fresh mount per run "
              f"({args.runs} runs)")
        for k in check_times:
            print(f"  {k:26} median {cmed[k]:.3f} s")
        ratio = cmed["tandra-cli check"] / cmed["find src + find dst"]
        print(f"  check / (find + find)      {ratio:.2f}  (target <= 0.4){'' if ratio <= 0.4 else '  MISSED'}")
    finally:
        if args.work is None:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Times `tandra-cli sync` against `cp -a` and `rsync -a` on the same warm
cache: 10,000 files of 4 KiB in 100 folders into an empty target, and the
update of one 1 GiB file against `cp`. Trees live outside the repository.

    bench/sync_bench.py [--work DIR] [--runs N] [--cli PATH]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def timed(argv):
    start = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def make_small_tree(src):
    if os.path.exists(os.path.join(src, ".complete")):
        return
    shutil.rmtree(src, ignore_errors=True)
    block = os.urandom(4096)
    for d in range(100):
        folder = os.path.join(src, f"dir{d:03d}")
        os.makedirs(folder)
        for f in range(100):
            with open(os.path.join(folder, f"file{f:03d}.dat"), "wb") as out:
                out.write(block)
    open(os.path.join(src, ".complete"), "w").close()


def make_large_file(path, size):
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    chunk = os.urandom(1 << 20)
    with open(path, "wb") as out:
        for _ in range(size >> 20):
            out.write(chunk)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "tandra-bench-sync"))
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--cli", default=os.path.join(HERE, "..", "build", "default", "cli", "tandra-cli"))
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    src = os.path.join(args.work, "small-src")
    make_small_tree(src)
    plan = os.path.join(args.work, "plan")
    dst = os.path.join(args.work, "small-dst")

    def fresh():
        shutil.rmtree(dst, ignore_errors=True)

    # The lists of one Check into an empty target, restored before every Sync.
    fresh()
    subprocess.run([args.cli, "check", "--source", src, "--target", dst, "--plan", plan],
                   check=True, stdout=subprocess.DEVNULL)
    saved = {name: open(os.path.join(plan, name), "rb").read() for name in ("new.txt", "update.txt", "delete.txt")}

    def tandra():
        for name, data in saved.items():
            with open(os.path.join(plan, name), "wb") as out:
                out.write(data)
        return timed([args.cli, "sync", "--plan", plan, "--yes"])

    small = {"tandra-cli sync": [], "cp -a": [], "rsync -a": []}
    for name, fn in (("tandra-cli sync", tandra), ("cp -a", lambda: timed(["cp", "-a", src, dst])),
                     ("rsync -a", lambda: timed(["rsync", "-a", src + "/", dst + "/"]))):
        fresh()
        fn()  # warm up
    for _ in range(args.runs):
        for name, fn in (("tandra-cli sync", tandra), ("cp -a", lambda: timed(["cp", "-a", src, dst])),
                         ("rsync -a", lambda: timed(["rsync", "-a", src + "/", dst + "/"]))):
            fresh()
            small[name].append(fn())
    med = {k: statistics.median(v) for k, v in small.items()}

    big_src = os.path.join(args.work, "big-src")
    big_dst = os.path.join(args.work, "big-dst")
    os.makedirs(big_src, exist_ok=True)
    os.makedirs(big_dst, exist_ok=True)
    make_large_file(os.path.join(big_src, "big.bin"), 1 << 30)
    big_plan = os.path.join(args.work, "big-plan")
    target_file = os.path.join(big_dst, "big.bin")

    def old_target():
        with open(target_file, "wb") as out:
            out.write(b"old")
        os.utime(target_file, (0, 0))

    large = {"tandra-cli sync": [], "cp": []}

    def tandra_large():
        old_target()
        subprocess.run([args.cli, "check", "--source", big_src, "--target", big_dst, "--plan", big_plan],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["sync"], check=True)
        large["tandra-cli sync"].append(timed([args.cli, "sync", "--plan", big_plan, "--yes"]))

    def cp_large():
        old_target()
        subprocess.run(["sync"], check=True)
        large["cp"].append(timed(["cp", os.path.join(big_src, "big.bin"), target_file]))

    for i in range(args.runs):
        # Alternate the order, so that neither always follows the other's writeback.
        for fn in ((tandra_large, cp_large) if i % 2 == 0 else (cp_large, tandra_large)):
            fn()
    lmed = {k: statistics.median(v) for k, v in large.items()}

    print(f"10,000 files of 4 KiB in 100 folders into an empty target ({args.runs} runs, warm cache)")
    for k in small:
        print(f"  {k:18} median {med[k]:.3f} s")
    print(f"  sync / cp -a       {med['tandra-cli sync'] / med['cp -a']:.2f}  (target <= 1.25)")
    print(f"  sync / rsync -a    {med['tandra-cli sync'] / med['rsync -a']:.2f}  (target <= 0.65)")
    print("update of one 1 GiB file")
    for k in large:
        print(f"  {k:18} median {lmed[k]:.3f} s")
    print(f"  sync / cp          {lmed['tandra-cli sync'] / lmed['cp']:.2f}  (target <= 1.1)")


if __name__ == "__main__":
    main()

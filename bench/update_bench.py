#!/usr/bin/env python3
"""Times bringing a target up to date when 1 % of its files changed: 100,000
files of 4 KiB in 1,000 folders, of which 1,000 (spread over the folders) get
new contents before each measured run. `tandra-cli sync` alone (the Check
before it is timed apart) and Check + Sync are set against `rsync -a -W`
(whole files, as a local copy does), each tool on a change of its own, in
turn, so that the machine's load falls on both alike. Trees live outside
the repository (--work, on the file system to measure). With --cpus LIST
every timed command runs under `taskset -c LIST`.

    bench/update_bench.py [--work DIR] [--runs N] [--cli PATH] [--files N] [--cpus LIST]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PIN = []


def timed(argv):
    start = time.perf_counter()
    subprocess.run(PIN + argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def change(src, files, folders, round_no):
    """New contents (and times) for 1 % of the files, a different 1 % each round."""
    per_folder = files // folders
    step = 100
    for n in range(round_no % step, files, step):
        d, f = divmod(n, per_folder)
        path = os.path.join(src, f"dir{d:04d}", f"file{f:03d}.dat")
        with open(path, "r+b") as out:
            out.write(os.urandom(64))
        stamp = time.time() + round_no  # later than anything the target holds
        os.utime(path, (stamp, stamp))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "tandra-bench-update"))
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--cli", default=os.path.join(HERE, "..", "build", "default", "cli", "tandra-cli"))
    ap.add_argument("--files", type=int, default=100000)
    ap.add_argument("--cpus", default=None, help="run every timed command under taskset -c CPUS")
    args = ap.parse_args()
    if args.cpus:
        PIN[:] = ["taskset", "-c", args.cpus]
    cli = os.path.abspath(args.cli)
    folders = max(1, args.files // 100)
    src, dst, mirror, plan = (os.path.join(args.work, n) for n in ("src", "dst", "mirror", "plan"))
    marker = os.path.join(args.work, f".complete-{args.files}")
    if not os.path.exists(marker):
        shutil.rmtree(args.work, ignore_errors=True)
        block = os.urandom(4096)
        for d in range(folders):
            folder = os.path.join(src, f"dir{d:04d}")
            os.makedirs(folder)
            for f in range(args.files // folders):
                with open(os.path.join(folder, f"file{f:03d}.dat"), "wb") as out:
                    out.write(block)
        open(marker, "w").close()
    # Both targets start as copies of the source.
    for target in (dst, mirror):
        shutil.rmtree(target, ignore_errors=True)
        subprocess.run(["cp", "-a", src, target], check=True)
    checks, syncs, rsyncs = [], [], []
    round_no = 1
    def catch_up_tandra():
        subprocess.run([cli, "check", "--source", src, "--target", dst, "--plan", plan], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([cli, "sync", "--plan", plan, "--yes"], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def catch_up_rsync():
        subprocess.run(["rsync", "-a", "-W", src + "/", mirror + "/"], check=True)

    for _ in range(args.runs):
        # Each tool is timed on one change of 1 %, the other catching up
        # untimed first.
        change(src, args.files, folders, round_no)
        round_no += 1
        catch_up_rsync()
        checks.append(timed([cli, "check", "--source", src, "--target", dst, "--plan", plan]))
        with open(os.path.join(plan, "update.txt"), "rb") as listed:
            updates = sum(1 for _ in listed)
        if updates != args.files // 100:
            raise SystemExit(f"the Check listed {updates} updates, not {args.files // 100}")
        syncs.append(timed([cli, "sync", "--plan", plan, "--yes"]))
        change(src, args.files, folders, round_no)
        round_no += 1
        catch_up_tandra()
        rsyncs.append(timed(["rsync", "-a", "-W", src + "/", mirror + "/"]))
    check, sync, rsync = (statistics.median(v) for v in (checks, syncs, rsyncs))
    fs = subprocess.run(["stat", "-f", "-c", "%T", args.work], capture_output=True, text=True).stdout.strip()
    print(f"{args.files:,} files of 4 KiB in {folders:,} folders, 1 % changed each run, {args.runs} runs, medians; "
          f"file system of {args.work}: {fs}; processors: {args.cpus or 'all'}")
    print(f"  tandra-cli check           {check:.3f} s")
    print(f"  tandra-cli sync            {sync:.3f} s")
    print(f"  rsync -a -W                {rsync:.3f} s")
    print(f"  sync / rsync -a -W         {sync / rsync:.3f}  (target <= 0.08)")
    print(f"  check + sync / rsync -a -W {(check + sync) / rsync:.3f}")


if __name__ == "__main__":
    main()

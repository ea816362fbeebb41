#!/usr/bin/env python3
"""What a durable Sync costs: `tandra-cli sync --durable` against the same Sync
without it, and `rsync -a --fsync` against `rsync -a`, for 10,000 files of
4 KiB in 100 folders into an empty target and for the update of one 1 GiB
file. Every run starts with the earlier runs' writes on the disk (`sync`), so
that no run pays for another's. The small files are then copied once more
while another program keeps writing to the same file system without flushing
(a shared disk): the durable Sync (and, with --base-cli, the same Sync of
another build) against `rsync -a --fsync` there. Put the trees on the file system to measure
with --work (ext4 is the reference); it prints that file system's type and the
number of cores it may run on (fewer under taskset).

    bench/durable_bench.py [--work DIR] [--runs N] [--cli PATH] [--base-cli PATH] [--jobs N] [--no-large]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def run_quiet(argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def timed(argv):
    start = time.perf_counter()
    run_quiet(argv)
    return time.perf_counter() - start


def settle():
    subprocess.run(["sync"], check=True)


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


def file_system_of(path):
    out = subprocess.run(["findmnt", "-no", "FSTYPE", "-T", path], capture_output=True, text=True)
    return out.stdout.strip() or "an unknown file system"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "tandra-bench-durable"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--cli", default=os.path.join(HERE, "..", "build", "default", "cli", "tandra-cli"))
    ap.add_argument("--jobs", type=int, default=0, help="pass --jobs N to tandra-cli sync (where it has it)")
    ap.add_argument("--base-cli", default=None, help="another tandra-cli to time on the busy disk too")
    ap.add_argument("--no-large", action="store_true", help="leave out the 1 GiB update")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    jobs = ["--jobs", str(args.jobs)] if args.jobs > 0 else []

    src = os.path.join(args.work, "small-src")
    make_small_tree(src)
    plan = os.path.join(args.work, "plan")
    dst = os.path.join(args.work, "small-dst")

    def fresh():
        shutil.rmtree(dst, ignore_errors=True)
        settle()

    fresh()
    run_quiet([args.cli, "check", "--source", src, "--target", dst, "--plan", plan])
    saved = {name: open(os.path.join(plan, name), "rb").read() for name in ("new.txt", "update.txt", "delete.txt")}

    def tandra(durable, cli=args.cli, settled=True):
        def go():
            for name, data in saved.items():
                with open(os.path.join(plan, name), "wb") as out:
                    out.write(data)
            if settled:
                settle()
            flag = "--durable" if durable else "--no-durable"
            return timed([cli, "sync", "--plan", plan, "--yes", flag] + jobs)
        return go

    small_ways = (
        ("tandra-cli sync", tandra(False)),
        ("tandra-cli sync --durable", tandra(True)),
        ("rsync -a", lambda: timed(["rsync", "-a", src + "/", dst + "/"])),
        ("rsync -a --fsync", lambda: timed(["rsync", "-a", "--fsync", src + "/", dst + "/"])),
    )
    small = {name: [] for name, _ in small_ways}
    for name, fn in small_ways:
        fresh()
        fn()  # warm up
    for _ in range(args.runs):
        for name, fn in small_ways:
            fresh()
            small[name].append(fn())
    fresh()
    med = {k: statistics.median(v) for k, v in small.items()}

    # Another program writing 256 MiB at a time into one file of its own,
    # never flushing, for as long as these runs last.
    other = os.path.join(args.work, "other-program.bin")
    writer = subprocess.Popen(["sh", "-c", f"while :; do dd if=/dev/zero of='{other}' bs=1M count=256 "
                               "conv=notrunc status=none; done"])
    busy_ways = [("tandra-cli sync --durable", tandra(True, settled=False))]
    if args.base_cli:
        busy_ways.append(("base: tandra-cli sync --durable", tandra(True, cli=args.base_cli, settled=False)))
    busy_ways.append(("rsync -a --fsync", lambda: timed(["rsync", "-a", "--fsync", src + "/", dst + "/"])))
    busy = {name: [] for name, _ in busy_ways}
    try:
        time.sleep(1)
        for i in range(args.runs):
            for name, fn in (busy_ways if i % 2 == 0 else list(reversed(busy_ways))):
                shutil.rmtree(dst, ignore_errors=True)
                busy[name].append(fn())
    finally:
        writer.kill()
        writer.wait()
        if os.path.exists(other):
            os.remove(other)
    fresh()
    bmed = {k: statistics.median(v) for k, v in busy.items()}

    lmed = {}
    if not args.no_large:
        lmed = large_update(args, jobs)
    print(f"{len(os.sched_getaffinity(0))} of {os.cpu_count()} cores usable, trees on {file_system_of(args.work)} at {args.work}, "
          f"{args.runs} runs, medians")
    print("10,000 files of 4 KiB in 100 folders into an empty target")
    for k in small:
        print(f"  {k:28} {med[k]:.3f} s")
    print(f"  durable / not durable        {med['tandra-cli sync --durable'] / med['tandra-cli sync']:.2f}"
          "  (target <= 2)")
    print(f"  rsync --fsync / rsync        {med['rsync -a --fsync'] / med['rsync -a']:.2f}")
    print("the same while another program writes to the file system")
    for k in busy:
        print(f"  {k:32} {bmed[k]:.3f} s")
    print(f"  durable / rsync --fsync      {bmed['tandra-cli sync --durable'] / bmed['rsync -a --fsync']:.2f}")
    if lmed:
        print("update of one 1 GiB file")
        for k in lmed:
            print(f"  {k:28} {lmed[k]:.3f} s")
        print(f"  durable / not durable        {lmed['tandra-cli sync --durable'] / lmed['tandra-cli sync']:.2f}"
              "  (target <= 2)")
        print(f"  rsync --fsync / rsync        {lmed['rsync -a --fsync'] / lmed['rsync -a']:.2f}")


def large_update(args, jobs):
    """Medians of each way of updating one 1 GiB file."""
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

    def tandra_large(durable):
        def go():
            old_target()
            run_quiet([args.cli, "check", "--source", big_src, "--target", big_dst, "--plan", big_plan])
            settle()
            flag = "--durable" if durable else "--no-durable"
            return timed([args.cli, "sync", "--plan", big_plan, "--yes", flag] + jobs)
        return go

    def rsync_large(fsync):
        def go():
            old_target()
            settle()
            return timed(["rsync", "-a", "--whole-file"] + (["--fsync"] if fsync else []) +
                         [os.path.join(big_src, "big.bin"), target_file])
        return go

    large_ways = (
        ("tandra-cli sync", tandra_large(False)),
        ("tandra-cli sync --durable", tandra_large(True)),
        ("rsync -a", rsync_large(False)),
        ("rsync -a --fsync", rsync_large(True)),
    )
    large = {name: [] for name, _ in large_ways}
    for i in range(args.runs):
        ways = large_ways if i % 2 == 0 else tuple(reversed(large_ways))
        for name, fn in ways:
            large[name].append(fn())
    settle()
    return {k: statistics.median(v) for k, v in large.items()}


if __name__ == "__main__":
    main()

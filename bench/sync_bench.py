#!/usr/bin/env python3
"""Times `tandra-cli sync` against `cp -a`, `rsync -a` and eight parallel
`cp -a` on the same warm cache, side by side: 10,000 files of 4 KiB in 100
folders and 1,000 files of 1 MiB in 10 folders, each into an empty target, and
the update of one 1 GiB file against `cp`. tandra-cli runs with its default
jobs and with --jobs 1. Trees live outside the repository (--work, on the file
system to measure). With --cpus LIST every timed command runs under
`taskset -c LIST`.

    bench/sync_bench.py [--work DIR] [--runs N] [--cli PATH] [--cpus LIST]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PIN = []


def processors_of(listed):
    """The processors a taskset list names: "0,2-3" -> {0, 2, 3}."""
    out = set()
    for part in listed.split(","):
        first, _, last = part.partition("-")
        out.update(range(int(first), int(last or first) + 1))
    return out


SYSTEM_TIME = []  # the kernel's time of each timed command, in its order


def timed(argv):
    """Wall time of argv; its system time (with its children's) goes to SYSTEM_TIME."""
    start = time.perf_counter()
    proc = subprocess.Popen(PIN + argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"failed: {' '.join(argv)}")
    SYSTEM_TIME.append(usage.ru_stime)
    return elapsed


def make_tree(src, folders, files, size):
    marker = os.path.join(src, ".complete")
    if os.path.exists(marker):
        return
    shutil.rmtree(src, ignore_errors=True)
    block = os.urandom(size)
    for d in range(folders):
        folder = os.path.join(src, f"dir{d:03d}")
        os.makedirs(folder)
        for f in range(files):
            with open(os.path.join(folder, f"file{f:03d}.dat"), "wb") as out:
                out.write(block)
    open(marker, "w").close()


def make_large_file(path, size):
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    chunk = os.urandom(1 << 20)
    with open(path, "wb") as out:
        for _ in range(size >> 20):
            out.write(chunk)


def into_empty(cli, work, label, folders, files, size, runs):
    """Medians of each tool copying the tree into a target that does not exist."""
    src = os.path.join(work, label + "-src")
    make_tree(src, folders, files, size)
    plan = os.path.join(work, label + "-plan")
    dst = os.path.join(work, label + "-dst")

    def fresh():
        shutil.rmtree(dst, ignore_errors=True)
        subprocess.run(["sync"], check=True)  # no write-back of the run before inside this one

    # The lists of one Check into an empty target, restored before every Sync.
    fresh()
    subprocess.run([cli, "check", "--source", src, "--target", dst, "--plan", plan],
                   check=True, stdout=subprocess.DEVNULL)
    saved = {name: open(os.path.join(plan, name), "rb").read() for name in ("new.txt", "update.txt", "delete.txt")}

    def tandra(extra):
        def go():
            for name, data in saved.items():
                with open(os.path.join(plan, name), "wb") as out:
                    out.write(data)
            return timed([cli, "sync", "--plan", plan, "--yes"] + extra)
        return go

    def parallel_cp():
        os.makedirs(dst)
        names = "\0".join(sorted(n for n in os.listdir(src) if n.startswith("dir")))
        start = time.perf_counter()
        proc = subprocess.Popen(PIN + ["xargs", "-0", "-P", "8", "-I{}", "cp", "-a", os.path.join(src, "{}"), dst],
                                stdin=subprocess.PIPE)
        proc.stdin.write(names.encode())
        proc.stdin.close()
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            sys.exit("8 parallel cp -a failed")
        SYSTEM_TIME.append(usage.ru_stime)
        return time.perf_counter() - start

    tools = {
        "tandra-cli sync": tandra([]),
        "tandra-cli sync --jobs 1": tandra(["--jobs", "1"]),
        "cp -a": lambda: timed(["cp", "-a", src, dst]),
        "rsync -a": lambda: timed(["rsync", "-a", src + "/", dst + "/"]),
        "8 parallel cp -a": parallel_cp,
    }
    times = {k: [] for k in tools}
    system = {k: [] for k in tools}
    for fn in tools.values():
        fresh()
        fn()  # warm up
    for _ in range(runs):
        for k, fn in tools.items():
            fresh()
            times[k].append(fn())
            system[k].append(SYSTEM_TIME[-1])
    fresh()
    return ({k: statistics.median(v) for k, v in times.items()},
            {k: statistics.median(v) for k, v in system.items()})


def report(title, measured, target, system_target=1.3):
    med, system = measured
    print(title)
    for k, v in med.items():
        print(f"  {k:26} median {v:.3f} s   system time {system[k]:.3f} s")
    for k in ("tandra-cli sync", "tandra-cli sync --jobs 1"):
        ratio = system[k] / system["cp -a"]
        print(f"  system time, {k[11:]} / cp -a {ratio:.2f}"
              f"  (target <= {system_target}){'' if ratio <= system_target else '  MISSED'}")
    ratio = med["tandra-cli sync"] / med["cp -a"]
    print(f"  sync / cp -a               {ratio:.2f}  (target <= {target}){'' if ratio <= target else '  MISSED'}")
    print(f"  sync / rsync -a            {med['tandra-cli sync'] / med['rsync -a']:.2f}")
    print(f"  sync / 8 parallel cp -a    {med['tandra-cli sync'] / med['8 parallel cp -a']:.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "tandra-bench-sync"))
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--cli", default=os.path.join(HERE, "..", "build", "default", "cli", "tandra-cli"))
    ap.add_argument("--cpus", default=None, help="run every timed command under taskset -c CPUS")
    ap.add_argument("--no-large", action="store_true", help="leave out the 1 GiB update")
    args = ap.parse_args()
    for tool in ("cp", "rsync", "xargs") + (("taskset",) if args.cpus else ()):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing")
    if args.cpus:
        PIN.extend(["taskset", "-c", args.cpus])
    cli = os.path.abspath(args.cli)
    os.makedirs(args.work, exist_ok=True)
    fs = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "--target", args.work], capture_output=True,
                        text=True).stdout.strip()
    usable = len(os.sched_getaffinity(0)) if not args.cpus else len(processors_of(args.cpus))
    print(f"cores (nproc): {os.cpu_count()}, processors for the timed commands: {args.cpus or 'all'} "
          f"({usable}); file system of {args.work}: {fs}")

    # What each size should reach against cp -a on this many processors.
    small_target = 1.1 if usable <= 1 else 0.8 if usable < 4 else 0.5
    mib_target = 1.1 if usable <= 1 else 0.6 if usable < 4 else 0.3
    small = into_empty(cli, args.work, "small", 100, 100, 4096, args.runs)
    report(f"10,000 files of 4 KiB in 100 folders into an empty target ({args.runs} runs, warm cache)", small,
           small_target)
    mib = into_empty(cli, args.work, "mib", 10, 100, 1 << 20, args.runs)
    report(f"1,000 files of 1 MiB in 10 folders into an empty target ({args.runs} runs, warm cache)", mib,
           mib_target)
    if args.no_large:
        return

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

    # The plan's files are written durably (fsync): on the target's own ext4
    # that commit waits for the copied GiB to reach the disk, which cp never
    # waits for. The plan on tmpfs shows the copy alone.
    shm_plan = os.path.join("/dev/shm", f"tandra-bench-plan-{os.getpid()}") if os.path.isdir("/dev/shm") else None
    large = {"tandra-cli sync": [], "cp": []}
    if shm_plan:
        large["tandra-cli sync, plan on tmpfs"] = []

    def tandra_large():
        for key, where in (("tandra-cli sync", big_plan), ("tandra-cli sync, plan on tmpfs", shm_plan)):
            if where is None:
                continue
            old_target()
            subprocess.run([cli, "check", "--source", big_src, "--target", big_dst, "--plan", where],
                           check=True, stdout=subprocess.DEVNULL)
            subprocess.run(["sync"], check=True)
            large[key].append(timed([cli, "sync", "--plan", where, "--yes"]))

    def cp_large():
        old_target()
        subprocess.run(["sync"], check=True)
        large["cp"].append(timed(["cp", os.path.join(big_src, "big.bin"), target_file]))

    for i in range(args.runs):
        # Alternate the order, so that neither always follows the other's writeback.
        for fn in ((tandra_large, cp_large) if i % 2 == 0 else (cp_large, tandra_large)):
            fn()
    if shm_plan:
        shutil.rmtree(shm_plan, ignore_errors=True)
    lmed = {k: statistics.median(v) for k, v in large.items()}
    print(f"update of one 1 GiB file ({args.runs} runs)")
    for k in large:
        print(f"  {k:30} median {lmed[k]:.3f} s")
    for k in large:
        if k.startswith("tandra"):
            ratio = lmed[k] / lmed["cp"]
            print(f"  {k + ' / cp':30} {ratio:.2f}  (target <= 1.1){'' if ratio <= 1.1 else '  MISSED'}")


if __name__ == "__main__":
    main()

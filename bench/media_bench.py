#!/usr/bin/env python3
"""Times `tandra-cli sync` against `cp -a` side by side on loop images (needs
root): the update of one 1 GiB file on btrfs and xfs (where both clone) and on ext4,
and the copy of a sparse 1 GiB file (4 KiB of data at each end) on ext4, with
the space each copy takes on disk. Each Sync runs with its plan in --work, on
tmpfs, and on an ext4 image with its journal (where a plan usually lies; the
file system of --work may have none). Medians of --runs runs; the images live in
--work (outside the repository) and are unmounted and removed at the end.

    sudo bench/media_bench.py [--work DIR] [--runs N] [--cli PATH]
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
GIB = 1 << 30


def run(argv, **kw):
    return subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def timed(argv):
    subprocess.run(["sync"], check=True)  # no write-back of an earlier run inside this one
    start = time.perf_counter()
    run(argv)
    return time.perf_counter() - start


def on_disk(path):
    return os.lstat(path).st_blocks * 512


class LoopMount:
    """A file system of its own, as on a disk of its own: the image is
    allocated in full and its loop device reads and writes it directly, so
    that what is written to it never waits in the page cache of the file
    system that holds the image (where the plan lives), nor makes that file
    system's flushes wait for it."""

    def __init__(self, work, fstype, size, name=None):
        self.image = os.path.join(work, (name or fstype) + ".img")
        self.path = os.path.join(work, name or fstype)
        with open(self.image, "wb") as f:
            os.posix_fallocate(f.fileno(), 0, size)
        self.device = subprocess.run(["losetup", "--direct-io=on", "--find", "--show", self.image], check=True,
                                     capture_output=True, text=True).stdout.strip()
        try:
            mkfs = {"btrfs": ["mkfs.btrfs", "-q"], "ext4": ["mkfs.ext4", "-q", "-F"], "xfs": ["mkfs.xfs", "-q"]}[fstype]
            run(mkfs + [self.device])
            os.makedirs(self.path, exist_ok=True)
            run(["mount", self.device, self.path])
        except BaseException:
            subprocess.run(["losetup", "--detach", self.device], check=False)
            os.remove(self.image)
            raise

    def close(self):
        subprocess.run(["umount", self.path], check=False)
        subprocess.run(["losetup", "--detach", self.device], check=False)
        os.remove(self.image)


def write_random(path, size):
    chunk = os.urandom(1 << 20)
    with open(path, "wb") as out:
        for _ in range(size >> 20):
            out.write(chunk)


def write_sparse(path, size):
    with open(path, "wb") as out:
        out.truncate(size)
        out.write(os.urandom(4096))
        out.seek(size - 4096)
        out.write(os.urandom(4096))


def tandra_update(cli, src, dst, plan, name, reset_target):
    """One Check (untimed) and the timed Sync of one file."""
    reset_target()
    run([cli, "check", "--source", src, "--target", dst, "--plan", plan])
    with open(os.path.join(plan, "update.txt")) as f:
        update = f.read()
    with open(os.path.join(plan, "new.txt")) as f:
        new = f.read()
    assert name in update or name in new, (update, new)
    return timed([cli, "sync", "--plan", plan, "--yes"])


def compare(label, cli, mount, src_file_writer, size, runs, plan, journaled_plan=None):
    src = os.path.join(mount.path, "src")
    dst = os.path.join(mount.path, "dst")
    os.makedirs(src, exist_ok=True)
    os.makedirs(dst, exist_ok=True)
    src_file = os.path.join(src, "big.bin")
    dst_file = os.path.join(dst, "big.bin")
    src_file_writer(src_file, size)

    def old_target():
        if os.path.exists(dst_file):
            os.remove(dst_file)
        with open(dst_file, "wb") as out:
            out.write(b"old")
        os.utime(dst_file, (0, 0))

    # The plan's files are written durably (fsync, a few milliseconds on the
    # disk that holds the plan): the same Sync with the plan on tmpfs shows
    # the copy without that fixed cost.
    shm_plan = os.path.join("/dev/shm", f"tandra-bench-plan-{os.getpid()}") if os.path.isdir("/dev/shm") else None
    times = {"tandra-cli sync": [], "cp -a": []}
    if shm_plan:
        times["sync, plan on tmpfs"] = []
    if journaled_plan:
        times["sync, plan on ext4+journal"] = []
    sizes = {}
    for i in range(runs):
        order = ("tandra", "cp") if i % 2 == 0 else ("cp", "tandra")
        for who in order:
            if who == "tandra":
                times["tandra-cli sync"].append(tandra_update(cli, src, dst, plan, "big.bin", old_target))
                sizes["tandra-cli sync"] = on_disk(dst_file)
                if shm_plan:
                    times["sync, plan on tmpfs"].append(tandra_update(cli, src, dst, shm_plan, "big.bin",
                                                                      old_target))
                    sizes["sync, plan on tmpfs"] = on_disk(dst_file)
                if journaled_plan:
                    times["sync, plan on ext4+journal"].append(
                        tandra_update(cli, src, dst, journaled_plan, "big.bin", old_target))
                    sizes["sync, plan on ext4+journal"] = on_disk(dst_file)
                with open(dst_file, "rb") as a, open(src_file, "rb") as b:
                    if a.read(1 << 20) != b.read(1 << 20):
                        sys.exit(f"{label}: the copy differs from the source")
            else:
                old_target()
                times["cp -a"].append(timed(["cp", "-a", src_file, dst_file]))
                sizes["cp -a"] = on_disk(dst_file)
    med = {k: statistics.median(v) for k, v in times.items()}
    print(f"{label} ({runs} runs)")
    for k in times:
        print(f"  {k:26} median {med[k]:.4f} s   {sizes[k] / 1024:10.0f} KiB on disk")
    ratio = med["tandra-cli sync"] / med["cp -a"] if med["cp -a"] > 0 else float("inf")
    print(f"  sync / cp -a     {ratio:.2f}")
    if shm_plan:
        print(f"  sync with the plan on tmpfs / cp -a {med['sync, plan on tmpfs'] / med['cp -a']:.2f}")
        shutil.rmtree(shm_plan, ignore_errors=True)
    if journaled_plan:
        print(f"  sync with the plan on ext4 with a journal / cp -a "
              f"{med['sync, plan on ext4+journal'] / med['cp -a']:.2f}")
        shutil.rmtree(journaled_plan, ignore_errors=True)
    os.remove(src_file)
    os.remove(dst_file)
    return ratio, sizes


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", default=None, help="folder for the loop images (default: a new one in $TMPDIR)")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--cli", default=os.path.join(HERE, "..", "build", "default", "cli", "tandra-cli"))
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("media_bench.py mounts loop images: run it as root")
    for tool in ("mkfs.btrfs", "mkfs.ext4", "cp", "losetup"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing (scripts/install-deps.sh --tests installs it)")
    cli = os.path.abspath(args.cli)
    work = args.work or tempfile.mkdtemp(prefix="tandra-bench-media-")
    os.makedirs(work, exist_ok=True)
    # The three images are allocated in full, and all stand until the end.
    free = shutil.disk_usage(work).free
    if free < 14 * GIB:
        sys.exit(f"{work} has {free / GIB:.1f} GiB free; the images need 14 GiB")
    plan = os.path.join(work, "plan")
    print(f"cores (nproc): {os.cpu_count()}, usable: {len(os.sched_getaffinity(0))}")
    results = []
    mounts = []
    try:
        # Where a plan usually lies: a disk of its own with ext4 and its
        # journal (the folder given may be on a file system without one).
        home = LoopMount(work, "ext4", GIB // 2, name="home")
        mounts.append(home)
        journaled = os.path.join(home.path, "plan")
        btrfs = LoopMount(work, "btrfs", 4 * GIB)
        mounts.append(btrfs)
        ratio, _ = compare("update of one 1 GiB file on btrfs (a loop image)", cli, btrfs, write_random, GIB,
                           args.runs, plan, journaled)
        results.append(("1 GiB update on btrfs", ratio, 1.5))
        if shutil.which("mkfs.xfs") is not None:
            xfs = LoopMount(work, "xfs", 4 * GIB)
            mounts.append(xfs)
            ratio, _ = compare("update of one 1 GiB file on xfs (a loop image)", cli, xfs, write_random, GIB,
                               args.runs, plan, journaled)
            results.append(("1 GiB update on xfs", ratio, 1.5))
        ext4 = LoopMount(work, "ext4", 4 * GIB)
        mounts.append(ext4)
        ratio, _ = compare("update of one 1 GiB file on ext4 (a loop image)", cli, ext4, write_random, GIB,
                           args.runs, plan, journaled)
        results.append(("1 GiB update on ext4", ratio, 1.1))
        ratio, sizes = compare("sparse 1 GiB file, 4 KiB of data at each end, on ext4", cli, ext4, write_sparse, GIB,
                               args.runs, plan, journaled)
        results.append(("sparse 1 GiB file", ratio, 1.5))
        small_enough = sizes["tandra-cli sync"] <= sizes["cp -a"]
        print(f"  as small on disk as cp -a: {'yes' if small_enough else 'NO'}")
    finally:
        for m in reversed(mounts):
            m.close()
        if args.work is None:
            shutil.rmtree(work, ignore_errors=True)
    print("summary")
    for label, ratio, target in results:
        print(f"  {label:24} {ratio:5.2f} x cp -a   (target <= {target}){'' if ratio <= target else '  MISSED'}")


if __name__ == "__main__":
    main()

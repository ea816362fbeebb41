#!/usr/bin/env python3
"""Builds the Check benchmark trees: SRC with 100,000 files (0-4 KiB) in 5,000
folders, and DST, a copy of SRC in which 1% of the files are older, 1% are
missing and 1% are extra.

    make_check_tree.py WORKDIR [--files N] [--max-size BYTES]

--files 1000000 makes ten times as many files in ten times as many folders
(20 files each, in folders of 100 under top folders)."""
import argparse
import os
import random
import shutil


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("work")
    ap.add_argument("--files", type=int, default=100000)
    ap.add_argument("--max-size", type=int, default=4096)
    args = ap.parse_args()
    work = args.work
    src = os.path.join(work, "src")
    dst = os.path.join(work, "dst")
    for d in (src, dst):
        if os.path.exists(d):
            shutil.rmtree(d)
    rng = random.Random(20261222)
    files = args.files
    folders = max(1, files // 20)
    per = files // folders
    base_time = 1_700_000_000
    for fi in range(folders):
        # two levels: 50 top folders of 100 subfolders each
        rel = os.path.join(f"top{fi // 100:03d}" if folders > 10000 else f"top{fi // 100:02d}", f"dir{fi:05d}" if folders > 10000 else f"dir{fi:04d}")
        os.makedirs(os.path.join(src, rel))
        os.makedirs(os.path.join(dst, rel))
        for k in range(per):
            name = f"file{k:02d}.{rng.choice(['txt', 'dat', 'jpg', 'html', 'c'])}"
            data = os.urandom(rng.randrange(0, args.max_size + 1))
            sp = os.path.join(src, rel, name)
            with open(sp, "wb") as f:
                f.write(data)
            t = base_time + rng.randrange(0, 10_000_000)
            os.utime(sp, ns=(t * 10**9, t * 10**9))
            r = rng.random()
            if r < 0.01:
                continue  # missing in the target
            dp = os.path.join(dst, rel, name)
            with open(dp, "wb") as f:
                f.write(data)
            if r < 0.02:
                os.utime(dp, ns=((t - 3600) * 10**9,) * 2)  # older
            else:
                os.utime(dp, ns=(t * 10**9, t * 10**9))
            if r > 0.99:
                extra = os.path.join(dst, rel, "extra" + name)
                with open(extra, "wb") as f:
                    f.write(data)
    print(src)
    print(dst)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""What listing and reading the named settings costs as an INI file grows:
`tandra-cli settings list` and `settings show` (of the last setting) over INI
files of 10,000, 20,000 and 40,000 small sections (a named setting of three
keys each, GB18030 names, a "system" section and a placement section among
them), outside the repository. Medians of warm runs; the time per section
stays the same when the work grows linearly with the file.

    bench/settings_bench.py [--work DIR] [--runs N] [--cli PATH] [--sections N,N,...]
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def make_ini(path, sections):
    """Writes `sections` named settings (every tenth with a Chinese name)."""
    lines = []
    for i in range(sections):
        name = f"站点{i}" if i % 10 == 0 else f"site-{i}"
        lines.append(f"[setting-{name}]")
        lines.append(f"source=/data/source/{i}")
        lines.append(f"target=/media/usb/{i}")
        lines.append("FileDelete=False")
        if i == sections // 2:
            lines += ["[system]", f"setting={name}", "[_FmTandra]", "top=0", "left=0"]
    with open(path, "wb") as f:
        f.write(("\r\n".join(lines) + "\r\n").encode("gb18030"))
    return f"site-{sections - 1}" if (sections - 1) % 10 else f"站点{sections - 1}"


def timed(argv, expect_lines=None):
    start = time.perf_counter()
    out = subprocess.run(argv, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    elapsed = time.perf_counter() - start
    lines = out.count(b"\n")
    if expect_lines is not None and lines != expect_lines:
        sys.exit(f"{' '.join(argv)}: {lines} lines, expected {expect_lines}")
    return elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "tandra-bench-settings"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--cli", default=os.path.join(HERE, "..", "build", "default", "cli", "tandra-cli"))
    ap.add_argument("--sections", default="10000,20000,40000")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    counts = [int(n) for n in args.sections.split(",")]
    print(f"{args.runs} runs, warm cache, {os.cpu_count()} cores; INI files in {args.work}")
    print(f"{'sections':>9s} {'bytes':>10s} {'list':>9s} {'per section':>12s} {'show':>9s}")
    for count in counts:
        ini = os.path.join(args.work, f"settings-{count}.ini")
        last = make_ini(ini, count)
        list_argv = [args.cli, "settings", "list", "--ini", ini]
        show_argv = [args.cli, "settings", "show", last, "--ini", ini]
        timed(list_argv, count)  # warm the cache
        lists = [timed(list_argv, count) for _ in range(args.runs)]
        shows = [timed(show_argv, 18) for _ in range(args.runs)]
        med = statistics.median(lists)
        print(f"{count:>9,d} {os.path.getsize(ini):>10,d} {med:>8.3f}s {med / count * 1e6:>9.2f} us "
              f"{statistics.median(shows):>8.3f}s")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Times a Sync through the window against `tandra-cli sync` of the same plan:
200,000 small files in 2,000 folders (2,000 folders of 100 files of 16 bytes,
202,000 entries with the folders) into an empty target.

The window (Qt's offscreen platform, or the real one on Xvfb with --xvfb)
runs its test-only script "check,sync" on the two folders and notes the time
of each step (TANDRA_TEST_STEP_TIMES): the Sync's step runs from F6 to its
panes filled, the question and the end box answered at once. tandra-cli
checks once; each of its Syncs gets the plan folder as that Check left it.
Every Sync starts from a freshly emptied target, after `sync` has put the
earlier run's writes on the disk. The runs alternate between the two; both
are pinned to the same processors (--cpus, 8,9 by default).

    bench/window_sync_bench.py [--work DIR] [--build DIR] [--runs N] [--cpus LIST]
                               [--folders N] [--files N] [--size BYTES] [--xvfb]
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
sys.path.insert(0, HERE)
from window_latency_bench import Session  # noqa: E402


def make_tree(src, folders, files, size):
    """The source tree, made once for its shape (noted beside it, not in it)."""
    shape = src + ".shape"
    wanted = f"{folders} {files} {size}"
    if os.path.exists(shape) and open(shape).read() == wanted:
        return
    shutil.rmtree(src, ignore_errors=True)
    block = os.urandom(size)
    for d in range(folders):
        folder = os.path.join(src, f"dir{d:04d}")
        os.makedirs(folder)
        for f in range(files):
            with open(os.path.join(folder, f"file{f:03d}.dat"), "wb") as out:
                out.write(block)
    with open(shape, "w") as f:
        f.write(wanted)


def empty_target(dst):
    shutil.rmtree(dst, ignore_errors=True)
    os.makedirs(dst)
    subprocess.run(["sync"], check=True)


def cli_sync(cli, plan, kept_plan, dst, pin):
    empty_target(dst)
    shutil.rmtree(plan, ignore_errors=True)
    shutil.copytree(kept_plan, plan, symlinks=True)
    start = time.perf_counter()
    proc = subprocess.Popen(pin + [cli, "sync", "--plan", plan, "--yes"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"tandra-cli sync failed: {os.waitstatus_to_exitcode(status)}")
    return elapsed, usage.ru_utime + usage.ru_stime


def window_sync(window_exe, home, src, dst, pin, display):
    """The window's Check and Sync (each its seconds and processor seconds), and
    the whole process's seconds."""
    empty_target(dst)
    times = os.path.join(home, "steps.txt")
    if os.path.exists(times):
        os.remove(times)
    env = dict(os.environ, HOME=home, LANG="C.UTF-8", TANDRA_TEST_CHECK_SOURCE=src, TANDRA_TEST_CHECK_TARGET=dst,
               TANDRA_TEST_SCRIPT="check,sync", TANDRA_TEST_STEP_TIMES=times)
    if display:
        env.update(DISPLAY=display, QT_QPA_PLATFORM="xcb")
    else:
        env["QT_QPA_PLATFORM"] = "offscreen"
    start = time.perf_counter()
    subprocess.run(pin + [window_exe], check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    steps = {}
    with open(times) as f:
        for line in f:
            words = line.split()
            steps[words[2]] = (float(words[4]), float(words[6]))
    if set(steps) != {"check", "sync"}:
        raise SystemExit(f"the window noted the steps {sorted(steps)}")
    return steps["check"], steps["sync"], elapsed


def count_files(root):
    return sum(len(files) for _, _, files in os.walk(root))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "tandra-bench-window-sync"))
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build", "default"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cpus", default="8,9", help="taskset -c LIST for both programs ('' for none)")
    ap.add_argument("--folders", type=int, default=2000)
    ap.add_argument("--files", type=int, default=100)
    ap.add_argument("--size", type=int, default=16)
    ap.add_argument("--xvfb", action="store_true", help="the window on Xvfb with openbox instead of offscreen")
    args = ap.parse_args()
    pin = ["taskset", "-c", args.cpus] if args.cpus else []
    cli = os.path.join(args.build, "cli", "tandra-cli")
    src, dst = os.path.join(args.work, "src"), os.path.join(args.work, "dst")
    plan, kept_plan = os.path.join(args.work, "plan"), os.path.join(args.work, "plan-checked")
    os.makedirs(args.work, exist_ok=True)
    make_tree(src, args.folders, args.files, args.size)
    files = args.folders * args.files
    # The Check whose plan every Sync of tandra-cli starts from.
    empty_target(dst)
    shutil.rmtree(plan, ignore_errors=True)
    shutil.rmtree(kept_plan, ignore_errors=True)
    subprocess.run([cli, "check", "--source", src, "--target", dst, "--plan", kept_plan], check=True,
                   stdout=subprocess.DEVNULL)
    # The window keeps its INI and log beside a copy of itself.
    home = tempfile.mkdtemp(prefix="tandra-window-sync-")
    window_exe = os.path.join(home, "tandra")
    shutil.copy(os.path.join(args.build, "ui", "tandra"), window_exe)
    session = Session(None) if args.xvfb else None
    try:
        cli_times, cli_cpu, window_times, window_cpu, check_times = [], [], [], [], []
        for run in range(args.runs):
            elapsed, cpu = cli_sync(cli, plan, kept_plan, dst, pin)
            cli_times.append(elapsed)
            cli_cpu.append(cpu)
            if count_files(dst) != files:
                raise SystemExit(f"tandra-cli left {count_files(dst)} files in the target, not {files}")
            check, sync, whole = window_sync(window_exe, home, src, dst, pin, session.display if session else "")
            if count_files(dst) != files:
                raise SystemExit(f"the window left {count_files(dst)} files in the target, not {files}")
            window_times.append(sync[0])
            window_cpu.append(sync[1])
            check_times.append(check[0])
            print(f"run {run + 1}: tandra-cli sync {elapsed:.2f} s ({cpu:.2f} s cpu), window Sync {sync[0]:.2f} s "
                  f"({sync[1]:.2f} s cpu; its Check {check[0]:.2f} s, the whole process {whole:.2f} s)", flush=True)
    finally:
        if session:
            session.close()
        shutil.rmtree(dst, ignore_errors=True)
        shutil.rmtree(plan, ignore_errors=True)
        shutil.rmtree(home, ignore_errors=True)
    c, w = statistics.median(cli_times), statistics.median(window_times)
    cc, wc = statistics.median(cli_cpu), statistics.median(window_cpu)
    where = f"cpus {args.cpus}" if args.cpus else "no pinning"
    print(f"== {files + args.folders:,} entries ({args.folders} folders of {args.files} files of {args.size} bytes) "
          f"into an empty target, {where}, window on {'Xvfb' if session else 'offscreen'}, medians of {args.runs}")
    print(f"tandra-cli sync --plan --yes     {c:.3f} s  ({cc:.3f} s of processor time)")
    print(f"window, F6 after its Check       {w:.3f} s  ({wc:.3f} s of processor time; "
          f"its Check {statistics.median(check_times):.3f} s)")
    print(f"window Sync / cli                {w / c:.2f}  (target <= 1.1; processor time {wc / cc:.2f})")


if __name__ == "__main__":
    main()

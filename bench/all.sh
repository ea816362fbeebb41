#!/usr/bin/env bash
# Runs every benchmark of the copy and the Check in one go, on one machine
# state, and keeps what each printed in OUT (default: a new folder in $TMPDIR):
# the local Sync on all processors and on two, the loop images (btrfs, xfs,
# ext4, the sparse file), the sshfs share on all processors and with the whole
# share (sshd and sshfs included) on two, the system calls per file, the Check
# of 100,000 and of 1,000,000 files, the memory of a Sync of 1,000,000 entries,
# and the listing of 40,000 named settings.
# As root (loop images, FUSE, sshd).
#
#     sudo bench/all.sh [OUT] [RUNS]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="${1:-$(mktemp -d "${TMPDIR:-/tmp}/tandra-bench-all-XXXXXX")}"
runs="${2:-7}"
work="${TANDRA_BENCH_WORK:-${TMPDIR:-/tmp}/tandra-bench}"
mkdir -p "$out" "$work"
two="$(python3 -c 'import os; print(",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:2]))')"
step() {
  local name="$1"
  shift
  echo "== $name"
  "$@" 2>&1 | tee "$out/$name.txt"
}
step sync python3 "$here/sync_bench.py" --work "$work/sync" --runs "$runs"
step sync-2cpu python3 "$here/sync_bench.py" --work "$work/sync" --runs "$runs" --cpus "$two" --no-large
step media python3 "$here/media_bench.py" --runs "$runs"
step share python3 "$here/share_bench.py" --runs "$runs"
step share-2cpu taskset -c "$two" python3 "$here/share_bench.py" --runs "$runs"
step calls python3 "$here/calls_bench.py" --work "$work/calls"
step update python3 "$here/update_bench.py" --work "$work/update" --runs "$runs"
step check-100k python3 "$here/check_bench.py" --work "$work/check100k" --runs "$runs"
step check-100k-2cpu python3 "$here/check_bench.py" --work "$work/check100k" --runs "$runs" --cpus "$two"
step check-1m python3 "$here/check_bench.py" --work "$work/check1m" --runs 3 --files 1000000 --max-size 512
step sync-memory python3 "$here/sync_memory_bench.py" --work "$work/memory" --runs 3
step settings python3 "$here/settings_bench.py" --work "$work/settings" --runs "$runs"
echo "results in $out"

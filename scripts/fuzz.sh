#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default
# 60), starting from the seed corpus in fuzz/corpus (TANDRA_FUZZ_TARGETS picks
# which). Crashes are written to
# build/fuzz/crashes/ and make the script fail.
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
bash scripts/install-deps.sh
need=()
for p in clang libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then SUDO=(); else SUDO=(sudo); fi
  "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DTANDRA_FUZZ=ON -DTANDRA_BUILD_TESTS=OFF -DTANDRA_BUILD_UI=OFF -DTANDRA_WERROR=ON >/dev/null
cmake --build build/fuzz
mkdir -p build/fuzz/crashes
for target in ${TANDRA_FUZZ_TARGETS:-ini filters list_line plan}; do
  corpus="build/fuzz/corpus-$target"
  mkdir -p "$corpus"
  echo "== ${target}_fuzzer for ${seconds}s"
  # TANDRA_FUZZ_SEED fixes the sequence of inputs (CI uses it, so its runs repeat).
  "build/fuzz/fuzz/${target}_fuzzer" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
    ${TANDRA_FUZZ_SEED:+-seed=$TANDRA_FUZZ_SEED} \
    -artifact_prefix="build/fuzz/crashes/${target}-" -print_final_stats=1 "$corpus" "fuzz/corpus/$target"
done

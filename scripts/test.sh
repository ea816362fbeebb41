#!/usr/bin/env bash
# Builds Tandra and runs every test, under the default preset and under the
# sanitizer preset (AddressSanitizer + UndefinedBehaviorSanitizer).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --workflow --preset default
cmake --workflow --preset asan

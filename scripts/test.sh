#!/usr/bin/env bash
# Builds Tandra and runs every test, under the default preset and under the
# sanitizer preset (AddressSanitizer + UndefinedBehaviorSanitizer), having
# installed what building the window and running the tests need.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --tests
cmake --workflow --preset default
cmake --workflow --preset asan

#!/usr/bin/env bash
# Refreshes the pictures in docs/screenshots/: the real window under Xvfb
# with the openbox window manager, through the window tests (their
# Screenshots case runs only here). Look at every one: each Chinese text must
# render, and nothing may be cut off.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --tests
cmake --preset default >/dev/null
cmake --build --preset default --target window_x11_tests
shots="$(mktemp -d "${TMPDIR:-/tmp}/tandra-shots-XXXXXX")"
trap 'rm -rf "$shots"' EXIT
TANDRA_SHOT_DIR="$shots" build/default/tests/ui/window_x11_tests
mkdir -p docs/screenshots
names="settings running results done input question options versions"
for name in $names; do
  cp "$shots/$name.png" docs/screenshots/
done
echo "docs/screenshots/: $names (.png)"

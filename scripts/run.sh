#!/usr/bin/env bash
# Builds Tandra and starts its window. Without a display it says so and
# shows the main job with tandra-cli on a small sample tree instead: a Check
# of a source folder against a target folder, written to a plan folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target tandra tandra-cli
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec build/default/ui/tandra
fi
echo "No display (DISPLAY and WAYLAND_DISPLAY are unset): showing tandra-cli instead."

demo="$(mktemp -d "${TMPDIR:-/tmp}/tandra-demo-XXXXXX")"
mkdir -p "$demo/source/docs" "$demo/source/photos" "$demo/target/docs" "$demo/target/old"
echo "plan v2" > "$demo/source/docs/plan.txt"
echo "notes"   > "$demo/source/docs/notes.txt"
echo "jpeg"    > "$demo/source/photos/summer.jpg"
echo "plan v1" > "$demo/target/docs/plan.txt"
touch -d "2 days ago" "$demo/target/docs/plan.txt"
echo "notes"   > "$demo/target/docs/notes.txt"
touch -r "$demo/source/docs/notes.txt" "$demo/target/docs/notes.txt"
echo "stale"   > "$demo/target/old/stale.txt"

echo "Sample tree: $demo"
echo "\$ tandra-cli check --source $demo/source --target $demo/target --plan $demo/plan"
build/default/cli/tandra-cli check --source "$demo/source" --target "$demo/target" --plan "$demo/plan"
for list in new update delete; do
  echo "--- $demo/plan/$list.txt"
  cat "$demo/plan/$list.txt"
done

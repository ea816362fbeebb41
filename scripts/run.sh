#!/usr/bin/env bash
# Builds Tandra and starts its window, having installed only what building
# and running the window needs (scripts/test.sh installs the tests' packages).
# Without a display it says so and shows the main job with tandra-cli on a
# small sample tree instead: a Check of a source folder against a target
# folder, written to a plan folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The test suites stay in the build where their packages are installed; the
# presets turn them on again for scripts/test.sh.
tests=OFF
if bash scripts/install-deps.sh --have-tests; then tests=ON; fi
cmake --preset default -DTANDRA_BUILD_TESTS="$tests" >/dev/null
cmake --build --preset default --target tandra tandra-cli
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  # The built window runs as a copy unpacked into a folder of one's own: it
  # keeps tandra.ini beside itself (config/app_files.h has the rule), and
  # reports an INI file missing there at its start, as it must for a copy
  # whose INI was removed. A copy as a user receives it comes with its INI,
  # so the build folder is laid out like one: when no INI is there,
  # tandra-cli saves the setting "默认" into it, every option at its
  # default. So the file holds the program's own defaults, written by its own
  # code, never a copy kept here that could drift from them (an installed
  # window makes the same file at its first start, config/default_ini.h).
  # Where the build folder is not the user's own, the window keeps its INI in
  # the XDG folder instead and makes it there itself.
  ini="$PWD/build/default/ui/tandra.ini"
  if [ ! -e "$ini" ] && [ ! -L "$ini" ]; then
    status=0
    said="$(build/default/cli/tandra-cli settings save 默认 --ini "$ini" 2>&1 >/dev/null)" || status=$?
    # tandra-cli notes that the file it is making was missing; anything
    # else it says is shown.
    said="$(grep -vxF "tandra-cli: 配置文件不存在: $ini" <<<"$said" || true)"
    if [ -n "$said" ]; then echo "$said" >&2; fi
    if [ "$status" -ne 0 ]; then
      echo "run.sh: could not make $ini" >&2
      exit "$status"
    fi
    echo "Made $ini with the default settings."
  fi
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

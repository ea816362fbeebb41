#!/usr/bin/env bash
# Starts the real window under Xvfb on a small sample tree and saves a
# screenshot of the settings page and of the results after a Check into
# docs/screenshots/ (look at them: every Chinese text must render).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
if ! command -v xvfb-run >/dev/null; then
  if [ "$(id -u)" -eq 0 ]; then apt-get install -y -qq xvfb xauth; else sudo apt-get install -y -qq xvfb xauth; fi
fi
cmake --preset default >/dev/null
cmake --build --preset default --target tandra
demo="$(mktemp -d "${TMPDIR:-/tmp}/tandra-shots-XXXXXX")"
mkdir -p "$demo/源文件/文档" "$demo/源文件/照片" "$demo/目标/文档" "$demo/目标/旧"
echo v2 > "$demo/源文件/文档/计划.txt"; echo x > "$demo/源文件/照片/夏天.jpg"
echo v1 > "$demo/目标/文档/计划.txt"; touch -d "2 days ago" "$demo/目标/文档/计划.txt"
echo old > "$demo/目标/旧/过期.txt"
mkdir -p docs/screenshots
XDG_CONFIG_HOME="$demo/config" XDG_STATE_HOME="$demo/state" \
TANDRA_TEST_CHECK_SOURCE="$demo/源文件" TANDRA_TEST_CHECK_TARGET="$demo/目标" \
TANDRA_TEST_SHOT_SETTINGS="$PWD/docs/screenshots/settings.png" \
TANDRA_TEST_SHOT_RESULTS="$PWD/docs/screenshots/results.png" \
  xvfb-run -a -s "-screen 0 1024x768x24" build/default/ui/tandra
rm -rf "$demo"
echo "docs/screenshots/settings.png docs/screenshots/results.png"

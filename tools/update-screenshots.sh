#!/usr/bin/env bash
# Refreshes the README's screenshots (docs/window-*.png) from a run of the window
# program's end-to-end test, so that they show what today's program shows.
#   tools/update-screenshots.sh [BUILD-DIR]    (default build-win64; configured and built here)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-win64}
cd "$root"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target TavikMaya crash_test hold_file
tests/app/window_e2e_test.sh "$build"
tests/app/window_dpi_test.sh "$build"
for name in start scanning finished failure-reason names keyboard-focus; do
  cp "$build/artifacts/window-$name.png" "docs/window-$name.png"
done
cp "$build/artifacts/window-dpi-144.png" docs/window-start-150.png
echo "docs/window-*.png refreshed from $build/artifacts"

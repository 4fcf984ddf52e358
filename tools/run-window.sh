#!/usr/bin/env bash
# Installs what is missing, builds the window program TavikMaya.exe (x86_64) and runs it
# under Wine with FOLDER as drive D:. Its Wine prefix is confined: "开始扫描" scans C:
# (the prefix) and D: (FOLDER) and nothing else, neither the Linux root nor the home folder.
# Without a display (no DISPLAY set) it runs on a virtual Xvfb screen and keeps a
# screenshot of it up to date.
#   tools/run-window.sh [FOLDER]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-window-win64
state=$build/wine
folder=${1:-}
if [ -n "$folder" ]; then
  [ -d "$folder" ] || { echo "run-window: $folder is not a folder" >&2; exit 2; }
  folder=$(realpath "$folder")
fi

"$root/tools/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DTAVIK_TESTS=OFF -DTAVIK_BENCH=OFF >/dev/null
cmake --build "$build" --target TavikMaya >/dev/null

export TAVIK_WINE_STATE=$state
mkdir -p "$state"
"$root/tools/wine-run.sh" cmd /c exit >/dev/null 2>&1 || true  # makes the prefix
"$root/tools/wine-isolate.sh" "$state/prefix"
# wine-run.sh maps D: to state/drive-d: that is FOLDER, or an empty folder.
rm -rf "$state/drive-d"
if [ -n "$folder" ]; then
  ln -s "$folder" "$state/drive-d"
  echo "run-window: D: is $folder"
else
  mkdir -p "$state/drive-d"
  echo "run-window: no FOLDER given; D: is the empty folder $state/drive-d"
fi

# The log "TavikMaya.log" lands in the program's current folder, C:\TavikMaya.
appdir=$state/prefix/drive_c/TavikMaya
mkdir -p "$appdir"
cp "$build/app/TavikMaya.exe" "$appdir/"
echo "run-window: the scan log will be $appdir/TavikMaya.log"

if [ -z "${DISPLAY:-}" ]; then
  . "$root/tools/xvfb.sh"
  xvfb_pid=
  trap '[ -n "$xvfb_pid" ] && kill $xvfb_pid 2>/dev/null || true' EXIT
  start_xvfb 500 899 || { echo "run-window: no virtual screen could be started" >&2; exit 1; }
  shot=$build/window.png
  (while kill -0 "$xvfb_pid" 2>/dev/null; do import -window root "$shot.tmp.png" && mv -f "$shot.tmp.png" "$shot"; sleep 2; done) 2>/dev/null &
  shooter=$!
  trap 'kill $shooter $xvfb_pid 2>/dev/null || true' EXIT
  echo "run-window: no DISPLAY: running on the virtual screen $DISPLAY (Xvfb, 1024x768)."
  echo "run-window: a screenshot of it is written to $shot every 2 seconds;"
  echo "run-window: drive it with e.g.  DISPLAY=$DISPLAY xdotool mousemove 432 478 click 1   (开始扫描)"
fi

cd "$appdir"
status=0
"$root/tools/wine-run.sh" 'C:\TavikMaya\TavikMaya.exe' || status=$?
echo "run-window: TavikMaya.exe ended with exit code $status"
exit $status

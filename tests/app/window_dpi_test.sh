#!/usr/bin/env bash
# The window program at 96, 120, 144 and 192 dots per inch (Wine's LogPixels setting),
# each on an Xvfb screen large enough for it: the window's size scales, the buttons sit
# at their scaled places, the title's glyphs grow with the scale, and at 96 the window is
# pixel for pixel the one the end-to-end test shows. Screenshots go to BUILD-DIR/artifacts/
# (window-dpi-N.png, the window alone).
#   tests/app/window_dpi_test.sh BUILD-DIR    (BUILD-DIR/app/TavikMaya.exe)
set -euo pipefail

build=$(realpath "$1")
root=$(cd "$(dirname "$0")/../.." && pwd)
state=$build/wine-dpi
prefix=$state/prefix
artifacts=$build/artifacts
export TAVIK_WINE_STATE=$state WINEPREFIX=$prefix WINEDEBUG=-all
mkdir -p "$state" "$artifacts"
rm -f "$artifacts"/window-dpi-*.png

fail() {
  echo "window dpi: FAILED: $*"
  exit 1
}
step() { echo "window dpi: $*"; }

. "$root/tools/xvfb.sh"
trap end_window_session EXIT
start_xvfb 800 899 1600x1200 || fail "Xvfb did not start"

"$root/tools/wine-run.sh" cmd /c exit >/dev/null 2>&1 || true
"$root/tools/wine-isolate.sh" "$prefix"
mkdir -p "$state/drive-d"
appdir=$prefix/drive_c/tavik-dpi
mkdir -p "$appdir"
cp "$build/app/TavikMaya.exe" "$appdir/"

scale() { echo $((($1 * dpi + 48) / 96)); }  # a 96-DPI length at dpi, rounded
geometry() { xwininfo -root -tree | grep -oE " $(scale 708)x$(scale 477)\+[0-9]+\+[0-9]+ " | head -1 | tr -d ' '; }
has_window() { [ -n "$(geometry)" ]; }
pixel() {  # pixel FILE X Y (window coordinates): "r g b"
  convert "$1" -depth 8 -crop "1x1+$2+$3" +repage txt:- | sed -n 's/^0,0: *(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1 \2 \3/p'
}
is_orange() { read -r r g b <<<"$(pixel "$@")"; [ "$r" -ge 220 ] && [ "$g" -ge 100 ] && [ "$g" -le 170 ] && [ "$b" -le 60 ]; }
is_white() { read -r r g b <<<"$(pixel "$@")"; [ "$r" -ge 250 ] && [ "$g" -ge 250 ] && [ "$b" -ge 250 ]; }
ink_rows() {  # ink_rows FILE X Y W H: rows from the first to the last holding dark text ink
  convert "$1" -depth 8 -crop "$4x$5+$2+$3" +repage txt:- |
    sed -n 's/^[0-9]*,\([0-9]*\): *(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1 \2 \3 \4/p' |
    awk '$2 < 140 && $3 < 140 && $4 < 140 { if (min == "" || $1 < min) min = $1; if ($1 > max) max = $1 } END { print (min == "" ? 0 : max - min + 1) }'
}

previous_ink=0
for dpi in 96 120 144 192; do
  step "LogPixels $dpi"
  wineserver -k 2>/dev/null || true
  "$root/tools/wine-run.sh" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
  wineserver -w
  (cd "$appdir" && exec "$root/tools/wine-run.sh" 'C:\tavik-dpi\TavikMaya.exe') >"$state/app.out" 2>&1 &
  app_pid=$!
  wait_for 60 has_window || fail "no $(scale 708)x$(scale 477) window at $dpi DPI: $(xwininfo -root -tree | grep -i tavik || true)"
  sleep 1.5
  geo=$(geometry)
  shot=$artifacts/window-dpi-$dpi.png
  import -window root -crop "$geo" +repage "$shot"
  # The two orange buttons at their scaled places: orange just inside each edge, white
  # just outside (the 96-DPI places are 199,313 and 359,313, 150x40).
  for bx in 199 359; do
    x0=$(scale $bx) y0=$(scale 313) x1=$(($(scale $((bx + 150))) - 1)) y1=$(($(scale 353) - 1))
    ym=$(((y0 + y1) / 2)) xm=$(((x0 + x1) / 2))
    is_orange "$shot" $((x0 + 1)) "$ym" && is_orange "$shot" $((x1 - 1)) "$ym" && is_orange "$shot" "$xm" $((y0 + 1)) &&
      is_orange "$shot" "$xm" $((y1 - 1)) || fail "the button at $bx,313 is not orange at its place at $dpi DPI"
    is_white "$shot" $((x0 - 3)) "$ym" && is_white "$shot" $((x1 + 3)) "$ym" && is_white "$shot" "$xm" $((y0 - 3)) &&
      is_white "$shot" "$xm" $((y1 + 3)) || fail "the button at $bx,313 reaches beyond its place at $dpi DPI"
  done
  # The title's glyphs (96-DPI place 63,20 to 267,50) grow with the scale.
  ink=$(ink_rows "$shot" "$(scale 63)" "$(scale 20)" "$(scale 204)" "$(scale 30)")
  step "$dpi DPI: window $geo, title glyphs $ink rows high"
  [ "$ink" -gt "$previous_ink" ] || fail "the title is not taller at $dpi DPI ($ink rows, $previous_ink before)"
  if [ "$dpi" = 96 ] && [ -f "$artifacts/window-start.png" ]; then
    [ "$(convert "$shot" -depth 8 rgb:- | md5sum)" = "$(convert "$artifacts/window-start.png" -depth 8 rgb:- | md5sum)" ] ||
      fail "at 96 DPI the window differs from the end-to-end test's start page"
  fi
  previous_ink=$ink
  xdotool key Escape
  wait_for 30 bash -c "! kill -0 $app_pid 2>/dev/null" || fail "Esc did not close the window at $dpi DPI"
  app_pid=""
done
step "passed (screenshots in $artifacts)"

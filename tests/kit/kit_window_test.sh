#!/usr/bin/env bash
# The kit's window under Wine on a private X display: kit_window_test.exe builds a
# layered window from the test skin; this script finds it by its size, drives it with
# real mouse input (xdotool) and checks what it shows (screenshots) and reports (stdout).
#   tests/kit/kit_window_test.sh BUILD_DIR
# Screenshots and the program's output are kept in BUILD_DIR/artifacts/kit_window/.
set -euo pipefail

build=$(realpath "$1")
exe=$build/tests/kit_window_test.exe
root=$(cd "$(dirname "$0")/../.." && pwd)
art=$build/artifacts/kit_window
mkdir -p "$art"
rm -f "$art"/*.png "$art"/*.log
events=$art/events.log

# A prefix of its own: Wine's desktop process keeps the X display it first saw, and the
# other Wine steps start and stop displays of their own.
state=$build/kit-window-wine
export WINEPREFIX=$state/prefix

fail() {
  echo "kit window: $*"
  exit 1
}

xvfb_pid=
app=
cleanup() {
  [ -n "$app" ] && kill "$app" 2>/dev/null
  [ -f "$WINEPREFIX/system.reg" ] && wineserver -k 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  true
}
trap cleanup EXIT
. "$root/tools/xvfb.sh"
start_xvfb 700 799 || fail "no virtual screen on a free display"

TAVIK_WINE_STATE=$state "$root/tools/wine-run.sh" "$exe" >"$events" 2>"$art/stderr.log" &
app=$!

window_geometry() { xwininfo -root -tree | grep -oE ' 480x360\+[0-9]+\+[0-9]+' | head -n 1 | tr -d ' '; }
has_window() { [ -n "$(window_geometry)" ]; }
# The program's stdout is Windows text: lines end in CR LF.
logged() { tr -d '\r' <"$events" | grep -qxF "$1"; }

wait_for 180 has_window || fail "no 480x360 window appeared; output: $(cat "$events" "$art/stderr.log")"
wait_for 20 logged windowinit || fail "no windowinit; output: $(cat "$events")"
geometry=$(window_geometry)
wx=$(echo "$geometry" | cut -d+ -f2)
wy=$(echo "$geometry" | cut -d+ -f3)
# Centred on the work area, which is the whole 1024x768 screen without a task bar.
[ "$wx,$wy" = "272,204" ] || fail "window at $wx,$wy, expected 272,204 (centred)"

shot() { import -window root "$art/$1.png"; }
# pixel SHOT X Y: the colour at window point X,Y as RRGGBB.
pixel() { convert "$art/$1.png" -format '%[hex:p{'$((wx + $2))','$((wy + $3))'}]' info: | cut -c1-6; }
expect_pixel() {  # expect_pixel SHOT X Y RRGGBB WHAT
  local got
  got=$(pixel "$1" "$2" "$3")
  [ "$got" = "$4" ] || fail "$5: $1 at $2,$3 is $got, expected $4"
}
expect_not_pixel() {  # expect_not_pixel SHOT X Y RRGGBB WHAT
  local got
  got=$(pixel "$1" "$2" "$3")
  [ "$got" != "$4" ] || fail "$5: $1 at $2,$3 is $got"
}
# count_other SHOT X Y W H RRGGBB: how many pixels of the rectangle differ from the colour.
count_other() {
  convert "$art/$1.png" -crop "$4x$5+$((wx + $2))+$((wy + $3))" +repage txt:- | tail -n +2 | grep -vic "#$6" || true
}
# settle SHOT X Y RRGGBB: screenshots until the pixel shows the colour (repaints are asynchronous).
settle() {
  local until=$((SECONDS + 10))
  while :; do
    shot "$1"
    [ "$(pixel "$1" "$2" "$3")" = "$4" ] && return 0
    [ $SECONDS -lt $until ] || return 0
    sleep 0.2
  done
}
click_count() { tr -d '\r' <"$events" | grep -cxF "click $1" || true; }
mouse() { xdotool mousemove $((wx + $1)) $((wy + $2)); }

# Window points from the layout: content inset 10,6,10,14; title band 40 high; tab page below.
settle initial 35 171 FF8000

# The layered image: corner cells are copied, not stretched (one-pixel markers stay one
# pixel at the same place), the panel is white and the shadow margin is not.
expect_pixel initial 4 2 0000FF "top-left corner marker"
expect_pixel initial 475 352 00FF00 "bottom-right corner marker"
for p in "4 1" "4 3" "3 2" "5 2"; do expect_not_pixel initial $p 0000FF "top-left marker stretched"; done
for p in "475 351" "475 353" "474 352" "476 352"; do expect_not_pixel initial $p 00FF00 "bottom-right marker stretched"; done
expect_pixel initial 12 250 FFFFFF "panel"
expect_not_pixel initial 5 250 FFFFFF "left shadow margin"
expect_not_pixel initial 240 352 FFFFFF "bottom shadow margin"

# A button face from the normal cell, its 2-pixel border kept by the nine-grid although the
# 26-pixel cell is stretched to 100; the disabled button from the disabled cell.
expect_pixel initial 35 171 FF8000 "normal button face"
expect_pixel initial 31 182 A04000 "button border"
expect_pixel initial 32 182 FF8000 "button face next to its border"
expect_pixel initial 275 171 B0B0B0 "disabled button face"
expect_pixel initial 80 96 3060C0 "page 0 colour block"

# Text: the title has ink inside its rectangle and none beside it; the multi-line text
# reaches its lower half, so it wrapped.
ink=$(count_other initial 20 14 200 24 FFFFFF)
[ "$ink" -gt 40 ] || fail "title text: $ink non-white pixels"
[ "$(count_other initial 230 14 180 24 FFFFFF)" -eq 0 ] || fail "ink beside the title"
ink=$(count_other initial 270 106 180 40 FFFFFF)
[ "$ink" -gt 20 ] || fail "multi-line text did not wrap: $ink pixels in its lower half"

# A window without a layered image is painted through WM_PAINT just the same.
xwininfo -root -tree | grep -qE ' 200x100\+20\+20 ' || fail "no plain 200x100 window at 20,20"
plain() { convert "$art/initial.png" -format '%[hex:p{'$((20 + $1))','$((20 + $2))'}]' info: | cut -c1-6; }
[ "$(plain 35 35)" = 20A040 ] || fail "plain window: colour block is $(plain 35 35)"
[ "$(plain 150 80)" = FFFFFF ] || fail "plain window: background is $(plain 150 80)"
ink=$(convert "$art/initial.png" -crop 120x30+90+30 +repage txt:- | tail -n +2 | grep -vic '#FFFFFF' || true)
[ "$ink" -gt 20 ] || fail "plain window: text has $ink pixels"

# The caption rule through WM_NCHITTEST: the title drags, a caption button and the page click.
for line in "hittest label_title 2" "hittest btn_close 1" "hittest btn_click 1" "findcontrol label_title label_title" \
  "findcontrol btn_close btn_close"; do
  logged "$line" || fail "expected '$line' in: $(cat "$events")"
done

# Hot, pushed, one click, and back to normal when the mouse leaves the window.
mouse 80 182
settle hover 35 171 FFB060
expect_pixel hover 35 171 FFB060 "hot button face"
xdotool mousedown 1
settle pressed 35 171 C04000
expect_pixel pressed 35 171 C04000 "pushed button face"
xdotool mouseup 1
wait_for 10 logged "click btn_click" || fail "no click notification"
sleep 1
[ "$(click_count btn_click)" -eq 1 ] || fail "$(click_count btn_click) click notifications for one click"
xdotool mousemove 5 5
settle left 35 171 FF8000
expect_pixel left 35 171 FF8000 "button face after the mouse left the window"

# Dragging the title moves the window; the close button in the same caption is a button.
mouse 120 26
xdotool mousedown 1
sleep 0.3
xdotool mousemove_relative -- 20 15
sleep 0.3
xdotool mousemove_relative -- 20 15
sleep 0.3
xdotool mouseup 1
wait_for 10 test "$(window_geometry)" = "480x360+$((wx + 40))+$((wy + 30))" ||
  fail "dragging the title left the window at $(window_geometry), expected +$((wx + 40))+$((wy + 30))"
wx=$((wx + 40))
wy=$((wy + 30))
[ "$(click_count btn_click)" -eq 1 ] || fail "the drag produced a click"

# The tab: a click on "btn_next" shows the list page.
mouse 200 182
xdotool click 1
wait_for 10 logged "click btn_next" || fail "no click on btn_next"
settle page1 300 60 E0E0E0
expect_pixel page1 300 60 E0E0E0 "list header on page 1"
expect_not_pixel page1 80 96 3060C0 "page 0 still shown"

# The wheel over the list scrolls it: the rows change and the thumb moves down the rail.
thumb_top() {  # the first rail point (x = 462) showing a thumb colour
  local y c
  for y in $(seq 92 330); do
    c=$(pixel "$1" 462 "$y")
    case $c in 3070E0 | 5090FF | 1050B0) echo "$y"; return ;; esac
  done
  echo none
}
mouse 200 300
sleep 0.5
shot before_wheel
before=$(thumb_top before_wheel)
[ "$before" = 92 ] || fail "thumb at $before before scrolling, expected at the top (92)"
xdotool click 5 click 5 click 5
sleep 0.5
shot scrolled
for _ in $(seq 20); do
  after=$(thumb_top scrolled)
  [ "$after" != "$before" ] && break
  sleep 0.3
  shot scrolled
done
[ "$after" != none ] && [ "$after" -gt "$before" ] || fail "thumb at $after after the wheel, was at $before"
rows="440x260+$((wx + 10))+$((wy + 80))"
convert "$art/before_wheel.png" -crop "$rows" +repage "$art/rows_before.png"
convert "$art/scrolled.png" -crop "$rows" +repage "$art/rows_after.png"
changed=$(compare -metric AE "$art/rows_before.png" "$art/rows_after.png" null: 2>&1 || true)
rm -f "$art/rows_before.png" "$art/rows_after.png"
[ "${changed%% *}" != 0 ] || fail "rows unchanged after the wheel"

# The close button ends the program normally.
mouse 440 26
xdotool click 1
wait_for 20 logged "exit 3" || fail "the window did not close: $(cat "$events")"
status=0
wait "$app" || status=$?
app=
[ "$status" -eq 0 ] || fail "exit status $status"
echo "kit window: passed"

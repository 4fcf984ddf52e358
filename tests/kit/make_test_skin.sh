#!/usr/bin/env bash
# Draws the pictures of the window test's skin into tests/kit/skin/. The pictures are
# committed; the build never runs this script. Every colour below is one that
# kit_window_test.sh looks for on screen, so change both together.
set -euo pipefail

skin=$(cd "$(dirname "$0")" && pwd)/skin
mkdir -p "$skin"
if command -v magick >/dev/null; then im=(magick); else im=(convert); fi
# No metadata or time chunks: the same bytes on every run.
png_out=(-strip -define png:exclude-chunks=date,time -define png:color-type=6)

# shadow.png (40x40), drawn as a nine-grid with the corners 10,6,10,14: a white panel
# inside a black shadow whose alpha grows towards the panel, and two one-pixel markers in
# corner cells (blue at 4,2 and green at 35,32) that show whether corners are stretched.
draw=()
for k in 0 1 2 3 4; do
  draw+=(-fill 'rgba(0,0,0,0.25)' -draw "rectangle $((2 * k)),$((6 * k / 5)) $((39 - 2 * k)),$((39 - 14 * k / 5))")
done
"${im[0]}" -size 40x40 xc:none +antialias "${draw[@]}" \
  -fill '#FFFFFF' -draw 'rectangle 10,6 29,25' \
  -fill '#0000FF' -draw 'point 4,2' \
  -fill '#00FF00' -draw 'point 35,32' \
  "${png_out[@]}" "$skin/shadow.png"

# btn.png (104x26): four 26x26 cells (normal, hot, pushed, disabled), each a 2-pixel
# border around a flat face.
cells=()
i=0
for colours in '#A04000 #FF8000' '#A04000 #FFB060' '#602000 #C04000' '#808080 #B0B0B0'; do
  set -- $colours
  x=$((26 * i))
  cells+=(-fill "$1" -draw "rectangle $x,0 $((x + 25)),25" -fill "$2" -draw "rectangle $((x + 2)),2 $((x + 23)),23")
  i=$((i + 1))
done
"${im[0]}" -size 104x26 xc:none +antialias "${cells[@]}" "${png_out[@]}" "$skin/btn.png"

# scroll.png (70x178) in the scroll-bar cell grid: columns at x = 0, 18, 36, 54 (normal,
# hot, pushed, disabled), rows at y = 90 (up), 108 (down), 126 (thumb), 144 (rail: the
# grip drawn on the thumb, an 8x4 bar in the middle of its cell), 162 (background), each
# cell 16x16, on magenta that the layout masks out.
parts=()
row=0
for y in 90 108 126 144 162; do
  case $row in
    0 | 1) colours='#707070 #909090 #505050 #C8C8C8' ;;
    2) colours='#3070E0 #5090FF #1050B0 #C8C8C8' ;;
    3) colours='#B8B8B8 #B8B8B8 #B8B8B8 #B8B8B8' ;;
    4) colours='#E4E4E4 #E4E4E4 #E4E4E4 #E4E4E4' ;;
  esac
  col=0
  for c in $colours; do
    x=$((18 * col))
    if [ $row = 3 ]; then
      parts+=(-fill "$c" -draw "rectangle $((x + 4)),$((y + 6)) $((x + 11)),$((y + 9))")
    else
      parts+=(-fill "$c" -draw "rectangle $x,$y $((x + 15)),$((y + 15))")
    fi
    col=$((col + 1))
  done
  row=$((row + 1))
done
"${im[0]}" -size 70x178 xc:'#FF00FF' +antialias "${parts[@]}" "${png_out[@]}" "$skin/scroll.png"

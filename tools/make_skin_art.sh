#!/usr/bin/env bash
# Draws every picture of the window's skin package into app/skin/ and the program icon
# app/res/tavikmaya.ico. The pictures are committed; the build never runs this script.
# Re-running it on the same ImageMagick gives the same bytes: PNGs carry no metadata or
# time chunks, and every drawing is a fixed list of vector commands.
#
# Shapes are drawn at four times their size and reduced with a box filter, so edges are
# smooth and shapes that end on a pixel boundary stay fully opaque inside. All MVG
# coordinates below are in output pixels with (0,0) the top-left corner of the picture,
# so a rectangle 0,0 26,26 covers exactly a 26x26 cell.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
skin=$root/app/skin
res=$root/app/res
mkdir -p "$skin" "$res"

if command -v magick >/dev/null; then im=(magick); else im=(convert); fi
command -v "${im[0]}" >/dev/null || { echo "make_skin_art: ImageMagick is missing (tools/setup.sh)" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

ss=4
aff="affine $ss,0,0,$ss,-0.5,-0.5"
# No text, time or colour-profile chunks; fully transparent pixels get the colour 0.
png_out=(-background none -alpha background -strip -define 'png:exclude-chunks=date,time')

# render W H OUT MVG: one drawing on a transparent W x H canvas (an intermediate file).
render() {
  local w=$1 h=$2 out=$3 mvg=$4
  "${im[@]}" -size $((w * ss))x$((h * ss)) xc:none -draw "$aff $mvg" -filter box -resize "${w}x${h}!" "$out"
}

# draw W H OUT MVG: the same, written as the final 8-bit RGBA PNG.
draw() {
  render "$1" "$2" "$tmp/draw.miff" "$4"
  "${im[@]}" "$tmp/draw.miff" "${png_out[@]}" "PNG32:$3"
}

# cells W H OUT MVG...: a strip of W x H cells side by side, each drawn on its own canvas, so
# the smoothing of one cell's edge never spills into its neighbour.
cells() {
  local w=$1 h=$2 out=$3 i=0 files=()
  shift 3
  for mvg in "$@"; do
    render "$w" "$h" "$tmp/cell$i.miff" "$mvg"
    files+=("$tmp/cell$i.miff")
    i=$((i + 1))
  done
  "${im[@]}" "${files[@]}" +append "${png_out[@]}" "PNG32:$out"
}

# --- Shared shapes -------------------------------------------------------------------

# The emblem: a shield (100 x 115 units) split into a light and a dark half, with a
# white check mark. shield MVG-TRANSLATE-AND-SCALE LIGHT DARK [CHECK-WIDTH]
shield() {
  local place=$1 light=$2 dark=$3 check=${4:-10}
  echo "push graphic-context $place
    fill '$light' path 'M 50,0 C 64,9 80,13 96,13 L 96,52 C 96,82 77,102 50,115 C 23,102 4,82 4,52 L 4,13 C 20,13 36,9 50,0 Z'
    fill '$dark' path 'M 50,0 C 64,9 80,13 96,13 L 96,52 C 96,82 77,102 50,115 Z'
    fill none stroke white stroke-width $check stroke-linecap round stroke-linejoin round
    polyline 29,57 44,72 72,41
  pop graphic-context"
}
orange_light='#FF9A2E'
orange_dark='#F07300'

# place_shield SIZE-W SIZE-H SHIELD-HEIGHT: the transform that centres the shield.
place_shield() {
  python3 -c "
import sys
w, h, sh = map(float, sys.argv[1:])
s = sh / 115
print('translate %g,%g scale %g,%g' % ((w - 100 * s) / 2, (h - sh) / 2, s, s))" "$@"
}

# A rounded button face filling a W x H cell with a 1 px border: face W H RADIUS FILL BORDER
face() {
  local w=$1 h=$2 r=$3 fill=$4 border=$5
  echo "fill '$border' stroke none roundrectangle 0,0 $w,$h $r,$r
        fill '$fill' roundrectangle 1,1 $((w - 1)),$((h - 1)) $((r - 1)),$((r - 1))"
}

# --- Window background and frame -------------------------------------------------------

# A soft shadow around a panel, built so that the nine-grid borders 13,8,13,18 hold the
# whole fade: along each edge the shadow depends only on the distance from the panel,
# so stretching the middle parts keeps it unchanged. opaque=1 fills the panel white.
shadow_frame() {  # shadow_frame SIZE OPAQUE OUT
  python3 - "$@" <<'PY' | "${im[@]}" -size "$1x$1" -depth 8 rgba:- "${png_out[@]}" "PNG32:$3"
import math
import sys

size, opaque = int(sys.argv[1]), sys.argv[2] == "1"
left, top, right, bottom = 13, 8, 13, 18
# Darkest next to the panel and fading like a blurred edge; lighter above the panel, as if
# lit from above.
peak, top_light = 0.24, 0.5
out = bytearray()
for y in range(size):
    cy = y + 0.5
    for x in range(size):
        cx = x + 0.5
        dx = max(left - cx, cx - (size - right), 0.0)
        dy = max(top - cy, cy - (size - bottom), 0.0)
        if dx == 0 and dy == 0:
            out += bytes((255, 255, 255, 255)) if opaque else bytes(4)
            continue
        nx = dx / (left if cx < left else right)
        ny = dy / (top if cy < top else bottom)
        u = math.hypot(nx, ny)
        upward = ny * ny / (u * u) if cy < top else 0.0
        fade = max(0.0, 1.0 - u) ** 2.4
        out += bytes((0, 0, 0, round(255 * peak * (1 - top_light * upward) * fade)))
sys.stdout.buffer.write(out)
PY
}
shadow_frame 176 1 "$skin/bk_border_opaque.png"
shadow_frame 76 0 "$skin/bk_border.png"

# --- Buttons ----------------------------------------------------------------------------

# Four 26x26 cells: normal, hot (lighter), pushed (darker), disabled (pale).
cells 26 26 "$skin/btn_orange_r_26.png" \
  "$(face 26 26 2 '#FF8A1C' '#F57F10')" "$(face 26 26 2 '#FFA245' '#FF9733')" \
  "$(face 26 26 2 '#E56F00' '#D66600')" "$(face 26 26 2 '#FCD2AA' '#F8C596')"
cells 26 26 "$skin/btn_white_r_26.png" \
  "$(face 26 26 2 '#FFFFFF' '#D6D6D6')" "$(face 26 26 2 '#FFF8F0' '#FFAA5C')" \
  "$(face 26 26 2 '#F0F0F0' '#C4C4C4')" "$(face 26 26 2 '#F7F7F7' '#E8E8E8')"

# Close button, five 36x24 cells: normal, hot, pushed, disabled, and an inactive-window look.
cross() {  # cross COLOUR: a 10x10 cross in the middle of the cell
  echo "fill none stroke '$1' stroke-width 1.6 stroke-linecap round line 13,7 23,17 line 23,7 13,17"
}
cells 36 24 "$skin/btn_sysclose.png" \
  "$(cross '#8C8C8C')" \
  "fill '#F0553B' roundrectangle 0,0 36,24 3,3 $(cross white)" \
  "fill '#CC3F27' roundrectangle 0,0 36,24 3,3 $(cross white)" \
  "$(cross '#D4D4D4')" \
  "fill '#EDEDED' roundrectangle 0,0 36,24 3,3 $(cross '#5E5E5E')"

# Check box, two 13x13 cells: empty and checked.
cells 13 13 "$skin/btn_checkbox.png" \
  "$(face 13 13 2 '#FFFFFF' '#BDBDBD')" \
  "$(face 13 13 2 '#FF8A1C' '#F57F10')
   fill none stroke white stroke-width 1.7 stroke-linecap round stroke-linejoin round
   polyline 3.3,6.7 5.6,9 9.8,4.3"

# --- Emblems ------------------------------------------------------------------------------

draw 20 23 "$skin/logo_20.png" "$(shield "$(place_shield 20 23 23)" "$orange_light" "$orange_dark" 13)"
draw 32 32 "$skin/logo_32.png" "$(shield "$(place_shield 32 32 30)" "$orange_light" "$orange_dark" 12)"
draw 140 140 "$skin/logo_140.png" "
  fill '#FFF4E8' circle 70,70 70,1
  fill '#FFE6CC' circle 70,70 70,12
  $(shield "$(place_shield 140 140 90)" "$orange_light" "$orange_dark" 10)"

# A magnifier over a page of text, one line of it marked in orange.
draw 71 60 "$skin/icon_scan.png" "
  fill white stroke '#B4BFCC' stroke-width 2 stroke-linejoin round
  path 'M 7,3 L 31,3 L 41,13 L 41,56 L 7,56 Z'
  fill '#E4E9EF' path 'M 31,3 L 31,13 L 41,13 Z'
  stroke '#D3DAE2' stroke-width 3 stroke-linecap round
  line 14,22 34,22 line 14,29 30,29 line 14,43 26,43 line 14,50 32,50
  stroke '#FFB468' line 14,36 34,36
  fill '#FFF4E5' fill-opacity 0.72 stroke '#FF8A1C' stroke-width 4.5 circle 46,33 46,18.5
  fill none fill-opacity 1 stroke white stroke-width 2.2 path 'M 38,29 A 9,9 0 0,1 43,24.5'
  stroke '#E06C00' stroke-width 7 line 56.5,43.5 65,53"

# Clean result: a check in a green disc; failed: a cross in a red disc.
draw 60 60 "$skin/bk_clean.png" "
  fill '#E3F5E9' circle 30,30 30,0.5
  fill '#2EB15A' circle 30,30 30,6.5
  fill none stroke white stroke-width 5 stroke-linecap round stroke-linejoin round
  polyline 19.5,30.5 26.5,37.5 40.5,23"
draw 60 60 "$skin/bk_clean_failed.png" "
  fill '#FCE7E5' circle 30,30 30,0.5
  fill '#EB4B3E' circle 30,30 30,6.5
  fill none stroke white stroke-width 5 stroke-linecap round
  line 22,22 38,38 line 38,22 22,38"

draw 80 80 "$skin/icon_warning_80.png" "
  fill '#FF9F1C' stroke '#FF9F1C' stroke-width 10 stroke-linejoin round
  path 'M 40,9 L 73,67 L 7,67 Z'
  stroke none fill white roundrectangle 36.5,27 43.5,53 3.5,3.5
  circle 40,61.5 40,57.5"

# --- 36 x 36 icons --------------------------------------------------------------------------

draw 36 36 "$skin/icon_file_36.png" "
  fill '#EEF3F8' stroke '#6F8FB1' stroke-width 2 stroke-linejoin round
  path 'M 8,3 L 22,3 L 29,10 L 29,33 L 8,33 Z'
  fill '#C9D6E4' path 'M 22,3 L 22,10 L 29,10 Z'
  stroke '#9DB3CA' stroke-width 2 stroke-linecap round
  line 13,16 24,16 line 13,21 24,21 line 13,26 20,26"

virus=$(python3 -c "
import math
parts = []
for k in range(8):
    a = k * math.pi / 4
    c, s = math.cos(a), math.sin(a)
    parts.append('line %.3f,%.3f %.3f,%.3f' % (18 + 5 * c, 18 + 5 * s, 18 + 9.5 * c, 18 + 9.5 * s))
    parts.append('circle %.3f,%.3f %.3f,%.3f' % (18 + 10 * c, 18 + 10 * s, 18 + 10 * c + 1.7, 18 + 10 * s))
print(' '.join(parts))")
draw 36 36 "$skin/icon_threat_36.png" "
  fill '#EE5238' circle 18,18 18,0.5
  fill white stroke white stroke-width 1.8 stroke-linecap round $virus
  stroke none circle 18,18 18,11.2
  fill '#EE5238' stroke none circle 16,16.5 16,15 circle 20.5,19.5 20.5,18.6"

draw 36 36 "$skin/icon_time_36.png" "
  fill '#4C8FE0' circle 18,18 18,0.5
  fill white circle 18,18 18,6
  fill none stroke '#4C8FE0' stroke-width 2.4 stroke-linecap round stroke-linejoin round
  polyline 18,10.5 18,18 23.5,21
  fill '#4C8FE0' stroke none circle 18,18 18,16.6"

draw 36 36 "$skin/icon_treated_36.png" "$(shield "$(place_shield 36 36 33)" '#3CC36B' '#25A352' 11)"

# --- List and progress pieces ------------------------------------------------------------------

# Three 12x38 cells (plain, hot, with a column separator) over a 1 px bottom line; RGB.
"${im[@]}" -size 36x38 xc:'#F5F5F5' \
  -fill '#EDEDED' -draw "rectangle 12,0 23,36" \
  -fill '#E1E1E1' -draw "rectangle 35,11 35,26" \
  -fill '#E3E3E3' -draw "rectangle 0,37 35,37" \
  -alpha off "${png_out[@]}" "PNG24:$skin/list_header.png"

draw 12 8 "$skin/progress_scan_bk.png" "fill '#EBEBEB' roundrectangle 0,0 12,8 4,4"
draw 12 8 "$skin/progress_scan_fg.png" "
  push defs push gradient 'bar' linear 0,0 0,8 stop-color '#FFA245' 0 stop-color '#F57800' 1 pop gradient pop defs
  fill 'url(#bar)' roundrectangle 0,0 12,8 4,4"

# --- Scroll bar sheet --------------------------------------------------------------------------
# 70x178, #FF00FF around the 16x16 cells. Columns x = 0, 18, 36, 54: normal, hot, pushed,
# disabled. Vertical bar rows y = 90 up, 108 down, 126 thumb, 144 grip, 162 track; the rows
# above hold the same parts for a horizontal bar (y = 0 left, 18 right, 36 thumb, 54 grip,
# 72 track).
arrow_fg=('#A3A3A3' '#6B6B6B' '#4A4A4A' '#D9D9D9')
arrow_bg=('none' '#E8E8E8' '#D5D5D5' 'none')
thumb=('#CACACA' '#ADADAD' '#949494' '#E4E4E4')
grip=('#F7F7F7' '#F7F7F7' '#F0F0F0' 'none')
track=('#F1F1F1' '#ECECEC' '#E6E6E6' '#F7F7F7')
sheet=("${im[@]}" -size 70x178 xc:'#FF00FF')
for i in 0 1 2 3; do
  x=$((i * 18))
  fg=${arrow_fg[$i]}
  button="fill '${arrow_bg[$i]}' roundrectangle 0,0 16,16 2,2
          fill '$fg' stroke '$fg' stroke-width 1 stroke-linejoin round polygon"
  render 16 16 "$tmp/sb_${i}_0.miff" "$button 5.5,8 10,4.5 10,11.5"
  render 16 16 "$tmp/sb_${i}_18.miff" "$button 10.5,8 6,4.5 6,11.5"
  render 16 16 "$tmp/sb_${i}_36.miff" "fill '${thumb[$i]}' roundrectangle 0,4 16,12 4,4"
  render 16 16 "$tmp/sb_${i}_54.miff" "fill '${grip[$i]}' rectangle 5,6 6,10 rectangle 7,6 8,10 rectangle 9,6 10,10"
  render 16 16 "$tmp/sb_${i}_72.miff" "fill '${track[$i]}' roundrectangle 0,4 16,12 4,4"
  render 16 16 "$tmp/sb_${i}_90.miff" "$button 8,5.5 11.5,10 4.5,10"
  render 16 16 "$tmp/sb_${i}_108.miff" "$button 8,10.5 11.5,6 4.5,6"
  render 16 16 "$tmp/sb_${i}_126.miff" "fill '${thumb[$i]}' roundrectangle 4,0 12,16 4,4"
  render 16 16 "$tmp/sb_${i}_144.miff" "fill '${grip[$i]}' rectangle 6,6 10,7 rectangle 6,8 10,9 rectangle 6,10 10,11"
  render 16 16 "$tmp/sb_${i}_162.miff" "fill '${track[$i]}' roundrectangle 4,0 12,16 4,4"
  for y in 0 18 36 54 72 90 108 126 144 162; do
    # Copy, not Over: a cell replaces the magenta under it, transparent parts included.
    sheet+=("$tmp/sb_${i}_$y.miff" -geometry "+$x+$y" -compose Copy -composite)
  done
done
"${sheet[@]}" "${png_out[@]}" "PNG32:$skin/scrollbar.png"

# --- Program icon -------------------------------------------------------------------------------
# 4 and 8 bits per pixel (palette, mask from alpha) at 16, 24, 32, 48; 32 bits per pixel at
# 16, 24, 32, 48 and 256 (the last as PNG). The emblem is drawn directly at every size.
for n in 16 24 32 48 256; do
  draw "$n" "$n" "$tmp/icon_$n.png" "$(shield "$(place_shield "$n" "$n" "$(python3 -c "print(round($n * 0.97, 2))")")" "$orange_light" "$orange_dark" $((n <= 24 ? 15 : 12)))"
  "${im[@]}" "$tmp/icon_$n.png" -depth 8 "rgba:$tmp/icon_$n.rgba"
done
for n in 16 24 32 48; do
  for colours in 16 256; do
    # Opaque where at least half covered; quantised with the transparent pixels as one colour.
    "${im[@]}" "$tmp/icon_$n.png" -channel A -threshold 50% +channel -background black -alpha background \
      +dither -colors "$colours" -depth 8 "rgba:$tmp/icon_${n}_$colours.rgba"
  done
done
python3 - "$tmp" "$res/tavikmaya.ico" <<'PY'
import struct
import sys

tmp, out = sys.argv[1], sys.argv[2]


def read_rgba(name, size):
    data = open(f"{tmp}/{name}", "rb").read()
    assert len(data) == size * size * 4, name
    return [data[i:i + 4] for i in range(0, len(data), 4)]


def row_bytes(bits, size):
    return ((bits * size + 31) // 32) * 4


def and_mask(pixels, size):
    rows = []
    for y in reversed(range(size)):
        row = bytearray(row_bytes(1, size))
        for x in range(size):
            if pixels[y * size + x][3] < 128:
                row[x // 8] |= 0x80 >> (x % 8)
        rows.append(bytes(row))
    return b"".join(rows)


def bmp_header(size, bits, colours, image_bytes):
    return struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, bits, 0, image_bytes, 0, 0, colours, 0)


def paletted(size, colours):
    pixels = read_rgba(f"icon_{size}_{colours}.rgba", size)
    bits = 4 if colours == 16 else 8
    palette = [b"\0\0\0"]  # transparent pixels point at black, so the XOR pass leaves the screen alone
    index = {b"\0\0\0": 0}
    for p in pixels:
        if p[3] >= 128 and p[:3] not in index:
            index[p[:3]] = len(palette)
            palette.append(p[:3])
    assert len(palette) <= colours, (size, colours, len(palette))
    palette += [b"\0\0\0"] * (colours - len(palette))
    table = b"".join(bytes((c[2], c[1], c[0], 0)) for c in palette)
    rows = []
    for y in reversed(range(size)):
        idx = [index[p[:3]] if p[3] >= 128 else 0 for p in pixels[y * size:(y + 1) * size]]
        row = bytearray(row_bytes(bits, size))
        for x, i in enumerate(idx):
            if bits == 8:
                row[x] = i
            else:
                row[x // 2] |= i << (4 if x % 2 == 0 else 0)
        rows.append(bytes(row))
    xor = b"".join(rows)
    mask = and_mask(pixels, size)
    return bmp_header(size, bits, colours, len(xor) + len(mask)) + table + xor + mask, colours % 256, bits


def true_colour(size):
    pixels = read_rgba(f"icon_{size}.rgba", size)
    xor = b"".join(bytes((p[2], p[1], p[0], p[3])) for y in reversed(range(size))
                   for p in pixels[y * size:(y + 1) * size])
    mask = and_mask(pixels, size)
    return bmp_header(size, 32, 0, len(xor) + len(mask)) + xor + mask, 0, 32


images = []
for colours in (16, 256):
    for size in (16, 24, 32, 48):
        images.append((size, *paletted(size, colours)))
for size in (16, 24, 32, 48):
    images.append((size, *true_colour(size)))
images.append((256, open(f"{tmp}/icon_256.png", "rb").read(), 0, 32))

offset = 6 + 16 * len(images)
directory = struct.pack("<HHH", 0, 1, len(images))
for size, data, colour_count, bits in images:
    directory += struct.pack("<BBBBHHII", size % 256, size % 256, colour_count, 0, 1, bits, len(data), offset)
    offset += len(data)
with open(out, "wb") as f:
    f.write(directory + b"".join(data for _, data, _, _ in images))
PY

echo "make_skin_art: pictures in $skin, icon $res/tavikmaya.ico"

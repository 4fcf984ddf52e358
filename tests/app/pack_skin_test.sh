#!/usr/bin/env bash
# The skin packer: the same files give the same bytes, standard readers accept the
# archive, and every entry has the fixed layout the program's resource relies on.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
pack=$root/tools/pack_skin.py
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "pack skin: $*"; exit 1; }

# Names whose order differs between raw bytes and lower-cased bytes; an empty file;
# a folder, a link and a pipe, which are not packed.
fixture=$tmp/skin
mkdir -p "$fixture/sub"
printf '<Window />\r\n' >"$fixture/A.xml"
printf 'text' >"$fixture/a.txt"
printf '\x89PNG\r\n\x1a\n\0\0' >"$fixture/b.png"
printf 'x' >"$fixture/_under.xml"
: >"$fixture/empty.txt"
printf 'nested' >"$fixture/sub/nested.png"
ln -s b.png "$fixture/link.png"
mkfifo "$fixture/pipe"

check() {  # check SKIN_DIR EXPECTED-NAMES...
  local dir=$1
  shift
  "$pack" "$dir" "$tmp/one.zip"
  "$pack" "$dir" "$tmp/two.zip"
  cmp -s "$tmp/one.zip" "$tmp/two.zip" || fail "$dir: two runs differ"
  python3 -m zipfile -t "$tmp/one.zip" >/dev/null || fail "$dir: python's zipfile rejects the archive"
  unzip -tq "$tmp/one.zip" >/dev/null || fail "$dir: unzip rejects the archive"
  python3 - "$tmp/one.zip" "$dir" "$@" <<'PY' || fail "$dir: wrong entries"
import struct
import sys
import zipfile

path, skin_dir, expected = sys.argv[1], sys.argv[2], sys.argv[3:]
raw = open(path, "rb").read()
with zipfile.ZipFile(path) as archive:
    infos = archive.infolist()
    names = [i.filename for i in infos]
    assert names == expected, f"order {names}, expected {expected}"
    assert archive.comment == b"", "archive comment"
    for i in infos:
        fields = (i.compress_type, i.extract_version, i.create_version, i.create_system, i.external_attr,
                  i.internal_attr, i.flag_bits, i.date_time, i.extra, i.comment)
        assert fields == (0, 10, 10, 0, 0x20, 0, 0, (1980, 1, 1, 0, 0, 0), b"", b""), (i.filename, fields)
        name_len, extra_len = struct.unpack_from("<HH", raw, i.header_offset + 26)
        assert extra_len == 0 and name_len == len(i.filename), (i.filename, "local header")
        assert archive.read(i) == open(f"{skin_dir}/{i.filename}", "rb").read(), (i.filename, "content")
PY
}

check "$fixture" _under.xml a.txt A.xml b.png empty.txt

# The program's package: the 27 files, alphabetical.
skin_names=(
  bk_border.png bk_border_opaque.png bk_clean.png bk_clean_failed.png btn_checkbox.png btn_orange_r_26.png
  btn_sysclose.png btn_white_r_26.png dlg_lace.xml dlg_main.xml icon_file_36.png icon_scan.png
  icon_threat_36.png icon_time_36.png icon_treated_36.png icon_warning_80.png item_vlist_scan.xml
  list_header.png logo_140.png logo_20.png logo_32.png mainui_fonts.xml mainui_styles.xml
  msgbox_init_failed.xml progress_scan_bk.png progress_scan_fg.png scrollbar.png
)
check "$root/app/skin" "${skin_names[@]}"

# The package's layouts are UTF-8 with CR LF line ends, indented with tabs, as the
# window kit's own files are: an editor that saved one with bare LF ends goes unseen
# otherwise.
python3 - "$root/app/skin" <<'PY' || fail "layouts: wrong line ends or indentation"
import pathlib
import sys

bad = []
for layout in sorted(pathlib.Path(sys.argv[1]).glob("*.xml")):
    raw = layout.read_bytes()
    try:
        raw.decode("utf-8")
    except UnicodeDecodeError as error:
        bad.append(f"{layout.name}: not UTF-8 ({error})")
    if not raw.endswith(b"\r\n"):
        bad.append(f"{layout.name}: the last line does not end with CR LF")
    lines = raw.split(b"\r\n")
    for number, line in enumerate(lines, 1):
        if b"\n" in line or b"\r" in line:
            bad.append(f"{layout.name}:{number}: a line end other than CR LF")
            break
        if line.startswith(b" "):
            bad.append(f"{layout.name}:{number}: indented with spaces")
            break
for line in bad:
    print(line, file=sys.stderr)
sys.exit(1 if bad else 0)
PY

# A missing folder: a message, a failure status, no archive.
status=0
"$pack" "$tmp/missing" "$tmp/none.zip" 2>"$tmp/err" || status=$?
if [ "$status" -ne 1 ] || [ ! -s "$tmp/err" ] || [ -e "$tmp/none.zip" ]; then fail "missing folder: status $status"; fi
echo "pack skin: passed"

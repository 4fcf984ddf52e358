#!/usr/bin/env bash
# The window program end to end: TavikMaya.exe under Wine on an Xvfb screen of its own,
# driven with real mouse input (xdotool) and checked on screenshots, on disk and in its
# log. The Wine prefix is the test's own; its drives are C: and D: only (D: a test tree),
# with no way out to the Linux root or the home folder.
#   tests/app/window_e2e_test.sh BUILD-DIR    (BUILD-DIR/app/TavikMaya.exe, BUILD-DIR/tests/crash_test.exe,
#                                              BUILD-DIR/tests/hold_file.exe)
# Screenshots go to BUILD-DIR/artifacts/.
set -euo pipefail

build=$(realpath "$1")
root=$(cd "$(dirname "$0")/../.." && pwd)
testdata=$(realpath "$root/../shared/testdata/maya-usd")
state=$build/wine-e2e
prefix=$state/prefix
artifacts=$build/artifacts
export TAVIK_WINE_STATE=$state
mkdir -p "$state" "$artifacts"
rm -f "$artifacts"/e2e-*.png "$artifacts"/window-*.png

fail() {
  echo "window e2e: FAILED: $*"
  exit 1
}
step() { echo "window e2e: $*"; }

# --- The screen: Xvfb of our own, so that xdotool and the screenshots see the program.
. "$root/tools/xvfb.sh"
trap end_window_session EXIT
start_xvfb 200 699 || fail "Xvfb did not start on ${DISPLAY:-a free display}"

# --- The prefix: made on first use, then confined to C: and D:.
"$root/tools/wine-run.sh" cmd /c exit >/dev/null 2>&1 || true
"$root/tools/wine-isolate.sh" "$prefix"
drives=$(cd "$prefix/dosdevices" && ls -d ?: | tr '\n' ' ')
[ "$drives" = "c: d: " ] || fail "the prefix has the drives $drives"
outward=$(find "$prefix/drive_c" -type l -exec realpath -m {} \; | grep -v "^$(realpath "$prefix")/" || true)
[ -z "$outward" ] || fail "links lead out of C:: $outward"

appdir=$prefix/drive_c/tavik-e2e
rm -rf "$appdir"
mkdir -p "$appdir"
cp "$build/app/TavikMaya.exe" "$build/tests/crash_test.exe" "$build/tests/hold_file.exe" "$appdir/"
exe='C:\tavik-e2e\TavikMaya.exe'
log=$appdir/TavikMaya.log
trees=$state/trees

# use_tree NAME: D: shows trees/NAME.
use_tree() {
  rm -rf "$state/drive-d"
  ln -s "$trees/$1" "$state/drive-d"
}

# --- Screen helpers. The window is 708x477 at (158,145); client points are screen
# points minus that corner.
wx=158
wy=145
shot() {  # shot NAME: a numbered screenshot of the whole screen; prints its path
  local n file
  n=$(find "$artifacts" -name 'e2e-[0-9]*.png' | wc -l)
  file=$artifacts/e2e-$(printf '%02d' $((n + 1)))-$1.png
  import -window root "$file"
  echo "$file"
}
peek() {  # peek: the screen now, in one file that each call overwrites
  import -window root "$artifacts/e2e-latest.png"
  echo "$artifacts/e2e-latest.png"
}
pixel() {  # pixel FILE CLIENT-X CLIENT-Y: "r g b"
  convert "$1" -depth 8 -crop "1x1+$(($2 + wx))+$(($3 + wy))" +repage txt:- |
    sed -n 's/^0,0: *(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1 \2 \3/p'
}
is_orange() { read -r r g b <<<"$(pixel "$@")"; [ "$r" -ge 220 ] && [ "$g" -ge 100 ] && [ "$g" -le 170 ] && [ "$b" -le 60 ]; }
is_white() { read -r r g b <<<"$(pixel "$@")"; [ "$r" -ge 250 ] && [ "$g" -ge 250 ] && [ "$b" -ge 250 ]; }
count() {  # count FILE CLIENT-X CLIENT-Y W H AWK-CONDITION-ON-r,g,b: matching pixels in the rectangle
  convert "$1" -depth 8 -crop "$4x$5+$(($2 + wx))+$(($3 + wy))" +repage txt:- |
    sed -n 's/^[0-9]*,[0-9]*: *(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1 \2 \3/p' |
    awk "{ r=\$1; g=\$2; b=\$3; if ($6) n++ } END { print n+0 }"
}
crop_sum() {  # crop_sum FILE CLIENT-X CLIENT-Y W H: a checksum of the rectangle's pixels
  convert "$1" -depth 8 -crop "$4x$5+$(($2 + wx))+$(($3 + wy))" +repage rgb:- | md5sum | cut -c1-32
}
# After a click the mouse rests on an empty spot of the footer, so that no button shows its hot face.
region_sum() {  # region_sum CLIENT-X CLIENT-Y W H: crop_sum of that rectangle on the screen now
  import -window root -crop "$3x$4+$(($1 + wx))+$(($2 + wy))" -depth 8 rgb:- | md5sum | cut -c1-32
}
click() { xdotool mousemove $(($1 + wx)) $(($2 + wy)) click 1 mousemove $((300 + wx)) $((440 + wy)); }
main_windows() { xwininfo -root -tree | grep -c ' 708x477+158+145 ' || true; }
one_main_window() { [ "$(main_windows)" -eq 1 ]; }
log_lines() { if [ -f "$log" ]; then tr -cd '\n' <"$log" | wc -c; else echo 0; fi; }

# Places in client coordinates, from the layout.
btn_scan=(199 313 150 40)
btn_scan_custom=(359 313 150 40)
scan_ctrl_left=(548 74 76 31)   # pause, resume and finish share this place
scan_ctrl_right=(634 74 48 31)  # stop
status_label=(126 63 400 30)
result_column=(476 180 93 36)   # row 0; row i is 36*i lower
path_column=(36 180 440 36)     # row 0
scan_count=(126 119 133 20)     # "已扫描对象：N"
scan_time=(393 119 133 20)      # "总计用时：hh:mm:ss"
version_label=(36 409 212 50)
close_button=(666 35)
dark='r < 140 && g < 140 && b < 140'
green='g > 180 && r < 120 && b < 120'
red='r > 180 && g < 120 && b < 120'
orange='r > 200 && g > 90 && g < 180 && b < 80'
grey='r < 200 && g < 200 && b < 200'
# ink_width FILE CLIENT-X CLIENT-Y W H: columns from the first to the last holding text ink
ink_width() {
  convert "$1" -depth 8 -crop "$4x$5+$(($2 + wx))+$(($3 + wy))" +repage txt:- |
    sed -n 's/^\([0-9]*\),[0-9]*: *(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1 \2 \3 \4/p' |
    awk '$2 < 200 && $3 < 200 && $4 < 200 { if (min == "" || $1 < min) min = $1; if ($1 > max) max = $1 } END { print (min == "" ? 0 : max - min + 1) }'
}

# The finish view: one orange button at the left place, nothing in the stop place,
# a short status text.
finished_view() {
  local f=$1
  is_orange "$f" 556 78 && is_orange "$f" 616 100 &&
    [ "$(count "$f" "${scan_ctrl_right[@]}" "$orange")" -eq 0 ] &&
    [ "$(count "$f" 166 63 360 30 "$dark")" -eq 0 ] && [ "$(count "$f" "${status_label[@]}" "$dark")" -gt 20 ]
}

start_app() {  # start_app: runs the program in the background from C:\tavik-e2e; waits for its window
  (cd "$appdir" && exec "$root/tools/wine-run.sh" "$exe") >"$state/app.out" 2>&1 &
  app_pid=$!
  wait_for 60 one_main_window || fail "no 708x477 window at (158,145)"
  sleep 1  # the first paint
}
wait_app_exit() {  # wait_app_exit SECONDS: the program ends by itself with exit code 0
  local pid=$app_pid status=0
  wait_for "$1" bash -c "! kill -0 $pid 2>/dev/null" || fail "the program did not end"
  wait "$pid" || status=$?
  app_pid=""
  [ "$status" -eq 0 ] || fail "exit code $status, expected 0"
}

# --- The infected tree: copies of real Maya files with the infection planted in them.
step "building the test trees"
rm -rf "$trees"
python3 - "$testdata" "$trees" <<'EOF'
import os, sys
testdata, trees = sys.argv[1], sys.argv[2]
MA_START = b'createNode script -n "MayaMelUIConfigurationFile'
MEL_START = b"// Maya Mel UI Configuration File.Maya Mel UI Configuration File.."
MB_END = b" `;}}}autoUpdatcAttrEnd;"

def read(rel):
    with open(os.path.join(testdata, rel), "rb") as f:
        return f.read()

def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)

def infect_ma(clean):
    at = clean.index(b"\ncreateNode ", len(clean) // 2)
    return clean[:at + 1] + MA_START + b'";\n\tsetAttr ".b" -type "string" "x";\n' + clean[at + 1:], clean

def infect_mb(clean):
    at = len(clean) // 2
    block = MEL_START + b'python("import os");\n' + MB_END
    return clean[:at] + block + clean[at:], clean[:at] + bytes(len(block)) + clean[at:]

def infect_mel(clean):
    return clean + b"\n" + MEL_START + b"\nglobal proc evil() {}\n", clean + b"\n"

tree = os.path.join(trees, "infected")
expect = os.path.join(trees, "expected")
cases = [
    ("projects/shot010/SerializationTest.ma", "test/lib/mayaUsd/nodes/LayerManagerSerializationTest/SerializationTest.ma", infect_ma),
    ("projects/rigs/rig.layout.mb", "test/testSamples/switchVariants/rig.layout.mb", infect_mb),
    ("projects/scripts/mayaUsdAddUSDReference.mel", "lib/mayaUsd/resources/scripts/mayaUsdAddUSDReference.mel", infect_mel),
    ("projects/archive/EmptyScene.ma", "test/lib/mayaUsd/render/pxrUsdMayaGL/ProxyShapeRendererSceneMessagesTest/EmptyScene.ma", infect_ma),
]
for name, source, infect in cases:
    infected, repaired = infect(read(source))
    write(os.path.join(tree, name), infected)
    write(os.path.join(expect, "repaired", name), repaired)
    write(os.path.join(expect, "infected", name), infected)
# A backup already there (a file repaired before and infected again): this repair
# keeps the older backup as it is and the infected file as the next backup.
write(os.path.join(tree, "projects/archive/EmptyScene.ma.backup"), b"an older backup\r\n")
# Clean scenes that the scan must leave alone.
for name, source in [("projects/clean/EmptyScene.ma", "test/lib/mayaUsd/render/pxrUsdMayaGL/ProxyShapeRendererSceneMessagesTest/EmptyScene.ma"),
                     ("projects/clean/rig.anim.mb", "test/testSamples/switchVariants/rig.anim.mb"),
                     ("projects/clean/AEusdPreviewSurfaceTemplate.mel", "lib/usd/pxrUsdPreviewSurface/AEusdPreviewSurfaceTemplate.mel")]:
    write(os.path.join(tree, name), read(source))

# Names the ANSI code page cannot spell: a Chinese name beside an ASCII one of as many
# characters, both infected.
for name in ("病毒场景病毒场景.mel", "abcdefgh.mel"):
    write(os.path.join(trees, "names", "cjk", name), b"proc a(){}\n" + MEL_START + b"\nevil();\n")
# The other family beside them: the vaccine script nodes, cut from a real scene.
host = read("test/lib/mayaUsd/render/pxrUsdMayaGL/ProxyShapeRendererSceneMessagesTest/EmptyScene.ma")
at = host.index(b"\ncreateNode ") + 1
nodes = (b'createNode script -n "vaccine_gene";\n\tsetAttr ".b" -type "string" "petri_dish_gene = []";\n'
         b'\tsetAttr ".st" 1;\n\tsetAttr ".stp" 1;\ncreateNode script -n "breed_gene";\n'
         b'\tsetAttr ".b" -type "string" "gene = eval(cmds.getAttr(\'vaccine_gene.notes\'))";\n'
         b'\tsetAttr ".st" 1;\n\tsetAttr ".stp" 1;\n')
write(os.path.join(trees, "names", "vaccine", "shot.ma"), host[:at] + nodes + host[at:])
write(os.path.join(trees, "expected", "vaccine", "shot.ma"), host)

# Two big trees: 20,000 small files in 200 folders, every 50th an infected MEL script.
for big in (os.path.join(trees, "big"), os.path.join(trees, "big2")):
    for i in range(200):
        folder = os.path.join(big, "shot%03d" % i)
        os.makedirs(folder)
        for j in range(100):
            n = i * 100 + j
            if n % 50 == 0:
                name, data = "tool%05d.mel" % n, b"proc a(){}\n" + MEL_START + b"\nevil();\n"
            elif n % 2:
                name, data = "scene%05d.ma" % n, b"//Maya ASCII\ncreateNode mesh;\n"
            else:
                name, data = "note%05d.txt" % n, b"x\n"
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
EOF
cp -a "$trees/infected" "$trees/infected.before"
use_tree infected

# --- Run A: the start page, the folder browser, a second start, a full scan, 完成.
step "start page"
start_app
f=$(shot start)
[ "$(xwininfo -root -tree | grep -c ' 708x477+158+145 ')" -eq 1 ] || fail "window not at (158,145)"
# The two orange buttons exactly at their places: orange inside the edges, white outside.
for b in "${btn_scan[*]}" "${btn_scan_custom[*]}"; do
  read -r bx by bw bh <<<"$b"
  x0=$bx y0=$by x1=$((bx + bw - 1)) y1=$((by + bh - 1)) ym=$((by + bh / 2)) xm=$((bx + bw / 2))
  is_orange "$f" "$x0" "$ym" && is_orange "$f" "$x1" "$ym" && is_orange "$f" "$xm" "$y0" && is_orange "$f" "$xm" "$y1" ||
    fail "$b is not orange at its place"
  is_white "$f" $((x0 - 2)) "$ym" && is_white "$f" $((x1 + 2)) "$ym" && is_white "$f" "$xm" $((y0 - 2)) &&
    is_white "$f" "$xm" $((y1 + 2)) || fail "$b reaches beyond its place"
done
[ "$(count "$f" 63 20 204 30 "$dark")" -gt 150 ] || fail "no title text"
# The shadow margin is drawn from the shadow picture, not as the white panel.
for p in "5 200" "702 200" "350 3" "350 470"; do
  is_white "$f" $p && fail "the shadow margin at $p is white"
done
is_white "$f" 20 200 || fail "the panel is not white"
start_sum=$(crop_sum "$f" 13 63 682 240)
convert "$f" -crop 708x477+158+145 +repage "$artifacts/window-start.png"

step "folder browser, cancelled twice"
# Wine names the X windows after the executable, in lower case.
browser() { xwininfo -root -tree | grep '"tavikmaya.exe"' | grep -v ' 708x477+' | grep -v ' 1x1+' | head -1; }
browser_open() { [ -n "$(browser)" ]; }
browser_closed() { [ -z "$(browser)" ]; }
for attempt in 1 2; do
  click $((btn_scan_custom[0] + 75)) $((btn_scan_custom[1] + 20))
  wait_for 20 browser_open || fail "no folder browser opened (click $attempt)"
  read -r bw bh bx by <<<"$(browser | sed -n 's/.* \([0-9]*\)x\([0-9]*\)+\([0-9]*\)+\([0-9]*\) .*/\1 \2 \3 \4/p')"
  # Drawn once its grey face covers what the main window showed there.
  browser_drawn() { f=$(peek) && ! is_white "$f" $((bx + 4 - wx)) $((by + bh - 4 - wy)) && ! is_orange "$f" $((bx + 4 - wx)) $((by + bh - 4 - wy)); }
  wait_for 20 browser_drawn || fail "the folder browser is not drawn"
  sleep 0.5
  shot "folder-browser-$attempt" >/dev/null
  # Its Cancel button: bottom right of the dialog.
  xdotool mousemove $((bx + bw - 55)) $((by + bh - 21)) click 1 mousemove 5 5
  wait_for 20 browser_closed || fail "the folder browser did not close on Cancel"
  sleep 0.5
  f=$(shot "after-cancel-$attempt")
  [ "$(crop_sum "$f" 13 63 682 240)" = "$start_sum" ] || fail "the start page changed after cancelling"
done
[ "$(log_lines)" -eq 0 ] && [ -f "$log" ] || fail "the log is missing or not empty before any scan"

step "second start"
status=0
(cd "$appdir" && timeout 60 "$root/tools/wine-run.sh" "$exe") >/dev/null 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "the second start exited with $status"
[ "$(main_windows)" -eq 1 ] || fail "$(main_windows) main windows after a second start"
# Processes of the program in this test's prefix (another test run may have its own).
procs=0
for pid in $(pgrep -fx 'C:\\tavik-e2e\\TavikMaya.exe' || true); do
  environment=$(tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null || true)
  grep -qxF "WINEPREFIX=$prefix" <<<"$environment" && procs=$((procs + 1))
done
[ "$procs" -eq 1 ] || fail "$procs program processes after a second start"
kill -0 "$app_pid" || fail "the first copy ended"

step "开始扫描 over C: and D:, one file held by another program"
# Another program holds the MEL script open for the whole scan, sharing reading only:
# it is found infected, and its repair fails (the file cannot be replaced meanwhile).
(cd "$appdir" && exec "$root/tools/wine-run.sh" 'C:\tavik-e2e\hold_file.exe' 'D:\projects\scripts\mayaUsdAddUSDReference.mel' 600) >"$state/hold.out" 2>&1 &
hold_pid=$!
wait_for 60 grep -q held "$state/hold.out" || fail "the file could not be held: $(cat "$state/hold.out")"
click $((btn_scan[0] + 75)) $((btn_scan[1] + 20))
wait_for 120 bash -c "[ \$(tr -cd '\n' <'$log' | wc -c) -ge 8 ]" || fail "the log did not reach 8 lines: $(cat "$log")"
finished() { f=$(peek) && finished_view "$f"; }
wait_for 60 finished || fail "the view did not end on 完成 (see $f)"
f=$(shot finished)
finished_sum=$(crop_sum "$f" "${scan_ctrl_left[@]}")
convert "$f" -crop 708x477+158+145 +repage "$artifacts/window-finished.png"

# The log: a scan line and a repair line per infected file, CR LF, nothing else.
python3 - "$log" <<'EOF' || fail "log: $(od -c "$log" | head -20)"
import sys
data = open(sys.argv[1], "rb").read()
assert data.endswith(b"\r\n") and data.count(b"\n") == data.count(b"\r\n") == 8, data
lines = data.decode("ascii").split("\r\n")[:-1]
pairs = []
for scan, repair in zip(lines[0::2], lines[1::2]):
    assert scan.startswith("[scan] "), scan
    path = scan[len("[scan] "):]
    assert repair in ("[repaire] 1: " + path, "[repaire] 0: " + path), (scan, repair)
    pairs.append((path, repair[len("[repaire] ")]))
assert sorted(pairs) == sorted([
    ("D:\\projects\\shot010\\SerializationTest.ma", "1"),
    ("D:\\projects\\rigs\\rig.layout.mb", "1"),
    ("D:\\projects\\scripts\\mayaUsdAddUSDReference.mel", "0"),
    ("D:\\projects\\archive\\EmptyScene.ma", "1"),
]), pairs
EOF
# The rows follow the log: green "修复成功" for a repair, red "修复失败" for the failure.
row=0
while IFS= read -r line; do
  case $line in
    "[repaire] 1:"*) colour=$green other=$red ;;
    "[repaire] 0:"*) colour=$red other=$green ;;
    *) continue ;;
  esac
  y=$((result_column[1] + 36 * row))
  [ "$(count "$f" "${result_column[0]}" "$y" "${result_column[2]}" 36 "$colour")" -gt 40 ] &&
    [ "$(count "$f" "${result_column[0]}" "$y" "${result_column[2]}" 36 "$other")" -eq 0 ] ||
    fail "row $row does not show its result in its colour ($line)"
  row=$((row + 1))
done < <(tr -d '\r' <"$log")
[ "$(count "$f" "${result_column[0]}" $((result_column[1] + 36 * 4)) 93 36 "$dark || $green || $red")" -eq 0 ] ||
  fail "a fifth row"
# The progress row stays on the finish page, and the footer shows the version.
for place in scan_count scan_time version_label; do
  eval "rect=(\"\${$place[@]}\")"
  [ "$(count "$f" "${rect[@]}" "$grey")" -gt 20 ] || fail "no text at $place on the finish page"
done

step "a failed row says why when selected"
failed_row=$(tr -d '\r' <"$log" | grep '^\[repaire\]' | grep -n '^\[repaire\] 0:' | cut -d: -f1)
other_row=$(tr -d '\r' <"$log" | grep '^\[repaire\]' | grep -n '^\[repaire\] 1:' | head -1 | cut -d: -f1)
done_status=$(crop_sum "$f" "${status_label[@]}")
done_ink=$(count "$f" "${status_label[@]}" "$dark")
click 250 $((path_column[1] + 36 * (failed_row - 1) + 18))
reason_shown() { f=$(peek) && [ "$(crop_sum "$f" "${status_label[@]}")" != "$done_status" ]; }
wait_for 5 reason_shown || fail "selecting the failed row left the status line as it was"
f=$(shot failure-reason)
[ "$(count "$f" "${status_label[@]}" "$dark")" -gt $((done_ink * 3)) ] || fail "the status line shows no reason"
convert "$f" -crop 708x477+158+145 +repage "$artifacts/window-failure-reason.png"
click 250 $((path_column[1] + 36 * (other_row - 1) + 18))
status_back() { f=$(peek) && [ "$(crop_sum "$f" "${status_label[@]}")" = "$done_status" ]; }
wait_for 5 status_back || fail "selecting a repaired row did not give the status line back"

# The disk: repaired files as expected, the infected files kept as backups (beside an
# older backup, which stays as it was), the held file and the clean files untouched,
# nothing else new.
kill "$hold_pid" 2>/dev/null || true
wait "$hold_pid" 2>/dev/null || true
tree=$trees/infected
for kept in projects/shot010/SerializationTest.ma:.backup projects/rigs/rig.layout.mb:.backup \
  projects/archive/EmptyScene.ma:.2.backup; do
  name=${kept%%:*}
  cmp -s "$tree/$name" "$trees/expected/repaired/$name" || fail "$name is not repaired as expected"
  cmp -s "$tree/$name${kept#*:}" "$trees/expected/infected/$name" || fail "$name${kept#*:} is not the infected file"
done
[ "$(cat "$tree/projects/archive/EmptyScene.ma.backup")" = $'an older backup\r' ] || fail "the older backup changed"
cmp -s "$tree/projects/scripts/mayaUsdAddUSDReference.mel" "$trees/expected/infected/projects/scripts/mayaUsdAddUSDReference.mel" ||
  fail "the file whose repair failed changed"
diff -r "$trees/infected.before/projects/clean" "$tree/projects/clean" >/dev/null || fail "a clean file changed"
# The holder keeps the file from losing a name, so its backup name may stay: a second
# name of the unchanged file, which a later run takes for its own.
held=projects/scripts/mayaUsdAddUSDReference.mel
if [ -e "$tree/$held.backup" ]; then
  cmp -s "$tree/$held.backup" "$trees/expected/infected/$held" || fail "$held.backup is not the held file"
  rm "$tree/$held.backup"
fi
new=$(cd "$tree" && find . -type f | sort | comm -13 <(cd "$trees/infected.before" && find . -type f | sort) -)
[ "$new" = "$(printf '%s\n' ./projects/archive/EmptyScene.ma.2.backup ./projects/rigs/rig.layout.mb.backup ./projects/shot010/SerializationTest.ma.backup | sort)" ] ||
  fail "new files: $new"

step "完成 closes the program"
click 586 89
wait_app_exit 30
[ "$(main_windows)" -eq 0 ] || fail "the window is still there"

# --- Run B: a big tree; pause, resume and stop while the scan runs.
step "暂停, 继续 and 停止 during a scan of 20,000 files"
use_tree big
start_app
click $((btn_scan[0] + 75)) $((btn_scan[1] + 20))
wait_for 60 bash -c "[ \$(tr -cd '\n' <'$log' | wc -c) -ge 20 ]" || fail "the scan does not advance"
f1=$(shot scanning-1)
sleep 1.2
f2=$(shot scanning-2)
convert "$f2" -crop 708x477+158+145 +repage "$artifacts/window-scanning.png"
# The progress row counts files and time while the scan runs.
[ "$(crop_sum "$f1" "${scan_count[@]}")" != "$(crop_sum "$f2" "${scan_count[@]}")" ] || fail "the file count stands still"
[ "$(crop_sum "$f1" "${scan_time[@]}")" != "$(crop_sum "$f2" "${scan_time[@]}")" ] || fail "the time stands still"
[ "$(count "$f2" "${status_label[@]}" "$dark")" -gt 100 ] || fail "no status text while scanning"
[ "$(crop_sum "$f1" "${status_label[@]}")" != "$(crop_sum "$f2" "${status_label[@]}")" ] ||
  fail "the status line does not follow the walk"
pause_sum=$(crop_sum "$f2" "${scan_ctrl_left[@]}")
[ "$(count "$f2" "${scan_ctrl_right[@]}" "$orange")" -gt 20 ] || fail "no 停止 beside 暂停"
clicked_at=$(date +%s%N)
click 586 89
swapped() { [ "$(region_sum "${scan_ctrl_left[@]}")" != "$pause_sum" ]; }
wait_for 5 swapped || fail "暂停 did not change"
step "继续 on screen $((($(date +%s%N) - clicked_at) / 1000000)) ms after the click on 暂停 (screenshots included)"
f=$(shot paused)
is_orange "$f" 556 78 || fail "no button in the place of 暂停"
resume_sum=$(crop_sum "$f" "${scan_ctrl_left[@]}")
[ "$resume_sum" != "$finished_sum" ] || fail "the paused view shows 完成"
sleep 0.5
paused_lines=$(log_lines)
paused_first=$(shot paused-time)
status_sum=$(crop_sum "$paused_first" "${status_label[@]}")
sleep 2
f=$(shot paused-later)
[ "$(log_lines)" -eq "$paused_lines" ] || fail "the log advanced while paused ($paused_lines, then $(log_lines) lines)"
[ "$(crop_sum "$f" "${status_label[@]}")" = "$status_sum" ] || fail "the status line moved while paused"
[ "$(crop_sum "$f" "${scan_time[@]}")" = "$(crop_sum "$paused_first" "${scan_time[@]}")" ] ||
  fail "the time ran on while paused"
[ "$(crop_sum "$f" "${scan_ctrl_left[@]}")" = "$resume_sum" ] || fail "继续 did not stay"
[ "$paused_lines" -lt 800 ] || fail "the scan was over before the pause"
click 586 89
wait_for 10 bash -c "[ \$(tr -cd '\n' <'$log' | wc -c) -gt $paused_lines ]" || fail "继续 did not resume the scan"
# The pause button comes back with the hot face it had when it was clicked; the mouse
# passes over it once so that it shows its normal face for the comparison.
xdotool mousemove $((586 + wx)) $((89 + wy)) sleep 0.3 mousemove $((300 + wx)) $((440 + wy)) sleep 0.3
f=$(shot resumed)
[ "$(crop_sum "$f" "${scan_ctrl_left[@]}")" = "$pause_sum" ] || fail "继续 did not turn back into 暂停"
click $((scan_ctrl_right[0] + 24)) $((scan_ctrl_right[1] + 15))
stopped() { f=$(peek) && finished_view "$f" && [ "$(crop_sum "$f" "${scan_ctrl_left[@]}")" = "$finished_sum" ]; }
wait_for 5 stopped || fail "停止 did not show 完成"
shot stopped >/dev/null
stop_lines=$(log_lines)
sleep 1.5
[ "$(log_lines)" -eq "$stop_lines" ] || fail "the log advanced after 停止"
[ "$stop_lines" -lt 800 ] || fail "停止 came after the end of the scan"
[ $((stop_lines % 2)) -eq 0 ] || fail "a repair was cut short by 停止"
f=$(shot stopped-later)
finished_view "$f" || fail "the view left 完成 after 停止"
step "the close button ends the program"
click "${close_button[@]}"
wait_app_exit 30

# --- Run C: closing while a scan runs returns only after the worker has stopped.
step "closing during a scan"
use_tree big2
start_app
click $((btn_scan[0] + 75)) $((btn_scan[1] + 20))
wait_for 60 bash -c "[ \$(tr -cd '\n' <'$log' | wc -c) -ge 20 ]" || fail "the scan does not advance"
click "${close_button[@]}"
wait_app_exit 30
[ "$(log_lines)" -lt 800 ] || fail "the scan was over before the window closed"
python3 - "$log" <<'EOF' || fail "the log of the interrupted scan is torn: $(tail -c 300 "$log")"
import sys
lines = open(sys.argv[1], "rb").read().split(b"\r\n")
assert lines[-1] == b"" and len(lines) % 2 == 1, len(lines)
for scan, repair in zip(lines[0:-1:2], lines[1:-1:2]):
    assert scan.startswith(b"[scan] ") and repair == b"[repaire] 1: " + scan[7:], (scan, repair)
EOF

# --- Run D: a name that the ANSI code page cannot spell. Under the C.UTF-8 locale Wine
# reads Linux names as UTF-8 and gives Windows programs code page 1252. The narrow log
# line has question marks in the name's place; the row shows the real name, which is
# wider on screen than its ASCII sibling of as many characters.
step "a Chinese name under code page 1252"
use_tree names
export LC_ALL=C.UTF-8
start_app
click $((btn_scan[0] + 75)) $((btn_scan[1] + 20))
wait_for 60 bash -c "[ \$(tr -cd '\n' <'$log' | wc -c) -ge 6 ]" || fail "the log did not reach 6 lines: $(cat "$log")"
wait_for 60 finished || fail "the view did not end on 完成 (see $f)"
f=$(shot names)
convert "$f" -crop 708x477+158+145 +repage "$artifacts/window-names.png"
repairs=$(tr -d '\r' <"$log" | grep '^\[repaire\]')
grep -qxF '[repaire] 1: D:\cjk\????????.mel' <<<"$repairs" || fail "the log does not show the narrow form: $repairs"
grep -qxF '[repaire] 1: D:\cjk\abcdefgh.mel' <<<"$repairs" || fail "the ASCII name was not repaired: $repairs"
[ -f "$trees/names/cjk/病毒场景病毒场景.mel.backup" ] || fail "the Chinese name was not repaired on disk"
grep -qxF '[repaire] 1: D:\vaccine\shot.ma' <<<"$repairs" || fail "the vaccine scene was not repaired: $repairs"
cmp -s "$trees/names/vaccine/shot.ma" "$trees/expected/vaccine/shot.ma" || fail "the vaccine nodes were not cut"
[ -f "$trees/names/vaccine/shot.ma.backup" ] || fail "the vaccine scene has no backup"
vaccine_row=$(grep -n 'vaccine' <<<"$repairs" | cut -d: -f1)
cjk_row=$(grep -n '?' <<<"$repairs" | cut -d: -f1)
ascii_row=$(grep -n 'abcdefgh' <<<"$repairs" | cut -d: -f1)
cjk_width=$(ink_width "$f" "${path_column[0]}" $((path_column[1] + 36 * (cjk_row - 1))) 440 36)
ascii_width=$(ink_width "$f" "${path_column[0]}" $((path_column[1] + 36 * (ascii_row - 1))) 440 36)
step "path ink: $cjk_width px with the Chinese name, $ascii_width px with the ASCII one"
[ "$cjk_width" -ge $((ascii_width + 30)) ] || fail "the Chinese name is drawn no wider than question marks would be"
for row in "$cjk_row" "$ascii_row" "$vaccine_row"; do
  [ "$(count "$f" "${result_column[0]}" $((result_column[1] + 36 * (row - 1))) 93 36 "$green")" -gt 40 ] ||
    fail "row $row does not show 修复成功"
done
unset LC_ALL
click 586 89
wait_app_exit 30

# --- Run E: the keyboard alone. Tab and Shift+Tab move a focus mark over the buttons that
# show, Enter and Space press the focused one, Esc closes the folder browser and the
# window, Alt+F4 closes the window.
step "the keyboard"
mkdir -p "$trees/empty"
use_tree empty
start_app
black='r < 70 && g < 70 && b < 70'
marked() { [ "$(count "$1" "${btn_scan[@]}" "$black")" -gt 60 ]; }      # 开始扫描 carries the mark
marked_custom() { [ "$(count "$1" "${btn_scan_custom[@]}" "$black")" -gt 60 ]; }
f=$(shot keys-none)
! marked "$f" && ! marked_custom "$f" || fail "a focus mark before any key"
key() { xdotool key "$@"; sleep 0.4; }
key Tab Tab
f=$(shot keys-tab-2)
marked "$f" && ! marked_custom "$f" || fail "two Tabs do not mark 开始扫描"
key Tab
f=$(shot keys-tab-3)
marked_custom "$f" && ! marked "$f" || fail "a third Tab does not move the mark to 自定义扫描"
convert "$f" -crop 708x477+158+145 +repage "$artifacts/window-keyboard-focus.png"
key shift+Tab
f=$(shot keys-shift-tab)
marked "$f" && ! marked_custom "$f" || fail "Shift+Tab does not move the mark back"
key Tab Return
wait_for 20 browser_open || fail "Enter on 自定义扫描 opened no folder browser"
sleep 1
shot keys-browser >/dev/null
key Escape
wait_for 20 browser_closed || fail "Esc did not close the folder browser"
[ "$(log_lines)" -eq 0 ] || fail "the cancelled folder browser started a scan"
key shift+Tab space
scanned() { f=$(peek) && finished_view "$f"; }
wait_for 60 scanned || fail "Space on 开始扫描 did not run a scan to 完成"
shot keys-scanned >/dev/null
key Escape
wait_app_exit 30
start_app
key alt+F4
wait_app_exit 30

# --- A crash on either thread: a minidump beside the executable, exit code 0.
step "crash dumps"
dump=$appdir/crash_test.exe.dmp
for where in thread main; do
  printf 'stale' >"$dump"
  status=0
  (cd "$appdir" && "$root/tools/wine-run.sh" 'C:\tavik-e2e\crash_test.exe' "$where") >/dev/null 2>&1 || status=$?
  [ "$status" -eq 0 ] || fail "crash on the $where thread: exit code $status"
  [ "$(head -c 4 "$dump")" = "MDMP" ] || fail "crash on the $where thread: no minidump"
  [ "$(stat -c %s "$dump")" -gt 1000 ] || fail "crash on the $where thread: the minidump is too small"
done

step "passed (screenshots in $artifacts)"

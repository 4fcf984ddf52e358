#!/usr/bin/env bash
# The window against the cleaner: one scan of every drive under Wine, by TavikMaya.exe
# (its "开始扫描" clicked with xdotool, timed until the finish view shows) and by
# tavikmaya-cli.exe (no path: every volume), over the same drives of one confined
# prefix: C: (the prefix) and D: (a tree of FILES files, every twentieth of them an
# infected MEL script, in folders of 100). Each run starts from a fresh copy of the
# tree, so that both repair every infected file; the runs alternate, and the medians
# are compared. The cleaner's figure leaves out its start: the median time of
# `tavikmaya-cli.exe --version` in the same prefix, measured in the same rounds. The
# screen is photographed at the same rate while either program runs, so that both
# pay for the polling alike.
#   bench/window_vs_cli.sh [BUILD-DIR [ROUNDS [FILES]]]    (defaults: build-win64, 3, 50000)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build-win64}")
rounds=${2:-3}
files=${3:-50000}
infected=$((files / 20))
state=$build/wine-bench
prefix=$state/prefix
export TAVIK_WINE_STATE=$state
export WINEPREFIX=$prefix WINEDEBUG=-all
for exe in app/TavikMaya.exe tavikmaya-cli.exe; do
  [ -f "$build/$exe" ] || { echo "window_vs_cli: no $build/$exe (build the targets TavikMaya and tavikmaya)" >&2; exit 2; }
done

say() { echo "window_vs_cli: $*" >&2; }
fail() { say "FAILED: $*"; exit 1; }

. "$root/tools/xvfb.sh"
trap end_window_session EXIT
start_xvfb 700 899 || fail "Xvfb did not start"

mkdir -p "$state"
"$root/tools/wine-run.sh" cmd /c exit >/dev/null 2>&1 || true
"$root/tools/wine-isolate.sh" "$prefix"
[ "$(cd "$prefix/dosdevices" && ls -d ?: | tr '\n' ' ')" = "c: d: " ] || fail "the prefix has other drives than C: and D:"
appdir=$prefix/drive_c/tavik-bench
mkdir -p "$appdir"
cp "$build/app/TavikMaya.exe" "$build/tavikmaya-cli.exe" "$appdir/"
log=$appdir/TavikMaya.log

pristine=$state/tree.pristine
say "building $files files, $infected infected"
rm -rf "$pristine"
python3 - "$pristine" "$files" <<'EOF'
import os, sys
root, files = sys.argv[1], int(sys.argv[2])
infected = b"proc a(){}\n// Maya Mel UI Configuration File.Maya Mel UI Configuration File..\nevil();\n"
for n in range(files):
    folder = os.path.join(root, "shot%03d" % (n // 100))
    if n % 100 == 0:
        os.makedirs(folder)
    if n % 20 == 0:
        name, data = "tool%05d.mel" % n, infected
    elif n % 2:
        name, data = "scene%05d.ma" % n, b"//Maya ASCII\ncreateNode mesh;\n"
    else:
        name, data = "note%05d.txt" % n, b"x\n"
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
EOF
fresh_tree() {
  rm -rf "$state/drive-d"
  cp -a "$pristine" "$state/drive-d"
  sync
}

# The finish view: the orange 完成 at the left place of the scan controls, and nothing
# orange where 停止 stands during a scan. Window at (158,145), 708x477.
finished() {
  local r g b orange
  import -window root "$state/poll.png" 2>/dev/null || return 1
  read -r r g b <<<"$(convert "$state/poll.png" -depth 8 -crop 1x1+714+223 +repage txt:- |
    sed -n 's/^0,0: *(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1 \2 \3/p')"
  [ "${r:-0}" -ge 220 ] && [ "$g" -ge 100 ] && [ "$g" -le 170 ] && [ "$b" -le 60 ] || return 1
  orange=$(convert "$state/poll.png" -depth 8 -crop 48x31+792+219 +repage txt:- |
    sed -n 's/^[0-9]*,[0-9]*: *(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1 \2 \3/p' |
    awk '$1 > 200 && $2 > 90 && $2 < 180 && $3 < 80 { n++ } END { print n + 0 }')
  [ "$orange" -eq 0 ]
}
now() { date +%s.%N; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f\n", a - b }'; }
main_window() { xwininfo -root -tree | grep -q ' 708x477+158+145 '; }
repaired_in() { grep -c '^\[repaire\] 1: ' "$1" | tr -d '\n'; }
failed_in() { grep -c '^\[repaire\] 0: ' "$1" | tr -d '\n' || true; }

window_run() {  # prints the seconds from the click on 开始扫描 to the finish view
  (cd "$appdir" && exec "$root/tools/wine-run.sh" 'C:\tavik-bench\TavikMaya.exe') >"$state/app.out" 2>&1 &
  app_pid=$!
  wait_for 120 main_window || fail "no window"
  sleep 2
  local start end
  start=$(now)
  xdotool mousemove 432 478 click 1 mousemove 458 585
  wait_for 1800 finished || fail "the window did not finish"
  end=$(now)
  xdotool mousemove 744 234 click 1  # 完成 closes the program
  wait_for 60 bash -c "! kill -0 $app_pid 2>/dev/null" || fail "the window did not close"
  wait "$app_pid" || true
  app_pid=""
  tr -d '\r' <"$log" >"$state/window.log"
  minus "$end" "$start"
}

cli_run() {  # prints the seconds the cleaner took, its start included
  local start end status=0
  (while :; do finished >/dev/null 2>&1 || true; sleep 0.2; done) &
  local poller=$!
  start=$(now)
  (cd "$appdir" && "$root/tools/wine-run.sh" 'C:\tavik-bench\tavikmaya-cli.exe' --quiet --log 'C:\tavik-bench\cli.log') \
    >/dev/null 2>&1 || status=$?
  end=$(now)
  kill "$poller"
  wait "$poller" 2>/dev/null || true
  [ "$status" -eq 1 ] || fail "the cleaner exited with $status (1: infected files found and repaired)"
  tr -d '\r' <"$appdir/cli.log" >"$state/cli.log"
  minus "$end" "$start"
}

start_run() {  # the cleaner's start and end alone
  local start end
  start=$(now)
  (cd "$appdir" && "$root/tools/wine-run.sh" 'C:\tavik-bench\tavikmaya-cli.exe' --version) >/dev/null 2>&1
  end=$(now)
  minus "$end" "$start"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

wineserver -p 60  # one server for every run of the bench: no server start in any figure
fresh_tree
window_run >/dev/null  # warms the caches and the prefix
window=() cli=() starts=() failed=0
for round in $(seq "$rounds"); do
  fresh_tree
  w=$(window_run)
  [ "$(repaired_in "$state/window.log")" -eq "$infected" ] ||
    say "round $round: the window repaired $(repaired_in "$state/window.log") of $infected"
  failed=$((failed + $(failed_in "$state/window.log")))
  fresh_tree
  c=$(cli_run)
  [ "$(repaired_in "$state/cli.log")" -eq "$infected" ] ||
    say "round $round: the cleaner repaired $(repaired_in "$state/cli.log") of $infected"
  failed=$((failed + $(failed_in "$state/cli.log")))
  s=$(start_run)
  say "round $round: window $w s, cleaner $c s (its start $s s)"
  window+=("$w") cli+=("$c") starts+=("$s")
done

w=$(printf '%s\n' "${window[@]}" | median)
c=$(printf '%s\n' "${cli[@]}" | median)
s=$(printf '%s\n' "${starts[@]}" | median)
scan=$(minus "$c" "$s")
echo "files $files, infected $infected, rounds $rounds, failed repairs $failed"
echo "window (click to finish view): median $w s  [${window[*]}]"
echo "tavikmaya-cli.exe (whole run):  median $c s  [${cli[*]}]"
echo "tavikmaya-cli.exe --version:    median $s s  [${starts[*]}]"
awk -v w="$w" -v scan="$scan" -v c="$c" \
  'BEGIN { printf "window / cleaner: %.3f (the cleaner without its start), %.3f (its whole run)\n", w / scan, w / c }'

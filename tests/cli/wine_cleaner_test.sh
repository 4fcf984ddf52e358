#!/usr/bin/env bash
# The Windows cleaner under Wine: a folder on a mapped drive is cleaned, then a
# scan of every volume finds nothing left. The prefix is the test's own and holds
# only C: and D: (no Linux root, no links to the home folder).
#   tests/cli/wine_cleaner_test.sh BUILD/tavikmaya-cli.exe
set -euo pipefail

built=$(realpath "$1")
root=$(cd "$(dirname "$0")/../.." && pwd)
state=$(dirname "$built")/wine-cleaner
exe=$built
run() { TAVIK_WINE_STATE=$state "$root/tools/wine-run.sh" "$exe" "$@"; }
fail() { echo "wine cleaner: $*"; exit 1; }

run --help >/dev/null 2>&1 || true  # makes the prefix and the D: mapping
"$root/tools/wine-isolate.sh" "$state/prefix"
# Without Z: a program is reached by its Windows name only (a 64-bit one started
# through the 32-bit loader goes through the shell): run from C: from here on.
mkdir -p "$state/prefix/drive_c/tavik-cleaner"
cp "$built" "$state/prefix/drive_c/tavik-cleaner/"
exe='C:\tavik-cleaner\'$(basename "$built")
tree=$state/drive-d/cleaner
rm -rf "$tree"
mkdir -p "$tree/sub"
printf '//Maya ASCII\r\ncreateNode script -n "MayaMelUIConfigurationFile";\r\ncreateNode mesh;\r\n' >"$tree/a.ma"
printf 'proc a(){}\n// Maya Mel UI Configuration File.Maya Mel UI Configuration File..\nevil();\n' >"$tree/sub/b.mel"
printf 'clean\n' >"$tree/clean.ma"

status=0
out=$(run --json --quiet 'D:\cleaner' 2>/dev/null) || status=$?
[ "$status" -eq 1 ] || fail "exit status $status, expected 1"
echo "$out" | grep -qF '{"path":"D:\\cleaner\\a.ma","type":"ma","family":"oskerel","ranges":[[14,66]],"result":"repaired","backup":"D:\\cleaner\\a.ma.backup","sha256":' ||
  fail "no repaired line for a.ma in: $out"
echo "$out" | grep -qF '"summary":{"files":3,"maya_files":3,"infected":2,"repaired":2,"failed":0' ||
  fail "wrong summary in: $out"
[ "$(cat "$tree/a.ma")" = "$(printf '//Maya ASCII\r\ncreateNode mesh;\r')" ] || fail "a.ma not cleaned"
[ -f "$tree/a.ma.backup" ] && [ -f "$tree/sub/b.mel.backup" ] || fail "backups missing"
[ "$(cat "$tree/sub/b.mel")" = "proc a(){}" ] || fail "b.mel not cleaned"

# A name outside the ANSI code page (1252 under this locale) is reported by its real
# name, in JSON and in text; the log keeps the narrow form. Exclusions ignore case.
names=$state/drive-d/names
rm -rf "$names"
mkdir -p "$names/Skip"
printf '//Maya ASCII\ncreateNode script -n "MayaMelUIConfigurationFile";\ncreateNode mesh;\n' >"$names/场景_感染.ma"
cp "$names/场景_感染.ma" "$names/Skip/kept.ma"
cp "$names/场景_感染.ma" "$names/second.ma"
log=$state/drive-d/names.log
status=0
out=$(LC_ALL=C.UTF-8 run --json --quiet --exclude skip --exclude 'SECOND.*' --log 'D:\names.log' 'D:\names' 2>/dev/null) ||
  status=$?
[ "$status" -eq 1 ] || fail "names: exit status $status, expected 1: $out"
echo "$out" | grep -qF '{"path":"D:\\names\\场景_感染.ma","type":"ma","family":"oskerel","ranges":[[13,64]],"result":"repaired","backup":' ||
  fail "no real name in: $out"
echo "$out" | grep -qF '"summary":{"files":1,' || fail "excluded files were examined: $out"
[ -f "$names/场景_感染.ma.backup" ] && [ ! -e "$names/Skip/kept.ma.backup" ] && [ ! -e "$names/second.ma.backup" ] ||
  fail "names: wrong files repaired"
[ "$(cat "$log")" = "$(printf '[scan] D:\\names\\??_??.ma\r\n[repaire] 1: D:\\names\\??_??.ma\r')" ] ||
  fail "log not in its narrow form: $(cat "$log")"
cp "$names/场景_感染.ma.backup" "$names/再次.ma"
out=$(LC_ALL=C.UTF-8 run --dry-run --quiet 'D:\names\再次.ma' 2>/dev/null | tr -d '\r') || true
[ "$out" = "detected: D:\names\再次.ma" ] || fail "text report: $out"
rm -rf "$names" "$log"

# No guard on Windows: it says so, exits 2 and touches nothing.
mkdir -p "$tree/guarded"
cp "$tree/sub/b.mel.backup" "$tree/guarded/c.mel"
status=0
err=$(run --watch 'D:\cleaner\guarded' 2>&1 >/dev/null) || status=$?
[ "$status" -eq 2 ] && echo "$err" | grep -qF -- '--watch is not available on Windows' ||
  fail "--watch on Windows: exit status $status: $err"
[ ! -e "$tree/guarded/c.mel.backup" ] || fail "--watch on Windows repaired a file"
# No clean-file record either: no SQLite here.
status=0
err=$(run --state 'D:\cleaner\clean.db' 'D:\cleaner\guarded' 2>&1 >/dev/null) || status=$?
[ "$status" -eq 2 ] && echo "$err" | grep -qF -- '--state is not available on Windows' ||
  fail "--state on Windows: exit status $status: $err"
[ ! -e "$tree/guarded/c.mel.backup" ] && [ ! -e "$tree/clean.db" ] || fail "--state on Windows scanned or wrote"
rm -rf "$tree/guarded"

# Every volume: C: and D: only.
status=0
out=$(run --json --quiet 2>/dev/null) || status=$?
[ "$status" -eq 0 ] || fail "full scan exit status $status, expected 0: $out"
echo "$out" | grep -qE '"summary":\{"files":[1-9]' || fail "full scan examined nothing: $out"
# Nothing beyond the two drives: never more files than C: and D: hold.
examined=$(echo "$out" | sed -n 's/.*"summary":{"files":\([0-9]*\).*/\1/p')
reachable=$(find "$state/prefix/drive_c" "$state/drive-d/" -type f | wc -l)
[ "$examined" -le "$reachable" ] || fail "full scan examined $examined files, C: and D: hold $reachable"
echo "wine cleaner: passed"

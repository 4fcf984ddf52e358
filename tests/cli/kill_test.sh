#!/usr/bin/env bash
# The cleaner stopped at random moments on a real tree: by SIGKILL (nothing of its
# own runs), by SIGTERM and SIGHUP (it ends as on Ctrl-C). After every stop each
# scene is under its own name, infected or clean, and a backup is the infected file;
# a last run completes every repair and leaves nothing of its own behind.
# Usage: tests/cli/kill_test.sh TAVIKMAYA [ROUNDS]
set -euo pipefail

exe=$(realpath "$1")
rounds=${2:-40}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One infected scene and its clean form; every file of the tree is a copy.
pad=$(head -c 30000 /dev/zero | tr '\0' 'x')
printf '//Maya ASCII\n%s\n' "$pad" >"$work/clean"
printf 'createNode mesh;\n' >>"$work/clean"
{
  printf '//Maya ASCII\n%s\n' "$pad"
  printf 'createNode script -n "MayaMelUIConfigurationFile";\n'
  printf 'createNode mesh;\n'
} >"$work/infected"

tree="$work/tree"
build_tree() {
  rm -rf "$tree"
  for d in $(seq 1 ${KILL_TEST_FOLDERS:-8}); do
    mkdir -p "$tree/shot$d/sub"
    for f in $(seq 1 10); do
      cp "$work/infected" "$tree/shot$d/s$f.ma"
      cp "$work/infected" "$tree/shot$d/sub/t$f.ma"
    done
  done
  (cd "$tree" && find . -name '*.ma' | sort) >"$work/names"
}

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

check_every_scene() {  # check_every_scene WHEN
  while read -r name; do
    local f="$tree/$name"
    if [ ! -f "$f" ]; then
      fail "$1: $name is gone from its name"
    elif ! cmp -s "$f" "$work/infected" && ! cmp -s "$f" "$work/clean"; then
      fail "$1: $name is neither the infected nor the clean scene"
    fi
    if [ -e "$f.backup" ] && ! cmp -s "$f.backup" "$work/infected"; then
      fail "$1: $name.backup is not the infected scene"
    fi
  done <"$work/names"
}

build_tree
signals=(KILL KILL TERM HUP)
for round in $(seq 1 "$rounds"); do
  # A fresh tree now and then, so that stops keep landing among repairs.
  if [ $((round % 4)) -eq 1 ]; then build_tree; fi
  signal=${signals[$((round % 4))]}
  "$exe" --quiet "$tree" >"$work/out" 2>"$work/err" &
  pid=$!
  # Past the start (a stop before the run begins only ends the process), then anywhere.
  sleep 0.4
  sleep "$(printf '%d.%03d' $((RANDOM % 2)) $((RANDOM % 1000)))"
  kill -s "$signal" "$pid" 2>/dev/null || true
  status=0
  wait "$pid" || status=$?
  case $signal in
    KILL) [ "$status" -eq 137 ] || [ "$status" -le 1 ] || fail "round $round: SIGKILL run exited $status" ;;
    *)
      # Stopped (130) or finished first (0 or 1); either way nothing failed.
      [ "$status" -eq 130 ] || [ "$status" -le 1 ] || fail "round $round: SIG$signal run exited $status: $(cat "$work/err")"
      ;;
  esac
  check_every_scene "round $round (SIG$signal)"
  [ -z "${KILL_TEST_DEBUG:-}" ] || echo "round $round SIG$signal status $status $(date +%T.%N)"
done

# The last run completes every repair and clears what stopped runs left.
status=0
"$exe" --quiet "$tree" >"$work/out" 2>"$work/err" || status=$?
[ "$status" -le 1 ] || fail "last run exited $status: $(cat "$work/err")"
[ -z "${KILL_TEST_DEBUG:-}" ] || { cat "$work/out" "$work/err"; ls -la "$tree/shot1" "$tree/shot1/sub"; }
while read -r name; do
  cmp -s "$tree/$name" "$work/clean" || fail "after the last run $name is not clean"
  cmp -s "$tree/$name.backup" "$work/infected" || fail "after the last run $name.backup is not the infected scene"
done <"$work/names"
leftovers=$(find "$tree" -name '.tavik-*.tmp' | wc -l)
[ "$leftovers" -eq 0 ] || fail "$leftovers temporary files left after the last run"

echo "$rounds stops, $failures failures"
[ "$failures" -eq 0 ]

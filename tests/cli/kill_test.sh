#!/usr/bin/env bash
# The cleaner stopped at random moments on a real tree: by SIGKILL (nothing of its
# own runs), by SIGTERM and SIGHUP (it ends as on Ctrl-C). After every stop each
# scene is under its own name, infected or clean, and a backup is the infected file;
# a last run completes every repair and leaves nothing of its own behind. Then the
# same for --undo of a repairing run's report: after every stop each scene is whole
# under its name, and neither version is lost.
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

# Undo, stopped at random: each scene is the clean or the infected one, the infected
# version stays its backup, and the clean copy, once kept, is its second backup.
check_every_undo() {  # check_every_undo WHEN
  check_every_scene "$1"
  while read -r name; do
    local f="$tree/$name"
    [ -e "$f.backup" ] || fail "$1: $name.backup is gone"
    if [ -e "$f.2.backup" ] && ! cmp -s "$f.2.backup" "$work/clean"; then
      fail "$1: $name.2.backup is not the clean scene"
    fi
    if cmp -s "$f" "$work/infected" && ! cmp -s "$f.2.backup" "$work/clean"; then
      fail "$1: $name was put back, but its clean copy is not kept"
    fi
  done <"$work/names"
}

build_tree
"$exe" --quiet --json "$tree" >"$work/done.jsonl" 2>"$work/err" || [ $? -eq 1 ] || fail "the repairing run failed: $(cat "$work/err")"
undo_rounds=$(( (rounds + 3) / 4 ))
for round in $(seq 1 "$undo_rounds"); do
  signal=${signals[$((round % 4))]}
  "$exe" --quiet --undo "$work/done.jsonl" >"$work/out" 2>"$work/err" &
  pid=$!
  sleep "$(printf '0.%03d' $((RANDOM % 1000)))"
  kill -s "$signal" "$pid" 2>/dev/null || true
  status=0
  wait "$pid" || status=$?
  # Files undone by an earlier round are left as they are (2); 137 killed, 130 stopped.
  case $status in 0 | 1 | 2 | 130 | 137) ;; *) fail "undo round $round: exited $status: $(cat "$work/err")" ;; esac
  check_every_undo "undo round $round (SIG$signal)"
done
status=0
"$exe" --quiet --undo "$work/done.jsonl" >"$work/out" 2>"$work/err" || status=$?
[ "$status" -le 2 ] || fail "the last undo exited $status: $(cat "$work/err")"
check_every_undo "after the last undo"
while read -r name; do
  cmp -s "$tree/$name" "$work/infected" || fail "after the last undo $name is not the infected scene"
done <"$work/names"

echo "$rounds stops, $failures failures"
[ "$failures" -eq 0 ]

#!/usr/bin/env bash
# A sweep on a real one-node Slurm cluster of the test's own (munged, slurmctld and
# slurmd on free ports, config, state and logs in a temporary folder, all torn down at
# the end, also on failure), against one run of the cleaner on an identical copy:
#   - dry and repairing sweeps of several parts over a tree with odd names (spaces, a
#     line feed, bytes that are not UTF-8, a leading dash) and links: the merged report
#     and summary equal the one run's (file order aside), so do the exit status and,
#     after repairing, every byte on disk; a file outside the tree that links in two
#     parts lead to is repaired once;
#   - a part whose process is killed: the merge names it and the sweep exits 2.
# Needs root (slurmd, munged as munge, a FUSE mount for the part that is killed).
#   tests/farm/slurm_sweep_test.sh BUILD/tavikmaya
set -euo pipefail

cleaner=$(realpath "$1")
root=$(cd "$(dirname "$0")/../.." && pwd)
sweep=$root/tools/slurm-sweep.sh
fail() { echo "slurm sweep: $*"; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "needs root (slurmd and munged)"

# tmpfs lists a folder newest first, so the walk's order below is known on every machine.
base=$(mktemp -d /dev/shm/tavik-slurm.XXXXXX)
chmod 755 "$base"
pids=()
mounted=()
cleanup() {
  local status=$?
  [ -n "${SLURM_CONF:-}" ] && scancel --user=root 2>/dev/null || true
  for m in ${mounted[@]+"${mounted[@]}"}; do fusermount3 -u "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done
  # The daemons are ours: ended by their own ids, newest first.
  for file in "$base/slurmd.pid" "$base/slurmctld.pid" "$base/munge/munged.pid"; do
    [ -s "$file" ] && kill "$(cat "$file")" 2>/dev/null || true
  done
  for pid in ${pids[@]+"${pids[@]}"}; do kill "$pid" 2>/dev/null || true; done
  sleep 1
  for file in "$base/slurmd.pid" "$base/slurmctld.pid" "$base/munge/munged.pid"; do
    [ -s "$file" ] && kill -9 "$(cat "$file")" 2>/dev/null || true
  done
  if [ $status -ne 0 ]; then
    for log in "$base"/slurmctld.log "$base"/slurmd.log "$base"/munge/munged.log; do
      [ -f "$log" ] && { echo "--- $log"; tail -20 "$log"; }
    done
  fi
  rm -rf "$base"
  exit $status
}
trap cleanup EXIT INT TERM

# --- the cluster
port_free() { ! ss -Htln "sport = :$1" | grep -q .; }
ctld_port=$((20000 + RANDOM % 20000))
while ! port_free "$ctld_port" || ! port_free $((ctld_port + 1)); do ctld_port=$((20000 + RANDOM % 20000)); done
node=$(hostname -s)
mkdir -p "$base/munge" "$base/munge-socket" "$base/state" "$base/spool"
chown munge:munge "$base/munge" "$base/munge-socket"
chmod 700 "$base/munge"
chmod 755 "$base/munge-socket"
mungekey --create --keyfile="$base/munge/munge.key" 2>/dev/null || fail "mungekey failed"
chown munge:munge "$base/munge/munge.key"
chmod 400 "$base/munge/munge.key"
runuser -u munge -- munged --socket="$base/munge-socket/socket" --key-file="$base/munge/munge.key" \
  --pid-file="$base/munge/munged.pid" --log-file="$base/munge/munged.log" --seed-file="$base/munge/seed" ||
  fail "munged did not start"
conf=$base/slurm.conf
cat >"$conf" <<EOF
ClusterName=tavik
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$((ctld_port + 1))
AuthType=auth/munge
AuthInfo=socket=$base/munge-socket/socket
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$base/state
SlurmdSpoolDir=$base/spool
SlurmctldPidFile=$base/slurmctld.pid
SlurmdPidFile=$base/slurmd.pid
SlurmctldLogFile=$base/slurmctld.log
SlurmdLogFile=$base/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
JobCompType=jobcomp/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/backfill
MpiDefault=none
ReturnToService=2
NodeName=$node NodeAddr=127.0.0.1 CPUs=2 State=UNKNOWN
PartitionName=sweep Nodes=$node Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF=$conf
slurmctld -f "$conf" -i || fail "slurmctld did not start"
slurmd -f "$conf" || fail "slurmd did not start"
for _ in $(seq 60); do
  [ "$(sinfo -h -o %t 2>/dev/null)" = idle ] && break
  sleep 1
done
[ "$(sinfo -h -o %t)" = idle ] || fail "the node is not idle: $(sinfo -h 2>&1)"

# --- the tree: WHERE/share is swept, WHERE/library holds a scene that links lead to
infect() {  # infect FILE: a Maya ASCII scene carrying the script block
  printf '//Maya ASCII 2024 scene\ncreateNode transform -n "root";\ncreateNode script -n "MayaMelUIConfigurationFile";\n    setAttr ".b" -type "string" "python(\\"import base64\\")";\ncreateNode mesh -n "shape";\n' >"$1"
}
make_tree() {  # make_tree WHERE
  local where=$1 share=$1/share
  mkdir -p "$where/library"
  infect "$where/library/shared.ma"
  mkdir -p "$share"
  # Created first, so listed last: the links below come before it in the walk.
  infect "$share/top.ma"
  for d in $(seq -w 1 12); do
    mkdir -p "$share/dept$d/shots"
    for f in $(seq 1 25); do printf 'frame %s\n' "$f" >"$share/dept$d/shots/f$f.txt"; done
    # A real, clean scene: it stays as it is.
    cp "$root/../shared/testdata/maya-usd/test/testSamples/tree/tree.ma" "$share/dept$d/clean.ma"
  done
  infect "$share/dept01/with space.ma"
  infect "$share/dept02/line"$'\n'"feed.ma"
  infect "$share/dept03/bytes"$'\xff\xfe'".ma"
  printf 'proc tool(){}\n// Maya Mel UI Configuration File.Maya Mel UI Configuration File..\nevil();\n' \
    >"$share/dept06/shots/tool.mel"
  infect "$share/dept04/-leading dash.ma"
  mkdir -p "$share/-dash folder"
  infect "$share/-dash folder/scene.ma"
  # Two links in two departments to one scene outside the tree, two to a scene inside it.
  ln -s ../../../library/shared.ma "$share/dept05/shots/shared link.ma"
  ln -s ../../../library/shared.ma "$share/dept11/shots/shared link.ma"
  ln -s ../top.ma "$share/dept07/to top.ma"
  ln -s ../top.ma "$share/dept09/to top.ma"
}
make_tree "$base/one"
make_tree "$base/swp"
[ "$(find "$base/one" | wc -l)" -gt 300 ] || fail "the tree was not made"

# Reports compare as sorted lines with the copy's folder and the time taken out.
normalize() {  # normalize FILE WHERE
  # Names that are not UTF-8 come as {"bytes": base64}: decoded, so WHERE is found in them too.
  python3 -c '
import base64, re, sys
where = sys.argv[2].encode()
def plain(m):
    raw = base64.b64decode(m.group(1)).replace(where + b"/", b"WHERE/")
    return "{\"bytes\":\"" + raw.hex() + "\"}"
for line in open(sys.argv[1], encoding="utf-8"):
    line = re.sub(r"\{\"bytes\":\"([A-Za-z0-9+/=]*)\"\}", plain, line)
    sys.stdout.write(line)
' "$1" "$2" | LC_ALL=C sed -e "s|$2/|WHERE/|g" -e 's/"seconds":[0-9.e+-]*//' | LC_ALL=C sort
}
compare_sweep() {  # compare_sweep NAME [--dry-run]
  local name=$1 status_one=0 status_sweep=0
  shift
  "$cleaner" --json --quiet "$@" "$base/one/share" >"$base/$name-one.jsonl" 2>/dev/null || status_one=$?
  "$sweep" --parts 5 --max-running 2 --tavikmaya "$cleaner" "$@" "$base/$name" "$base/swp/share" \
    2>"$base/$name-sweep.err" || status_sweep=$?
  [ "$status_one" -eq "$status_sweep" ] ||
    fail "$name: sweep exit status $status_sweep, one run $status_one; $(cat "$base/$name-sweep.err")"
  [ -s "$base/$name/summary.json" ] || fail "$name: no summary.json"
  diff <(normalize "$base/$name-one.jsonl" "$base/one") \
    <(cat "$base/$name/report.jsonl" "$base/$name/summary.json" | normalize /dev/stdin "$base/swp") ||
    fail "$name: the merged report differs from one run's (< one run, > sweep)"
  ls "$base/$name"/parts/part-{0,1,2,3,4}.jsonl >/dev/null || fail "$name: a part's output is missing"
  ls "$base/$name"/logs/part-*_4.out "$base/$name"/logs/plan-*.out "$base/$name"/logs/merge-*.out >/dev/null ||
    fail "$name: Slurm's logs are missing"
}

# The two links to the outside scene lie in different parts, or the test shows nothing.
compare_sweep dry --dry-run
grep -l '"target":"[^"]*library/shared.ma"' "$base/dry"/parts/part-*.jsonl | wc -l | grep -qx 2 ||
  fail "the links to one outside scene did not fall into two parts"
grep -q '"path":"WHERE/share/dept[0-9]*/to top.ma","target":"WHERE/share/top.ma"' \
  <(normalize "$base/dry/report.jsonl" "$base/swp") || fail "the inside link is not reported as one run does"
grep -qF '"infected":8,' "$base/dry/summary.json" || fail "dry run: unexpected summary $(cat "$base/dry/summary.json")"
diff -r --no-dereference "$base/one" "$base/swp" >/dev/null || fail "a dry sweep changed the tree"

compare_sweep repair
grep -qF '"repaired":8,' "$base/repair/summary.json" || fail "repair: unexpected summary $(cat "$base/repair/summary.json")"
# Every byte alike, links and backups included; the outside scene repaired once.
diff -r --no-dereference "$base/one" "$base/swp" || fail "the trees differ after repairing"
[ "$(find "$base/swp/library" -name '*.backup' | wc -l)" -eq 1 ] || fail "the outside scene was not repaired once"
grep -q MayaMelUIConfigurationFile "$base/swp/library/shared.ma" && fail "the outside scene is still infected"
# A second sweep finds the tree clean: exit 0, as one run.
"$sweep" --parts 3 --tavikmaya "$cleaner" "$base/again" "$base/swp/share" 2>/dev/null || fail "a clean tree: exit $?"

# --- a part that dies: its process is killed while it waits for a slow share
mkdir -p "$base/slow-source" "$base/slow"
for d in 1 2 3; do
  mkdir -p "$base/slow-source/d$d"
  infect "$base/slow-source/d$d/s.ma"
done
"$root/../shared/tools/slowfs" "$base/slow-source" "$base/slow" --latency-ms 500 >/dev/null || fail "slowfs did not mount"
mounted+=("$base/slow")
"$sweep" --parts 3 --dry-run --tavikmaya "$cleaner" "$base/killed" "$base/slow" 2>"$base/killed.err" &
sweep_pid=$!
pids+=("$sweep_pid")
victim=
for _ in $(seq 1200); do
  # The part's own process: the cleaner running part 1 of this sweep's plan.
  [ -s "$base/killed/parts/part-1.jsonl" ] && victim=$(pgrep -f -- "$base/killed/plan --part 1 " | head -1) &&
    [ -n "$victim" ] && break
  sleep 0.1
done
[ -n "$victim" ] || fail "part 1 never started"
kill -9 "$victim"
status=0
wait "$sweep_pid" || status=$?
[ "$status" -eq 2 ] || fail "a sweep with a killed part exited $status, expected 2"
grep -qF 'part 1 did not finish' "$base/killed.err" || fail "the killed part is not named: $(cat "$base/killed.err")"
grep -qF '{"part":1,"error":"did not finish' "$base/killed/report.jsonl" || fail "no error object for the killed part"
grep -qF '"errors":1,' "$base/killed/summary.json" || fail "the killed part is not counted as an error"
echo "slurm sweep: passed"

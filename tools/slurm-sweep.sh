#!/usr/bin/env bash
# One sweep of a whole share on a Slurm cluster (installed as tavikmaya-slurm-sweep): a plan job cuts PATH into parts, one
# array job runs a task per part (at most M at once), a merge job after them prints
# what one run would have printed. Waits until all of it is done and exits with the
# merged exit status (0 clean, 1 infected files found and repaired, 2 a failure or a
# part that did not finish).
#
#   tools/slurm-sweep.sh [--parts N] [--dry-run] [--tavikmaya PATH] [--exclude GLOB]...
#                        [--partition P] [--max-running M] RESULTS PATH...
#
# RESULTS and every PATH must be reachable under the same names from every node (a
# shared file system). RESULTS then holds:
#   report.jsonl    the merged per-file objects
#   summary.json    the merged summary object, as tavikmaya --json prints it
#   report-cut.jsonl    instead of both, when the merged report could not be written whole
#   plan, plan.claims/, job.sh, paths, excludes    the sweep's own files
#   parts/part-K.jsonl    each part's own output
#   logs/    Slurm's logs: plan-JOB.out, part-JOB_K.out (each part's stderr), merge-JOB.out
set -uo pipefail

usage() {
  echo "usage: ${0##*/} [--parts N] [--dry-run] [--tavikmaya PATH] [--exclude GLOB]... [--partition P]" >&2
  echo "       [--max-running M] RESULTS PATH..." >&2
  exit 2
}

parts=100
dry_run=()
tavikmaya=tavikmaya
excludes=()
partition=()
max_running=
while [ $# -gt 0 ]; do
  case $1 in
    --parts) parts=${2:?}; shift 2 ;;
    --dry-run) dry_run=(--dry-run); shift ;;
    --tavikmaya) tavikmaya=${2:?}; shift 2 ;;
    --exclude) excludes+=("${2?}"); shift 2 ;;
    --partition) partition=(--partition "${2:?}"); shift 2 ;;
    --max-running) max_running=${2:?}; shift 2 ;;
    --help|-h) usage ;;
    --) shift; break ;;
    -*) echo "slurm-sweep: unknown option $1" >&2; usage ;;
    *) break ;;
  esac
done
[ $# -ge 2 ] || usage
[[ $parts =~ ^[1-9][0-9]*$ ]] || { echo "slurm-sweep: --parts takes a number from 1" >&2; exit 2; }
[ -z "$max_running" ] || [[ $max_running =~ ^[1-9][0-9]*$ ]] ||
  { echo "slurm-sweep: --max-running takes a number from 1" >&2; exit 2; }

mkdir -p "$1/parts" "$1/logs" || exit 2
results=$(cd "$1" && pwd) || exit 2
shift
rm -f "$results"/parts/part-*.jsonl "$results"/logs/*.out "$results"/report.jsonl "$results"/summary.json \
  "$results"/report-cut.jsonl "$results"/status "$results"/plan
# Names travel NUL-separated in files, never through a command line that a shell or
# Slurm would read again: any byte but NUL may stand in a name.
printf '%s\0' "$@" >"$results/paths"
printf '%s\0' ${excludes[@]+"${excludes[@]}"} >"$results/excludes"
[ ${#excludes[@]} -gt 0 ] || : >"$results/excludes"

cat >"$results/job.sh" <<'EOF'
#!/usr/bin/env bash
# One job of a sweep (tools/slurm-sweep.sh): job.sh plan|part|merge TAVIKMAYA RESULTS [PARTS] [--dry-run]
set -uo pipefail
step=$1 tavikmaya=$2 results=$3
mapfile -d '' paths <"$results/paths"
mapfile -d '' patterns <"$results/excludes"
excludes=()
for pattern in ${patterns[@]+"${patterns[@]}"}; do excludes+=(--exclude "$pattern"); done
case $step in
  plan)
    exec "$tavikmaya" --plan "$results/plan" --parts "$4" ${excludes[@]+"${excludes[@]}"} -- "${paths[@]}" ;;
  part)
    # The part's JSON Lines are its report; its stderr (messages, text summary) goes to Slurm's log.
    "$tavikmaya" --plan "$results/plan" --part "$SLURM_ARRAY_TASK_ID" --json --quiet ${4:+"$4"} \
      >"$results/parts/part-$SLURM_ARRAY_TASK_ID.jsonl"
    status=$?
    # 0, 1 and 2 are results, which the merge reads; anything else is a failed task to Slurm too.
    [ $status -le 2 ] && exit 0
    exit $status ;;
  merge)
    shopt -s nullglob
    "$tavikmaya" --plan "$results/plan" --merge "$results"/parts/part-*.jsonl >"$results/merged.jsonl"
    status=$?
    # A merge that could not run at all is no verdict on the share: a failure.
    [ $status -le 2 ] || { echo "slurm-sweep: the merge failed with status $status" >&2; status=2; }
    # A whole report ends with its summary line; anything else was cut (a full disk, a
    # quota): kept aside under a name that says so, never split as if it were whole.
    if [ -n "$(tail -c 1 "$results/merged.jsonl")" ] || ! tail -n 1 "$results/merged.jsonl" | grep -q '^{"summary":'; then
      echo "slurm-sweep: the merged report was cut short; what was written is in $results/report-cut.jsonl" >&2
      mv "$results/merged.jsonl" "$results/report-cut.jsonl"
      echo 2 >"$results/status"
      exit 0
    fi
    grep -v '^{"summary":' "$results/merged.jsonl" >"$results/report.jsonl"
    grep '^{"summary":' "$results/merged.jsonl" >"$results/summary.json"
    rm -f "$results/merged.jsonl"
    echo "$status" >"$results/status"
    exit 0 ;;
esac
exit 2
EOF
chmod +x "$results/job.sh"

submit() {  # submit NAME SBATCH-OPTIONS... -- JOB-ARGUMENTS...
  local name=$1
  shift
  local options=()
  while [ "$1" != -- ]; do options+=("$1"); shift; done
  shift
  sbatch --parsable --job-name "tavikmaya-$name" ${partition[@]+"${partition[@]}"} "${options[@]}" \
    "$results/job.sh" "$@"
}

throttle=${max_running:+%$max_running}
plan_job=$(submit plan --output "$results/logs/plan-%j.out" -- plan "$tavikmaya" "$results" "$parts") ||
  { echo "slurm-sweep: the plan job was not accepted" >&2; exit 2; }
plan_job=${plan_job%%;*}
# A plan that fails cancels the parts; the merge then runs anyway and reports every part missing.
part_job=$(submit part --dependency "afterok:$plan_job" --kill-on-invalid-dep=yes \
  --array "0-$((parts - 1))$throttle" --output "$results/logs/part-%A_%a.out" -- \
  part "$tavikmaya" "$results" "${dry_run[@]}") ||
  { echo "slurm-sweep: the part jobs were not accepted" >&2; scancel "$plan_job"; exit 2; }
part_job=${part_job%%;*}
echo "slurm-sweep: plan job $plan_job, part jobs ${part_job}_[0-$((parts - 1))$throttle], results in $results" >&2
# --wait returns when the merge job has ended, and with it everything before it.
sbatch --wait --quiet --job-name tavikmaya-merge ${partition[@]+"${partition[@]}"} \
  --dependency "afterany:$part_job" --output "$results/logs/merge-%j.out" \
  "$results/job.sh" merge "$tavikmaya" "$results" >/dev/null
if ! status=$(cat "$results/status" 2>/dev/null) || ! [[ $status =~ ^[0-9]+$ ]]; then
  echo "slurm-sweep: the merge job did not finish; see $results/logs" >&2
  exit 2
fi
cat "$results/logs"/merge-*.out >&2 2>/dev/null
exit "$status"

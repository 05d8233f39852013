#!/usr/bin/env bash
# Intake timings of the clustfit program on one clustered CSV file (made by gen_clustered unless
# given), stage by stage. Each stage is a whole run of the program that stops at a known point:
#   read      reading the CSV file (the request names a variable the file lacks: exit 2)
#   prepare   + the request, usable rows, class levels and the design layout (more starting
#             values than parameters: exit 2 once the data provider is built)
#   prepare+subj  the same with --subject: the subject's levels too
#   clusters  + the engine's intake with the subject tree and cluster construction into the
#             worker record files (a fixed correlation one larger than the clusters: exit 1 at
#             the last check of cluster construction)
#   fit       the whole program without --subject (intake without clusters, then the fit as far
#             as the engine goes)
#   fit+subj  the whole program with --subject (intake with clusters, then the fit)
# Wall time is the median of --runs runs, peak memory the largest "Maximum resident set size"
# of /usr/bin/time -v over those runs.
set -u -o pipefail

usage() {
  cat <<'EOF'
usage: bench/intake_bench.sh [options] [FILE.csv]
  --clustfit PATH    program to time (default: $CLUSTFIT or <repo>/build/bin/clustfit)
  --gen PATH         data generator (default: gen_clustered beside the program)
  --clusters K       clusters to generate when no FILE is given (default 200000)
  --size M           rows per cluster to generate (default 5)
  --threads T        worker threads (default 2)
  --runs N           runs per stage; the median is reported (default 3)
  --model FORMULA    (default "y ~ x1 + x2 + x3 + x4 + x5 + x6 + x7 + x8 + C(g)")
  --dist D           (default poisson)
  --subject VAR      (default id)
  --work DIR         where the data, outputs and logs go (default: a new /tmp directory)
EOF
}

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
clustfit=${CLUSTFIT:-$repo/build/bin/clustfit}
gen=""
clusters=200000
size=5
threads=2
runs=3
model="y ~ x1 + x2 + x3 + x4 + x5 + x6 + x7 + x8 + C(g)"
dist=poisson
subject=id
work=""
file=""

while [ $# -gt 0 ]; do
  case "$1" in
    --clustfit) clustfit=$2; shift 2 ;;
    --gen) gen=$2; shift 2 ;;
    --clusters) clusters=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --model) model=$2; shift 2 ;;
    --dist) dist=$2; shift 2 ;;
    --subject) subject=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    -*) echo "intake_bench: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) [ -z "$file" ] || { echo "intake_bench: more than one data file" >&2; exit 2; }
       file=$1; shift ;;
  esac
done
[ -x "$clustfit" ] || { echo "intake_bench: no program at $clustfit (--clustfit)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "intake_bench: /usr/bin/time is needed (apt-get install time)" >&2; exit 2; }
if [ -z "$work" ]; then
  work=$(mktemp -d /tmp/intake_bench.XXXXXX)
else
  mkdir -p "$work"
fi

if [ -z "$file" ]; then
  [ -n "$gen" ] || gen=$(dirname "$clustfit")/gen_clustered
  [ -x "$gen" ] || { echo "intake_bench: no generator at $gen (--gen)" >&2; exit 2; }
  file=$work/pois_${clusters}x${size}.csv
  "$gen" --clusters "$clusters" --size "$size" --out "$file" >"$work/gen.log" 2>&1 ||
    { cat "$work/gen.log" >&2; exit 1; }
fi
[ -r "$file" ] || { echo "intake_bench: cannot read $file" >&2; exit 2; }
rows=$(($(wc -l <"$file") - 1))
bytes=$(wc -c <"$file")

# A square matrix one larger than any cluster, so that cluster construction runs to its end and
# then refuses it.
dim=$(awk -F, -v s="$subject" 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == s) c = i; next }
  { n[$c]++ } END { m = 0; for (k in n) if (n[k] > m) m = n[k]; print m + 1 }' "$file")
fixed=$work/fixed_${dim}.csv
awk -v d="$dim" 'BEGIN { for (i = 1; i <= d; i++) { line = "";
  for (j = 1; j <= d; j++) line = line (j > 1 ? "," : "") (i == j ? 1 : 0); print line } }' \
  >"$fixed"
# More starting values than the model can have: one per data column, plus one.
columns=$(head -1 "$file" | awk -F, '{ print NF }')
init=$(seq -s, 1 $((columns * 8 + 20)))

common=(--dist "$dist" --format json --threads "$threads")
# Sets `stage_args` to the program's arguments for a stage.
set_stage_args() {
  case $1 in
    read) stage_args=(--model "$model + no_such_column" "${common[@]}") ;;
    prepare) stage_args=(--model "$model" "${common[@]}" --init "$init") ;;
    prepare+subj) stage_args=(--model "$model" "${common[@]}" --init "$init"
                              --subject "$subject") ;;
    clusters) stage_args=(--model "$model" "${common[@]}" --subject "$subject"
                          --corr "fixed:$fixed") ;;
    fit) stage_args=(--model "$model" "${common[@]}") ;;
    fit+subj) stage_args=(--model "$model" "${common[@]}" --subject "$subject") ;;
  esac
}
# Exit status each stage must end with, and a text its output must hold.
declare -A want_status=([read]=2 [prepare]=2 [prepare+subj]=2 [clusters]=1 [fit]=any
                        [fit+subj]=any)
declare -A want_text=([read]="no_such_column" [prepare]="--init" [prepare+subj]="--init"
                      [clusters]="BAD_USERWORKCORR" [fit]='"NObs"' [fit+subj]='"GEEModelInfo"')
stages=(read prepare prepare+subj clusters fit fit+subj)

# shellcheck source=bench/bench_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/bench_common.sh"

declare -A wall peak status_of
for stage in "${stages[@]}"; do
  set_stage_args "$stage"
  times=()
  peak_kb=0
  for run in $(seq 1 "$runs"); do
    log=$work/$stage.$run
    out=$log.out
    run_timed "$log" fit "$file" "${stage_args[@]}"
    rc=$?
    if [ "${want_status[$stage]}" != any ] && [ "$rc" != "${want_status[$stage]}" ]; then
      echo "intake_bench: stage $stage exited $rc, expected ${want_status[$stage]}:" >&2
      tail -5 "$log.err" >&2
      exit 1
    fi
    if ! grep -qF -- "${want_text[$stage]}" "$out" "$log.err"; then
      echo "intake_bench: stage $stage did not stop where expected (no ${want_text[$stage]}):" >&2
      tail -5 "$log.err" >&2
      exit 1
    fi
    status_of[$stage]=$rc
    elapsed=$(wall_seconds "$log")
    kb=$(peak_memory_kb "$log")
    times+=("$elapsed")
    [ "$kb" -gt "$peak_kb" ] && peak_kb=$kb
  done
  wall[$stage]=$(median "${times[@]}")
  peak[$stage]=$peak_kb
  echo "$stage: ${times[*]} s, peak $((peak_kb / 1024)) MB" >&2
done

# Whether the whole-program runs included a fit, from their JSON.
fit_note() {
  local out=$work/$1.1.out
  local estimates="no estimate tables"
  grep -q '"GEEEmpPEst"' "$out" && estimates="estimate tables"
  if grep -q 'does not fit models yet' "$work/$1.1.err"; then
    echo "no fit (this engine build does not fit)"
  else
    echo "exit ${status_of[$1]}, fitModel ran, $estimates"
  fi
}

printf '\nclustfit intake on %s: %d rows, %.1f MB, --threads %s, %s runs per stage\n' \
  "$file" "$rows" "$(awk -v b="$bytes" 'BEGIN { print b / 1e6 }')" "$threads" "$runs"
printf '%-13s %8s %8s %8s  %s\n' stage "wall s" "adds s" "peak MB" "what runs"
for stage in "${stages[@]}"; do
  case $stage in
    read) what="reading the CSV file" ; base=0 ;;
    prepare) what="+ request, usable rows, class levels, design" ; base=${wall[read]} ;;
    prepare+subj) what="+ the same with the subject's levels" ; base=${wall[read]} ;;
    clusters) what="+ engine intake, subject tree, clusters to $threads worker files" ;
              base=${wall[prepare+subj]} ;;
    fit) what="whole program, no subject: $(fit_note fit)" ; base=${wall[prepare]} ;;
    fit+subj) what="whole program, --subject $subject: $(fit_note fit+subj)" ;
              base=${wall[clusters]} ;;
  esac
  printf '%-13s %8.2f %8.2f %8d  %s\n' "$stage" "${wall[$stage]}" \
    "$(awk -v a="${wall[$stage]}" -v b="$base" 'BEGIN { print a - b }')" "$((peak[$stage] / 1024))" "$what"
done
engine=$(awk -v a="${wall[clusters]}" -v b="${wall[prepare+subj]}" 'BEGIN { print a - b }')
after=$(awk -v a="${wall[clusters]}" -v b="${wall[read]}" 'BEGIN { print a - b }')
verdict() { awk -v a="$1" -v b="${wall[read]}" 'BEGIN { print (a < b) ? "below" : "above" }'; }
printf '\nreading the CSV file: %.2f s\n' "${wall[read]}"
printf 'engine intake with clusters adds %.2f s (%s the reading)\n' "$engine" "$(verdict "$engine")"
printf 'host preparation + engine intake with clusters add %.2f s (%s the reading)\n' "$after" \
  "$(verdict "$after")"
echo "logs and outputs: $work"

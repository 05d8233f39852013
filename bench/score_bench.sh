#!/usr/bin/env bash
# Score tests against one fit: runs `clustfit fit` on a clustered CSV file, once plainly and once
# with --score-tests, and compares the time of all the score tests (one constrained refit per
# effect, from the program's "timing: score tests" line) with the time of one fit ("timing: fit"
# of the plain runs). Medians over several runs; the target is a ratio below 6 for the
# 1,000,000-row file of gen_clustered with its 9 effects. See bench/README.md.
set -u -o pipefail

usage() {
  cat <<'EOF'
usage: bench/score_bench.sh [options] [FILE.csv]
  --clustfit PATH   program to time (default: $CLUSTFIT or <repo>/build/bin/clustfit)
  --gen PATH        gen_clustered, to write the default 1,000,000-row file when FILE is not given
                    (default: next to the program)
  --threads T       worker threads (default 2)
  --runs N          runs of each kind; medians are reported (default 3)
  --model FORMULA   (default "y ~ x1 + x2 + x3 + x4 + x5 + x6 + x7 + x8 + C(g)")
  --dist D          (default poisson)
  --corr C          (default exch)
  --limit R         the ratio the score tests must stay below (default 6)
  --work DIR        where logs and generated data go (default: a new /tmp directory)
EOF
}

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
clustfit=${CLUSTFIT:-$repo/build/bin/clustfit}
gen=""
threads=2
runs=3
model="y ~ x1 + x2 + x3 + x4 + x5 + x6 + x7 + x8 + C(g)"
dist=poisson
corr=exch
limit=6
work=""
file=""

while [ $# -gt 0 ]; do
  case "$1" in
    --clustfit) clustfit=$2; shift 2 ;;
    --gen) gen=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --model) model=$2; shift 2 ;;
    --dist) dist=$2; shift 2 ;;
    --corr) corr=$2; shift 2 ;;
    --limit) limit=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    -*) echo "score_bench: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) [ -z "$file" ] || { echo "score_bench: more than one data file" >&2; exit 2; }
       file=$1; shift ;;
  esac
done
[ -x "$clustfit" ] || { echo "score_bench: $clustfit is not an executable" >&2; exit 2; }
if [ -z "$work" ]; then work=$(mktemp -d /tmp/score_bench.XXXXXX); else mkdir -p "$work"; fi
if [ -z "$file" ]; then
  [ -n "$gen" ] || gen=$(dirname "$clustfit")/gen_clustered
  [ -x "$gen" ] || { echo "score_bench: no FILE and no gen_clustered at $gen" >&2; exit 2; }
  file=$work/pois_exch_1m.csv
  "$gen" --out "$file" || { echo "score_bench: gen_clustered failed" >&2; exit 2; }
fi
[ -r "$file" ] || { echo "score_bench: cannot read $file" >&2; exit 2; }

# shellcheck source=bench/bench_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/bench_common.sh"

# run LOG [OPTION...]: one fit; fails the benchmark on a nonzero exit status.
run() {
  local log=$1
  shift
  run_checked "$log" fit "$file" --model "$model" --dist "$dist" --subject id --corr "$corr" \
    --threads "$threads" --format json --timing "$@"
}

echo "score_bench: $file ($(($(wc -l <"$file") - 1)) rows)"
echo "  model: $model; dist $dist; corr $corr; threads $threads; work directory $work"
fits=() tested_fits=() tests=()
for r in $(seq 1 "$runs"); do
  run "$work/plain_$r"
  fits+=("$(stage_seconds "$work/plain_$r" fit)")
  run "$work/tests_$r" --score-tests
  tested_fits+=("$(stage_seconds "$work/tests_$r" fit)")
  tests+=("$(stage_seconds "$work/tests_$r" 'score tests')")
  rows=$(tr -s ' \n' ' ' <"$work/tests_$r.out" | grep -oE '"name": ?"ScoreTests"' | wc -l)
  effects=$(tr -s ' \n' ' ' <"$work/tests_$r.out" | grep -oE '"ProbChiSq": ?[^,}]' | wc -l)
  echo "  run $r: fit ${fits[-1]} s; with --score-tests: fit ${tested_fits[-1]} s," \
    "score tests ${tests[-1]} s (ScoreTests table: $rows, effect rows: $effects)"
done
fit=$(median "${fits[@]}")
test_time=$(median "${tests[@]}")
ratio=$(awk -v a="$test_time" -v b="$fit" 'BEGIN {
  if (a == "-" || b == "-" || b + 0 == 0) print "-"; else printf "%.2f\n", a / b }')
echo
echo "median fit: $fit s; median score tests: $test_time s; ratio $ratio (limit $limit)"
if [ "$ratio" = "-" ]; then
  echo "score_bench: no timing lines (does the program have --timing?)"
  exit 1
fi
awk -v r="$ratio" -v l="$limit" 'BEGIN { exit !(r < l) }' && { echo "PASS"; exit 0; }
echo "FAIL: the score tests take $ratio times one fit"
exit 1

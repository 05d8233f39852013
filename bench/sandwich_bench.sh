#!/usr/bin/env bash
# The small-sample corrected sandwiches against the usual one: runs `clustfit fit` on a clustered
# CSV file with --sandwich robust, md and kc in turn (one of each per round, so that every round
# sees the same load) and compares the median "timing: fit" of md and kc with that of robust.
# The target is an extra cost below 10% of the fit on the 1,000,000-row file of gen_clustered.
# See bench/README.md.
set -u -o pipefail

usage() {
  cat <<'EOF'
usage: bench/sandwich_bench.sh [options] [FILE.csv]
  --clustfit PATH   program to time (default: $CLUSTFIT or <repo>/build/bin/clustfit)
  --gen PATH        gen_clustered, to write the default 1,000,000-row file when FILE is not given
                    (default: next to the program)
  --threads T       worker threads (default 2)
  --runs N          rounds; medians are reported (default 5)
  --model FORMULA   (default "y ~ x1 + x2 + x3 + x4 + x5 + x6 + x7 + x8 + C(g)")
  --dist D          (default poisson)
  --corr C          (default exch)
  --limit PERCENT   the extra cost md and kc must stay below (default 10)
  --work DIR        where logs and generated data go (default: a new /tmp directory)
EOF
}

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
clustfit=${CLUSTFIT:-$repo/build/bin/clustfit}
gen=""
threads=2
runs=5
model="y ~ x1 + x2 + x3 + x4 + x5 + x6 + x7 + x8 + C(g)"
dist=poisson
corr=exch
limit=10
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
    -*) echo "sandwich_bench: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) [ -z "$file" ] || { echo "sandwich_bench: more than one data file" >&2; exit 2; }
       file=$1; shift ;;
  esac
done
[ -x "$clustfit" ] || { echo "sandwich_bench: $clustfit is not an executable" >&2; exit 2; }
if [ -z "$work" ]; then work=$(mktemp -d /tmp/sandwich_bench.XXXXXX); else mkdir -p "$work"; fi
if [ -z "$file" ]; then
  [ -n "$gen" ] || gen=$(dirname "$clustfit")/gen_clustered
  [ -x "$gen" ] || { echo "sandwich_bench: no FILE and no gen_clustered at $gen" >&2; exit 2; }
  file=$work/pois_exch_1m.csv
  "$gen" --out "$file" || { echo "sandwich_bench: gen_clustered failed" >&2; exit 2; }
fi
[ -r "$file" ] || { echo "sandwich_bench: cannot read $file" >&2; exit 2; }

# shellcheck source=bench/bench_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/bench_common.sh"

# run LOG SANDWICH: one fit; fails the benchmark on a nonzero exit status or a fallback.
run() {
  run_checked "$1" fit "$file" --model "$model" --dist "$dist" --subject id --corr "$corr" \
    --threads "$threads" --format json --timing --sandwich "$2"
  if [ "$2" != robust ] && ! grep -q "Corrected)" "$1.out"; then
    echo "  FAILED: the $2 fit did not apply its correction" >&2
    exit 1
  fi
}

echo "sandwich_bench: $file ($(($(wc -l <"$file") - 1)) rows)"
echo "  model: $model; dist $dist; corr $corr; threads $threads; work directory $work"
robust=() md=() kc=()
for r in $(seq 1 "$runs"); do
  run "$work/robust_$r" robust
  robust+=("$(stage_seconds "$work/robust_$r" fit)")
  run "$work/md_$r" md
  md+=("$(stage_seconds "$work/md_$r" fit)")
  run "$work/kc_$r" kc
  kc+=("$(stage_seconds "$work/kc_$r" fit)")
  echo "  round $r: fit robust ${robust[-1]} s, md ${md[-1]} s, kc ${kc[-1]} s"
done
base=$(median "${robust[@]}")
status=0
for kind in md kc; do
  declare -n times=$kind
  t=$(median "${times[@]}")
  extra=$(awk -v a="$t" -v b="$base" 'BEGIN {
    if (a == "-" || b == "-" || b + 0 == 0) print "-"; else printf "%.1f\n", 100 * (a - b) / b }')
  echo "median fit: robust $base s, $kind $t s: extra cost $extra% (limit $limit%)"
  if [ "$extra" = "-" ] || ! awk -v e="$extra" -v l="$limit" 'BEGIN { exit !(e < l) }'; then
    status=1
  fi
done
[ "$status" = 0 ] && echo "PASS" || echo "FAIL"
exit "$status"

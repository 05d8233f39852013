#!/usr/bin/env bash
# End-to-end timings of a log odds ratio fit (alternating logistic regressions, `--logor exch`)
# against the same binary fit with an exchangeable working correlation (`--corr exch`), on 1 and
# 2 threads, with peak memory and the time per alternation; with --peers, geepack's ordgee (the
# nearest open-source peer, single threaded) on the first --peer-clusters clusters, where the
# matching clustfit fit runs in the same batch. Wall times are medians of interleaved runs; CPU
# seconds are printed beside them because a shared machine stretches wall times. See
# bench/README.md.
set -u -o pipefail

usage() {
  cat <<'EOF2'
usage: bench/alr_bench.sh [options] [FILE.csv]
  FILE.csv            binary clustered data with columns id, t, x1..x8, y (default: made in the
                      work folder by gen_clustered: 200,000 clusters of 5, bin_ar1)
  --clustfit PATH     program to time (default: $CLUSTFIT or <repo>/build/bin/clustfit)
  --gen PATH          the generator (default: <dir of the program>/gen_clustered)
  --threads "LIST"    thread counts (default "1 2")
  --runs N            runs per configuration, interleaved; the median is reported (default 3)
  --peers             also time geepack's ordgee (Rscript with r-cran-geepack)
  --peer-clusters K   clusters the peer and the matching clustfit run use (default 10000)
  --work DIR          where the data and logs go (default: a new /tmp directory)
EOF2
}

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench/bench_common.sh
source "$repo/bench/bench_common.sh"
clustfit=${CLUSTFIT:-$repo/build/bin/clustfit}
gen=""
threads_list="1 2"
runs=3
peers=0
peer_clusters=10000
work=""
file=""
while [ $# -gt 0 ]; do
  case "$1" in
    --clustfit) clustfit=$2; shift 2 ;;
    --gen) gen=$2; shift 2 ;;
    --threads) threads_list=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --peers) peers=1; shift ;;
    --peer-clusters) peer_clusters=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    -*) echo "alr_bench: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) file=$1; shift ;;
  esac
done
[ -n "$work" ] || work=$(mktemp -d /tmp/alr-bench.XXXXXX)
mkdir -p "$work"
if [ -z "$file" ]; then
  file=$work/bin_200k.csv
  "${gen:-$(dirname "$clustfit")/gen_clustered}" --scenario bin_ar1 --clusters 200000 --size 5 \
    --out "$file" 2>/dev/null || exit 1
fi

# Ten parameters: the intercept, eight covariates and the position in the cluster.
model="y ~ x1 + x2 + x3 + x4 + x5 + x6 + x7 + x8 + t"
declare -A association=(
  [logor]="--logor exch"
  [exch]="--corr exch"
)

# config_args NAME DATA: the program's arguments for configuration NAME (see time_configs).
config_args() {
  # shellcheck disable=SC2206
  fit_args=(fit "$2" --model "$model" --dist binary --event 1 --subject id
            ${association[$1]} --format json --timing)
}

# per_iteration CONFIG: the median over the runs of "timing: fit" seconds divided by the
# iterations (alternations of a log odds ratio fit) the fit reports, in milliseconds.
per_iteration() {
  local r values=""
  for ((r = 1; r <= runs; ++r)); do
    local log=$work/${1/:/_}_$r
    local fit iterations
    fit=$(stage_seconds "$log" fit)
    iterations=$(grep -A1 '"Description": "Iterations"' "$log" | grep -oE '[0-9]+' | tail -1)
    [ "$fit" = "-" ] || [ -z "$iterations" ] ||
      values+=" $(awk -v f="$fit" -v i="$iterations" 'BEGIN { printf "%.1f", 1000 * f / i }')"
  done
  echo "$(median "$values") ms per iteration ($iterations iterations)"
}

echo "data: $file ($(($(wc -l <"$file") - 1)) rows), machine: $(nproc) processors, load $(cut -d' ' -f1 /proc/loadavg)"
configs=()
for t in $threads_list; do configs+=("logor:$t" "exch:$t"); done
mapfile -t lines < <(time_configs "$file" "${configs[@]}")
for i in "${!configs[@]}"; do
  echo "${lines[$i]}  fit $(per_iteration "${configs[$i]}")"
done
# Ratio of the medians: the log odds ratio fit over the exchangeable fit, per thread count.
for t in $threads_list; do
  awk -v t="$t" '$3 == "threads" && $4 == t { w[$2] = $6; c[$2] = $9 } END {
    printf "threads %s: logor / exch wall %.2fx, cpu %.2fx\n", t, w["logor"] / w["exch"],
      c["logor"] / c["exch"] }' <<<"$(printf "%s\n" "${lines[@]}")"
done

[ "$peers" -eq 1 ] || exit 0
subset=$work/bin_peers.csv
awk -F, -v k="$peer_clusters" 'NR == 1 || $1 <= k' "$file" >"$subset"
echo "peer on the first $peer_clusters clusters ($(($(wc -l <"$subset") - 1)) rows):"
work=$work/peer
mkdir -p "$work"
mapfile -t ours < <(time_configs "$subset" "logor:1")
printf "%s\n" "${ours[@]}"
peer_log=$work/ordgee.log
/usr/bin/time -f "%e %U %S %M" -o "$work/ordgee.time" \
  Rscript "$repo/bench/alr_ordgee.R" "$subset" >"$peer_log" 2>&1 || {
  echo "ordgee: no fit ($(tail -1 "$peer_log"))"
  exit 0
}
read -r wall user system peak <"$work/ordgee.time"
echo "geepack ordgee threads 1  wall $wall s  cpu $(awk -v u="$user" -v s="$system" \
  'BEGIN { print u + s }') s  peak $peak kB  ($(grep '^ordgee ' "$peer_log"))"
awk -v pw="$wall" -v pc="$(awk -v u="$user" -v s="$system" 'BEGIN { print u + s }')" \
  '{ printf "ratio ordgee / clustfit logor (1 thread): wall %.1fx, cpu %.1fx\n", pw / $6, pc / $9 }' \
  <<<"${ours[0]}"

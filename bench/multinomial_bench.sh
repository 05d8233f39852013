#!/usr/bin/env bash
# End-to-end timings of multinomial fits: the cumulative logit with the global log odds ratio
# and under independence on a 4-level ordinal response (bench/gen_ordinal.py), on 1 and 2
# threads, with peak memory; with --peers, statsmodels' OrdinalGEE (global odds ratio) and
# NominalGEE (independence) on the first --peer-clusters clusters of the same file, where the
# matching clustfit fits (--logor exch; --link glogit --corr ind) are timed in the same run, and
# the ratios. Wall times are medians of interleaved runs; CPU seconds are printed beside them
# because a shared machine stretches wall times. See bench/README.md.
set -u -o pipefail

usage() {
  cat <<'EOF'
usage: bench/multinomial_bench.sh [options] [FILE.csv]
  FILE.csv            data of bench/gen_ordinal.py (default: made in the work folder, 100,000
                      clusters of 4 rows)
  --clustfit PATH     program to time (default: $CLUSTFIT or <repo>/build/bin/clustfit)
  --threads "LIST"    thread counts (default "1 2")
  --runs N            runs per configuration, interleaved; the median is reported (default 3)
  --peers             also time statsmodels (Debian's python3-statsmodels, /usr/bin/python3)
  --peer-clusters K   clusters the peers and the matching clustfit runs use (default 2000)
  --work DIR          where the data and logs go (default: a new /tmp directory)
EOF
}

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench/bench_common.sh
source "$repo/bench/bench_common.sh"
clustfit=${CLUSTFIT:-$repo/build/bin/clustfit}
threads_list="1 2"
runs=3
peers=0
peer_clusters=2000
work=""
file=""
while [ $# -gt 0 ]; do
  case "$1" in
    --clustfit) clustfit=$2; shift 2 ;;
    --threads) threads_list=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --peers) peers=1; shift ;;
    --peer-clusters) peer_clusters=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    -*) echo "multinomial_bench: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) file=$1; shift ;;
  esac
done
[ -n "$work" ] || work=$(mktemp -d /tmp/multinomial-bench.XXXXXX)
mkdir -p "$work"
if [ -z "$file" ]; then
  file=$work/ord4_100k.csv
  python3 "$repo/bench/gen_ordinal.py" --clusters 100000 --size 4 --out "$file" || exit 1
fi

model="y ~ x + g"
declare -A association=(
  [gor]="--logor exch"
  [ind]="--corr ind"
  [glogit]="--link glogit --corr ind"
)

# config_args NAME DATA: the program's arguments for configuration NAME (see time_configs).
config_args() {
  # shellcheck disable=SC2206
  fit_args=(fit "$2" --model "$model" --class g --dist multinomial --subject id
            ${association[$1]} --format json)
}

echo "data: $file ($(($(wc -l <"$file") - 1)) rows), machine: $(nproc) processors, load $(cut -d' ' -f1 /proc/loadavg)"
configs=()
for t in $threads_list; do configs+=("gor:$t" "ind:$t"); done
time_configs "$file" "${configs[@]}"

[ "$peers" -eq 1 ] || exit 0
subset=$work/ord4_peers.csv
awk -F, -v k="$peer_clusters" 'NR == 1 || $1 <= k' "$file" >"$subset"
echo "peers on the first $peer_clusters clusters ($(($(wc -l <"$subset") - 1)) rows):"
mapfile -t ours < <(time_configs "$subset" "gor:1" "glogit:1")
printf "%s\n" "${ours[@]}"
peer_log=$work/statsmodels.log
/usr/bin/python3 "$repo/bench/multinomial_peers.py" "$subset" >"$peer_log" 2>&1 || {
  echo "statsmodels: no fit ($(tail -1 "$peer_log"))"
  exit 0
}
cat "$peer_log"
# Ratios of the CPU seconds (the peers run single threaded): peer / clustfit on one thread.
ours_cpu() { awk -v a="$1" '$2 == a { print $9 }' <<<"$(printf "%s\n" "${ours[@]}")"; }
ours_wall() { awk -v a="$1" '$2 == a { print $6 }' <<<"$(printf "%s\n" "${ours[@]}")"; }
for pair in "ordinal:gor" "nominal:glogit"; do
  read -r _ wall cpu _ < <(grep "^${pair%%:*} " "$peer_log")
  awk -v n="${pair%%:*}" -v w="$wall" -v c="$cpu" -v ow="$(ours_wall "${pair##*:}")" \
    -v oc="$(ours_cpu "${pair##*:}")" 'BEGIN {
      printf "ratio statsmodels %s / clustfit: cpu %.1fx, wall %.1fx\n", n, c / oc, w / ow }'
done

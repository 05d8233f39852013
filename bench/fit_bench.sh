#!/usr/bin/env bash
# End-to-end fit timings of the clustfit program on one CSV file, optionally next to the
# open-source GEE peers (R gee, geepack, Python statsmodels) on the same file in the same run.
# Wall time is the median of several runs of the whole process; peak memory is the largest
# "Maximum resident set size" reported by /usr/bin/time -v over those runs. See bench/README.md.
set -u -o pipefail

usage() {
  cat <<'EOF'
usage: bench/fit_bench.sh [options] FILE.csv
  --clustfit PATH    program to time (default: $CLUSTFIT or <repo>/build/bin/clustfit)
  --threads "LIST"   thread counts for clustfit (default "1 2")
  --runs N           runs per clustfit configuration; the median is reported (default 3)
  --model FORMULA    (default "y ~ x1 + x2 + x3 + x4 + x5 + x6 + x7 + x8 + C(g)")
  --dist D           poisson|binary|normal (default poisson)
  --corr C           exch|ar1|unstr (default exch)
  --subject VAR      (default id)
  --peers            also run the peers on FILE in the same run
  --peers-only       run only the peers
  --peer-runs SPEC   runs per peer: N for all, or "geepack=3,gee=1,statsmodels=1" (the default;
                     a peer left out runs once, a peer given 0 is skipped)
  --peer-dir DIR     directory of fit_geepack.R, fit_gee.R, fit_statsmodels.py
                     (default: $CLUSTFIT_PEER_DIR or <repo>/../shared/bench)
  --work DIR         where logs and the peers' estimates go (default: a new /tmp directory)
EOF
}

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
clustfit=${CLUSTFIT:-$repo/build/bin/clustfit}
threads_list="1 2"
runs=3
model="y ~ x1 + x2 + x3 + x4 + x5 + x6 + x7 + x8 + C(g)"
dist=poisson
corr=exch
subject=id
run_clustfit=1
run_peers=0
peer_runs_spec="geepack=3,gee=1,statsmodels=1"
peer_dir=${CLUSTFIT_PEER_DIR:-$repo/../shared/bench}
work=""
file=""

while [ $# -gt 0 ]; do
  case "$1" in
    --clustfit) clustfit=$2; shift 2 ;;
    --threads) threads_list=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --model) model=$2; shift 2 ;;
    --dist) dist=$2; shift 2 ;;
    --corr) corr=$2; shift 2 ;;
    --subject) subject=$2; shift 2 ;;
    --peers) run_peers=1; shift ;;
    --peers-only) run_peers=1; run_clustfit=0; shift ;;
    --peer-runs) peer_runs_spec=$2; shift 2 ;;
    --peer-dir) peer_dir=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    -*) echo "fit_bench: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) [ -z "$file" ] || { echo "fit_bench: more than one data file" >&2; exit 2; }
       file=$1; shift ;;
  esac
done
[ -n "$file" ] || { usage >&2; exit 2; }
[ -r "$file" ] || { echo "fit_bench: cannot read $file" >&2; exit 2; }
if [ -z "$work" ]; then
  work=$(mktemp -d /tmp/fit_bench.XXXXXX)
else
  mkdir -p "$work"
fi

# The peers name families and correlation structures their own way.
case "$dist" in
  poisson) peer_family=poisson ;;
  binary|binomial) peer_family=binomial ;;
  normal) peer_family=gaussian ;;
  *) peer_family="" ;;
esac
case "$corr" in
  exch) peer_corstr=exchangeable ;;
  ar1) peer_corstr=ar1 ;;
  unstr) peer_corstr=unstructured ;;
  *) peer_corstr="" ;;
esac

have_gnu_time=0
[ -x /usr/bin/time ] && /usr/bin/time -v true >/dev/null 2>&1 && have_gnu_time=1

# timed LOG CMD...: runs CMD with stdout and stderr in LOG.out / LOG.err; sets t_wall (s),
# t_rss (MB, or "-") and t_status.
timed() {
  local log=$1
  shift
  if [ "$have_gnu_time" = 1 ]; then
    /usr/bin/time -v -o "$log.time" "$@" >"$log.out" 2>"$log.err"
    t_status=$?
    # Elapsed is h:mm:ss or m:ss.ss
    t_wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {
               n = split($2, p, ":"); s = 0
               for (i = 1; i <= n; i++) s = s * 60 + p[i]
               printf "%.3f", s }' "$log.time")
    t_rss=$(awk -F': ' '/Maximum resident set size/ { printf "%.0f", $2 / 1024 }' "$log.time")
    # /usr/bin/time reports a killed or failing child in its own first line.
    [ -n "$t_wall" ] || t_wall="-"
  else
    local start end
    start=$(date +%s.%N)
    "$@" >"$log.out" 2>"$log.err"
    t_status=$?
    end=$(date +%s.%N)
    t_wall=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
    t_rss="-"
  fi
  [ -n "$t_rss" ] || t_rss="-"
}

show_tail() {  # the last lines of a failed run's stderr, or of its stdout when stderr is empty
  if [ -s "$1.err" ]; then tail -n 8 "$1.err"; else tail -n 8 "$1.out"; fi | sed 's/^/    /'
}

# shellcheck source=bench/bench_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/bench_common.sh"

largest() {
  tr ' ' '\n' <<<"$*" | grep -v '^-*$' | sort -g | awk '{ v = $1 } END { print (NR ? v : "-") }'
}

ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN {
    if (a == "-" || b == "-" || a == "" || b == "" || b + 0 == 0) print "-"
    else printf "%.3f\n", a / b }'
}

# Rows of the final table: name | runs | wall | fit-alone | iterations | peak MB | note
rows=()
add_row() { rows+=("$1|$2|$3|$4|$5|$6|$7"); }

echo "fit_bench: $file ($(wc -l <"$file") lines incl. header, $(du -m "$file" | cut -f1) MB)"
echo "  model: $model; dist $dist; corr $corr; subject $subject"
echo "  work directory: $work"
[ "$have_gnu_time" = 1 ] || echo "  /usr/bin/time -v not available: no peak memory"

# --- clustfit ----------------------------------------------------------------------------------
clustfit_ok=0
if [ "$run_clustfit" = 1 ]; then
  echo
  echo "== clustfit: $clustfit"
  if [ ! -x "$clustfit" ]; then
    echo "  NOT RUN: $clustfit is not an executable (build target clustfit_cli first)"
    add_row clustfit - - - - - "not built"
  else
    timing_flag=()
    if "$clustfit" fit --help 2>&1 | grep -q -- '--timing'; then
      timing_flag=(--timing)
    else
      echo "  the program has no --timing option: fit-alone column skipped"
    fi
    for t in $threads_list; do
      walls=() rsss=() fits=() iters="-" failed=""
      for r in $(seq 1 "$runs"); do
        log=$work/clustfit_t${t}_r$r
        timed "$log" "$clustfit" fit "$file" --model "$model" --dist "$dist" \
          --subject "$subject" --corr "$corr" --threads "$t" --format json "${timing_flag[@]}"
        if [ "$t_status" != 0 ]; then
          echo "  threads $t run $r: FAILED (exit status $t_status after $t_wall s); last lines:"
          show_tail "$log"
          failed="exit status $t_status"
          break
        fi
        if ! grep -q '"name": *"GEEEmpPEst"' "$log.out"; then
          echo "  threads $t run $r: exit status 0 after $t_wall s but no GEE parameter estimates" \
            "(table GEEEmpPEst missing); tables printed:" \
            "$(grep -o '"name": *"[A-Za-z]*", *"title"' <(tr -s ' \n' ' ' <"$log.out") |
                 cut -d'"' -f4 | tr '\n' ' ')"
          failed="no estimates (process ran ${t_wall} s, ${t_rss} MB)"
          break
        fi
        walls+=("$t_wall")
        rsss+=("$t_rss")
        # "Iterations" is a row of GEEModelInfo: {"Description": "Iterations", "Value": ...}.
        it=$(tr -s ' \n' ' ' <"$log.out" |
               grep -oE '"Description": ?"Iterations", ?"Value": ?"?[0-9]+' | grep -oE '[0-9]+$')
        [ -n "$it" ] && iters=$it
        if [ ${#timing_flag[@]} -gt 0 ]; then
          # The fit-alone time is the first number on a timing line that names the fit, looked
          # for on stderr first so that the JSON tables cannot match.
          ft=""
          for stream in "$log.err" "$log.out"; do
            ft=$(grep -i 'tim' "$stream" | grep -i 'fit' | grep -oE '[0-9]+(\.[0-9]+)?' | head -1)
            [ -n "$ft" ] && break
          done
          [ -n "$ft" ] && fits+=("$ft")
        fi
        echo "  threads $t run $r: ${t_wall} s, ${t_rss} MB"
      done
      if [ -n "$failed" ]; then
        add_row "clustfit -t $t" "${#walls[@]}" - - - - "no fit: $failed"
      else
        clustfit_ok=1
        fit_med=-
        [ ${#fits[@]} -gt 0 ] && fit_med=$(median "${fits[*]}")
        [ ${#timing_flag[@]} -gt 0 ] || fit_med="n/a"
        add_row "clustfit -t $t" "$runs" "$(median "${walls[*]}")" "$fit_med" "$iters" \
          "$(largest "${rsss[*]}")" ""
      fi
    done
  fi
fi

# --- peers -------------------------------------------------------------------------------------
peer_runs() {
  local name=$1
  if [[ "$peer_runs_spec" =~ ^[0-9]+$ ]]; then
    echo "$peer_runs_spec"
    return
  fi
  local n
  n=$(tr ',' '\n' <<<"$peer_runs_spec" | awk -F= -v p="$name" '$1 == p { print $2 }')
  echo "${n:-1}"
}

meta_field() {  # meta_field FILE KEY: value of KEY=... on the RESULT line
  grep -m1 '^RESULT' "$1" 2>/dev/null | tr ' ' '\n' | awk -F= -v k="$2" '$1 == k { print $2 }'
}

if [ "$run_peers" = 1 ]; then
  if [ -z "$peer_family" ] || [ -z "$peer_corstr" ]; then
    echo "fit_bench: the peers have no counterpart of --dist $dist --corr $corr" >&2
    run_peers=0
  fi
fi
if [ "$run_peers" = 1 ]; then
  peer_dir=$(cd "$peer_dir" 2>/dev/null && pwd) || {
    echo "fit_bench: peer directory not found (use --peer-dir or CLUSTFIT_PEER_DIR)" >&2
    peer_dir=""
  }
  for peer in geepack gee statsmodels; do
    [ -n "$peer_dir" ] || break
    case "$peer" in
      geepack) cmd=(Rscript "$peer_dir/fit_geepack.R") ;;
      gee) cmd=(Rscript "$peer_dir/fit_gee.R") ;;
      statsmodels) cmd=(/usr/bin/python3 "$peer_dir/fit_statsmodels.py") ;;
    esac
    n=$(peer_runs "$peer")
    [ "$n" -gt 0 ] || continue
    echo
    echo "== $peer: ${cmd[*]} ($n run(s))"
    walls=() rsss=() fitss=() iters="-" failed=0
    for r in $(seq 1 "$n"); do
      log=$work/${peer}_r$r
      timed "$log" "${cmd[@]}" "$file" "$peer_family" "$peer_corstr" "$work/${peer}_est"
      if [ "$t_status" != 0 ]; then
        echo "  run $r: FAILED (exit status $t_status); last lines:"
        show_tail "$log"
        failed=1
        break
      fi
      walls+=("$t_wall")
      rsss+=("$t_rss")
      fitss+=("$(meta_field "$log.out" fit_s)")
      iters=$(meta_field "$log.out" iterations)
      # geepack's trace prints "iter = k" for k = 0 (the start) up to the last iteration.
      if [ "$peer" = geepack ]; then
        k=$(awk '$1 == "iter" && $2 == "=" { k = $3 } END { print k }' "$log.out")
        [ -n "$k" ] && iters=$k
      fi
      echo "  run $r: ${t_wall} s wall, fit $(meta_field "$log.out" fit_s) s, ${t_rss} MB;" \
        "$(grep -m1 '^RESULT' "$log.out" | cut -d' ' -f3-)"
    done
    if [ "$failed" = 1 ]; then
      add_row "$peer" "${#walls[@]}" - - - - "failed (status $t_status)"
    else
      add_row "$peer" "$n" "$(median "${walls[*]}")" "$(median "${fitss[*]}")" "${iters:--}" \
        "$(largest "${rsss[*]}")" ""
    fi
  done
fi

# --- table -------------------------------------------------------------------------------------
fastest_peer=-
fastest_peer_fit=-
for row in "${rows[@]}"; do
  IFS='|' read -r name _ wall fit _ _ _ <<<"$row"
  case "$name" in clustfit*) continue ;; esac
  [ "$wall" = - ] && continue
  if [ "$fastest_peer" = - ] || awk -v a="$wall" -v b="$fastest_peer" 'BEGIN{exit !(a < b)}'; then
    fastest_peer=$wall
    fastest_peer_fit=$fit
  fi
done

echo
echo "Summary (wall = whole process, median; fit = fit alone as the program reports it;"
echo "ratio = clustfit / fastest peer on wall time, fit ratio on fit-alone time)"
printf '%-14s %5s %9s %9s %6s %8s %8s %9s  %s\n' \
  program runs wall_s fit_s iters peak_MB ratio fit_ratio note
for row in "${rows[@]}"; do
  IFS='|' read -r name nruns wall fit iters rss note <<<"$row"
  r=- fr=-
  case "$name" in
    clustfit*)
      r=$(ratio "$wall" "$fastest_peer")
      fr=$(ratio "$fit" "$fastest_peer_fit")
      ;;
  esac
  printf '%-14s %5s %9s %9s %6s %8s %8s %9s  %s\n' \
    "$name" "$nruns" "$wall" "$fit" "$iters" "$rss" "$r" "$fr" "$note"
done
if [ "$run_clustfit" = 1 ] && [ "$clustfit_ok" = 0 ]; then
  echo
  echo "clustfit did not complete a fit on this file: no ratios."
fi
exit 0

# Helpers shared by the benchmark scripts; sourced, not run. The scripts set `clustfit` to the
# program they time.

# median VALUE...: the median of the values given ("-" and empty ones left out), "-" for none.
median() {
  tr ' ' '\n' <<<"$*" | grep -v '^-*$' | sort -g |
    awk '{ v[NR] = $1 } END {
           if (NR == 0) { print "-"; exit }
           if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# run_timed LOG ARGS...: one run of the program with ARGS; its output goes to LOG.out, its
# messages to LOG.err and, where /usr/bin/time exists, wall time and peak memory to LOG.time.
# Returns the program's exit status.
run_timed() {
  local log=$1
  shift
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -v -o "$log.time" "$clustfit" "$@" >"$log.out" 2>"$log.err"
  else
    "$clustfit" "$@" >"$log.out" 2>"$log.err"
  fi
}

# run_checked LOG ARGS...: run_timed, ending the benchmark (exit 1) with the last lines of the
# program's messages when it fails.
run_checked() {
  local log=$1
  run_timed "$@"
  local status=$?
  if [ "$status" != 0 ]; then
    echo "  FAILED (exit status $status); last lines:" >&2
    tail -n 8 "$log.err" | sed 's/^/    /' >&2
    exit 1
  fi
}

# stage_seconds LOG STAGE: the seconds of the program's "timing: STAGE" line in LOG.err, or "-".
stage_seconds() {
  local value
  value=$(grep -E "^timing: $2 [0-9]" "$1.err" | grep -oE '[0-9]+(\.[0-9]+)?$' | head -1)
  echo "${value:--}"
}

# wall_seconds LOG: the wall time of run_timed's LOG.time, or "-".
wall_seconds() {
  [ -r "$1.time" ] || { echo "-"; return; }
  awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0;
    for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }' "$1.time"
}

# peak_memory_kb LOG: the peak resident memory (KB) of run_timed's LOG.time, or 0.
peak_memory_kb() {
  local kb=""
  [ -r "$1.time" ] && kb=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$1.time")
  echo "${kb:-0}"
}

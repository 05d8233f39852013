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

# fit_once LOG ARGS...: one run of the program with ARGS (a fit with --format json); its output
# goes to LOG, its messages to LOG.err. Prints "wall cpu peak_kb" (seconds, user plus system
# seconds, kB), or "- - -" when the run failed or printed no estimates.
fit_once() {
  local log=$1
  shift
  /usr/bin/time -f "%e %U %S %M" -o "$log.time" "$clustfit" "$@" >"$log" 2>"$log.err"
  if [ $? -ne 0 ] || ! grep -q '"GEEEmpPEst"' "$log"; then
    echo "- - -"
    return
  fi
  awk '{ printf "%.3f %.3f %d\n", $1, $2 + $3, $4 }' "$log.time"
}

# time_configs DATA CONFIG...: each CONFIG ("name:threads") `runs` times, interleaved, in the
# folder `work`; the script defines config_args NAME DATA, which sets the array fit_args to the
# program's arguments for that configuration (without --threads). Prints one line per CONFIG:
# "clustfit NAME threads T  wall W s  cpu C s  peak P kB" with the median wall and CPU seconds
# and the largest peak memory. Run r of a configuration leaves its output in
# work/NAME_T_r (and .err, .time).
time_configs() {
  local data=$1
  shift
  declare -A walls cpus peaks
  local r config wall cpu peak
  for ((r = 1; r <= runs; ++r)); do
    for config in "$@"; do
      config_args "${config%%:*}" "$data"
      read -r wall cpu peak <<<"$(fit_once "$work/${config/:/_}_$r" "${fit_args[@]}" \
        --threads "${config##*:}")"
      walls[$config]="${walls[$config]:-} $wall"
      cpus[$config]="${cpus[$config]:-} $cpu"
      [ "$peak" = "-" ] || [ "$peak" -le "${peaks[$config]:-0}" ] || peaks[$config]=$peak
    done
  done
  for config in "$@"; do
    printf "clustfit %-8s threads %s  wall %8s s  cpu %8s s  peak %8s kB\n" "${config%%:*}" \
      "${config##*:}" "$(median "${walls[$config]}")" "$(median "${cpus[$config]}")" \
      "${peaks[$config]:--}"
  done
}

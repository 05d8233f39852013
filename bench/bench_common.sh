# Helpers shared by the benchmark scripts; sourced, not run.

# median VALUE...: the median of the values given ("-" and empty ones left out), "-" for none.
median() {
  tr ' ' '\n' <<<"$*" | grep -v '^-*$' | sort -g |
    awk '{ v[NR] = $1 } END {
           if (NR == 0) { print "-"; exit }
           if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

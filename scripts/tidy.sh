#!/usr/bin/env bash
# Runs clang-tidy-14 with the checks of .clang-tidy over the production sources (not the tests
# or benchmarks), using the compile commands of the `build` folder (configure it first, e.g.
# `cmake --preset ci`). Fails on any finding. Needs Debian's clang-tidy-14 package. Optional
# arguments: the files to check instead of all.
set -euo pipefail
cd "$(dirname "$0")/.."
tidy=clang-tidy-14
command -v "$tidy" >/dev/null || { echo "tidy: $tidy not found (apt-get install $tidy)" >&2; exit 2; }
[ -f build/compile_commands.json ] || { echo "tidy: configure build first (cmake --preset ci)" >&2; exit 2; }
if (($#)); then
  files=("$@")
else
  mapfile -t files < <(git ls-files 'engine/*.cc' 'cli/*.cc' 'hostkernel/*.cc' 'catalogue/*.cc' |
                       grep -vE '_(test|bench)\.cc$')
fi
# The generated headers must exist for the sources that include them.
cmake --build build --target clustfit_frame >/dev/null
# -Wno-error: the compile commands carry GCC's -Werror; clang's own warnings are not the subject
# here. -Wno-unknown-warning-option: GCC-only flags such as -Wno-restrict.
# Only the findings are shown, not the counts of warnings suppressed in other headers.
printf '%s\n' "${files[@]}" |
  xargs -P "$(nproc)" -n 4 "$tidy" -p build --quiet \
    --extra-arg=-Wno-unknown-warning-option --extra-arg=-Wno-error 2>&1 |
  { grep -v '^[0-9]* warnings\? generated\.$' || true; }
echo "tidy: ${#files[@]} files pass .clang-tidy"

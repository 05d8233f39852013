#!/usr/bin/env bash
# Checks that every tracked C++ source follows .clang-format, with the pinned clang-format-14
# (Debian's package, installed by scripts/install-deps.sh): other versions format some
# constructs differently. Lists the files that differ and fails if there are any.
# To fix: clang-format-14 -i $(git ls-files '*.cc' '*.h')
set -euo pipefail
cd "$(dirname "$0")/.."
formatter=clang-format-14
command -v "$formatter" >/dev/null || { echo "check-format: $formatter not found" >&2; exit 2; }
mapfile -t files < <(git ls-files '*.cc' '*.h')
# One run over all files; each difference is reported as "file:line:col: error: ...".
if report=$("$formatter" --dry-run --Werror "${files[@]}" 2>&1); then
  echo "check-format: ${#files[@]} files follow .clang-format"
  exit 0
fi
mapfile -t differing < <(grep -oE '^[^:]+:[0-9]+:[0-9]+: error' <<<"$report" | cut -d: -f1 | sort -u)
if ((${#differing[@]} == 0)); then
  echo "$report" >&2  # the formatter failed for another reason
  exit 2
fi
echo "check-format: ${#differing[@]} of ${#files[@]} files differ from .clang-format:" >&2
printf '  %s\n' "${differing[@]}" >&2
echo "fix with: $formatter -i <files>" >&2
exit 1

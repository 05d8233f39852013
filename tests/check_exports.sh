#!/bin/sh
# Checks that a shared library defines exactly the given dynamic symbols, no more and no less.
# Usage: check_exports.sh NM LIBRARY NAME...
set -eu
nm_tool=$1
library=$2
shift 2
[ -f "$library" ] || { echo "no such library: $library" >&2; exit 1; }
actual=$("$nm_tool" -D --defined-only "$library" | awk 'NF >= 3 { print $3 }' | sed 's/@.*//' | sort -u)
expected=$(printf '%s\n' "$@" | sort -u)
if [ "$actual" != "$expected" ]; then
  echo "exports of $library differ from the expected set" >&2
  echo "expected:" >&2
  echo "$expected" | sed 's/^/  /' >&2
  echo "found:" >&2
  echo "$actual" | sed 's/^/  /' >&2
  exit 1
fi
echo "$library exports exactly: $(echo "$expected" | tr '\n' ' ')"

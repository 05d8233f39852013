#!/usr/bin/env bash
# Builds clustfit (release, warnings as errors) and runs every test (each fuzz target for
# CLUSTFIT_FUZZ_SECONDS, 10 unless set); then builds the unit tests and what they load again
# with the address and undefined-behaviour sanitizers (build-asan) and runs them there; last,
# checks the sources' format. Shares the `build` folder and its configuration with
# scripts/example.sh, so after the example only the tests remain to build. Prints the seconds
# elapsed at the start of each stage.
set -euo pipefail
cd "$(dirname "$0")/.."
stage() { echo "== $1 (${SECONDS}s elapsed)"; }
bash scripts/install-deps.sh
jobs="$(nproc)"
stage "release build"
cmake --preset ci -DCLUSTFIT_FUZZ_SECONDS="${CLUSTFIT_FUZZ_SECONDS:-10}" >/dev/null
cmake --build build -j"$jobs"
stage "release tests"
ctest --test-dir build --output-on-failure -j"$jobs"
stage "sanitizer build"
cmake --preset asan >/dev/null
cmake --build build-asan -j"$jobs" --target unit_tests
stage "sanitizer unit tests"
# Undefined behaviour stops the process, as a memory error does, so no test passes over it.
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan -L unit --output-on-failure -j"$jobs"
stage "format check"
bash scripts/check-format.sh
stage "done"

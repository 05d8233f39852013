#!/usr/bin/env bash
# Installs what clustfit needs to build and test (Debian packages). Safe to run again; does
# nothing when every package is there. apt-get's output goes to a log file, so that only one
# line (or, on failure, the end of the log) reaches the terminal.
set -euo pipefail
# clang-format-14 is pinned: the format check uses exactly that version. clang with its runtime
# builds the parsers' fuzz targets; the Python package is built for Debian's python3.
# Dask (python3-dask, python3-distributed) runs the distributed fit and its tests.
packages=(build-essential cmake ninja-build pkg-config libopenblas-dev liblapack-dev
          libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libcli11-dev
          libfmt-dev binutils clang-format-14 clang libclang-rt-14-dev
          python3-dev pybind11-dev python3-numpy python3-pandas python3-pytest
          python3-dask python3-distributed)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
((${#missing[@]})) || exit 0
sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
log="${TMPDIR:-/tmp}/clustfit-install-deps.log"
echo "Installing Debian packages: ${missing[*]} (log: $log)"
if ! { $sudo_cmd apt-get update &&
       $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"; } >"$log" 2>&1; then
  echo "install-deps: apt-get failed; the end of $log:" >&2
  tail -n 20 "$log" >&2
  exit 1
fi

#!/bin/sh
# Runs the Python package's tests with the given interpreter; exits 77 (skipped) when that
# interpreter lacks numpy, pandas or pytest.
python="$1"
tests="$2"
if ! "$python" -c "import numpy, pandas, pytest" >/dev/null 2>&1; then
  echo "skipped: $python lacks numpy, pandas or pytest (Debian: python3-numpy python3-pandas python3-pytest)"
  exit 77
fi
exec "$python" -m pytest -q -p no:cacheprovider "$tests"

#!/usr/bin/env bash
# Builds clustfit and runs an example fit on the epilepsy counts in examples/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build build -j"$(nproc)" --target clustfit_cli clustfit clustmsgen
./build/bin/clustfit messages | head -5

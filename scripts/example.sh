#!/usr/bin/env bash
# Builds clustfit and runs an example fit on the epilepsy counts in examples/: a Poisson GEE with
# an exchangeable working correlation over the four periods of each subject. Builds in `build`
# with the configuration scripts/test.sh uses, so that the tests reuse what is built here.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset ci >/dev/null
cmake --build build -j"$(nproc)" --target clustfit_cli clustfit clustmsgen
./build/bin/clustfit fit examples/epil.csv --model "y ~ trt + base + age" --dist poisson \
  --subject subject --within period --corr exch

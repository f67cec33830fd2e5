#!/usr/bin/env bash
# The main job: builds everything and shows what there is.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build >/dev/null
echo "The event writer, measured:"
build/bench/bench_emit

#!/usr/bin/env bash
# build.sh DIR [SANITIZE] [extra cmake arguments]: configures and builds one tree.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
sanitize=${2:-}
shift $(( $# >= 2 ? 2 : 1 ))
cmake -S . -B "$dir" -G Ninja -DSANITIZE="$sanitize" "$@" >/dev/null
cmake --build "$dir" -- -j"$(nproc)"

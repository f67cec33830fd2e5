#!/usr/bin/env bash
# e2e.sh BUILD [CTEST ARGUMENTS...]: the end-to-end tests of a configured
# build tree, side by side. They mostly wait on audio that
# plays in real time, each on a server of its own, so three run per core, up
# to 16 at a time.
set -euo pipefail
build=$1
shift
jobs=$(($(nproc) * 3))
if [ "$jobs" -gt 16 ]; then
  jobs=16
fi
cd "$build"
exec ctest --output-on-failure -j"$jobs" -L e2e "$@"

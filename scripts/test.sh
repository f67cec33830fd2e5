#!/usr/bin/env bash
# Every test: the format and clang-tidy checks, then the unit tests on a plain build, its
# Debian package checked, installed and put through the end-to-end tests and the host
# examples, then the unit and end-to-end tests again under AddressSanitizer with
# UndefinedBehaviorSanitizer, the unit tests under ThreadSanitizer built with clang (which
# also runs clang's thread-safety analysis over the code), and each fuzz target for a minute.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

echo "== format"
bash scripts/check-format.sh

echo "== build"
bash scripts/build.sh build
echo "== clang-tidy (bugprone)"
bash scripts/lint.sh build
echo "== unit tests"
(cd build && ctest --output-on-failure -j"$(nproc)" -L unit)
# This build's end-to-end tests run against its Debian package, installed.
bash scripts/package.sh build

echo "== unit and end-to-end tests under AddressSanitizer and UndefinedBehaviorSanitizer"
bash scripts/build.sh build-asan address -DBUILD_BENCH=OFF
# The programs point their standard error at /dev/null, so the sanitizers
# write their reports to files, and any report fails the run.
reports=$(mktemp -d)
sanitized() {
  local status=0
  ASAN_OPTIONS="detect_leaks=1:log_path=$reports/asan" UBSAN_OPTIONS="log_path=$reports/ubsan" \
    "$@" || status=$?
  # A report file is opened when a report begins; an empty one holds none.
  if [ -n "$(find "$reports" -type f -size +0 -print -quit)" ]; then
    cat "$reports"/*
    status=1
  fi
  return $status
}
(cd build-asan && sanitized ctest --output-on-failure -j"$(nproc)" -L unit)
(cd build-asan && sanitized ctest --output-on-failure -L e2e)
rm -rf "$reports"

echo "== unit tests under ThreadSanitizer (clang)"
bash scripts/build.sh build-tsan thread -DBUILD_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j"$(nproc)" -L unit)

echo "== fuzz targets, 60 s each from the seed corpus"
bash scripts/fuzz.sh 60

#!/usr/bin/env bash
# test.sh [STAGE...]: every test, or the stages named, in this order:
#   lint        the format check, the build, clang-tidy's bugprone checks with
#               clang's thread-safety analysis, and the client libraries'
#               type checks (mypy, and tsc of index.js against index.d.ts);
#   unit        the unit tests on the plain build;
#   package     the Debian package checked, then the end-to-end tests and the
#               host examples against its programs (scripts/package.sh);
#   sanitizers  the unit and end-to-end tests under AddressSanitizer with
#               UndefinedBehaviorSanitizer;
#   tsan        the unit tests under ThreadSanitizer, built with clang;
#   fuzz        each fuzz target for a minute;
#   e2e         the end-to-end tests against this build's own programs, not
#               run by default, since the package stage runs the same tests
#               against the package's.
# Each stage runs alone: it builds what it needs, and a build already made is
# only brought up to date.
set -euo pipefail
cd "$(dirname "$0")/.."

all=(lint unit package sanitizers tsan fuzz)
known=("${all[@]}" e2e)

lint() {
  echo "== format"
  bash scripts/check-format.sh
  echo "== build"
  bash scripts/build.sh build
  echo "== clang-tidy (bugprone, thread safety)"
  bash scripts/lint.sh build
  echo "== the client libraries' types"
  .deps/mypy/bin/mypy --config-file clients/python/pyproject.toml clients/python/voicelines
  node .deps/node-tools/node_modules/typescript/bin/tsc -p clients/node/tsconfig.json
}

unit() {
  echo "== unit tests"
  bash scripts/build.sh build
  (cd build && ctest --output-on-failure -j"$(nproc)" -L unit)
}

e2e() {
  echo "== end-to-end tests against this build's programs"
  bash scripts/build.sh build
  cmake -B build -U VOICELINES_E2E_BIN >/dev/null
  bash scripts/e2e.sh build
}

package() {
  # This build's end-to-end tests run against its Debian package.
  bash scripts/build.sh build
  bash scripts/package.sh build
}

sanitizers() {
  echo "== unit and end-to-end tests under AddressSanitizer and UndefinedBehaviorSanitizer"
  bash scripts/build.sh build-asan address -DBUILD_BENCH=OFF
  # The programs point their standard error at /dev/null, so the sanitizers
  # write their reports to files, and any report fails the run.
  local reports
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
  # The client libraries' tests add nothing a sanitizer could find, nor do
  # those with a model from the hub or the neural voice, whose engine is not built with
  # the sanitizers (and loads several times slower under them) and whose
  # feed, pieces and child the unit tests run here.
  sanitized bash scripts/e2e.sh build-asan -LE 'clients|hub|neural'
  rm -rf "$reports"
}

tsan() {
  echo "== unit tests under ThreadSanitizer (clang)"
  bash scripts/build.sh build-tsan thread -DBUILD_BENCH=OFF \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
  (cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j"$(nproc)" -L unit)
}

fuzz() {
  echo "== fuzz targets, 60 s each from the seed corpus"
  bash scripts/fuzz.sh 60
}

stages=("$@")
if [ ${#stages[@]} -eq 0 ]; then
  stages=("${all[@]}")
fi
for stage in "${stages[@]}"; do
  if [[ ! " ${known[*]} " =~ [[:space:]]${stage}[[:space:]] ]]; then
    echo "test.sh: no stage \"$stage\"; the stages are: ${known[*]}" >&2
    exit 2
  fi
done

bash scripts/install-deps.sh
for stage in "${stages[@]}"; do
  "$stage"
done

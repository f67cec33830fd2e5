#!/usr/bin/env bash
# clang-tidy's bugprone checks and clang's thread-safety analysis over every
# C++ source, against a configured build tree (whichever compiler it was
# configured with), one clang-tidy per core at a time.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
tidy_one() {
  local out
  if ! out=$(clang-tidy -p "$1" --quiet --extra-arg=-Wthread-safety "$2" 2>/dev/null) || printf '%s' "$out" | grep -q 'warning:'; then
    printf '%s\n' "$out"
    return 1
  fi
}
export -f tidy_one
git ls-files -z '*.cpp' | xargs -0 -n 1 -P "$(nproc)" bash -c 'tidy_one "$0" "$1"' "$build"

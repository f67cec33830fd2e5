#!/usr/bin/env bash
# clang-tidy's bugprone checks over every C++ source, against a configured build tree.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
files=$(git ls-files '*.cpp')
failed=0
for file in $files; do
  if ! out=$(clang-tidy -p "$build" --quiet "$file" 2>/dev/null); then
    printf '%s\n' "$out"
    failed=1
  elif printf '%s' "$out" | grep -q 'warning:'; then
    printf '%s\n' "$out"
    failed=1
  fi
done
exit $failed

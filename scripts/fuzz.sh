#!/usr/bin/env bash
# fuzz.sh [SECONDS]: builds the libFuzzer targets with clang, AddressSanitizer
# and UndefinedBehaviorSanitizer, and runs each for SECONDS (default 60) from
# its seed corpus in tests/fuzz/corpus (copied, so the repository is
# untouched), as many side by side as the machine has cores.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake -S . -B build-fuzz -G Ninja -DSANITIZE=address -DBUILD_FUZZERS=ON -DBUILD_TESTS=OFF \
  -DBUILD_BENCH=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
targets=$(cd tests/fuzz && ls fuzz_*.cpp | sed 's/\.cpp$//')
# shellcheck disable=SC2086
cmake --build build-fuzz --target $targets
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs one target; its summary goes to WORK/NAME.log, and a failure leaves
# WORK/NAME.failed.
fuzz_one() {
  local name=$1 work=$2 seconds=$3
  local target=build-fuzz/tests/fuzz/$name corpus=tests/fuzz/corpus/${name#fuzz_}
  mkdir -p "$work/$name"
  [ -d "$corpus" ] && cp -r "$corpus/." "$work/$name/"
  {
    echo "== $name for ${seconds}s"
    "$target" "$work/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 2>&1 | grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE|Done [0-9]+ runs|==[0-9]+==ERROR|SUMMARY)' || true
    if [ "${PIPESTATUS[0]}" -ne 0 ]; then
      echo "$name failed"
      touch "$work/$name.failed"
    fi
  } >"$work/$name.log"
}
export -f fuzz_one
# shellcheck disable=SC2086
printf '%s\n' $targets | xargs -P "$(nproc)" -I{} bash -c 'fuzz_one "$1" "$2" "$3"' _ {} "$work" "$seconds"
status=0
for name in $targets; do
  cat "$work/$name.log"
  if [ -e "$work/$name.failed" ]; then
    status=1
  fi
done
exit $status

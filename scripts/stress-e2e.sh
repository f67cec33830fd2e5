#!/usr/bin/env bash
# stress-e2e.sh [RUNS] [CTEST ARGUMENTS...]: the end-to-end stage RUNS times
# (3 unless told) against this build's programs, on two cores with a busy
# process beside it, as on a loaded CI machine. Prints each test that failed
# in any run with the number of runs it failed in, and fails when any did.
# The first two cores of the ones this shell may use are taken, and the
# ctest arguments (-R, -E, ...) narrow the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
shift $(($# > 0 ? 1 : 0))

bash scripts/install-deps.sh
bash scripts/build.sh build
cmake -B build -U VOICELINES_E2E_BIN >/dev/null

cores=$(taskset -pc $$ | sed 's/.*: //' | python3 -c '
import sys
cores = []
for part in sys.stdin.read().strip().split(","):
    first, _, last = part.partition("-")
    cores += range(int(first), int(last or first) + 1)
print(",".join(map(str, cores[:2])))')
echo "== $runs runs of the end-to-end tests on cores $cores, beside a busy process"

# The busy process: one loop that never waits, on the same cores.
taskset -c "$cores" sh -c 'while :; do :; done' &
busy=$!
trap 'kill $busy 2>/dev/null || true' EXIT

failures=$(mktemp)
for run in $(seq "$runs"); do
  started=$(date +%s)
  status=0
  taskset -c "$cores" bash scripts/e2e.sh build "$@" >"build/stress-e2e-$run.log" 2>&1 || status=$?
  failed=build/Testing/Temporary/LastTestsFailed.log
  count=0
  if [ "$status" -ne 0 ] && [ -f "$failed" ]; then
    sed 's/^[0-9]*://' "$failed" >>"$failures"
    count=$(wc -l <"$failed")
  elif [ "$status" -ne 0 ]; then
    echo "(ctest itself failed)" >>"$failures"
    count=1
  fi
  echo "run $run: $count failed in $(($(date +%s) - started)) s (build/stress-e2e-$run.log)"
done

if [ -s "$failures" ]; then
  echo "== failed: runs of $runs, test"
  sort "$failures" | uniq -c | sort -rn
  rm -f "$failures"
  exit 1
fi
rm -f "$failures"
echo "== no test failed in $runs runs"

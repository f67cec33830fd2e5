#!/usr/bin/env bash
# e2e.sh BUILD [CTEST ARGUMENTS...]: the end-to-end tests of a configured
# build tree, side by side. They mostly wait on audio that plays in real
# time, each on a server of its own, so three run per core, up to 16 at a
# time. Of those, the tests in which hearline decodes speech as it plays
# (marked decodes_speech) hold the machine's "decoders", two a core, one
# each with PocketSphinx and two with Whisper, which decodes a phrase again
# as it grows: more at once would leave a recognizer behind the speech.
set -euo pipefail
build=$1
shift
cores=$(nproc)
jobs=$((cores * 3))
if [ "$jobs" -gt 16 ]; then
  jobs=16
fi
decoders=$((cores * 2))
resources=$(mktemp)
trap 'rm -f "$resources"' EXIT
printf '{"version": {"major": 1, "minor": 0}, "local": [{"decoders": [{"id": "0", "slots": %d}]}]}\n' \
  "$decoders" >"$resources"
cd "$build"
ctest --output-on-failure -j"$jobs" --resource-spec-file "$resources" -L e2e "$@"

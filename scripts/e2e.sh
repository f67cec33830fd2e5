#!/usr/bin/env bash
# e2e.sh BUILD [CTEST ARGUMENTS...]: the end-to-end tests of a configured
# build tree, side by side, in six ctest slots a core, at most 32. Each test
# takes the slots tests/e2e/CMakeLists.txt gives it (PROCESSORS): most wait
# on audio that plays in real time, each on a server of its own, and take
# two, so three run a core, up to 16 at a time; those in which hearline
# decodes speech as it plays (marked decodes_speech) take three with
# PocketSphinx, two a core, and six with a model from the hub, which decodes a phrase
# again as it grows, one a core: more at once would leave a recognizer
# behind the speech.
set -euo pipefail
build=$1
shift
slots=$(($(nproc) * 6))
if [ "$slots" -gt 32 ]; then
  slots=32
fi
cd "$build"
ctest --output-on-failure -j"$slots" -L e2e "$@"

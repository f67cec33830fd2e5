#!/usr/bin/env bash
# install-deps.sh [programs]: installs the Debian packages the project needs.
# With "programs", only those that building and running hearline and sayline
# need (built with -DBUILD_TESTS=OFF -DBUILD_BENCH=OFF); without it, also
# every tool the tests, the demonstration and the benchmarks use. Safe to run
# again: it asks apt only when a package is missing.
set -euo pipefail

# What the programs need when they run: the libraries come with their -dev
# packages below, the recognizer's model and the word lists are data.
runtime=(
  pocketsphinx-en-us espeak-ng wamerican wamerican-small
)
# What building them needs.
build=(
  build-essential cmake ninja-build pkg-config
  nlohmann-json3-dev libpulse-dev libpocketsphinx-dev libsoxr-dev libespeak-ng-dev flite1-dev
)
# What the tests, the checks, the demonstration and the benchmarks add: the
# test frameworks, the analysers, private audio servers of both kinds and
# their clients, recordings, the schema checker, the client libraries'
# interpreters and the package checks.
tools=(
  git clang clang-format clang-tidy libclang-rt-14-dev
  libgtest-dev libgmock-dev
  pulseaudio pulseaudio-utils pipewire pipewire-pulse wireplumber dbus-daemon
  pocketsphinx pocketsphinx-testdata flite libasound2-plugins
  python3 python3-jsonschema nodejs sox procps time valgrind
  lintian man-db groff-base file
)

case "${1:-all}" in
  programs) packages=("${runtime[@]}" "${build[@]}") ;;
  all) packages=("${runtime[@]}" "${build[@]}" "${tools[@]}") ;;
  *)
    echo "install-deps.sh: say \"programs\", or nothing for everything" >&2
    exit 2
    ;;
esac

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$package")
  fi
done
# Node.js from elsewhere than Debian often brings its own npm; Debian's
# nodejs comes without it.
if [ "${1:-all}" = all ] && ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

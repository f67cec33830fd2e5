#!/usr/bin/env bash
# Installs every Debian package that building, running, testing and
# benchmarking need. Safe to run again: it asks apt only when one is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang clang-format clang-tidy libclang-rt-14-dev
  libgtest-dev libgmock-dev nlohmann-json3-dev
  libpulse-dev pulseaudio pulseaudio-utils
  pipewire pipewire-pulse wireplumber dbus-daemon
  libpocketsphinx-dev pocketsphinx pocketsphinx-en-us pocketsphinx-testdata libsoxr-dev
  wamerican wamerican-small
  libespeak-ng-dev espeak-ng flite1-dev flite libasound2-plugins
  python3 sox procps time valgrind
  python3-jsonschema nodejs lintian man-db groff-base file
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$package")
  fi
done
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

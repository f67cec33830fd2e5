#!/usr/bin/env bash
# package.sh BUILD_DIR: the Debian package of a build, checked and tried as a
# user gets it. Checks the manual pages, builds the package with CPack and
# checks it with lintian, installs it with apt-get, runs the end-to-end tests
# against the installed programs in /usr/bin and the host examples, which
# find the programs there, then removes the package again, whatever failed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "$1")

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive

echo "== manual pages"
for page in man/*.1; do
  warnings=$( (groff -ww -man -z "$page"
               LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" >/dev/null) 2>&1)
  if [ -n "$warnings" ]; then
    echo "$page: $warnings"
    exit 1
  fi
done
echo "groff and man render $(echo man/*.1) without a warning"

echo "== Debian package"
rm -f "$build"/voicelines_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(echo "$build"/voicelines_*.deb)
dpkg-deb --field "$deb"
# lintian fails on errors only; its warnings and notes are printed.
lintian --fail-on error --display-info "$deb"

echo "== end-to-end tests against the installed package"
if dpkg-query -W -f='${Status}' voicelines 2>/dev/null | grep -q 'ok installed'; then
  # Left by a run that was killed: the tests must not meet an older build.
  echo "removing the voicelines package installed before"
  $sudo apt-get remove -y -qq voicelines >/dev/null
fi
cleanup() {
  $sudo apt-get remove -y -qq voicelines >/dev/null || true
  cmake -B "$build" -U VOICELINES_E2E_BIN >/dev/null
}
trap cleanup EXIT
$sudo apt-get install -y -qq "$deb" >/dev/null
# Where the README says things go, and the schemas the tests check against.
for schema in schemas/*.schema.json; do
  cmp "$schema" "/usr/share/voicelines/$(basename "$schema")"
done
ls /usr/bin/hearline /usr/bin/sayline /usr/share/doc/voicelines/copyright \
  /usr/share/doc/voicelines/changelog.gz
man -w hearline sayline
cmake -B "$build" -DVOICELINES_E2E_BIN=/usr/bin >/dev/null
(cd "$build" && ctest --output-on-failure -L e2e)

echo "== host examples against the installed programs and a private audio server of each kind"
env -u VOICELINES_BIN VOICELINES_AUDIO_SERVER=pulseaudio \
  python3 scripts/with-audio-server.py python3 examples/host.py
env -u VOICELINES_BIN VOICELINES_AUDIO_SERVER=pipewire \
  python3 scripts/with-audio-server.py node examples/host.js

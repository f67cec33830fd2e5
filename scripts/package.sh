#!/usr/bin/env bash
# package.sh BUILD_DIR: the Debian package of a build, checked and tried as a
# user gets it. Checks the manual pages, builds the package with CPack and
# checks it with lintian, then runs the end-to-end tests and the host
# examples against the package's programs: installed with apt-get under CI
# (CI=true) and removed again whatever failed, unpacked into a scratch root
# anywhere else.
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

# Under CI (CI=true, a throwaway machine) the package is installed with
# apt-get, as a user installs it, and removed again whatever failed.
# Anywhere else the machine's packages stay as they are, and a voicelines
# package the user installed is never touched: the package is unpacked into
# a scratch root and its programs run from there.
if [ "${CI:-}" = "true" ]; then
  echo "== end-to-end tests against the package, installed"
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
  root=""
else
  echo "== end-to-end tests against the package, unpacked into a scratch root"
  root=$(mktemp -d)
  cleanup() {
    rm -rf "$root"
    cmake -B "$build" -U VOICELINES_E2E_BIN >/dev/null
  }
  trap cleanup EXIT
  dpkg-deb -x "$deb" "$root"
fi
# Where the README says things go, and the schemas the tests check against.
for schema in schemas/*.schema.json; do
  cmp "$schema" "$root/usr/share/voicelines/$(basename "$schema")"
done
ls "$root"/usr/bin/hearline "$root"/usr/bin/sayline "$root"/usr/bin/voicelines-models \
  "$root"/usr/lib/*-linux-gnu/voicelines/libsherpa-onnx-c-api.so \
  "$root"/usr/lib/*-linux-gnu/voicelines/libonnxruntime.so \
  "$root"/usr/lib/python3/dist-packages/voicelines_models/catalog.json \
  "$root"/usr/share/man/man1/voicelines-models.1.gz \
  "$root"/usr/share/doc/voicelines/copyright \
  "$root"/usr/lib/python3/dist-packages/voicelines/__init__.py \
  "$root"/usr/lib/python3/dist-packages/voicelines/py.typed \
  "$root"/usr/share/nodejs/voicelines/package.json \
  "$root"/usr/share/doc/voicelines/changelog.gz \
  "$root"/usr/share/man/man1/hearline.1.gz "$root"/usr/share/man/man1/sayline.1.gz
if [ -z "$root" ]; then
  man -w hearline sayline voicelines-models
fi
# The programs find the package's own libraries wherever it is unpacked,
# and no library is left unfound.
if ldd "$root"/usr/bin/hearline | grep -q 'not found'; then
  ldd "$root"/usr/bin/hearline
  exit 1
fi
cmake -B "$build" -DVOICELINES_E2E_BIN="$root/usr/bin" >/dev/null
bash scripts/e2e.sh "$build"

echo "== the client libraries as the package installs them"
# Debian's own python3 imports the package's module with no path set (from
# the scratch root, through PYTHONPATH). Any other Python takes the
# checkout's library, or the package's wheel, into a fresh virtual
# environment with its stock pip, and there the README's snippet prints the
# words of a recording played into the microphone. A Node.js project takes
# the package's tarball with npm install, which copies it, and imports it by
# name.
python_path="${root:+$root/usr/lib/python3/dist-packages}"
packages="$root/usr/share/voicelines"
version=$(dpkg-deb --field "$deb" Version)
programs="${root:+$root/usr/bin}"
project=$(mktemp -d)
trap 'rm -rf "$project"; cleanup' EXIT
(cd "$project" && env ${python_path:+PYTHONPATH="$python_path"} /usr/bin/python3 -c \
  'import voicelines, sys; print("python3 imports", voicelines.__file__)' 2>&1)
for source in ./clients/python "$packages/voicelines-$version-py3-none-any.whl"; do
  rm -rf "$project/venv"
  python3 -m venv "$project/venv"
  "$project/venv/bin/pip" install --quiet --disable-pip-version-check "$source"
  python3 scripts/try-readme-snippet.py "$project/venv/bin/python" $programs
done
rm -rf clients/python/build clients/python/voicelines.egg-info
(cd "$project" && echo '{"name":"host","private":true}' >package.json &&
  npm install --no-audit --no-fund --offline --silent "$packages/voicelines-$version.tgz" &&
  if [ -L node_modules/voicelines ] || [ ! -f node_modules/voicelines/index.js ]; then
    echo "npm did not copy the tarball into node_modules"
    exit 1
  fi &&
  node --input-type=module -e \
    'const v = await import("voicelines"); console.log("node imports voicelines:", Object.keys(v).sort().join(" "));')

echo "== host examples against the package's programs and a private audio server of each kind"
# Installed, the examples find the programs in /usr/bin, as a user's host
# does, and the libraries beside them: they run where the package put them,
# under the default python3 and node.
examples="$root/usr/share/doc/voicelines/examples"
recording=/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav
for server in pulseaudio pipewire; do
  env -u VOICELINES_BIN VOICELINES_AUDIO_SERVER=$server \
    python3 scripts/with-audio-server.py python3 "$examples/host.py" $programs
  env -u VOICELINES_BIN VOICELINES_AUDIO_SERVER=$server \
    python3 scripts/with-audio-server.py node "$examples/host.js" $programs
  env -u VOICELINES_BIN VOICELINES_AUDIO_SERVER=$server \
    python3 scripts/with-audio-server.py --play "$recording" \
    python3 "$examples/dictation.py" $programs 15
  env -u VOICELINES_BIN VOICELINES_AUDIO_SERVER=$server \
    python3 scripts/with-audio-server.py node "$examples/read_aloud.js" $programs
done

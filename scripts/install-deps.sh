#!/usr/bin/env bash
# install-deps.sh [programs]: installs the Debian packages the project needs,
# and sherpa-onnx from PyPI.
# With "programs", only those that building and running hearline and sayline
# need (built with -DBUILD_TESTS=OFF -DBUILD_BENCH=OFF); without it, also
# every tool the tests, the demonstration and the benchmarks use. Safe to run
# again: it asks apt only when a package is missing.
set -euo pipefail

# What the programs need when they run: the libraries come with their -dev
# packages below, the recognizer's model and the word lists are data.
runtime=(
  pocketsphinx-en-us espeak-ng wamerican wamerican-small wbritish
)
# What building them needs; sherpa-onnx comes from PyPI, below.
build=(
  build-essential cmake ninja-build pkg-config python3-venv python3-pip python3-setuptools
  python3-wheel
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

# sherpa-onnx's C API, its headers and its shared libraries with ONNX
# Runtime's, as PyPI's sherpa-onnx-core wheel ships them: installed into a
# virtual environment of the checkout's own, where the build finds them
# (`python -m sherpa_onnx`, CMakeLists.txt) and the package takes them from.
SHERPA_ONNX_VERSION=2.0.4
# The benchmark compares hearline with sherpa-onnx's own command-line tools,
# from sherpa-onnx-bin, which pins a sherpa-onnx-core of its own: they get a
# virtual environment of their own.
SHERPA_ONNX_BIN_VERSION=2.0.1
pip_package() {
  local venv package=$2 version=$3
  venv="$(cd "$(dirname "$0")/.." && pwd)/.deps/$1"
  if [ "$("$venv/bin/python" -c "import importlib.metadata as m; print(m.version('$package'))" \
        2>/dev/null)" = "$version" ]; then
    return
  fi
  rm -rf "$venv"
  python3 -m venv "$venv"
  "$venv/bin/pip" install --quiet "$package==$version"
}

MYPY_VERSION=2.5.0
TYPESCRIPT_VERSION=5.9.3
NODE_TYPES_VERSION=20.19.43
node_tools() {
  local folder installed
  folder="$(cd "$(dirname "$0")/.." && pwd)/.deps/node-tools"
  installed=$(cd "$folder" 2>/dev/null && node -p \
    'require("typescript/package.json").version + " " + require("@types/node/package.json").version' \
    2>/dev/null || true)
  if [ "$installed" = "$TYPESCRIPT_VERSION $NODE_TYPES_VERSION" ]; then
    return
  fi
  rm -rf "$folder"
  mkdir -p "$folder"
  echo '{"name":"voicelines-node-tools","private":true}' >"$folder/package.json"
  (cd "$folder" && npm install --no-audit --no-fund --silent \
    "typescript@$TYPESCRIPT_VERSION" "@types/node@$NODE_TYPES_VERSION")
}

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
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
pip_package sherpa-onnx sherpa-onnx-core "$SHERPA_ONNX_VERSION"
if [ "${1:-all}" = all ]; then
  pip_package sherpa-onnx-bin sherpa-onnx-bin "$SHERPA_ONNX_BIN_VERSION"
  # The client libraries' type checks: mypy for the Python module, and
  # TypeScript with Node.js's types, which check index.js against index.d.ts.
  pip_package mypy mypy "$MYPY_VERSION"
  node_tools
fi

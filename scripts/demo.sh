#!/usr/bin/env bash
# The main job: installs what is needed, builds, and shows both processes at
# work (on a private audio server when none is running).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build >/dev/null
exec python3 scripts/demo.py

#!/usr/bin/env bash
# The main job: installs what is needed, builds, and shows both processes at
# work (on a private audio server when none is running).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build >/dev/null
# hearline hears best with a model from the Hugging Face hub: fetch the one
# for the user's language, and English for the closed loop. Without the hub,
# it hears with PocketSphinx.
for language in "" en; do
  if ! PYTHONPATH=models python3 -m voicelines_models fetch $language; then
    echo "The model could not be fetched; hearline hears with PocketSphinx."
    break
  fi
done
exec python3 scripts/demo.py

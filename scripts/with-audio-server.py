#!/usr/bin/env python3
"""with-audio-server.py COMMAND [ARGUMENT...]: runs a command against a
private audio server of its own, as the end-to-end tests do: a null sink
whose monitor is the default source, so what is played is what is heard.
VOICELINES_AUDIO_SERVER picks "pulseaudio" (the default) or "pipewire".
Exits with the command's status."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import pulse  # noqa: E402


def main():
    with pulse.pulse_server() as server:
        return subprocess.run(sys.argv[1:], env=server.env, check=False).returncode


if __name__ == "__main__":
    sys.exit(main())

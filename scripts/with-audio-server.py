#!/usr/bin/env python3
"""with-audio-server.py [--play FILE]... COMMAND [ARGUMENT...]: runs a command
against a private audio server of its own, as the end-to-end tests do: a
null sink whose monitor is the default source, so what is played is what is
heard. VOICELINES_AUDIO_SERVER picks "pulseaudio" (the default) or
"pipewire". Exits with the command's status.

--play FILE plays the sound file into the sink, so the command hears it on
its microphone: once something records from the microphone (hearline, when
it starts), the files play one after another, each once. Debian's
pocketsphinx-testdata has recordings of read speech, in
/usr/share/pocketsphinx/test/data/librivox/.
"""

import argparse
import os
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import pulse  # noqa: E402

# How often the microphone is looked at until something records from it.
LOOK_EVERY_SEC = 0.05


def records_from_microphone(server):
    """Whether any stream records from the server's sources."""
    listing = server.pactl("list", "short", "source-outputs", check=False)
    return listing.returncode == 0 and bool(listing.stdout.strip())


def play_when_heard(server, files, command, done):
    """Plays `files` one after another once something records from the
    microphone; gives up when the command ends first or `done` is set."""
    while not records_from_microphone(server):
        if command.poll() is not None or done.wait(LOOK_EVERY_SEC):
            return
    for path in files:
        player = server.play(path)
        while player.poll() is None:
            if done.wait(LOOK_EVERY_SEC):
                player.kill()
                player.wait()
                return


def main():
    parser = argparse.ArgumentParser(
        description="Runs a command against a private audio server whose microphone hears "
                    "what is played into its speaker.")
    parser.add_argument("--play", metavar="FILE", action="append", default=[],
                        help="a sound file to play into the microphone once something "
                             "records from it; may be given more than once")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    options = parser.parse_args()
    if not options.command:
        parser.error("no command to run")
    for path in options.play:
        if not os.path.isfile(path):
            parser.error("no such sound file: %s" % path)
    with pulse.pulse_server() as server:
        command = subprocess.Popen(options.command, env=server.env)
        done = threading.Event()
        player = threading.Thread(target=play_when_heard,
                                  args=(server, options.play, command, done), daemon=True)
        if options.play:
            player.start()
        try:
            return command.wait()
        finally:
            done.set()
            if player.is_alive():
                player.join()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Shows both processes at work, as a host would drive them.

sayline speaks a sentence; then hearline listens while a real recording is
played into its microphone, and its events are shown as they come, with a live
level meter drawn from the "level" lines. Last, the closed loop: sayline
speaks sentences into the private sink and hearline, listening to that sink,
shows what it heard.

With an audio server already running, sayline speaks through it and hearline
listens to a private null sink on it (PULSE_SOURCE points libpulse there), so
the recording never reaches the speakers. With none, a private server is
started for the run.
"""

import json
import os
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
from harness import models, pulse  # noqa: E402

BUILD = os.environ.get("VOICELINES_BIN", os.path.join(ROOT, "build"))
HEARLINE = os.path.join(BUILD, "hearline", "hearline")
SAYLINE = os.path.join(BUILD, "sayline", "sayline")
RECORDINGS = "/usr/share/pocketsphinx/test/data/librivox"
CLIPS = ["sense_and_sensibility_01_austen_64kb-0880.wav",
         "sense_and_sensibility_01_austen_64kb-0930.wav"]
SENTENCE = "Hello. This is say line, speaking for the host application."
LOOP_SENTENCES = ["He was not an ill disposed young man.",
                  "He might even have been made amiable himself."]
# Both speak and hear US English in the closed loop, whatever the user's
# language.
US_ENGLISH = {"LANGUAGE": "", "LC_ALL": "", "LC_MESSAGES": "", "LANG": "en_US.UTF-8"}
TTY = sys.stdout.isatty()
START = time.monotonic()


def stamp():
    return "%6.2fs" % (time.monotonic() - START)


class Screen:
    """Event lines scroll; the level meter redraws one line below them."""

    def __init__(self):
        self.lock = threading.Lock()
        self.meter = ""
        self.levels = 0

    def event(self, who, line):
        with self.lock:
            if TTY:
                sys.stdout.write("\r\033[K")
            sys.stdout.write("%s %-8s %s\n" % (stamp(), who, line))
            if TTY and self.meter:
                sys.stdout.write(self.meter)
            sys.stdout.flush()

    def level(self, rms):
        self.levels += 1
        width = min(50, int(rms * 400))
        meter = "%s level    [%-50s] %.4f" % (stamp(), "#" * width, rms)
        with self.lock:
            self.meter = meter
            if TTY:
                sys.stdout.write("\r\033[K" + meter)
                sys.stdout.flush()
            elif self.levels % 20 == 0:
                # Without a terminal to redraw, one level a second is shown.
                sys.stdout.write(meter + "\n")
                sys.stdout.flush()


def reader(process, who, screen, seen):
    for raw in process.stdout:
        line = raw.decode("utf-8", "replace").rstrip("\n")
        try:
            event = json.loads(line)
        except ValueError:
            screen.event(who, "(not JSON) " + line)
            continue
        seen.append((time.monotonic(), event))
        if event.get("type") == "level":
            screen.level(event.get("rms", 0.0))
        else:
            screen.event(who, line)


def wait_for(seen, kind, after, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if any(e.get("type") == kind and t >= after for t, e in list(seen)):
            return True
        time.sleep(0.02)
    return False


def say_and_wait(process, seen, screen, text, shown_as):
    """Sends sayline a text and waits until it is done."""
    command = json.dumps({"text": text})
    screen.event("host", shown_as + command)
    sent = time.monotonic()
    process.stdin.write((command + "\n").encode())
    process.stdin.flush()
    wait_for(seen, "done", sent, 30)


def run_sayline(env, screen):
    print("\n== sayline: speaking one sentence")
    seen = []
    process = subprocess.Popen([SAYLINE], env=env, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    thread = threading.Thread(target=reader, args=(process, "sayline", screen, seen))
    thread.start()
    say_and_wait(process, seen, screen, SENTENCE, "-> ")
    screen.event("host", "-> (end of input)")
    process.stdin.close()
    status = process.wait(timeout=10)
    thread.join()
    screen.event("sayline", "exited with status %d" % status)


def run_hearline(env, server, sink, screen):
    print("\n== hearline: transcribing recordings played into the microphone")
    seen = []
    process = subprocess.Popen([HEARLINE], env=env, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    thread = threading.Thread(target=reader, args=(process, "hearline", screen, seen))
    thread.start()
    if wait_for(seen, "ready", 0, 30):
        time.sleep(1.0)
        for clip in CLIPS:
            screen.event("host", "playing " + clip)
            player = subprocess.Popen(
                ["paplay", "--device=" + sink, os.path.join(RECORDINGS, clip)],
                env=server, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            player.wait()
            time.sleep(2.5)
    else:
        time.sleep(1.0)
    screen.event("host", "-> stop")
    process.stdin.write(b"stop\n")
    process.stdin.flush()
    status = process.wait(timeout=10)
    thread.join()
    screen.event("hearline", "exited with status %d" % status)
    finals = [e["text"] for _, e in seen if e.get("type") == "final"]
    print("\nTranscripts heard: %s" % (finals or "none"))


def run_closed_loop(say_env, hear_env, screen):
    print("\n== closed loop: hearline transcribes what sayline says")
    hear_seen, say_seen = [], []
    hear = subprocess.Popen([HEARLINE], env=dict(hear_env, **US_ENGLISH), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    say = subprocess.Popen([SAYLINE], env=dict(say_env, **US_ENGLISH), stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    threads = [threading.Thread(target=reader, args=(hear, "hearline", screen, hear_seen)),
               threading.Thread(target=reader, args=(say, "sayline", screen, say_seen))]
    for thread in threads:
        thread.start()
    if wait_for(hear_seen, "ready", 0, 30):
        time.sleep(1.0)
        for sentence in LOOP_SENTENCES:
            say_and_wait(say, say_seen, screen, sentence, "sayline -> ")
            time.sleep(2.5)
    say.stdin.close()
    hear.stdin.write(b"stop\n")
    hear.stdin.flush()
    hear.wait(timeout=10)
    say.wait(timeout=10)
    for thread in threads:
        thread.join()
    finals = [e["text"] for _, e in hear_seen if e.get("type") == "final"]
    print("\nsayline said: %s" % LOOP_SENTENCES)
    print("hearline heard: %s" % (finals or "none"))


def main():
    for binary in (HEARLINE, SAYLINE):
        if not os.path.exists(binary):
            print("missing %s: build first" % binary)
            return 1
    screen = Screen()
    own = subprocess.run(["pactl", "info"], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL).returncode == 0
    if own:
        print("Using the running audio server; the recording goes to a private sink on it.")
        server_env = dict(os.environ)
        module = subprocess.run(
            ["pactl", "load-module", "module-null-sink", "sink_name=voicelines_demo"],
            stdout=subprocess.PIPE, text=True, check=True).stdout.strip()
        try:
            run_sayline(server_env, screen)
            hear_env = dict(server_env, PULSE_SOURCE="voicelines_demo.monitor")
            run_hearline(hear_env, server_env, "voicelines_demo", screen)
            run_closed_loop(dict(server_env, PULSE_SINK="voicelines_demo"), hear_env, screen)
        finally:
            subprocess.run(["pactl", "unload-module", module], check=False)
    else:
        print("No audio server is running: starting a private one for the demonstration.")
        with pulse.pulse_server() as server:
            # The private server's HOME is its own; the models are the user's.
            env = dict(server.env, **models.user_caches())
            run_sayline(env, screen)
            run_hearline(env, env, "spk", screen)
            run_closed_loop(env, env, screen)
    return 0


if __name__ == "__main__":
    sys.exit(main())

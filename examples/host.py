#!/usr/bin/env python3
"""A host application's use of hearline and sayline, with asyncio.

Starts both processes, has sayline speak a sentence once hearline listens,
shows what hearline hears and the microphone level as they come, and stops
both cleanly. Where the microphone hears the speakers (or, on a test
machine, a null sink's monitor), hearline transcribes what sayline says.

    python3 host.py [FOLDER]

FOLDER holds the two programs: the argument, else $VOICELINES_BIN, else
/usr/bin. A build folder, which keeps each program in a folder of its own
name, works too.
"""

import asyncio
import json
import math
import os
import sys
import time

SENTENCE = "Please open the door and turn on the light."
LEVEL_EVERY_SEC = 0.5  # hearline sends 20 levels a second; show a few
QUIET_AFTER_SPEECH_SEC = 2.5  # a "final" comes 1.5 s after the last words
WAIT_LIMIT_SEC = 30


def program(folder, name):
    path = os.path.join(folder, name)
    return os.path.join(path, name) if os.path.isdir(path) else path


def meter(rms, width=30):
    """A bar for a level: -60 dB empty, 0 dB full."""
    decibels = 20 * math.log10(rms) if rms > 0 else -60
    filled = round(width * min(max((decibels + 60) / 60, 0), 1))
    return "[" + "#" * filled + " " * (width - filled) + "]"


async def start(path):
    return await asyncio.create_subprocess_exec(
        path, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)


async def events(process):
    """Each event of a process, as it comes: one JSON object a line."""
    while line := await process.stdout.readline():
        yield json.loads(line)


class Host:
    def __init__(self):
        self.hearline_ready = asyncio.Event()
        self.sayline_ready = asyncio.Event()
        self.speech_done = asyncio.Event()
        self.last_heard = time.monotonic()
        self.transcripts = 0
        # The document: each "final" holds the words since the one before,
        # so it is appended; "pending" is the open phrase's latest partial.
        self.document = []
        self.pending = ""

    def text(self):
        """Everything heard. At stop the open phrase gets no "final": its
        last "partial" is what was heard, so it is kept here."""
        return " ".join(self.document + ([self.pending] if self.pending else []))

    async def listen(self, hearline):
        shown = 0.0
        async for event in events(hearline):
            kind = event["type"]
            if kind == "level":
                # Members are read by name: their order is not fixed.
                if time.monotonic() - shown >= LEVEL_EVERY_SEC:
                    shown = time.monotonic()
                    print("hearline level   %s %.4f" % (meter(event["rms"]), event["rms"]))
            elif kind in ("partial", "final"):
                self.last_heard = time.monotonic()
                self.transcripts += 1
                print("hearline %-7s  %s" % (kind, event["text"]))
                if kind == "final":
                    self.document.append(event["text"])
                    self.pending = ""
                else:
                    self.pending = event["text"]
            elif kind == "error":
                # hearline goes on after an error; this host carries on without it.
                print("hearline error    %s" % event["message"])
                self.hearline_ready.set()
            elif kind == "ready":
                print("hearline ready")
                self.hearline_ready.set()

    async def watch(self, sayline):
        async for event in events(sayline):
            print("sayline  %s" % event["type"])
            if event["type"] == "ready":
                self.sayline_ready.set()
            elif event["type"] == "done":
                self.speech_done.set()


async def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("VOICELINES_BIN", "/usr/bin")
    hearline = await start(program(folder, "hearline"))
    sayline = await start(program(folder, "sayline"))
    host = Host()
    readers = [asyncio.create_task(host.listen(hearline)),
               asyncio.create_task(host.watch(sayline))]

    await asyncio.wait_for(host.hearline_ready.wait(), WAIT_LIMIT_SEC)
    await asyncio.wait_for(host.sayline_ready.wait(), WAIT_LIMIT_SEC)
    print("host     says: %s" % SENTENCE)
    sayline.stdin.write(json.dumps({"text": SENTENCE}).encode() + b"\n")
    await sayline.stdin.drain()
    await asyncio.wait_for(host.speech_done.wait(), WAIT_LIMIT_SEC)

    # Listen on until the transcript has had time to become final.
    host.last_heard = max(host.last_heard, time.monotonic())
    deadline = time.monotonic() + WAIT_LIMIT_SEC
    while time.monotonic() < deadline and \
            time.monotonic() - host.last_heard < QUIET_AFTER_SPEECH_SEC:
        await asyncio.sleep(0.1)

    # Stopping: "stop" ends hearline, the end of its input ends sayline.
    hearline.stdin.write(b"stop\n")
    hearline.stdin.close()
    sayline.stdin.close()
    statuses = [await hearline.wait(), await sayline.wait()]
    await asyncio.gather(*readers)
    print("host     heard: %s" % host.text())
    print("host     hearline exited with %d, sayline with %d; %d transcripts"
          % (statuses[0], statuses[1], host.transcripts))
    return 0 if statuses == [0, 0] else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))

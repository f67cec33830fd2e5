#!/usr/bin/env python3
"""A dictation host on the Python client library, voicelines.

Starts hearline, shows the phrase being heard in place as it grows, appends
each final to the document, and draws the microphone level as a small meter
now and then. Enter (or the end of the input) stops it, or the time given
runs out; then it prints the document, with the phrase still open at stop,
for which hearline sends no final.

    python3 dictation.py [FOLDER] [SECONDS]

FOLDER holds the programs: the argument, else $VOICELINES_BIN, else
/usr/bin. A build folder, which keeps each program in a folder of its own
name, works too. SECONDS stops it after that many seconds instead of
waiting for Enter, to run it unattended; a lone argument that is a number
is SECONDS. Against a private audio server, from the source tree:

    python3 scripts/with-audio-server.py python3 examples/dictation.py build 5

It exits with 0 once hearline was stopped cleanly.
"""

import math
import os
import sys
import textwrap
import threading
import time

try:
    import voicelines
except ImportError:
    # Not installed for this Python: the library beside this example, in the
    # source tree, or, installed, where the package keeps it for Debian's
    # python3 (<prefix>/share/doc/voicelines/examples -> <prefix>/lib/python3).
    HERE = os.path.dirname(os.path.abspath(__file__))
    for folder in (os.path.join(HERE, "..", "clients", "python"),
                   os.path.join(HERE, "..", "..", "..", "..", "lib", "python3", "dist-packages")):
        if os.path.isfile(os.path.join(folder, "voicelines", "__init__.py")):
            sys.path.append(folder)
            break
    import voicelines

READY_LIMIT_SEC = 30
METER_EVERY_SEC = 0.25  # hearline sends 20 levels a second; show a few
METER_LINE_EVERY_SEC = 1.0  # when the output is no terminal, a line each


def program(folder, name):
    path = os.path.join(folder, name)
    return os.path.join(path, name) if os.path.isdir(path) else path


def meter(rms, width=20):
    """A bar for a level: -60 dB empty, 0 dB full."""
    decibels = 20 * math.log10(rms) if rms > 0 else -60
    filled = round(width * min(max((decibels + 60) / 60, 0), 1))
    return "[" + "#" * filled + " " * (width - filled) + "]"


def arguments(argv):
    """(folder, seconds or None) from the command line."""
    folder = seconds = None
    for argument in argv:
        try:
            number = float(argument)
        except ValueError:
            number = None
        if number is not None and seconds is None and (folder is not None or len(argv) == 1):
            seconds = number
        elif folder is None:
            folder = argument
        else:
            raise SystemExit(__doc__)
    return folder or os.environ.get("VOICELINES_BIN", "/usr/bin"), seconds


class Screen:
    """The output: on a terminal, a status line (meter and open phrase)
    redrawn in place under the finals; elsewhere, plain lines."""

    def __init__(self, out):
        self.out = out
        self.live = out.isatty()
        self.status = ""

    def line(self, text):
        """A line that stays, above the status line."""
        if self.live:
            self.out.write("\r\x1b[K")
        self.out.write(text + "\n")
        if self.live:
            self.out.write(self.status)
        self.out.flush()

    def end(self):
        """Clears the status line."""
        if self.live:
            self.out.write("\r\x1b[K")
            self.out.flush()
        self.status = ""

    def show(self, level, pending):
        if not self.live:
            return
        width = os.get_terminal_size(self.out.fileno()).columns
        self.status = ("%s %s" % (meter(level), pending))[:max(width - 1, 1)]
        self.out.write("\r\x1b[K" + self.status)
        self.out.flush()


def dictate(hearline, seconds, screen):
    """Shows what hearline hears until Enter, the end of input or the
    deadline."""
    finish = threading.Event()
    if seconds is None or sys.stdin.isatty():
        # Enter, or the end of the input, stops the dictation.
        threading.Thread(target=lambda: (sys.stdin.readline(), finish.set()),
                         daemon=True).start()
    deadline = None if seconds is None else time.monotonic() + seconds
    shown = logged = 0.0
    while not finish.is_set() and (deadline is None or time.monotonic() < deadline):
        try:
            event = hearline.next_event(timeout=0.1)
        except TimeoutError:
            continue
        now = time.monotonic()
        if isinstance(event, voicelines.Final):
            screen.status = ""
            screen.line("final:   " + event.text)
        elif isinstance(event, voicelines.Error):
            screen.line("error:   " + event.message)
        elif isinstance(event, voicelines.Exited):
            screen.line("hearline ended")
            return
        elif isinstance(event, voicelines.Level) and not screen.live \
                and now - logged >= METER_LINE_EVERY_SEC:
            logged = now
            screen.line("level:   %s %.4f" % (meter(event.rms), event.rms))
        if isinstance(event, voicelines.Partial) or now - shown >= METER_EVERY_SEC:
            shown = now
            screen.show(hearline.level, hearline.pending)


def main(argv):
    folder, seconds = arguments(argv)
    screen = Screen(sys.stdout)
    with voicelines.Hearline(program(folder, "hearline")) as hearline:
        try:
            hearline.wait_ready(READY_LIMIT_SEC)
        except voicelines.StartupError as error:
            print("hearline could not start: %s" % error.message, file=sys.stderr)
            return 1
        screen.line("Listening. %s" % ("Press Enter to stop." if seconds is None
                                       else "Stopping in %g s." % seconds))
        try:
            dictate(hearline, seconds, screen)
        except KeyboardInterrupt:
            pass
        status = 0
        try:
            # hearline sends no final for the phrase open at stop; keep it.
            document = hearline.stop(keep_pending=True)
        except voicelines.ProcessEnded as error:
            # Killed, say: what it heard until then is still there.
            print(error, file=sys.stderr)
            document, status = hearline.transcript(keep_pending=True), 1
    screen.end()
    print("Document:")
    print(textwrap.fill(document) if document else "(nothing heard)")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

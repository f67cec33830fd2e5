#!/usr/bin/env python3
"""A stand-in for hearline or sayline that misbehaves as a script says, for
the client libraries' tests: a program that stops reading, never ends, or
writes a line without end.

The script is the environment variable SCRIPTED_PROGRAM: steps separated by
";", run in order:

    line:TEXT     writes TEXT and a line feed
    bytes:N       writes N bytes of "x" without a line feed; "bytes:forever"
                  never stops
    read-lines:N  reads N lines of its input (fewer at its end)
    read-to-end   reads its input to its end
    hang          sleeps until it is killed, reading nothing
    exit:N        ends with status N

After the last step it reads its input to the end and exits with 0, as the
real programs do at the end of their input. SIGTERM, SIGINT and SIGHUP are
ignored: only SIGKILL ends it early. Each input line it read is appended to
the file SCRIPTED_PROGRAM_INPUT, when that is set.
"""

import os
import signal
import sys
import time

CHUNK = b"x" * 65536


def write(data):
    sys.stdout.buffer.write(data)
    sys.stdout.buffer.flush()


def record(line):
    log = os.environ.get("SCRIPTED_PROGRAM_INPUT")
    if log:
        with open(log, "ab") as out:
            out.write(line if line.endswith(b"\n") else line + b"\n")


def read_lines(count):
    for _ in range(count):
        line = sys.stdin.buffer.readline()
        if not line:
            return
        record(line)


def main():
    for each in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(each, signal.SIG_IGN)
    for step in filter(None, os.environ.get("SCRIPTED_PROGRAM", "").split(";")):
        name, _, value = step.partition(":")
        if name == "line":
            write(value.encode() + b"\n")
        elif name == "bytes":
            if value == "forever":
                while True:
                    write(CHUNK)
            left = int(value)
            while left > 0:
                write(CHUNK[:left])
                left -= len(CHUNK)
        elif name == "read-lines":
            read_lines(int(value))
        elif name == "read-to-end":
            read_lines(sys.maxsize)
        elif name == "hang":
            while True:
                time.sleep(3600)
        elif name == "exit":
            sys.exit(int(value))
        else:
            sys.exit("scripted_program: no step %r" % name)
    read_lines(sys.maxsize)


if __name__ == "__main__":
    main()

"""Helpers for the end-to-end tests and the benchmark of sayline: running the
process, reading its events, and telling from the sink's monitor when sound
was there."""

import json
import os
import queue
import select
import struct
import subprocess
import threading
import time
import wave

from harness import contract, models

# A sample louder than this (16-bit) counts as sound; espeak-ng speech peaks
# far above it and the null sink's silence is exactly 0.
AUDIBLE = 300


def binary():
    return contract.program_path("sayline")


class Sayline:
    """One running sayline; events are read on a thread into a queue."""

    def __init__(self, env, path=None, launcher=(), voices=None):
        """`launcher`: what starts the program, such as the dynamic loader;
        `voices`: which it speaks with (models.voice_env), unless `env`
        says so with caches of its own and `voices` is "as-given"."""
        self.started_at = time.monotonic()
        if voices != "as-given":
            env = models.voice_env(env, voices)
        self.process = subprocess.Popen(
            list(launcher) + [path or binary()], env=env, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.events = queue.Queue()
        self.raw_lines = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.raw_lines.append(line)
            try:
                event = contract.event("sayline", line)
            except contract.Violation as violation:
                event = violation
            self.events.put((time.monotonic(), event))
        self.events.put((time.monotonic(), None))

    def send(self, line):
        if not isinstance(line, (bytes, bytearray)):
            line = json.dumps(line, separators=(",", ":")).encode() + b"\n"
        self.process.stdin.write(line)
        self.process.stdin.flush()

    def next_event(self, timeout=30):
        """(monotonic time it was read, event type), or None at the end of output;
        raises queue.Empty when nothing came in time."""
        at, event = self.events.get(timeout=timeout)
        if isinstance(event, contract.Violation):
            raise event
        return at, (event["type"] if event is not None else None)

    def next_type(self, timeout=30):
        return self.next_event(timeout)[1]

    def quiet_for(self, seconds):
        """True when no event comes within `seconds`."""
        try:
            _, event = self.events.get(timeout=seconds)
        except queue.Empty:
            return True
        if isinstance(event, contract.Violation):
            raise event
        return False

    def close(self, timeout=10):
        """Ends the input; the exit status (raises on a hang)."""
        self.process.stdin.close()
        return self.process.wait(timeout=timeout)

    def stderr(self):
        return self.process.stderr.read()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            if not stream.closed:
                stream.close()


def audible_spans(path, window_s=0.01, gap_s=0.3):
    """The stretches of sound in a mono 16-bit WAV file, as (start, end) in
    seconds; pauses shorter than gap_s do not split a stretch."""
    with wave.open(path) as recording:
        rate = recording.getframerate()
        data = recording.readframes(recording.getnframes())
    samples = struct.unpack("<%dh" % (len(data) // 2), data[: len(data) // 2 * 2])
    step = max(1, int(rate * window_s))
    spans = []
    for i in range(0, len(samples), step):
        if max((abs(s) for s in samples[i:i + step]), default=0) > AUDIBLE:
            start, end = i / rate, (i + step) / rate
            if spans and start - spans[-1][1] < gap_s:
                spans[-1] = (spans[-1][0], end)
            else:
                spans.append((start, end))
    return spans, len(samples) / rate


class Monitor:
    """Reads the sink's monitor live, in small pieces, to time sound."""

    def __init__(self, env, rate=16000):
        self.rate = rate
        self.process = subprocess.Popen(
            ["parec", "--device=spk.monitor", "--format=s16le", "--rate=%d" % rate,
             "--channels=1", "--latency-msec=2", "--raw"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.fd = self.process.stdout.fileno()

    def _chunk(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return None
        data = os.read(self.fd, 4096)
        return struct.unpack("<%dh" % (len(data) // 2), data[: len(data) // 2 * 2])

    def _loud(self, chunk):
        return chunk is not None and any(abs(s) > AUDIBLE for s in chunk)

    def wait_silence(self, quiet_s=0.3, limit_s=30):
        """Returns once the sink has been silent for quiet_s."""
        deadline = time.monotonic() + limit_s
        last = time.monotonic()
        while time.monotonic() - last < quiet_s and time.monotonic() < deadline:
            if self._loud(self._chunk(0.05)):
                last = time.monotonic()

    def wait_sound(self, limit_s=5):
        """The monotonic time sound was first read, or None."""
        deadline = time.monotonic() + limit_s
        while time.monotonic() < deadline:
            if self._loud(self._chunk(0.1)):
                return time.monotonic()
        return None

    def wait_quiet_from(self, quiet_s=0.2, limit_s=5):
        """The monotonic time after which the sink stayed silent for quiet_s,
        or None. Times are those of the last loud piece read."""
        deadline = time.monotonic() + limit_s
        last = time.monotonic()
        while time.monotonic() < deadline:
            chunk = self._chunk(0.02)
            now = time.monotonic()
            if self._loud(chunk):
                last = now
            elif now - last >= quiet_s:
                return last
        return None

    def close(self):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()

#!/usr/bin/env python3
"""A long hearline session with speech playing on a loop.

    python3 bench/hearline_soak.py [BUILD_DIR] [--minutes N]

Starts a private audio server and one hearline from BUILD_DIR, plays the
LibriVox recordings (each after 2.5 s of quiet) into the microphone over and
over for N minutes (10 unless told), samples the process's resident memory
every 5 s, then sends the stop line. Prints the memory at one minute, the
largest and last figures after it and the growth per minute fitted over the
rest of the run, with how many "final" and "level" events came.

Run it on an AddressSanitizer build (scripts/build.sh build-asan address) to
have LeakSanitizer look for leaks when the process exits; its memory figures
then include the sanitizer's own quarantine, so take the memory figures from
a plain build, or set ASAN_OPTIONS=quarantine_size_mb=16 to keep the
quarantine small. The memory figures never fail the run; a leak report, anything
on standard error, an "error" event or an exit status other than 0 does.
"""

import atexit
import os
import shutil
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))

from harness import bench_cli  # noqa: E402
from harness.hear_util import HearlineRun  # noqa: E402
from harness.proc import cpu_seconds  # noqa: E402
from harness.pulse import pulse_server  # noqa: E402
from harness.sink_recording import recordings_file  # noqa: E402
from harness.soak import leak_check_env, slope_per_minute, status_kib  # noqa: E402

SAMPLE_SEC = 5.0
SETTLED_SEC = 60.0


class Looper:
    """Plays the file into the sink again each time it ends, until stopped."""

    def __init__(self, server, path):
        self.server, self.path = server, path
        self.plays = 0
        self._stopping = threading.Event()
        self._player = None
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stopping.is_set():
            self._player = self.server.play(self.path)
            self._player.wait()
            self.plays += 1

    def stop(self):
        self._stopping.set()
        if self._player:
            self._player.terminate()
        self._thread.join(10)


def main():
    parser = bench_cli.parser(__doc__)
    parser.add_argument("--minutes", type=float, default=10.0)
    args = bench_cli.parse(parser)
    duration = args.minutes * 60

    folder = tempfile.mkdtemp(prefix="hearline-soak-")
    atexit.register(shutil.rmtree, folder, True)
    session = recordings_file(folder)
    extra = leak_check_env()
    samples = []
    with pulse_server() as server:
        run = HearlineRun(server.env, extra)
        if not run.wait_for_type("ready", 60):
            run.stop()
            print("hearline did not become ready; standard error: %r" % run.stderr[-2000:])
            return 1
        pid = run.process.pid
        started = run.of_type("ready")[0][0]
        looper = Looper(server, session)
        while time.monotonic() - started < duration:
            time.sleep(SAMPLE_SEC)
            if run.process.poll() is not None:
                break
            samples.append((time.monotonic() - started, status_kib(pid, "VmRSS")))
        alive = run.process.poll() is None
        cpu = cpu_seconds(pid) if alive else float("nan")
        peak = status_kib(pid, "VmHWM") if alive else 0
        looper.stop()
        status, stop_sec = run.stop()

    settled = [(t, m) for t, m in samples if t >= SETTLED_SEC]
    at_minute = settled[0][1] if settled else 0
    finals = run.of_type("final")
    levels = run.of_type("level")
    errors = run.of_type("error")
    elapsed = samples[-1][0] if samples else 0

    print("hearline soak: %.1f min, speech played %d times, build %s"
          % (elapsed / 60, looper.plays, os.environ["VOICELINES_BIN"]))
    print("  memory at %.0f s:          %8.1f MiB" % (settled[0][0] if settled else 0,
                                                    at_minute / 1024))
    if settled:
        print("  largest after it:        %8.1f MiB (%+.1f MiB)"
              % (max(m for _, m in settled) / 1024,
                 (max(m for _, m in settled) - at_minute) / 1024))
        print("  last:                    %8.1f MiB (%+.1f MiB)"
              % (settled[-1][1] / 1024, (settled[-1][1] - at_minute) / 1024))
        print("  fitted growth after it:  %8.1f KiB per minute" % slope_per_minute(settled))
    print("  peak resident:           %8.1f MiB" % (peak / 1024))
    print("  CPU:                     %8.1f s (%.1f %% of a core)"
          % (cpu, 100 * cpu / max(elapsed, 1)))
    print("  events: %d final, %d level (%.2f per s), %d error"
          % (len(finals), len(levels), len(levels) / max(elapsed, 1), len(errors)))
    print("  stop line to exit: %.0f ms, exit status %d" % (stop_sec * 1000, status))
    print("  samples (s, MiB): " + " ".join("%.0f:%.1f" % (t, m / 1024) for t, m in samples))

    faults = []
    if status != 0:
        faults.append("exit status %d" % status)
    if run.stderr:
        faults.append("standard error: %r" % run.stderr[-4000:])
    if errors:
        faults.append("error events: %r" % [e for _, e in errors][:5])
    if run.bad_lines:
        faults.append("lines that are not events: %r" % run.bad_lines[:5])
    if not finals:
        faults.append("no final transcript")
    for fault in faults:
        print("FAULT: " + fault)
    if not faults:
        print("no leak report, nothing on standard error, exit status 0")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

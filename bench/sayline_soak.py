#!/usr/bin/env python3
"""Thousands of texts through each of sayline's voices.

    python3 bench/sayline_soak.py [BUILD_DIR] [--texts N] [--kill-every K]

For US English (flite) and German (espeak-ng) in turn, starts a private audio
server and one sayline from BUILD_DIR and sends it N texts (2,000 unless
told), each a different sentence. Most are cut off by the next text as soon
as they are heard ("started"); one in a hundred is spoken to its end
("done"), and one in a hundred is stopped with the stop command. With
--kill-every K, the voice's process that speaks is killed after every Kth
text's "done". Resident memory, open descriptors and child processes are
read after each hundredth text. Prints, per voice, the memory after the
first tenth of the texts, the largest and last figures after it and the
growth per thousand texts fitted over the rest, the descriptors and
children first and last, the CPU time and how many "started" and "done"
lines came.

Run it on an AddressSanitizer build (scripts/build.sh build-asan address) to
have LeakSanitizer look for leaks when each process exits; take the memory
figures from a plain build. The memory figures never fail the run; a leak
report, anything on standard error, a text without its one "started" and one
"done", or an exit status other than 0 does.
"""

import os
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))

from harness import bench_cli  # noqa: E402
from harness.hear_util import language_env  # noqa: E402
from harness.proc import children, cpu_seconds, voice_processes  # noqa: E402
from harness.pulse import pulse_server  # noqa: E402
from harness.say_util import Sayline  # noqa: E402
from harness.soak import leak_check_env, slope_per_minute, status_kib  # noqa: E402

VOICES = [
    ("flite, US English", "en_US", "--serve-flite", ["one", "two", "three", "four", "five", "six", "seven",
                                    "eight", "nine", "ten"],
     "Sentence number {} is about {} and goes on for a little while."),
    ("espeak-ng, German", "de_DE", "--serve-espeak-ng", ["eins", "zwei", "drei", "vier", "fünf", "sechs", "sieben",
                                    "acht", "neun", "zehn"],
     "Satz Nummer {} handelt von {} und dauert eine kleine Weile."),
]
SAMPLE_EVERY = 100
EVENT_WAIT_SEC = 30


def soak(server, locale, role, words, pattern, texts, kill_every, extra):
    """Figures and faults of one voice."""
    say = Sayline(dict(server.env, **language_env(locale), **extra))
    faults = []
    counts = {"started": 0, "done": 0}
    samples = []
    descriptors = []

    def expect(kind):
        while True:
            got = say.next_type(timeout=EVENT_WAIT_SEC)
            if got is None:
                raise RuntimeError("sayline ended its output")
            counts[got] = counts.get(got, 0) + 1
            if got == kind:
                return

    began = time.monotonic()
    try:
        expect("ready")
        for i in range(texts):
            say.send({"text": pattern.format(i, words[i % len(words)])})
            expect("started")
            ended = True
            if i % SAMPLE_EVERY == SAMPLE_EVERY - 1:
                say.send({"action": "stop"})
                expect("done")
                samples.append((i + 1, status_kib(say.process.pid, "VmRSS")))
                descriptors.append((i + 1, len(os.listdir("/proc/%d/fd" % say.process.pid)),
                                    len(children(say.process.pid))))
            elif i % SAMPLE_EVERY == SAMPLE_EVERY // 2 - 1 or i == texts - 1:
                expect("done")
            else:
                ended = False
            if kill_every and i % kill_every == kill_every - 1:
                if not ended:
                    expect("done")
                os.kill(voice_processes(say.process.pid, role)[0], signal.SIGKILL)
            # Otherwise the next text cuts this one off; its "done" comes
            # before the next "started".
    except Exception as problem:  # a hang or an early end is a fault, not a crash
        faults.append("after %d started, %d done: %r" % (counts["started"], counts["done"],
                                                          problem))
    elapsed = time.monotonic() - began
    cpu = cpu_seconds(say.process.pid) if say.process.poll() is None else float("nan")
    peak = status_kib(say.process.pid, "VmHWM") if say.process.poll() is None else 0
    try:
        status = say.close(timeout=60)
    except Exception as problem:
        say.process.kill()
        status = say.process.wait()
        faults.append("no exit: %r" % problem)
    stderr = say.stderr()
    if status != 0:
        faults.append("exit status %d" % status)
    if stderr:
        faults.append("standard error: %r" % stderr[-4000:])
    if not faults and (counts["started"] != texts or counts["done"] != texts):
        faults.append("%d texts, %d started, %d done" % (texts, counts["started"],
                                                         counts["done"]))
    return {"samples": samples, "descriptors": descriptors, "elapsed": elapsed, "cpu": cpu, "peak": peak,
            "counts": counts, "status": status}, faults


def main():
    parser = bench_cli.parser(__doc__)
    parser.add_argument("--texts", type=int, default=2000)
    parser.add_argument("--kill-every", type=int, default=0)
    args = bench_cli.parse(parser)
    extra = leak_check_env()

    all_faults = []
    print("sayline soak: %d texts per voice, build %s" % (args.texts, os.environ["VOICELINES_BIN"]))
    for name, locale, role, words, pattern in VOICES:
        with pulse_server() as server:
            figures, faults = soak(server, locale, role, words, pattern, args.texts,
                                   args.kill_every, extra)
        samples = figures["samples"]
        settled = [(n, m) for n, m in samples if n >= args.texts // 10]
        print(name)
        if settled:
            first = settled[0][1]
            print("  memory after %d texts:   %8.1f MiB" % (settled[0][0], first / 1024))
            print("  largest after it:        %8.1f MiB (%+.1f MiB)"
                  % (max(m for _, m in settled) / 1024, (max(m for _, m in settled) - first) / 1024))
            print("  last:                    %8.1f MiB (%+.1f MiB)"
                  % (settled[-1][1] / 1024, (settled[-1][1] - first) / 1024))
            # The fit is per 60 units of its first figure; texts, not seconds.
            print("  fitted growth after it:  %8.1f KiB per 1000 texts"
                  % (slope_per_minute(settled) / 60 * 1000))
        if figures["descriptors"]:
            first, last = figures["descriptors"][0], figures["descriptors"][-1]
            print("  descriptors, children:   %d, %d after %d texts; %d, %d after %d"
                  % (first[1], first[2], first[0], last[1], last[2], last[0]))
        print("  peak resident:           %8.1f MiB" % (figures["peak"] / 1024))
        print("  time, CPU:               %8.1f s, %.1f s" % (figures["elapsed"], figures["cpu"]))
        print("  events: %d started, %d done; exit status %d"
              % (figures["counts"]["started"], figures["counts"]["done"], figures["status"]))
        print("  samples (texts, MiB): " + " ".join("%d:%.1f" % (n, m / 1024) for n, m in samples))
        for fault in faults:
            print("  FAULT: " + fault)
        all_faults += faults
    if not all_faults:
        print("no leak report, nothing on standard error, exit status 0, "
              "one started and one done per text")
    return 1 if all_faults else 0


if __name__ == "__main__":
    sys.exit(main())

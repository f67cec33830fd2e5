"""Benchmark of sayline against a private audio server. Prints its figures;
never fails on one.

    VOICELINES_BIN=build python3 bench/sayline_bench.py [--trials N] [--idle-seconds S]

A text sent 0, 0.5, 1 and 1.5 s after "ready", as a host that starts
sayline when it has something to say sends it: time from writing it to
"started", per language and per server (PulseAudio and PipeWire), each in
a new process; and the time from a stop written at once after such a text
to its "done".

For each voice (flite's, for US English; espeak-ng's, for German and British
English): time from writing a text to the first audible sample at the sink,
for sayline and, side by side, for that engine's command speaking the same
text into the same server (for US English, espeak-ng's command as well); the
same for a 50 kB text; time from writing a stop to silence at the sink; in
the middle of a long text, time from a stop to its "done" and from a newer
text to its "started", with the voice's process running and with it stopped
(SIGSTOP) just before; CPU of an idle sayline with its voices' processes;
their peak memory, added up; and the word error rate with which hearline,
listening to the sink, transcribes the five LibriVox sentences that sayline
speaks. Also the time to "ready", and the time from "ready" to "started" of
a German text sent at once, with flite's process stopped as it starts and
without.
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from harness import proc  # noqa: E402
from harness.hear_util import (HearlineRun, heard_words, language_env, recordings,  # noqa: E402
                               word_error_rate)
from harness.pulse import PulseServer, pulse_server  # noqa: E402
from harness.say_util import Monitor, Sayline  # noqa: E402

# name: (locale, commands speaking TEXT, short text, long text)
VOICES = {
    "flite slt (en_US)": ("en_US", [["flite", "-voice", "slt", "-t"], ["espeak-ng", "-v", "en-us"]],
                          "Hello there, this is a test.",
                          "This sentence is long enough to keep the synthesizer busy for several "
                          "seconds, so that there is time to stop it in the middle of a word."),
    "espeak-ng (de_DE)": ("de_DE", [["espeak-ng", "-v", "de"]],
                          "Hallo, das ist ein Test.",
                          "Dieser Satz ist lang genug, um die Stimme mehrere Sekunden lang zu "
                          "beschäftigen, so dass man sie mitten in einem Wort anhalten kann."),
}
# The child process that speaks each voice.
ROLES = {"en_US": "--serve-flite", "de_DE": "--serve-espeak-ng"}
# A library to preload that stops a process started in a role as it starts.
FREEZE_SHIM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e",
                           "freeze_role.c")
# espeak-ng's English, for the closed loop.
ESPEAK_ENGLISH = "en_GB"
BIG_TEXT_BYTES = 50_000


def ms(values):
    if not values:
        return "no figures"
    values = sorted(values)
    p95 = values[min(len(values) - 1, int(round(0.95 * (len(values) - 1))))]
    return "p50 %7.1f ms  p95 %7.1f ms  max %7.1f ms  (n=%d)" % (
        statistics.median(values) * 1000, p95 * 1000, values[-1] * 1000, len(values))


def drain_events(say, until="done", timeout=30):
    while say.next_type(timeout) != until:
        pass


def time_to_ready(env, trials):
    times = []
    for _ in range(trials):
        say = Sayline(env)
        at, kind = say.next_event()
        assert kind == "ready"
        times.append(at - say.started_at)
        say.close()
        say.kill()
    return times


# The languages and delays of the first text after "ready".
FIRST_TEXT_LOCALES = ["en_US", "de_DE", "fr_FR", "en_GB", "es_ES"]
FIRST_TEXT_DELAYS = [0.0, 0.5, 1.0, 1.5]


def first_text_after_ready(kind, trials):
    """{(locale, delay): times to "started"} and the times from a stop sent at
    once after a first text to its "done", on a new server of `kind` with
    nothing else connected, as a desktop's is while nothing plays."""
    figures = {}
    stops = []
    server = PulseServer(kind).start()
    try:
        for locale in FIRST_TEXT_LOCALES:
            env = dict(server.env, **language_env(locale))
            for delay in FIRST_TEXT_DELAYS:
                started = []
                for _ in range(trials):
                    say = Sayline(env)
                    assert say.next_type(20) == "ready"
                    time.sleep(delay)
                    sent = time.monotonic()
                    say.send({"text": "Hello there."})
                    at, event = say.next_event(20)
                    if event == "started":
                        started.append(at - sent)
                    drain_events(say)
                    say.close()
                    say.kill()
                figures[(locale, delay)] = started
            for _ in range(trials):
                say = Sayline(env)
                assert say.next_type(20) == "ready"
                say.send({"text": "Hello there."})
                stopped = time.monotonic()
                say.send({"action": "stop"})
                at, event = say.next_event(20)
                while event != "done":
                    at, event = say.next_event(20)
                stops.append(at - stopped)
                say.close()
                say.kill()
    finally:
        server.stop()
    return figures, stops


def first_sound_sayline(say, monitor, trials, text):
    times = []
    for _ in range(trials):
        monitor.wait_silence()
        start = time.monotonic()
        say.send({"text": text})
        heard = monitor.wait_sound()
        if heard is not None:
            times.append(heard - start)
        drain_events(say)
    return times


def first_sound_command(env, monitor, trials, command, text):
    times = []
    for _ in range(trials):
        monitor.wait_silence()
        start = time.monotonic()
        process = subprocess.Popen(command + [text], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        heard = monitor.wait_sound()
        if heard is not None:
            times.append(heard - start)
        process.kill()
        process.wait()
    return times


def first_sound_big_text(say, monitor, trials, text):
    """Text to first sound for a 50 kB text, stopped once heard."""
    big = (text + " ") * (BIG_TEXT_BYTES // (len(text.encode()) + 1) + 1)
    times = []
    for _ in range(trials):
        monitor.wait_silence()
        start = time.monotonic()
        say.send({"text": big})
        heard = monitor.wait_sound(limit_s=10)
        if heard is not None:
            times.append(heard - start)
        say.send({"action": "stop"})
        drain_events(say)
    return times


def closed_loop_wer(env, locale):
    """sayline speaks the LibriVox sentences in `locale`; hearline, in US
    English, listens to the sink. The word error rate of its finals."""
    hear = HearlineRun(env, language_env("en_US"))
    say = Sayline(dict(env, **language_env(locale)))
    truth = []
    try:
        hear.wait_for_type("ready", 30)
        say.next_type()
        time.sleep(1.0)
        for _, words in recordings():
            say.send({"text": " ".join(words).capitalize() + "."})
            drain_events(say)
            truth += words
            time.sleep(2.5)
    finally:
        hear.stop()
        say.close()
        say.kill()
    return word_error_rate(truth, heard_words([e["text"] for _, e in hear.of_type("final")]))


def stop_to_silence(say, monitor, trials, text):
    times = []
    for _ in range(trials):
        monitor.wait_silence()
        say.send({"text": text})
        monitor.wait_sound()
        time.sleep(0.4)
        start = time.monotonic()
        say.send({"action": "stop"})
        last_sound = monitor.wait_quiet_from(quiet_s=0.3)
        if last_sound is not None:
            times.append(max(0.0, last_sound - start))
        drain_events(say)
    return times


def cut_in_the_middle(say, trials, long_text, role, hung, newer):
    """Times from a stop (or a newer text) written in the middle of a long
    text to its "done" (or the newer text's "started"), with the voice's
    process stopped just before when `hung`."""
    times = []
    for _ in range(trials):
        say.send({"text": long_text})
        if say.next_type(20) != "started":
            drain_events(say)
            continue
        time.sleep(0.3)
        if hung:
            os.kill(proc.voice_processes(say.process.pid, role)[0], signal.SIGSTOP)
        sent = time.monotonic()
        say.send({"text": "Next."} if newer else {"action": "stop"})
        at, event = say.next_event(30)
        if newer:
            while event != "started":
                at, event = say.next_event(30)
            drain_events(say)
        times.append(at - sent)
    return times


def started_with_flite_frozen(env, trials, frozen):
    """Time from "ready" to "started" of a German text sent at once, each in
    a new process, with flite's process stopped as it starts when `frozen`
    (a library to preload)."""
    times = []
    extra = dict(LD_PRELOAD=frozen, VOICELINES_FREEZE_ROLE="--serve-flite") if frozen else {}
    for _ in range(trials):
        say = Sayline(dict(env, **language_env("de_DE"), **extra))
        assert say.next_type(20) == "ready"
        sent = time.monotonic()
        say.send({"text": "Hallo."})
        at, event = say.next_event(60)
        if event == "started":
            times.append(at - sent)
        say.kill()
    return times


def bench_voice(env, monitor, args, locale, commands, text, long_text):
    say = Sayline(dict(env, **language_env(locale)))
    assert say.next_type() == "ready"
    # The first text after start may wait for the null sink to notice a
    # low-latency stream; the figures are for a process that has settled.
    say.send({"text": "Warming up."})
    drain_events(say)
    figures = {
        "ours": first_sound_sayline(say, monitor, args.trials, text),
        "theirs": [first_sound_command(env, monitor, args.trials, command, text)
                   for command in commands],
        "big": first_sound_big_text(say, monitor, args.trials, text),
        "stops": stop_to_silence(say, monitor, args.trials, long_text),
    }
    for hung in (False, True):
        for newer in (False, True):
            figures[("cut", hung, newer)] = cut_in_the_middle(say, args.trials, long_text,
                                                              ROLES[locale], hung, newer)
    monitor.wait_silence()
    before = proc.family_cpu_seconds(say.process.pid)
    time.sleep(args.idle_seconds)
    figures["idle"] = (proc.family_cpu_seconds(say.process.pid) - before) / args.idle_seconds
    figures["peak"] = proc.family_peak_kib(say.process.pid)
    say.close()
    figures["stderr"] = len(say.stderr())
    say.kill()
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--trials", type=int, default=20)
    parser.add_argument("--idle-seconds", type=float, default=30)
    parser.add_argument("--first-text-trials", type=int, default=3)
    args = parser.parse_args()

    first = {kind: first_text_after_ready(kind, args.first_text_trials)
             for kind in ("pulseaudio", "pipewire")}
    results = {}
    with pulse_server() as server:
        env = server.env
        monitor = Monitor(env)
        ready = time_to_ready(env, args.trials)
        with tempfile.TemporaryDirectory() as folder:
            shim = os.path.join(folder, "freeze_role.so")
            subprocess.run(["cc", "-shared", "-fPIC", "-o", shim, FREEZE_SHIM], check=True)
            frozen = {state: started_with_flite_frozen(env, args.first_text_trials, shim if state
                                                       else None) for state in (False, True)}
        for name, (locale, commands, text, long_text) in VOICES.items():
            results[name] = bench_voice(env, monitor, args, locale, commands, text, long_text)
        monitor.close()
        wer = {"flite slt (en_US)": closed_loop_wer(env, "en_US"),
               "espeak-ng (%s)" % ESPEAK_ENGLISH: closed_loop_wer(env, ESPEAK_ENGLISH)}

    print("sayline benchmark, %d trials each" % args.trials)
    print("== a text sent after \"ready\", each in a new process (%d trials each; goal:"
          " started within 150 ms)" % args.first_text_trials)
    for kind, (figures, stops) in first.items():
        for (locale, delay), started in figures.items():
            print("  %-10s %s +%.1f s  %s" % (kind, locale, delay, ms(started)))
        print("  %-10s stop at once after the first text, to its done %s (goal < 50 ms)"
              % (kind, ms(stops)))
    for name, f in results.items():
        print("== %s" % name)
        print("text to first audible sample")
        print("  sayline          %s" % ms(f["ours"]))
        # Half the engine's own command; no more than any other's.
        for command, theirs, goal in zip(VOICES[name][1], f["theirs"], (0.5, 1.0)):
            print("  %-16s %s" % (command[0] + " command", ms(theirs)))
            if f["ours"] and theirs:
                print("  ratio of medians %.2f (goal <= %.1f)" % (
                    statistics.median(f["ours"]) / statistics.median(theirs), goal))
        print("  50 kB text       %s" % ms(f["big"]))
        if f["ours"] and f["big"]:
            print("  50 kB / short    %.2f (goal <= 2)" % (
                statistics.median(f["big"]) / statistics.median(f["ours"])))
        print("stop to silence    %s (goal p95 < 30 ms)" % ms(f["stops"]))
        for hung in (False, True):
            state = "its process stopped" if hung else "its process running"
            print("in a long text, %s:" % state)
            print("  stop to done          %s (goal < 50 ms)" % ms(f[("cut", hung, False)]))
            print("  newer text to started %s" % ms(f[("cut", hung, True)]))
        print("idle CPU           %.3f %% of one core over %.0f s (goal < 0.5 %%)" % (
            f["idle"] * 100, args.idle_seconds))
        print("peak memory        %s KiB (VmHWM, with its voices' processes)" % f["peak"])
        print("standard error     %d bytes" % f["stderr"])
    print("== both")
    print("start to ready     %s (goal < 50 ms)" % ms(ready))
    print("German text at ready to started, flite running  %s" % ms(frozen[False]))
    print("the same, flite's process stopped as it starts  %s" % ms(frozen[True]))
    if frozen[False] and frozen[True]:
        print("  difference of medians %.1f ms (goal <= 100 ms)" % (
            (statistics.median(frozen[True]) - statistics.median(frozen[False])) * 1000))
    for name, rate in wer.items():
        print("closed-loop WER    %.2f  %s speaking, hearline (en_US) listening (goal <= 0.40)"
              % (rate, name))


if __name__ == "__main__":
    main()

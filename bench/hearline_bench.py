#!/usr/bin/env python3
"""hearline against the engine alone, on the same LibriVox recordings.

    python3 bench/hearline_bench.py [BUILD_DIR]

Plays one file (each recording after 2.5 s of quiet) into a private audio
server that the live process listens to, and gives the same file to
`pocketsphinx_continuous -infile`. Prints, side by side: word error rate, CPU
seconds per second of audio, CPU while listening to silence, time to "ready"
against the engine's own model load, the "level" interval over 60 s, and peak
memory. It prints figures and never fails on one.
"""

import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from hear_util import (HearlineRun, recordings, spoken_words, wav_seconds,  # noqa: E402
                       word_error_rate)
from pulse import pulse_server  # noqa: E402

MODEL = "/usr/share/pocketsphinx/model/en-us"
QUIET_SEC = 2.5
SILENCE_SEC = 20.0
LEVEL_WINDOW_SEC = 60.0
READY_RUNS = 7
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def peak_rss_mib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def build_session_file(folder):
    """Each recording after QUIET_SEC of quiet, then QUIET_SEC more. The quiet
    is sox's dither, one step of 16 bits, made repeatable with -R so that
    every run hears the same file."""
    path = os.path.join(folder, "session.wav")
    args = ["sox", "-R"]
    for wav, _ in recordings():
        args += ["|sox -R -n -r 16000 -c 1 -b 16 -t wav - trim 0 %s" % QUIET_SEC, wav]
    args += ["|sox -R -n -r 16000 -c 1 -b 16 -t wav - trim 0 %s" % QUIET_SEC, path]
    subprocess.run(args, check=True, stderr=subprocess.DEVNULL)
    return path


def truth_words():
    words = []
    for _, truth in recordings():
        words += truth
    return words


def engine_alone(path):
    """(words, CPU s, peak MiB) of pocketsphinx_continuous on the file,
    less the CPU of loading its model."""
    args = ["pocketsphinx_continuous", "-hmm", MODEL + "/en-us", "-lm", MODEL + "/en-us.lm.bin",
            "-dict", MODEL + "/cmudict-en-us.dict", "-logfn", "/dev/null"]

    def run(infile):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        process = subprocess.Popen(args + ["-infile", infile], stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True)
        out = process.communicate()[0]
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        return out, cpu, after.ru_maxrss / 1024

    blank = os.path.join(os.path.dirname(path), "blank.wav")
    subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", blank, "trim", "0", "0.1"],
                   check=True)
    # Medians of three: CPU time on a shared two-core machine wanders.
    load_cpu = statistics.median(run(blank)[1] for _ in range(3))
    runs = [run(path) for _ in range(3)]
    out, _, peak = runs[0]
    cpu = statistics.median(cpu for _, cpu, _ in runs)
    return out.split(), cpu - load_cpu, peak


def start_times(build, env):
    """Medians, in ms, of the engine's model load in a fresh process and of
    hearline's start to "ready", taken in turns so that both see the same
    machine."""
    loads, readies = [], []
    for _ in range(READY_RUNS):
        out = subprocess.run([os.path.join(build, "bench", "hearline_model_load")], check=True,
                             stdout=subprocess.PIPE, text=True).stdout
        loads.append(float(out))
        run = HearlineRun(env)
        if run.wait_for_type("ready", 30):
            readies.append((run.of_type("ready")[0][0] - run.started) * 1000)
        run.stop()
    return statistics.median(readies), statistics.median(loads)


def live(server, session):
    """Everything measured on one running process."""
    run = HearlineRun(server.env)
    run.wait_for_type("ready", 30)
    pid = run.process.pid
    ready = run.of_type("ready")[0][0]
    time.sleep(1.0)
    cpu_before, wall_before = cpu_seconds(pid), time.monotonic()
    time.sleep(SILENCE_SEC)
    silence_share = (cpu_seconds(pid) - cpu_before) / (time.monotonic() - wall_before)

    cpu_before = cpu_seconds(pid)
    speech_from = time.monotonic()
    player = server.play(session)
    player.wait()
    # The last final follows the end of the audio by at most ~2.5 s.
    run.wait_for(lambda events: len(run.of_type("final")) >= len(recordings()), 6)
    speech_cpu = cpu_seconds(pid) - cpu_before
    left = ready + LEVEL_WINDOW_SEC + 0.5 - time.monotonic()
    if left > 0:
        time.sleep(left)
    peak = peak_rss_mib(pid)
    run.stop()

    stamps = [t for t, _ in run.of_type("level", since=ready, until=ready + LEVEL_WINDOW_SEC)]
    gaps = [b - a for a, b in zip(stamps, stamps[1:])]
    worst = max(range(len(gaps)), key=gaps.__getitem__) if gaps else 0
    worst_at = stamps[worst] - ready if gaps else float("nan")
    heard = []
    for _, event in run.of_type("final"):
        heard += spoken_words(event["text"])
    return {
        "words": heard, "silence": silence_share, "cpu": speech_cpu, "peak": peak,
        "level_mean_ms": statistics.mean(gaps) * 1000 if gaps else float("nan"),
        "level_max_ms": max(gaps) * 1000 if gaps else float("nan"),
        "level_count": len(stamps),
        "level_worst_at": worst_at, "speech_from": speech_from - ready,
    }


def formatter_cost(build):
    """(ms to read the word lists, us to format one transcript)."""
    out = subprocess.run([os.path.join(build, "bench", "transcript_format_bench")],
                         check=True, stdout=subprocess.PIPE, text=True).stdout.split()
    return float(out[0]), float(out[1])


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                            os.environ.get("VOICELINES_BIN", os.path.join(HERE, "..", "build")))
    os.environ["VOICELINES_BIN"] = build
    folder = tempfile.mkdtemp(prefix="hearline-bench-")
    session = build_session_file(folder)
    audio_sec = wav_seconds(session)
    truth = truth_words()

    engine_words, engine_cpu, engine_peak = engine_alone(session)
    format_load_ms, format_us = formatter_cost(build)
    with pulse_server() as server:
        ready_ms, load_ms = start_times(build, server.env)
        measured = live(server, session)

    live_wer = word_error_rate(truth, measured["words"])
    engine_wer = word_error_rate(truth, engine_words)
    live_rate = measured["cpu"] / audio_sec
    engine_rate = engine_cpu / audio_sec

    def ratio(a, b):
        return a / b if b else float("nan")

    rows = [
        ("word error rate", "%.3f" % live_wer, "%.3f" % engine_wer,
         "ratio %.2f (goal <= 1.1)" % ratio(live_wer, engine_wer)),
        ("CPU s per audio s", "%.3f" % live_rate, "%.3f" % engine_rate,
         "ratio %.2f (goal <= 1.2)" % ratio(live_rate, engine_rate)),
        ("CPU on silence, % of a core", "%.2f" % (measured["silence"] * 100), "-", "goal < 3"),
        ("start to ready / model load, ms", "%.0f" % ready_ms, "%.0f" % load_ms,
         "ratio %.2f (goal <= 1.2)" % ratio(ready_ms, load_ms)),
        ("level interval mean, ms", "%.2f" % measured["level_mean_ms"], "-",
         "goal 50.0 +- 0.2 (%d lines in %.0f s)" % (measured["level_count"], LEVEL_WINDOW_SEC)),
        ("level largest gap, ms", "%.1f" % measured["level_max_ms"], "-",
         "goal <= 60 (at %.1f s; the recordings play from %.1f s)"
         % (measured["level_worst_at"], measured["speech_from"])),
        ("peak memory, MiB", "%.1f" % measured["peak"], "%.1f" % engine_peak, ""),
        ("formatting one transcript, us", "%.2f" % format_us, "-",
         "word lists read once in %.1f ms, at the first speech" % format_load_ms),
    ]
    print("hearline benchmark: %.1f s of audio, %d words" % (audio_sec, len(truth)))
    print("%-32s %12s %12s  %s" % ("", "hearline", "engine", ""))
    for name, mine, theirs, note in rows:
        print("%-32s %12s %12s  %s" % (name, mine, theirs, note))
    print("hearline heard: " + " ".join(measured["words"]))
    print("engine heard:   " + " ".join(engine_words))


if __name__ == "__main__":
    main()

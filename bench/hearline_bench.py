#!/usr/bin/env python3
"""hearline against the engine alone, on the same LibriVox recordings.

    python3 bench/hearline_bench.py [BUILD_DIR] [--partials] [--voices builtin|neural]

Plays one file (each recording after 2.5 s of quiet) into a private audio
server that the live process listens to, and gives the same file to
`pocketsphinx_continuous -infile`. Prints, side by side where the engine has a
figure of its own:

- word error rate, CPU seconds per second of audio, CPU while listening to
  silence, time to "ready" against the engine's own model load, the time
  from the stop line to the process's end, the "level" interval over 60 s;
- peak memory and its ratio to the engine's, with the file-backed and the
  anonymous share of each at its largest resident size;
- median and largest times from the onset of each recording's speech to the
  first "partial", and from the end of its speech to the last change of the
  transcript and to the "final". Onsets and ends are found in a recording of
  the microphone made while the file plays (see Recorder). The engine's figure
  for the "final" is from the end of speech to the line it writes for it,
  reading the file from a pipe at the pace of a microphone (see engine_paced);
  and from the last "partial" to the "final" that the silence check makes
  of it;
- the word error rate of each recording played at the instant the process
  starts, against the same recording played again once it is running, and by
  how many word errors the two differ;
- on a busy machine (two busy loops beside it, the file played again to the
  same process): end of speech to the last "partial", and the "level"
  interval and its largest gap.

- how the "partial" lines come: how many per second of speech, and the most
  in any 1 s; how many rewrite the one before them (are not a word-by-word
  extension of it within the phrase); how many flip back to a text shown
  less than 0.5 s before, with another between;
- the same, and the onset of each sentence to the first partial that shows
  words of it, in paused sessions: a fresh process hears seven sentences cut
  to their speech and joined by pauses of 0.3 to 3 s (see PAUSE_ORDERS),
  where the first sentence is the process's first phrase. Onsets at the sink
  are found in a recording of the microphone, where the file puts them.
  With --partials, only these run (about three minutes).

Per-recording times follow the table, with transcripts where the two
playings of a recording differ by more than one word error, then the paused
sessions' times per pause, rewrites, flips and finals.

It prints each figure beside its goal, marks those short of it and names
them again at the end, and never fails on one. These goals are what the
end-to-end tests, which check outcomes on machines of any speed, do not
assert: how soon partials and finals come, and how soon stop ends the
process.
"""

import json
import os
import atexit
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))

from harness.hear_util import (EVERYDAY_SENTENCES, HearlineRun, alignment, flips,  # noqa: E402
                               heard_words, language_env, partial_rates, reaches_the_end,
                               recordings, rewrites, spoken_words, wav_seconds,
                               word_error_rate, word_errors)
from harness.say_util import Sayline  # noqa: E402
from harness import bench_cli, models  # noqa: E402
from harness.proc import family_cpu_seconds, family_peak_kib, status_kib  # noqa: E402
from harness.pulse import pulse_server  # noqa: E402
from harness.sink_recording import (PAUSE_ORDERS, RATE, Recorder,  # noqa: E402
                                    hear_paused_session, recordings_file, speech_spans,
                                    wav_samples)
# The neural voices, fetched as sayline's benchmark fetches them.
from sayline_bench import use_voices  # noqa: E402

MODEL = "/usr/share/pocketsphinx/model/en-us"
# sherpa-onnx's own command-line decoder, from PyPI's sherpa-onnx-bin, as
# scripts/install-deps.sh installs it.
SHERPA_OFFLINE = os.path.join(HERE, "..", ".deps", "sherpa-onnx-bin", "bin", "sherpa-onnx-offline")
ENGINE = ["pocketsphinx_continuous", "-hmm", MODEL + "/en-us", "-lm", MODEL + "/en-us.lm.bin",
          "-dict", MODEL + "/cmudict-en-us.dict", "-logfn", "/dev/null"]
SILENCE_SEC = 20.0
LEVEL_WINDOW_SEC = 60.0
READY_RUNS = 7

# A partial that brings back the text shown less than this before it, with
# another between them, flips the host's transcript.
FLIP_WITHIN_SEC = 0.5
SHOWN_EXAMPLES = 3
BUSY_LOOPS = 2
BUSY_TAIL_SEC = 8.0


def scratch_folder():
    """A new folder, removed when the benchmark ends."""
    folder = tempfile.mkdtemp(prefix="hearline-bench-")
    atexit.register(shutil.rmtree, folder, True)
    return folder


def peak_rss_mib(pid):
    """The process's peak resident memory, its decoder's child's added."""
    return family_peak_kib(pid) / 1024


class MemorySampler:
    """Reads a process's /proc status every interval and keeps the reading
    with the largest VmRSS, to show what its peak is made of: RssFile is
    pages mapped from files (the model's, the libraries'), which the page
    cache shares with any other process mapping them; RssAnon is its own."""

    def __init__(self, pid, interval=0.05):
        self.pid, self.interval = pid, interval
        self.peak = {}
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while True:
            try:
                fields = status_kib(self.pid)
            except OSError:
                return
            if fields.get("VmRSS", -1) > self.peak.get("VmRSS", -1):
                self.peak = fields
            if self._stopping.wait(self.interval):
                return

    def stop(self):
        """{field: MiB} at the largest VmRSS seen."""
        self._stopping.set()
        self._thread.join()
        return {name: kib / 1024 for name, kib in self.peak.items()}


def split_text(peak):
    if "RssFile" not in peak:
        return "-"
    return "%.1f + %.1f" % (peak["RssFile"], peak["RssAnon"])


def truth_words():
    words = []
    for _, truth in recordings():
        words += truth
    return words


class BusyLoops:
    """Loops that keep cores busy at normal priority until stopped."""

    def __init__(self, count):
        self.loops = [subprocess.Popen(["sh", "-c", "while :; do :; done"])
                      for _ in range(count)]

    def stop(self):
        for loop in self.loops:
            loop.kill()
            loop.wait()


def stretch_at(spans, t):
    """The stretch of speech whose window (its onset to the next onset) holds
    time t; the first before its onset."""
    found = 0
    for i, (onset, _) in enumerate(spans):
        if t >= onset:
            found = i
    return found


def common_words(a, b):
    """How many words two lists share in order (their longest common
    subsequence)."""
    row = [0] * (len(b) + 1)
    for x in a:
        diagonal = 0
        for j, y in enumerate(b, 1):
            diagonal, row[j] = row[j], diagonal + 1 if x == y else max(row[j], row[j - 1])
    return row[-1]


def match_phrases(phrases, spans):
    """The recording each phrase, a (time of its first line, its text),
    is about.

    Timing alone cannot tell: a "final" comes some 2.5 s after the end of
    its speech, so often after the next recording has begun, and on a busy
    machine the transcript may trail the sound by more than a recording.
    Words can: phrases follow the recordings in order, so each goes to a
    recording no earlier than the one before it went to, in the way that
    shares the most words with the recordings' transcriptions. A phrase
    that shares none (a stray "partial" that came to nothing, say) goes
    where the window it began in (onset to next onset) puts it, when the
    order allows."""
    truths = [truth for _, truth in recordings()]
    if not phrases or len(spans) != len(truths):
        return [None] * len(phrases)
    scores = []
    for t, text in phrases:
        guess = stretch_at(spans, t)
        words = spoken_words(text)
        scores.append([common_words(words, truth) + (0.1 if r == guess else 0)
                       for r, truth in enumerate(truths)])
    # best[u][r]: the most shared with phrase u on recording r.
    best, came_from = [scores[0]], []
    for row in scores[1:]:
        lead, leads, at = -1.0, [], 0
        for r, score in enumerate(best[-1]):
            if score > lead:
                lead, at = score, r
            leads.append((lead, at))
        best.append([score + leads[r][0] for r, score in enumerate(row)])
        came_from.append([leads[r][1] for r in range(len(row))])
    matched = [max(range(len(truths)), key=best[-1].__getitem__)]
    for back in reversed(came_from):
        matched.append(back[matched[-1]])
    return matched[::-1]


def hearline_timings(events, spans):
    """Per stretch of speech, seconds from its onset to the first "partial",
    and from its end to the last change of the transcript (the last
    "partial" or "final" whose text differs from the one before it), to the
    last "final" and to the last "partial"; None where there was none.

    A phrase runs from the first "partial" or "final" after a "final" to
    the next "final"; each is matched to a recording by match_phrases. (A
    "final" may be revised: a "partial" at once after it, then a "final"
    again, which is a phrase of its own about the same recording.)"""
    phrases = []
    before, ended = None, True
    for t, event in events:
        kind = event.get("type")
        if kind not in ("partial", "final"):
            continue
        if ended:
            phrases.append([])
        phrases[-1].append((t, kind, event.get("text") != before, event.get("text", "")))
        before = event.get("text")
        ended = kind == "final"
    matched = match_phrases([(lines[0][0], lines[-1][3]) for lines in phrases], spans)
    said = {}
    for r, lines in zip(matched, phrases):
        said.setdefault(r, []).extend(lines)
    timings = []
    for i, (onset, end) in enumerate(spans):
        lines = said.get(i, [])
        partials = [t for t, kind, _, _ in lines if kind == "partial"]
        finals = [t for t, kind, _, _ in lines if kind == "final"]
        changes = [t for t, _, changed, _ in lines if changed]
        timings.append({
            "first_partial": partials[0] - onset if partials else None,
            "last_change": changes[-1] - end if changes else None,
            "final": finals[-1] - end if finals else None,
            "last_partial": partials[-1] - end if partials else None,
        })
    return timings


def median_max(timings, key):
    """("median / max" in ms, how many stretches had a figure, all of them)."""
    values = [timing[key] * 1000 for timing in timings if timing[key] is not None]
    if not values:
        return "-", 0, values
    return "%.0f / %.0f" % (statistics.median(values), max(values)), len(values), values


def level_gaps(run, since, until):
    """(mean, largest, count) of the "level" intervals in ms, and when the
    largest began."""
    stamps = [t for t, _ in run.of_type("level", since=since, until=until)]
    gaps = [b - a for a, b in zip(stamps, stamps[1:])]
    if not gaps:
        return float("nan"), float("nan"), len(stamps), float("nan")
    worst = max(range(len(gaps)), key=gaps.__getitem__)
    return statistics.mean(gaps) * 1000, max(gaps) * 1000, len(stamps), stamps[worst]


def model_folder():
    """What was made of the test model, in the caches the bench hears
    with."""
    caches = models.caches(os.environ["VOICELINES_TEST_MODELS"])
    model = os.environ.get("VOICELINES_TEST_MODEL", models.TEST_MODEL)
    made = os.path.join(caches["XDG_CACHE_HOME"], "voicelines", "models",
                        model.replace("/", "--"))
    return os.path.join(made, sorted(os.listdir(made))[-1])


def offline_command(folder):
    """sherpa-onnx's own command-line decoder on what was made of the test
    model, with the flags of its engine."""
    with open(os.path.join(folder, "made.json"), encoding="utf-8") as made:
        engine = json.load(made)["engine"]
    encoder, decoder = {"whisper": ("--whisper-encoder", "--whisper-decoder"),
                        "moonshine": ("--moonshine-encoder", "--moonshine-merged-decoder")}[engine]
    return [SHERPA_OFFLINE, encoder + "=" + os.path.join(folder, "encoder.onnx"),
            decoder + "=" + os.path.join(folder, "decoder.onnx"),
            "--tokens=" + os.path.join(folder, "tokens.txt")]


def offline_alone(_session):
    """(words, CPU s, peak MiB, {}) of sherpa-onnx's own command-line decoder
    on each recording of the session, with the model hearline hears with, less
    the CPU of loading it; on two threads, as hearline's."""
    command = offline_command(model_folder()) + ["--num-threads=2"]

    def run(paths):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        out = subprocess.run(command + paths, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, check=True).stdout
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        texts = [json.loads(line)["text"] for line in out.splitlines() if line.startswith("{")]
        return texts, cpu, after.ru_maxrss / 1024

    blank = os.path.join(scratch_folder(), "blank.wav")
    subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", blank, "trim", "0", "0.1"],
                   check=True)
    load_cpu = statistics.median(run([blank])[1] for _ in range(3))
    runs = [run([path for path, _ in recordings()]) for _ in range(3)]
    cpu = statistics.median(c for _, c, _ in runs)
    return heard_words(runs[0][0]), cpu - load_cpu, runs[0][2], {}


def noisy(session, folder, snr_db=10.0):
    """The session with steady white noise snr_db below its speech."""
    samples, _ = wav_samples(session)
    speech = [s for a, b in speech_spans(samples)
              for s in samples[int(a * RATE):int(b * RATE)]]
    speech_rms = (sum(x * x for x in speech) / max(len(speech), 1)) ** 0.5
    # sox's white noise is uniform in [-vol, vol]: its RMS is vol / sqrt(3).
    vol = speech_rms / 32768 / 10 ** (snr_db / 20) * 3 ** 0.5
    noise = os.path.join(folder, "noise.wav")
    out = os.path.join(folder, "noisy.wav")
    subprocess.run(["sox", "-R", "-n", "-r", str(RATE), "-c", "1", "-b", "16", noise, "synth",
                    str(wav_seconds(session)), "whitenoise", "vol", "%.5f" % vol], check=True)
    subprocess.run(["sox", "-m", "-v", "1", session, "-v", "1", noise, out], check=True)
    return out


def heard_once(server, path, truth):
    """The words a fresh hearline hears of a file played to it."""
    run = HearlineRun(server.env)
    run.wait_for_type("ready", 30)
    time.sleep(1.0)
    began = time.monotonic()
    server.play(path).wait()
    run.wait_settled(began, covered=reaches_the_end(truth))
    run.stop()
    return heard_words([e["text"] for _, e in run.of_type("final")])


def closed_loop(server, locale, sentences=EVERYDAY_SENTENCES, pause_sec=1.5):
    """sayline says each sentence in `locale` into the sink that hearline,
    in US English, hears; the word error rate of its finals."""
    hear = HearlineRun(server.env, language_env("en_US"))
    say = Sayline(dict(server.env, **language_env(locale)))
    truth = [word.strip(".,?!").lower() for sentence in sentences for word in sentence.split()]
    try:
        hear.wait_for_type("ready", 30)
        say.next_type(30)
        time.sleep(1.0)
        began = time.monotonic()
        for sentence in sentences:
            say.send({"text": sentence})
            while say.next_type(30) != "done":
                pass
            time.sleep(pause_sec)
        hear.wait_settled(began, covered=reaches_the_end(truth))
    finally:
        hear.stop()
        say.close()
        say.kill()
    return word_error_rate(truth, heard_words([e["text"] for _, e in hear.of_type("final")]))


def engine_alone(path):
    """(words, CPU s, peak MiB, {field: MiB} at its largest RSS) of
    pocketsphinx_continuous on the file, less the CPU of loading its model."""

    def run(infile, sample=False):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        process = subprocess.Popen(ENGINE + ["-infile", infile], stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True)
        sampler = MemorySampler(process.pid, 0.02) if sample else None
        out = process.communicate()[0]
        split = sampler.stop() if sampler else {}
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        return out, cpu, after.ru_maxrss / 1024, split

    blank = os.path.join(os.path.dirname(path), "blank.wav")
    subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", blank, "trim", "0", "0.1"],
                   check=True)
    # Medians of three: CPU time on a shared two-core machine wanders.
    load_cpu = statistics.median(run(blank)[1] for _ in range(3))
    runs = [run(path, sample=(i == 0)) for i in range(3)]
    out, _, peak, split = runs[0]
    cpu = statistics.median(cpu for _, cpu, _, _ in runs)
    return out.split(), cpu - load_cpu, peak, split


def engine_paced(session):
    """Per stretch of speech, seconds from its end to the line
    `pocketsphinx_continuous` writes for it, when it reads the file's
    samples from a pipe no faster than a microphone would give them: each
    20 ms block is written once its last sample is due. The end of speech
    is then known from the writing, not from a recording. The engine reads
    its input in blocks of 2048 samples (128 ms) and writes a line once its
    own voice detector has heard the phrase end."""
    samples, _ = wav_samples(session)
    process = subprocess.Popen(ENGINE + ["-infile", "/dev/stdin"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    lines = []

    def read():
        for line in process.stdout:
            if line.strip():
                lines.append((time.monotonic(), line.decode(errors="replace").strip()))

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    # Its model loads in about 0.5 s; the file begins with QUIET_SEC of quiet.
    time.sleep(1.0)
    began = time.monotonic()
    block = RATE // 50
    try:
        for i in range(0, len(samples), block):
            left = began + (i + block) / RATE - time.monotonic()
            if left > 0:
                time.sleep(left)
            process.stdin.write(samples[i:i + block].tobytes())
            process.stdin.flush()
        # The end of input would end a phrase, so it waits for the last.
        time.sleep(3.0)
        closed = time.monotonic()
    finally:
        process.stdin.close()
        process.wait()
        reader.join(5)
    lines = [(t, text) for t, text in lines if t < closed]
    spans = [(began + onset, began + end) for onset, end in speech_spans(samples)]
    # Each line is a phrase; a recording's last line is the one for its
    # end (an earlier one was cut off at a pause).
    matched = match_phrases(lines, spans)
    timings = []
    for i, (_, end) in enumerate(spans):
        mine = [t for (t, _), r in zip(lines, matched) if r == i]
        timings.append({"final": mine[-1] - end if mine else None})
    return timings


def start_times(build, env):
    """Medians, in ms, of the engine's model load in a fresh process, of
    hearline's start to "ready", taken in turns so that both see the same
    machine, and the largest time from the stop line to the process's end,
    the stop coming half a second after "ready"."""
    loads, readies, stops = [], [], []
    for _ in range(READY_RUNS):
        if models.engine() == "hub":
            # sherpa-onnx's own tool, from its start to its end, on 0.1 s.
            blank = os.path.join(scratch_folder(), "blank.wav")
            subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", blank, "trim",
                            "0", "0.1"], check=True)
            started = time.monotonic()
            subprocess.run(offline_command(model_folder()) + [blank], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=True)
            loads.append((time.monotonic() - started) * 1000)
        else:
            out = subprocess.run([os.path.join(build, "bench", "hearline_model_load")],
                                 check=True, stdout=subprocess.PIPE, text=True).stdout
            loads.append(float(out))
        run = HearlineRun(env)
        if run.wait_for_type("ready", 30):
            readies.append((run.of_type("ready")[0][0] - run.started) * 1000)
        time.sleep(0.5)
        stops.append(run.stop()[1] * 1000)
    return statistics.median(readies), statistics.median(loads), max(stops)


def final_gaps(events):
    """Seconds from the last "partial" before each "final" to that final."""
    gaps, last = [], None
    for t, event in events:
        if event.get("type") == "partial":
            last = t
        elif event.get("type") == "final" and last is not None:
            gaps.append(t - last)
            last = None
    return gaps


def play_and_time(server, run, session, recorder_path, wait):
    """Plays the file to a running process, recording the microphone, then
    calls wait(began); returns (when it began, spans of speech, clock drift
    in ms, hearline's timings from what it wrote until wait returned, and
    those events)."""
    recorder = Recorder(server, recorder_path)
    time.sleep(0.5)
    began = time.monotonic()
    server.play(session).wait()
    wait(began)
    until = time.monotonic()
    spans, drift = recorder.stop()
    events = [(t, e) for t, e in list(run.events) if began <= t < until]
    return began, spans, drift, hearline_timings(events, spans), events


def live(server, session, folder):
    """Everything measured on one running process."""
    run = HearlineRun(server.env)
    run.wait_for_type("ready", 30)
    pid = run.process.pid
    ready = run.of_type("ready")[0][0]
    memory = MemorySampler(pid)
    time.sleep(1.0)
    # The decoder's child, when there is one, counts as hearline.
    cpu_before, wall_before = family_cpu_seconds(pid), time.monotonic()
    time.sleep(SILENCE_SEC)
    silence_share = (family_cpu_seconds(pid) - cpu_before) / (time.monotonic() - wall_before)

    cpu_before = family_cpu_seconds(pid)
    # The last final follows the end of the audio by at most ~2.5 s.
    speech_from, spans, drift, timings, events = play_and_time(
        server, run, session, os.path.join(folder, "heard.wav"),
        lambda began: run.wait_settled(began, covered=reaches_the_end(truth_words())))
    speech_cpu = family_cpu_seconds(pid) - cpu_before
    left = ready + LEVEL_WINDOW_SEC + 0.5 - time.monotonic()
    if left > 0:
        time.sleep(left)
    peak = peak_rss_mib(pid)
    split = memory.stop()
    heard = []
    for _, event in run.of_type("final"):
        heard += spoken_words(event["text"])

    # The same file again, with busy loops started before it plays and
    # stopped BUSY_TAIL_SEC after it ends; what comes after that is not
    # counted.
    loops = BusyLoops(BUSY_LOOPS)
    try:
        time.sleep(1.0)
        busy_from, busy_spans, busy_drift, busy_timings, _ = play_and_time(
            server, run, session, os.path.join(folder, "heard-busy.wav"),
            lambda began: time.sleep(BUSY_TAIL_SEC))
        busy_until = time.monotonic()
    finally:
        loops.stop()
    run.stop()

    level_mean, level_max, level_count, worst_at = level_gaps(run, ready,
                                                              ready + LEVEL_WINDOW_SEC)
    busy_mean, busy_max, busy_count, busy_worst = level_gaps(run, busy_from, busy_until)
    return {
        "words": heard, "silence": silence_share, "cpu": speech_cpu, "peak": peak,
        "split": split, "level_mean_ms": level_mean, "level_max_ms": level_max,
        "level_count": level_count, "level_worst_at": worst_at - ready,
        "speech_from": speech_from - ready, "spans": spans, "drift": drift, "timings": timings,
        "partials": partial_figures(events, spans), "final_gaps": final_gaps(events),
        "busy_spans": busy_spans, "busy_drift": busy_drift, "busy_timings": busy_timings,
        "busy_mean_ms": busy_mean, "busy_max_ms": busy_max, "busy_count": busy_count,
        "busy_worst_at": busy_worst - busy_from,
    }


def partial_figures(events, spans):
    """How the "partial" lines among events came: how many fell within the
    (onset, end) spans of speech and the seconds those last, the most in
    any 1 s, and which were rewrites or A-B-A flips."""
    times = [t for t, e in events if e.get("type") == "partial"]
    return {
        "during": sum(1 for t in times if any(a <= t <= b for a, b in spans)),
        "speech_sec": sum(b - a for a, b in spans),
        "count": len(times),
        "most": partial_rates(events)[1],
        "rewrites": rewrites(events),
        "flips": flips(events, FLIP_WITHIN_SEC),
    }


def add_figures(all_figures):
    """The partial figures of several sessions as one."""
    return {
        "during": sum(f["during"] for f in all_figures),
        "speech_sec": sum(f["speech_sec"] for f in all_figures),
        "count": sum(f["count"] for f in all_figures),
        "most": max(f["most"] for f in all_figures),
        "rewrites": [r for f in all_figures for r in f["rewrites"]],
        "flips": [r for f in all_figures for r in f["flips"]],
    }


def paused_sessions(server, folder):
    """hear_paused_session for each order of pauses, with the partials'
    figures ("figures") and the finals ("finals") of each."""
    results = []
    for number in range(len(PAUSE_ORDERS)):
        heard = hear_paused_session(server, folder, number)
        heard["figures"] = partial_figures(heard["events"], heard["spans"])
        heard["finals"] = [e["text"] for _, e in heard["events"] if e.get("type") == "final"]
        results.append(heard)
    return results


def ms_median_max(values):
    """"median / max" in ms of seconds; a None among them (no partial came)
    is counted as the largest and shown."""
    missing = sum(1 for v in values if v is None)
    values = [v * 1000 for v in values if v is not None]
    if not values:
        return "-"
    text = "%.0f / %.0f" % (statistics.median(values + [float("inf")] * missing), max(values))
    return text + (" (%d none)" % missing if missing else "")


def within(values, median_most, worst_most=None):
    """Whether the median of seconds (None, no partial, counts as the
    largest) is at most median_most ms, and the largest at most worst_most;
    None when there are none."""
    if not values:
        return None
    ms = sorted(float("inf") if v is None else v * 1000 for v in values)
    return (statistics.median(ms) <= median_most
            and (worst_most is None or ms[-1] <= worst_most))


def print_rows(rows):
    """The table: each row is (figure, hearline's, the engine's, note), and
    a row with a goal has a fifth member, whether the figure meets it
    (None when it could not be told). The figures short of their goals are
    marked, and named again at the end."""
    print("%-34s %12s %12s  %s" % ("", "hearline", "engine", ""))
    short = []
    for row in rows:
        name, mine, theirs, note = row[:4]
        met = row[4] if len(row) > 4 else None
        if met is False:
            short.append(name.strip())
        print("%-34s %12s %12s  %s%s" % (name, mine, theirs, note,
                                          "  << SHORT" if met is False else ""))
    print("short of their goals: " + ("; ".join(short) if short else "none"))


def partial_rows(figures, paused):
    """Table rows of the partials' figures: those of the recordings' session
    (figures, None when it did not run) and of the paused sessions."""
    both = add_figures([p["figures"] for p in paused])
    rows = []

    def rate(f):
        return "%.1f" % (f["during"] / f["speech_sec"]) if f["speech_sec"] else "-"

    def share(found, f):
        return "%d of %d" % (len(found), f["count"])

    first = [p["sentences"][0][1] for p in paused]
    later = [latency for p in paused for _, latency in p["sentences"][1:]]
    if figures is not None:
        rows += [
            ("partials per s of speech", rate(figures), "-",
             "largest in any 1 s: %d (goal <= 10)" % figures["most"], figures["most"] <= 10),
            ("partials that rewrite the last", share(figures["rewrites"], figures), "-",
             "not a word-by-word extension of the one before in its phrase"),
            ("A-B-A flips within %.1f s" % FLIP_WITHIN_SEC, share(figures["flips"], figures), "-",
             "goal 0", not figures["flips"]),
        ]
    every = first + later
    rows += [
        ("paused: partials per s of speech", rate(both), "-",
         "largest in any 1 s: %d (goal <= 10)" % both["most"], both["most"] <= 10),
        ("paused: partials that rewrite", share(both["rewrites"], both), "-", ""),
        ("paused: A-B-A flips within %.1f s" % FLIP_WITHIN_SEC, share(both["flips"], both), "-",
         "goal 0", not both["flips"]),
        ("paused: onset to first partial,", "", "", ""),
        ("  first phrase of a process, ms", ms_median_max(first), "-",
         "goal: median <= 300 (%d processes)" % len(first), within(first, 300)),
        ("  every later sentence, ms", ms_median_max(later), "-",
         "goal: median <= 300 (%d sentences)" % len(later), within(later, 300)),
        ("  all of them, ms", ms_median_max(every), "-",
         "goal: median <= 400, worst <= 600", within(every, 400, 600)),
    ]
    # Each session says some sentences twice, so a final repeating an
    # earlier one is no fault here; words heard twice show as added ones.
    steps = [what for p in paused for what, _, _ in alignment(p["truth"],
                                                              heard_words(p["finals"]))]
    said = sum(len(p["truth"]) for p in paused)
    rows.append(("paused: word error rate", "%.3f" % ((len(steps) - steps.count("same")) / said),
                 "-", "of %d words said: %d changed, %d lost, %d added"
                 % (said, steps.count("changed"), steps.count("lost"), steps.count("added"))))
    return rows


def ending(text, words=5):
    """The last words of a text, quoted."""
    split = text.split()
    return ("'..." if len(split) > words else "'") + " ".join(split[-words:]) + "'"


def print_paused(paused):
    """Per pause, the onset to first partial of the sentences after it; and
    the partials a host would see change under it."""
    by_pause = {}
    for p in paused:
        for pause, latency in p["sentences"][1:]:
            by_pause.setdefault(pause, []).append(latency)
    print("paused sessions, onset to first partial after each pause, ms (median / max; each):")
    for pause in sorted(by_pause):
        print("  after %.2f s %-16s %s" % (pause, ms_median_max(by_pause[pause]), " ".join(
            "-" if v is None else "%.0f" % (v * 1000) for v in by_pause[pause])))
    print("  first phrase of each process: " + " ".join(
        "-" if p["sentences"][0][1] is None else "%.0f" % (p["sentences"][0][1] * 1000)
        for p in paused))
    print("  sentences found at the sink within %.0f ms of where their file as a whole was"
          % max(p["offset_ms"] for p in paused))
    for number, p in enumerate(paused):
        print("  session %d: %d rewrites, %d flips; the first few, each text's last words:"
              % (number, len(p["figures"]["rewrites"]), len(p["figures"]["flips"])))
        for _, before, text in p["figures"]["rewrites"][:SHOWN_EXAMPLES]:
            print("    rewrite: %s -> %s" % (ending(before), ending(text)))
        for _, text, between in p["figures"]["flips"][:SHOWN_EXAMPLES]:
            print("    flip: %s -> %s -> %s" % (ending(text), ending(between), ending(text)))
        print("    finals: " + " | ".join(p["finals"]))


def from_the_start(server, folder):
    """Per recording, (word errors when it plays from the instant the process
    starts, word errors when it is played again to that process, words,
    what was heard each time).

    A quiet file keeps the sink playing throughout: a new player then sounds
    at once, where an idle sink would hold the speech back until long after
    "ready"."""
    quiet = os.path.join(folder, "quiet.wav")
    subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", quiet, "trim", "0",
                    "300"], check=True)
    keeper = server.play(quiet, latency_msec=30)
    results = []
    try:
        time.sleep(2.5)
        for path, truth in recordings():
            player = server.play(path, latency_msec=30)
            run = HearlineRun(server.env)
            try:
                run.wait_for_type("ready", 30)
                player.wait(timeout=60)
                run.wait_settled(run.started, covered=reaches_the_end(truth))
                replayed = time.monotonic()
                server.play(path).wait(timeout=60)
                run.wait_settled(replayed, covered=reaches_the_end(truth))
            finally:
                run.stop()
            # Each playing's words are those of its finals, as a host
            # appends them.
            at_start = heard_words([e["text"] for _, e in run.of_type("final", until=replayed)])
            later = heard_words([e["text"] for _, e in run.of_type("final", since=replayed)])
            results.append((word_errors(truth, at_start), word_errors(truth, later), len(truth),
                            (at_start, later)))
    finally:
        keeper.kill()
        keeper.wait()
        os.unlink(quiet)
    return results


def formatter_cost(build):
    """(ms to read the word lists, us to format one transcript)."""
    out = subprocess.run([os.path.join(build, "bench", "transcript_format_bench")],
                         check=True, stdout=subprocess.PIPE, text=True).stdout.split()
    return float(out[0]), float(out[1])


def load_text():
    return "load average %.2f %.2f %.2f on %d cores" % (os.getloadavg() + (os.cpu_count(),))


def main():
    parser = bench_cli.parser(__doc__)
    parser.add_argument("--partials", action="store_true",
                        help="only the paused sessions and the partials' figures")
    parser.add_argument("--engine", choices=("pocketsphinx", "hub"),
                        default=models.engine(),
                        help="what hearline hears with (harness/models.py)")
    parser.add_argument("--model", default=models.TEST_MODEL,
                        help="with hub, the model from the hub to hear with (%(default)s)")
    parser.add_argument("--voices", choices=("builtin", "neural"), default=models.voices(),
                        help="what sayline speaks the closed loop with (harness/models.py)")
    args = bench_cli.parse(parser)
    began = time.monotonic()
    build = args.build
    os.environ["VOICELINES_ENGINE"] = args.engine
    hub = args.engine == "hub"
    if hub:
        # The model, fetched once into caches of the build's that hold it
        # alone.
        folder = "test-models" if args.model == models.TEST_MODEL else (
            "test-models-" + args.model.split("/")[-1])
        os.environ.setdefault("VOICELINES_TEST_MODELS", os.path.join(build, folder))
        os.environ["VOICELINES_TEST_MODEL"] = args.model
        models.fetch_test_model(os.environ["VOICELINES_TEST_MODELS"], args.model)
    # With neural, the voices are fetched into the build's test-voices.
    use_voices(args.voices)
    folder = scratch_folder()
    print("hearline from %s; at the start, %s" % (build, load_text()))
    if args.partials:
        with pulse_server() as server:
            paused = paused_sessions(server, folder)
        print_rows(partial_rows(None, paused))
        print_paused(paused)
        print("benchmark took %.0f s; at the end, %s" % (time.monotonic() - began, load_text()))
        return
    session = recordings_file(folder)
    audio_sec = wav_seconds(session)
    truth = truth_words()
    expected_spans = len(speech_spans(wav_samples(session)[0]))

    engine_words, engine_cpu, engine_peak, engine_split = (offline_alone if hub else
                                                           engine_alone)(session)
    engine_timings = ([{"final": None}] * expected_spans if hub else
                      engine_paced(session))
    format_load_ms, format_us = formatter_cost(build)
    with pulse_server() as server:
        ready_ms, load_ms, stop_ms = start_times(build, server.env)
        measured = live(server, session, folder)
        noisy_words = heard_once(server, noisy(session, folder), truth)
        loop_us, loop_gb = closed_loop(server, "en_US"), closed_loop(server, "en_GB")
        started = from_the_start(server, folder)
        paused = paused_sessions(server, folder)

    live_wer = word_error_rate(truth, measured["words"])
    engine_wer = word_error_rate(truth, engine_words)
    live_rate = measured["cpu"] / audio_sec
    engine_rate = engine_cpu / audio_sec

    def ratio(a, b):
        return a / b if b else float("nan")

    def times(timings, key, goal, median_most):
        text, count, values = median_max(timings, key)
        if count < expected_spans:
            goal += " (%d of %d recordings)" % (count, expected_spans)
        met = statistics.median(values) <= median_most if values else None
        return text, goal, met and count == expected_spans

    timings, busy = measured["timings"], measured["busy_timings"]
    first_partial = times(timings, "first_partial", "goal: median <= 400", 400)
    last_change = times(timings, "last_change", "goal: median <= 300", 300)
    final = times(timings, "final", "goal: median <= 2000", 2000)
    engine_final = times(engine_timings, "final", "", float("inf"))[0]
    busy_lag = times(busy, "last_partial", "goal: < 1000 (%d busy loops beside it); counted "
                     "until %.0f s after the file ended" % (BUSY_LOOPS, BUSY_TAIL_SEC), 1000)
    start_errors = sum(errors for errors, _, _, _ in started)
    later_errors = sum(errors for _, errors, _, _ in started)
    words = sum(count for _, _, count, _ in started)
    differences = " ".join("%+d" % (a - b) for a, b, _, _ in started)
    split = measured["split"]
    gaps = sorted(gap * 1000 for gap in measured["final_gaps"])
    gap_text = "%.0f / %.0f" % (gaps[0], gaps[-1]) if gaps else "-"

    rows = [
        ("word error rate", "%.3f" % live_wer, "%.3f" % engine_wer,
         "ratio %.2f (goal <= 1.1)" % ratio(live_wer, engine_wer),
         ratio(live_wer, engine_wer) <= 1.1),
        ("the same, 10 dB of noise beside it", "%.3f" % word_error_rate(truth, noisy_words), "-",
         "steady white noise 10 dB below the speech"),
        ("closed loop, everyday sentences", "%.3f" % loop_us, "-",
         "sayline's US English voice speaking; its British one: %.3f" % loop_gb),
        ("CPU s per audio s", "%.3f" % live_rate, "%.3f" % engine_rate,
         "ratio %.2f (goal <= 1.2)" % ratio(live_rate, engine_rate),
         ratio(live_rate, engine_rate) <= 1.2),
        ("CPU on silence, % of a core", "%.2f" % (measured["silence"] * 100), "-", "goal < 3",
         measured["silence"] * 100 < 3),
        ("start to ready / model load, ms", "%.0f" % ready_ms, "%.0f" % load_ms,
         "ratio %.2f (goal <= 0.1)" % ratio(ready_ms, load_ms), ratio(ready_ms, load_ms) <= 0.1),
        ("stop line to the end, ms", "%.0f" % stop_ms, "-",
         "the longest of %d (goal < 1000)" % READY_RUNS, stop_ms < 1000),
        ("level interval mean, ms", "%.2f" % measured["level_mean_ms"], "-",
         "goal 50.0 +- 0.2 (%d lines in %.0f s)" % (measured["level_count"], LEVEL_WINDOW_SEC),
         abs(measured["level_mean_ms"] - 50) <= 0.2),
        ("level largest gap, ms", "%.1f" % measured["level_max_ms"], "-",
         "goal <= 60 (at %.1f s; the recordings play from %.1f s)"
         % (measured["level_worst_at"], measured["speech_from"]),
         measured["level_max_ms"] <= 60),
        ("peak memory, MiB", "%.1f" % measured["peak"], "%.1f" % engine_peak,
         "ratio %.2f (goal <= 0.9)" % ratio(measured["peak"], engine_peak),
         ratio(measured["peak"], engine_peak) <= 0.9),
        ("  RssFile + RssAnon at peak, MiB", split_text(split), split_text(engine_split),
         "file-backed %.0f%% of hearline's (VmRSS %.1f; %.1f); RssShmem %.1f"
         % (ratio(split.get("RssFile", 0), split.get("VmRSS", 0)) * 100,
            split.get("VmRSS", float("nan")), engine_split.get("VmRSS", float("nan")),
            split.get("RssShmem", float("nan")))),
        ("onset to first partial, ms", first_partial[0], "-") + first_partial[1:],
        ("end to last change, ms", last_change[0], "-") + last_change[1:],
        ("end to final, ms", final[0], engine_final) + final[1:],
        ("last partial to final, ms", gap_text, "-",
         "least / most of %d (goal 1500 to 1700, and the pipe)" % len(gaps),
         bool(gaps) and gaps[0] >= 1450 and gaps[-1] <= 1800),
        ("from process start: WER", "%.3f" % ratio(start_errors, words), "-",
         "played after ready %.3f; word errors differ by %s (goal: within 1 each)"
         % (ratio(later_errors, words), differences),
         all(abs(a - b) <= 1 for a, b, _, _ in started)),
        ("busy: end to last partial, ms", busy_lag[0], "-") + busy_lag[1:],
        ("busy: level interval mean, ms", "%.2f" % measured["busy_mean_ms"], "-",
         "goal 50.0 +- 0.2 (%d lines)" % measured["busy_count"],
         abs(measured["busy_mean_ms"] - 50) <= 0.2),
        ("busy: level largest gap, ms", "%.1f" % measured["busy_max_ms"], "-",
         "goal < 60 (at %.1f s after the file began)" % measured["busy_worst_at"],
         measured["busy_max_ms"] < 60),
        ("formatting one transcript, us", "%.2f" % format_us, "-",
         "word lists read once in %.1f ms, beside the start" % format_load_ms),
    ] + partial_rows(measured["partials"], paused)
    print("hearline benchmark, with %s: %.1f s of audio, %d words"
          % (args.engine, audio_sec, len(truth)))
    print_rows(rows)
    print("median / max over the recordings; times per recording, ms:")
    for name, key, rows_of in [("  onset to first partial", "first_partial", timings),
                               ("  end to last change", "last_change", timings),
                               ("  end to final", "final", timings),
                               ("  engine: end to its line", "final", engine_timings),
                               ("  busy: end to last partial", "last_partial", busy)]:
        print("%-30s %s" % (name, " ".join("-" if t[key] is None else "%.0f" % (t[key] * 1000)
                                           for t in rows_of)))
    print("speech found in the microphone's recordings: %d and %d stretches (the file has %d);"
          " recorder clock drift %.1f and %.1f ms"
          % (len(measured["spans"]), len(measured["busy_spans"]), expected_spans,
             measured["drift"], measured["busy_drift"]))
    for i, (a, b, _, (at_start, later)) in enumerate(started):
        if abs(a - b) > 1:
            print("recording %d from process start: %s" % (i, " ".join(at_start)))
            print("recording %d played after ready: %s" % (i, " ".join(later)))
    print_paused(paused)
    print("hearline heard: " + " ".join(measured["words"]))
    print("engine heard:   " + " ".join(engine_words))
    print("benchmark took %.0f s; at the end, %s" % (time.monotonic() - began, load_text()))


if __name__ == "__main__":
    main()

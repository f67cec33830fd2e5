"""Benchmark of sayline against a private audio server. Prints its figures;
never fails on one.

    python3 bench/sayline_bench.py [BUILD] [--trials N] [--idle-seconds S]
        [--voices builtin|neural]

BUILD is the build tree whose programs it runs (VOICELINES_BIN, else build).

With --voices neural (the default when VOICELINES_VOICES says so), every
sayline it starts speaks with Piper's neural voices, en_US-ljspeech-medium
and en_GB-cori-high, fetched into VOICELINES_TEST_VOICES (BUILD/test-voices
unless set); with builtin, with flite and espeak-ng alone.

A text sent 0, 0.5, 1 and 1.5 s after "ready", as a host that starts
sayline when it has something to say sends it: time from writing it to
"started", per language and per server (PulseAudio and PipeWire), each in
a new process; and the time from a stop written at once after such a text
to its "done".

For each voice (builtin: flite's, for US English, and espeak-ng's, for
German; neural: Piper's US and British English, and espeak-ng's German):
time from writing a text to the first audible sample at the sink, for
sayline and, side by side, for that engine's command speaking the same text
into the same server (for flite's US English, espeak-ng's command as well;
Piper's voices have none that reads text); the same for a 50 kB text; in
the middle of a long text, time from a stop to its "done" and from a newer
text to its "started", with the voice's processes running and with them stopped
(SIGSTOP) just before. Then what the first user sees, each beside its goal:
a 12-word sentence written the moment "ready" arrives, to its first sound,
each in a new process (cold), and in a process that has spoken before
(warm); the first sound of a 2,000-word text against that of its first
sentence alone; a stop to silence at the sink; the voice's real-time
factor on the cores the bench has (bench_sayline_voice, for a neural
voice); the peak memory of sayline and its voices' processes, added up; and
their CPU while idle, once the processes that the cuts replaced have loaded
their voice. Also the time to "ready", the time from "ready" to
"started" of a German text sent at once, with flite's process stopped as it
starts and without, and the word error rate with which hearline, listening
to the sink, transcribes the five LibriVox sentences that sayline speaks in
US and in British English.
"""

import collections
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from harness import bench_cli, models, proc  # noqa: E402
from harness.hear_util import (EVERYDAY_SENTENCES, HearlineRun, heard_words,  # noqa: E402
                               language_env, recordings, word_error_rate)
from harness.pulse import PulseServer, pulse_server  # noqa: E402
from harness.say_util import Monitor, Sayline  # noqa: E402

# A voice: its locale, the role of the child process that speaks it, the
# commands that speak TEXT with its engine alone (none: why not), a short
# text, a long one, a sentence of 12 words, and everyday sentences.
Voice = collections.namedtuple("Voice", "locale role commands text long_text twelve sentences")
ENGLISH = dict(
    text="Hello there, this is a test.",
    long_text="This sentence is long enough to keep the synthesizer busy for several "
    "seconds, so that there is time to stop it in the middle of a word.",
    twelve="My brother bought a new car last week and drove it home.",
    sentences=EVERYDAY_SENTENCES)
GERMAN = Voice("de_DE", "--serve-espeak-ng", [["espeak-ng", "-v", "de"]],
               "Hallo, das ist ein Test.",
               "Dieser Satz ist lang genug, um die Stimme mehrere Sekunden lang zu "
               "beschäftigen, so dass man sie mitten in einem Wort anhalten kann.",
               "Mein Bruder hat letzte Woche ein neues Auto gekauft und ist heimgefahren.",
               ["Bitte schließ die Tür, wenn du das Haus verlässt.",
                "Die Kinder spielten nach der Schule im Park.",
                "Wir gingen am Fluss entlang, bis es dunkel wurde.",
                "Jeden Morgen trinkt er eine Tasse schwarzen Kaffee.",
                "Sie fanden die Schlüssel unter dem Küchentisch."])
NO_COMMAND = ("sherpa-onnx 2.x's sherpa-onnx-offline-tts cannot phonemize text (it takes "
              "phoneme codepoints from outside)")
# Per kind of voices (models.voices()), by name.
VOICES = {
    "builtin": {
        "flite slt (en_US)": Voice("en_US", "--serve-flite",
                                   [["flite", "-voice", "slt", "-t"], ["espeak-ng", "-v", "en-us"]],
                                   **ENGLISH),
        "espeak-ng (de_DE)": GERMAN,
    },
    "neural": {
        "piper ljspeech (en_US)": Voice("en_US", "--serve-piper", NO_COMMAND, **ENGLISH),
        "piper cori (en_GB)": Voice("en_GB", "--serve-piper", NO_COMMAND, **ENGLISH),
        "espeak-ng (de_DE)": GERMAN,
    },
}
# The voices of the closed loop, by name: their locales.
CLOSED_LOOP = {
    "builtin": {"flite slt (en_US)": "en_US", "espeak-ng (en_GB)": "en_GB"},
    "neural": {"piper ljspeech (en_US)": "en_US", "piper cori (en_GB)": "en_GB"},
}
# The neural voices, fetched for --voices neural.
TEST_VOICES = (models.TEST_VOICE, "en_GB-cori-high")
# A library to preload that stops a process started in a role as it starts.
FREEZE_SHIM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e",
                           "freeze_role.c")
BIG_TEXT_BYTES = 50_000
LONG_TEXT_WORDS = 2000
# Goals of what the first user sees: times in seconds, idle CPU as a share of
# one core.
COLD_GOAL = 0.250
WARM_GOAL = 0.150
STOP_GOAL = 0.020
IDLE_GOAL = 0.005


def ms(values):
    if not values:
        return "no figures"
    return "p50 %7.1f ms  p95 %7.1f ms  max %7.1f ms  (n=%d)" % (
        statistics.median(values) * 1000, p95(values) * 1000, max(values) * 1000, len(values))


def p95(values):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(0.95 * (len(values) - 1))))]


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
        heard = first_sound_then_stop(say, monitor, big)
        if heard is not None:
            times.append(heard)
    return times


def first_sound_then_stop(say, monitor, text):
    """Seconds from writing a text, in silence, to its first sound, or None
    when none came; the text is stopped then."""
    monitor.wait_silence()
    start = time.monotonic()
    say.send({"text": text})
    heard = monitor.wait_sound(limit_s=10)
    say.send({"action": "stop"})
    drain_events(say)
    return None if heard is None else heard - start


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
    processes stopped just before when `hung`."""
    times = []
    for _ in range(trials):
        say.send({"text": long_text})
        if say.next_type(20) != "started":
            drain_events(say)
            continue
        time.sleep(0.3)
        # Every process of the voice: which of its two speaks changes as they
        # trade places at each cut. They go on once the figure is taken, as
        # a voice that hung for a while does.
        stopped = proc.voice_processes(say.process.pid, role) if hung else []
        for child in stopped:
            os.kill(child, signal.SIGSTOP)
        try:
            sent = time.monotonic()
            say.send({"text": "Next."} if newer else {"action": "stop"})
            at, event = say.next_event(60)
            # The cut text's "done"; then the newer text's "started", or its
            # "done" alone when a voice hung whole could not speak it.
            dones = 1 if event == "done" else 0
            while newer and event != "started" and dones < 2:
                at, event = say.next_event(60)
                dones += 1 if event == "done" else 0
            if event != "done" or not newer:
                times.append(at - sent)
        finally:
            for child in stopped:
                try:
                    os.kill(child, signal.SIGCONT)
                except ProcessLookupError:
                    pass
        if newer and event == "started":
            drain_events(say)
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


def long_text(first, sentences, words=LONG_TEXT_WORDS):
    """`first`, then the sentences over and over, whole, until the text has
    `words` words."""
    said = [first]
    while sum(len(sentence.split()) for sentence in said) < words:
        said.append(sentences[(len(said) - 1) % len(sentences)])
    return " ".join(said)


def cold_first_sound(env, monitor, trials, text):
    """Times from a text written the moment "ready" arrives to its first
    sound at the sink, each in a new process: what the first user hears."""
    times = []
    for _ in range(trials):
        monitor.wait_silence()
        say = Sayline(env)
        try:
            if say.next_type(30) != "ready":
                continue
            start = time.monotonic()
            say.send({"text": text})
            heard = monitor.wait_sound(limit_s=20)
            if heard is not None:
                times.append(heard - start)
        finally:
            say.kill()
    return times


def first_sound_long_text(say, monitor, trials, first, text):
    """Times to the first sound of a text's first sentence alone and of the
    whole text, in turns in the same process, each stopped once heard."""
    alone, whole = [], []
    for _ in range(trials):
        for times, said in ((alone, first), (whole, text)):
            heard = first_sound_then_stop(say, monitor, said)
            if heard is not None:
                times.append(heard)
    return alone, whole


def programs():
    """The folder of the programs under test, as the command line gave it."""
    return os.environ["VOICELINES_BIN"]


def voice_alone(locale, text):
    """bench_sayline_voice on the text, with the voice of `locale` and the
    caches sayline speaks with: {"load", "first", "wall"} in ms, "audio" in
    s and "rtf"; or a str saying why there are none."""
    tool = os.path.join(programs(), "bench", "bench_sayline_voice")
    if not os.path.isfile(tool):
        return "%s is not built" % tool
    env = models.voice_env(dict(os.environ, **language_env(locale)))
    out = subprocess.run([tool], input=text, env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    if out.returncode != 0:
        return out.stdout.strip() or "exit status %d" % out.returncode
    return dict(zip(("load", "first", "wall", "audio", "rtf"), map(float, out.stdout.split())))


def settled(pid, quiet_share=0.01, window_s=1.0, longest_s=60.0):
    """Seconds until a process and its children have used less than
    `quiet_share` of a core over `window_s`, at most `longest_s`."""
    began = time.monotonic()
    while time.monotonic() - began < longest_s:
        before = proc.family_cpu_seconds(pid)
        time.sleep(window_s)
        if proc.family_cpu_seconds(pid) - before < quiet_share * window_s:
            break
    return time.monotonic() - began


def bench_voice(env, monitor, args, voice):
    locale_env = dict(env, **language_env(voice.locale))
    commands = [] if isinstance(voice.commands, str) else voice.commands
    long = long_text(voice.twelve, voice.sentences)
    cold = cold_first_sound(locale_env, monitor, args.trials, voice.twelve)
    say = Sayline(locale_env)
    assert say.next_type() == "ready"
    # The first text after start may wait for the null sink to notice a
    # low-latency stream; the figures are for a process that has settled.
    say.send({"text": "Warming up."})
    drain_events(say)
    figures = {
        "cold": cold,
        "ours": first_sound_sayline(say, monitor, args.trials, voice.text),
        "theirs": [first_sound_command(env, monitor, args.trials, command, voice.text)
                   for command in commands],
        "big": first_sound_big_text(say, monitor, args.trials, voice.text),
        "stops": stop_to_silence(say, monitor, args.trials, voice.long_text),
        "warm": first_sound_sayline(say, monitor, args.trials, voice.twelve),
        "long": first_sound_long_text(say, monitor, args.trials, voice.twelve, long),
    }
    for hung in (False, True):
        for newer in (False, True):
            figures[("cut", hung, newer)] = cut_in_the_middle(say, args.trials, voice.long_text,
                                                              voice.role, hung, newer)
    monitor.wait_silence()
    # The voices' processes that the cuts replaced load their voice first:
    # work a cut asked for, not idling.
    figures["settled"] = settled(say.process.pid)
    before = proc.family_cpu_seconds(say.process.pid)
    time.sleep(args.idle_seconds)
    figures["idle"] = (proc.family_cpu_seconds(say.process.pid) - before) / args.idle_seconds
    figures["peak"] = proc.family_peak_kib(say.process.pid)
    say.close()
    figures["stderr"] = len(say.stderr())
    say.kill()
    figures["alone"] = (voice_alone(voice.locale, long) if voice.role == "--serve-piper" else
                        "its engine is timed alone for a neural voice only")
    return figures


def fetch_test_voices(folder):
    """Fetches the neural voices into a folder of caches, as a user does."""
    for name in TEST_VOICES:
        models.fetch_test_model(folder, name)


def use_voices(kind):
    """Makes every Sayline started from now on speak with `kind` of voices;
    for neural, fetches them first into VOICELINES_TEST_VOICES (the
    programs' test-voices unless set)."""
    os.environ["VOICELINES_VOICES"] = kind
    if kind == "neural":
        folder = os.environ.get("VOICELINES_TEST_VOICES") or os.path.join(programs(),
                                                                           "test-voices")
        os.environ["VOICELINES_TEST_VOICES"] = os.path.abspath(folder)
        fetch_test_voices(folder)


def median_ms(values):
    return "%.0f" % (statistics.median(values) * 1000) if values else "-"


def p95_ms(values):
    return "%.0f" % (p95(values) * 1000) if values else "-"


def first_user_rows(f, args):
    """Rows (figure, value, note[, whether it meets its goal]) of what the
    first user sees of a voice."""
    cold, warm, stops = f["cold"], f["warm"], f["stops"]
    alone, whole = f["long"]
    rows = [
        ("cold: ready to first sound, ms", median_ms(cold),
         "median of %d new processes, 12 words written at \"ready\"; p95 %s (goal <= %.0f)"
         % (len(cold), p95_ms(cold), COLD_GOAL * 1000),
         statistics.median(cold) <= COLD_GOAL if cold else None),
        ("warm: text to first sound, ms", median_ms(warm),
         "median of %d, 12 words, a process that has spoken; p95 %s (goal <= %.0f)"
         % (len(warm), p95_ms(warm), WARM_GOAL * 1000),
         statistics.median(warm) <= WARM_GOAL if warm else None),
    ]
    met = None
    if alone and whole:
        first = statistics.median(alone)
        met = statistics.median(whole) <= first + max(0.1 * first, 0.020)
    rows.append(("%d words: text to first sound, ms" % LONG_TEXT_WORDS, median_ms(whole),
                 "its first sentence alone %s (goal: no later; margin 10%% or 20 ms, whichever "
                 "is more; %d each)" % (median_ms(alone), min(len(alone), len(whole))), met))
    rows.append(("stop to silence p95, ms", p95_ms(stops),
                 "%d stops in a long text (goal <= %.0f)" % (len(stops), STOP_GOAL * 1000),
                 p95(stops) <= STOP_GOAL if stops else None))
    alone_figures = f["alone"]
    if isinstance(alone_figures, str):
        rows.append(("real-time factor", "-", alone_figures))
    else:
        rows.append(("real-time factor", "%.3f" % alone_figures["rtf"],
                     "%.1f s of audio in %.1f s on %d cores; load %.0f ms, first audio %.0f ms"
                     % (alone_figures["audio"], alone_figures["wall"] / 1000,
                        len(os.sched_getaffinity(0)), alone_figures["load"],
                        alone_figures["first"])))
    rows.append(("peak memory, MiB", "%.1f" % (f["peak"] / 1024),
                 "VmHWM of sayline and its voices' processes, added up"))
    rows.append(("idle CPU, % of a core", "%.3f" % (f["idle"] * 100),
                 "over %.0f s, once its processes were quiet (%.1f s after the last text); "
                 "goal < %.1f" % (args.idle_seconds, f["settled"], IDLE_GOAL * 100),
                 f["idle"] < IDLE_GOAL))
    return rows


def print_rows(name, rows):
    """Rows beside their goals, those short of them marked; the names of
    those, with the voice's."""
    short = []
    for row in rows:
        figure, value, note = row[:3]
        met = row[3] if len(row) > 3 else None
        if met is False:
            short.append("%s: %s" % (name, figure))
        print("  %-34s %8s  %s%s" % (figure, value, note, "  << SHORT" if met is False else ""))
    return short


def main():
    parser = bench_cli.parser(__doc__)
    parser.add_argument("--trials", type=int, default=20)
    parser.add_argument("--idle-seconds", type=float, default=30)
    parser.add_argument("--first-text-trials", type=int, default=3)
    parser.add_argument("--voices", choices=("builtin", "neural"), default=models.voices(),
                        help="what sayline speaks with (harness/models.py)")
    args = bench_cli.parse(parser)
    use_voices(args.voices)
    voices = VOICES[args.voices]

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
        for name, voice in voices.items():
            results[name] = bench_voice(env, monitor, args, voice)
        monitor.close()
        wer = {name: closed_loop_wer(env, locale)
               for name, locale in CLOSED_LOOP[args.voices].items()}

    print("sayline benchmark, %s voices, %d trials each, on %d cores"
          % (args.voices, args.trials, len(os.sched_getaffinity(0))))
    print("== a text sent after \"ready\", each in a new process (%d trials each; goal:"
          " started within 150 ms)" % args.first_text_trials)
    for kind, (figures, stops) in first.items():
        for (locale, delay), started in figures.items():
            print("  %-10s %s +%.1f s  %s" % (kind, locale, delay, ms(started)))
        print("  %-10s stop at once after the first text, to its done %s (goal < 50 ms)"
              % (kind, ms(stops)))
    short = []
    for name, f in results.items():
        print("== %s" % name)
        print("text to first audible sample")
        print("  sayline          %s" % ms(f["ours"]))
        commands = voices[name].commands
        if isinstance(commands, str):
            print("  engine's command not available: %s" % commands)
            commands = []
        # Half the engine's own command; no more than any other's.
        for command, theirs, goal in zip(commands, f["theirs"], (0.5, 1.0)):
            print("  %-16s %s" % (command[0] + " command", ms(theirs)))
            if f["ours"] and theirs:
                print("  ratio of medians %.2f (goal <= %.1f)" % (
                    statistics.median(f["ours"]) / statistics.median(theirs), goal))
        print("  50 kB text       %s" % ms(f["big"]))
        if f["ours"] and f["big"]:
            print("  50 kB / short    %.2f (goal <= 2)" % (
                statistics.median(f["big"]) / statistics.median(f["ours"])))
        print("stop to silence    %s" % ms(f["stops"]))
        for hung in (False, True):
            state = "its processes stopped" if hung else "its processes running"
            print("in a long text, %s:" % state)
            print("  stop to done          %s (goal < 50 ms)" % ms(f[("cut", hung, False)]))
            newer = f[("cut", hung, True)]
            print("  newer text to started %s" % (
                ms(newer) if newer or not hung else
                "none: a voice hung whole speaks no newer text, which gets its done"))
        print("standard error     %d bytes" % f["stderr"])
        print("what the first user sees:")
        short += print_rows(name, first_user_rows(f, args))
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
    print("short of their goals: " + ("; ".join(short) if short else "none"))


if __name__ == "__main__":
    main()

"""When speech was at the sink: a recording of the microphone made while a
file plays, where speech is in it, and files of speech with pauses of known
length between sentences.

hearline hears the sink's monitor, so the moment a sentence begins there is
the moment its latencies count from. The benchmark and the end-to-end tests
both time it this way.
"""

import array
import math
import os
import subprocess
import threading
import time
import wave

from harness.hear_util import HearlineRun, first_new_partials, reaches_the_end, recordings

# The microphone's recording, and how speech is found in it.
RATE = 16000
FRAME = RATE // 100
# About -44 dBFS. The quiet between recordings is dither of one step (RMS
# about 0.5); the recordings are cut close around the reading, and their own
# room tone, which fills the first and last 0.1 to 0.3 s of some, runs at 35
# to 155 for the most part, while the softest syllables at the ends of
# sentences are above 200. Breaths in it go higher (see VOICE_RMS).
# At 100 some ends would land on a breath in the room tone, 0.2 s late; at 330
# some would lose a final soft syllable, 0.3 s early.
SPEECH_RMS = 200
# About -38 dBFS. The room tone and breath before the first word reach 345
# in the first 0.1 s of some recordings, up to 0.28 s before the voice; every
# recording's voice begins with frames above this, 0.23 to 0.29 s into the
# file. A stretch of speech begins at its first frame this loud, so the
# latency of the first "partial" is timed from the first word, not from the
# room tone.
VOICE_RMS = 400
PAUSE_FRAMES = 150
LOOK_SEC = 0.005
CLOCK_CHECK_SEC = 5.0
# A sentence is looked for this far either side of where the file as a whole
# was found in the recording: a server may lose or add a block, never more.
ONSET_SEARCH_SEC = 0.1
# Each sentence cut from a recording fades in and out over this long, so the
# cut makes no click.
FADE_SEC = 0.005
# Pauses between sentences in paused sessions: one no recognizer takes for
# the end of a phrase, ones past the 1.5 s after which hearline finalizes a
# phrase, and ones close to it, where a phrase may or may not have been
# finalized when the next sentence begins. Each session has them in an order
# of its own, so that each pause follows other sentences.
PAUSE_ORDERS = [
    (0.3, 0.8, 1.45, 1.7, 1.9, 3.0),
    (1.7, 0.3, 3.0, 1.45, 0.8, 1.9),
    (1.9, 1.45, 0.3, 3.0, 1.7, 0.8),
]
QUIET_SEC = 2.5


def wav_samples(path):
    """The 16-bit samples of a WAV file, read past the header whether or not
    its sizes were filled in."""
    with open(path, "rb") as wav:
        raw = wav.read()
    start = raw.find(b"data", 12) + 8
    samples = array.array("h")
    samples.frombytes(raw[start:start + (len(raw) - start) // 2 * 2])
    return samples, start


def frame_rms(samples):
    """The RMS of each 10 ms frame."""
    return [math.sqrt(sum(x * x for x in samples[i * FRAME:(i + 1) * FRAME]) / FRAME)
            for i in range(len(samples) // FRAME)]


def speech_frames(levels, pause_frames=PAUSE_FRAMES):
    """(first loud frame, first voice frame, last loud frame) of each stretch
    of speech in a list of frame RMS. A frame is loud above SPEECH_RMS; a
    stretch runs from a loud frame after at least pause_frames quiet ones (or
    the first loud frame) to the last loud frame before such a quiet. Its
    voice begins at its first frame above VOICE_RMS (its first loud frame
    when none is)."""
    spans = []
    for i, rms in enumerate(levels):
        if rms <= SPEECH_RMS:
            continue
        if spans and i - spans[-1][2] <= pause_frames:
            spans[-1][2] = i
        else:
            spans.append([i, None, i])
        if rms > VOICE_RMS and spans[-1][1] is None:
            spans[-1][1] = i
    return [(a, a if v is None else v, b) for a, v, b in spans]


def speech_spans(samples):
    """(onset, end) of each stretch of speech, in seconds from the first
    sample: from its first voice frame to the end of its last loud frame."""
    return [(v * FRAME / RATE, (b + 1) * FRAME / RATE)
            for _, v, b in speech_frames(frame_rms(samples))]


class Recorder:
    """The microphone as hearline hears it: the sink's monitor, recorded with
    server.record while the file plays, and a clock for its samples.

    The recorder's start (its process, connecting, the server's first
    block) takes an unknown time, so the clock is read off the file instead.
    parec writes each 20 ms fragment as it comes, and a thread looks at the
    file's size every 5 ms: n samples seen at time t had come by t, so
    t - n / RATE bounds from above the time sample 0 came. The bound is
    tight for the fragments a look catches just after their write, and the
    smallest bound over the recording is taken as the origin: sample k came
    at origin + k / RATE. That holds to within a look (5 ms, more when the
    machine is busy, though one close look in hundreds suffices) for the
    last sample of a fragment; samples earlier in a fragment are dated up to
    20 ms before they were delivered. hearline reads its microphone in
    blocks of 2048 frames (43 ms at the monitor's 48 kHz), so it gets a
    sample up to that much after the time given here, and the latencies
    measured include that block. The origins bounded from the first and
    from the last 5 s of the recording are compared: they agree within a few
    ms when no sample was lost and the server's clock keeps time with
    time.monotonic().

    After stop, samples and origin stay for onsets_heard.
    """

    def __init__(self, server, path):
        self.path = path
        # A file left from before would be read as what has come.
        if os.path.exists(path):
            os.unlink(path)
        self.process = server.record(path, rate=RATE)
        self.samples, self.origin = array.array("h"), None
        self._looks = []
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._look, daemon=True)
        self._thread.start()

    def _look(self):
        last = -1
        while not self._stopping.wait(LOOK_SEC):
            try:
                size = os.stat(self.path).st_size
            except FileNotFoundError:
                continue
            now = time.monotonic()
            if size != last:
                self._looks.append((now, size))
                last = size

    def stop(self):
        """(spans, clock drift in ms): the (onset, end) of each stretch of
        speech heard, as time.monotonic() times, and how far the origin
        bounded from the end of the recording lies from the one bounded from
        its start."""
        self.process.terminate()
        self.process.wait()
        self._stopping.set()
        self._thread.join()
        self.samples, header = wav_samples(self.path)
        bounds = [(size - header) // 2 for _, size in self._looks]
        bounds = [(n / RATE, t - n / RATE) for (t, _), n in zip(self._looks, bounds) if n > 0]
        if not bounds:
            return [], float("nan")
        self.origin = min(bound for _, bound in bounds)
        heard = bounds[-1][0]
        first = min(b for at, b in bounds if at <= CLOCK_CHECK_SEC)
        last = min(b for at, b in bounds if at >= heard - CLOCK_CHECK_SEC)
        spans = [(self.origin + onset, self.origin + end)
                 for onset, end in speech_spans(self.samples)]
        return spans, (last - first) * 1000

    def onsets_heard(self, played, sentences):
        """(time.monotonic() of each sentence at the sink, the largest
        distance in ms between where one sentence was found and where the
        file as a whole was), for a file whose samples are `played` and
        whose sentences are (onset, end) seconds into it, played while
        recording.

        The level of each 10 ms frame of the file is matched against the
        recording's: the file lies where the two agree best. Each sentence
        is then matched on its own, up to ONSET_SEARCH_SEC either side of
        there, so that a block the server lost or added moves only the
        sentences after it. Thresholds are not used, so a server that mixes
        the file a little louder or softer finds the same onsets."""
        mine, theirs = frame_rms(played), frame_rms(self.samples)
        if self.origin is None or len(theirs) < len(mine):
            return [], float("inf")

        def best_lag(first, last, lags):
            return max(lags, key=lambda lag: sum(
                mine[i] * theirs[i + lag] for i in range(first, min(last, len(theirs) - lag))))

        whole = best_lag(0, len(mine), range(len(theirs) - len(mine) + 1))
        search = round(ONSET_SEARCH_SEC * RATE / FRAME)
        heard, worst = [], 0.0
        for onset, end in sentences:
            first = max(0, round(onset * RATE / FRAME) - search)
            lags = range(max(0, whole - search), whole + search + 1)
            lag = best_lag(first, round(end * RATE / FRAME), lags)
            worst = max(worst, abs(lag - whole) * FRAME / RATE * 1000)
            heard.append(self.origin + onset + lag * FRAME / RATE)
        return heard, worst


def recordings_file(folder):
    """Each recording after QUIET_SEC of quiet, then QUIET_SEC more. The quiet
    is sox's dither, one step of 16 bits, made repeatable with -R so that
    every run hears the same file."""
    path = os.path.join(folder, "session.wav")
    args = ["sox", "-R"]
    for wav, _ in recordings():
        args += ["|sox -R -n -r %d -c 1 -b 16 -t wav - trim 0 %s" % (RATE, QUIET_SEC), wav]
    args += ["|sox -R -n -r %d -c 1 -b 16 -t wav - trim 0 %s" % (RATE, QUIET_SEC), path]
    subprocess.run(args, check=True, stderr=subprocess.DEVNULL)
    return path


def quiet_samples(seconds):
    """sox's dither, one step of 16 bits, made repeatable with -R so that
    every run hears the same file."""
    rate = ["-r", str(RATE), "-c", "1"]
    out = subprocess.run(["sox", "-R", *rate, "-n", *rate, "-b", "16", "-e", "signed-integer",
                          "-t", "raw", "-", "trim", "0", "%ds" % round(seconds * RATE)],
                         check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    samples = array.array("h")
    samples.frombytes(out)
    return samples


def sentence_samples(path):
    """(samples, seconds from the first sample to the voice) of a recording
    cut to its speech: from its first loud frame to the end of its last, so
    that the quiet around it is only what a session puts there."""
    samples, _ = wav_samples(path)
    first, voice, last = speech_frames(frame_rms(samples), pause_frames=len(samples))[0]
    cut = samples[first * FRAME:(last + 1) * FRAME]
    fade = int(FADE_SEC * RATE)
    for i in range(fade):
        cut[i] = int(cut[i] * i / fade)
        cut[-1 - i] = int(cut[-1 - i] * i / fade)
    return cut, (voice - first) * FRAME / RATE


def paused_session(path, order, pauses, quiet_sec=QUIET_SEC):
    """Writes a WAV file of LibriVox recordings, each cut to its speech:
    quiet_sec of quiet, recordings()[order[0]], pauses[0] s of quiet,
    recordings()[order[1]], and so on, then quiet_sec of quiet. A pause runs
    from the end of one sentence's last loud frame to the next one's first,
    exact to the sample. Returns [(seconds into the file its voice begins,
    seconds into the file it ends, the pause before it, its words)], the
    first sentence's pause being quiet_sec."""
    assert len(order) == len(pauses) + 1
    sources = recordings()
    out = quiet_samples(quiet_sec)
    sentences = []
    for index, before in zip(order, [quiet_sec] + list(pauses)):
        if sentences:
            out += quiet_samples(before)
        cut, voice = sentence_samples(sources[index][0])
        start = len(out) / RATE
        out += cut
        sentences.append((start + voice, len(out) / RATE, before, sources[index][1]))
    out += quiet_samples(quiet_sec)
    with wave.open(path, "wb") as wav:
        wav.setnchannels(1)
        wav.setsampwidth(2)
        wav.setframerate(RATE)
        wav.writeframes(out.tobytes())
    return sentences


def hear_paused_session(server, folder, number, extra_env=None):
    """A fresh hearline hears, after QUIET_SEC of quiet, seven sentences
    joined by the pauses of PAUSE_ORDERS[number] (see paused_session), the
    recordings in turn from recordings()[number]. Returns a dict:
    "sentences", [(pause before it, seconds from its onset at the sink to
    the first partial that shows words of it, or None)], the first being the
    process's first phrase; "said", the words of each sentence; "spans",
    each sentence's (onset, end) at the sink; "offset_ms", how far any
    sentence was found from where the file as a whole was; "events", what
    hearline wrote from the first sound on; "truth", the words said; "run",
    the stopped HearlineRun."""
    pauses = PAUSE_ORDERS[number]
    order = [(number + i) % len(recordings()) for i in range(len(pauses) + 1)]
    path = os.path.join(folder, "paused-%d.wav" % number)
    sentences = paused_session(path, order, pauses)
    run = HearlineRun(server.env, extra_env)
    try:
        run.wait_for_type("ready", 30)
        time.sleep(1.0)
        recorder = Recorder(server, os.path.join(folder, "heard-paused.wav"))
        time.sleep(0.5)
        began = time.monotonic()
        server.play(path).wait(timeout=120)
        # Heard to the end of its last sentence; on a quiet machine the last
        # final comes about 1.5 s after the speech, which the file's closing
        # quiet has mostly covered.
        run.wait_settled(began, covered=reaches_the_end(
            [word for _, _, _, words in sentences for word in words]))
        until = time.monotonic()
        recorder.stop()
    finally:
        run.stop()
    onsets, offset_ms = recorder.onsets_heard(wav_samples(path)[0],
                                              [(onset, end) for onset, end, _, _ in sentences])
    events = [(t, e) for t, e in run.events if began <= t < until]
    previous = [[]] + [words for _, _, _, words in sentences[:-1]]
    latencies = first_new_partials(events, list(zip(onsets, previous)))
    return {
        "sentences": [(pause, latency) for (_, _, pause, _), latency
                      in zip(sentences, latencies)],
        "spans": [(at, at + end - onset) for at, (onset, end, _, _) in zip(onsets, sentences)],
        "offset_ms": offset_ms,
        "events": events,
        "truth": [word for _, _, _, words in sentences for word in words],
        "said": [words for _, _, _, words in sentences],
        "run": run,
    }

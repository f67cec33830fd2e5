"""Runs the real hearline binary as a host would, and scores what it heard.

A HearlineRun starts the process, stamps every event line with the moment it
was read, keeps standard error apart, and stops the process with the stop
line. The LibriVox recordings of Debian's pocketsphinx-testdata are the
speech; their transcriptions are the truth the word error rate is taken
against.
"""

import os
import subprocess
import threading
import time

from harness import contract

RECORDINGS = "/usr/share/pocketsphinx/test/data/librivox"

# Sentences a host might have said one after another: plain US English
# without numbers (a transcript writes those as digits), no two opening
# with the same two words, and no three words in a row that another has, so
# a phrase heard twice stands out.
EVERYDAY_SENTENCES = [
    "My brother bought a new car last week.",
    "Please close the door when you leave the house.",
    "The children played in the park after school.",
    "We walked along the river until it got dark.",
    "Our neighbors planted tomatoes in the garden.",
    "She wrote a long letter to her mother.",
    "Every morning he drinks a cup of black coffee.",
    "They found the keys under the kitchen table.",
]

# What is heard is taken as settled once a "final" came and nothing was said
# for this long after it: a revised "partial" may follow a "final" at once,
# and then a "final" again.
SETTLE_SEC = 1.0
# How long a wait for speech to be heard to its end may take before it counts
# as a hang: the final comes about 2 s after the speech on a quiet machine,
# and the recognizer may be seconds behind on a busy one.
HEARD_WITHIN_SEC = 30


def decodes_speech(test):
    """Marks a test, or a class of them, in which hearline decodes speech
    as it plays and what it hears counts: ctest runs no more of them at once
    than the cores can decode (tests/e2e/CMakeLists.txt, scripts/e2e.sh).
    Changes nothing when the test runs."""
    return test


def heard_by_each_engine(test):
    """As decodes_speech, and the test runs once with each engine
    (models.py): PocketSphinx, and the test model from the hub."""
    return test


def hearline_path():
    return contract.program_path("hearline")


def recordings():
    """(path, transcription words) of each recording, in the order of its list."""
    truths = {}
    with open(os.path.join(RECORDINGS, "transcription")) as listing:
        for line in listing:
            text, _, name = line.strip().rpartition(" (")
            words = [w for w in text.split() if w not in ("<s>", "</s>")]
            truths[name.rstrip(")")] = words
    with open(os.path.join(RECORDINGS, "fileids")) as ids:
        names = [line.strip() for line in ids if line.strip()]
    return [(os.path.join(RECORDINGS, name + ".wav"), truths[name]) for name in names]


def language_env(locale):
    """Environment entries that make `locale` (such as "fr_FR") the user's one
    language, whatever the calling environment holds."""
    return {"LANGUAGE": "", "LC_ALL": "", "LC_MESSAGES": "", "LANG": locale + ".UTF-8"}


def lang_only_env(env, lang):
    """env with LANG set to `lang` (such as "en_GB.UTF-8" or "en") and no
    other locale variable: LANGUAGE and every LC_ one unset."""
    env = {name: value for name, value in env.items()
           if name != "LANGUAGE" and not name.startswith("LC_")}
    env["LANG"] = lang
    return env


# The titles that transcripts abbreviate before a name, spelt out again.
SPOKEN_TITLES = {"mr": "mister", "mrs": "missus", "dr": "doctor"}
# What an engine that punctuates puts around words, and between them.
PUNCTUATION = ".,;:!?\"()[]\u2018\u2019\u201c\u201d\u2026"
DASHES = "-\u2010\u2011\u2012\u2013\u2014"


def spoken_words(text):
    """The words of a written transcript as the recordings' transcriptions
    spell them: case folded, punctuation left out, words joined by a dash
    apart ("cold-hearted"), and titles spelt out, so that written and raw
    transcripts score alike."""
    text = text.lower()
    for dash in DASHES:
        text = text.replace(dash, " ")
    words = [word.strip(PUNCTUATION + "'") for word in text.split()]
    return [SPOKEN_TITLES.get(word, word) for word in words if word]


def heard_words(finals):
    """The words of a run's "final" texts in order: each final holds the words
    heard since the one before."""
    return [word for text in finals for word in spoken_words(text)]


def repeated_finals(finals):
    """Pairs of finals where a later one begins with all of an earlier one's
    words, as a phrase finalized twice would."""
    return [(earlier, later) for i, earlier in enumerate(finals) for later in finals[i + 1:]
            if later == earlier or later.startswith(earlier + " ")]


def said_lines(events):
    """(time, kind, text) of the "partial" and "final" events among (time,
    event) pairs, in order."""
    return [(t, e["type"], e.get("text", "")) for t, e in events
            if e.get("type") in ("partial", "final")]


def partial_rates(events, window_sec=1.0):
    """(number of "partial" lines, the most in any window_sec)."""
    times = [t for t, kind, _ in said_lines(events) if kind == "partial"]
    most, low = 0, 0
    for high, t in enumerate(times):
        while times[low] <= t - window_sec:
            low += 1
        most = max(most, high - low + 1)
    return len(times), most


def rewrites(events):
    """The "partial" lines that are not a word-by-word extension of the
    partial before them in the same phrase (a phrase ends at a "final"): a
    word the host was shown changed or went. The same text again is not
    one. Returns [(time, text before, text)]."""
    found, before = [], None
    for t, kind, text in said_lines(events):
        if kind == "final":
            before = None
            continue
        if before is not None and text.split()[:len(before.split())] != before.split():
            found.append((t, before, text))
        before = text
    return found


def flips(events, within_sec=0.5):
    """The "partial" lines whose text equals that of a partial shown less
    than within_sec before, with a different partial between them: the host
    showed A, then B, then A again. Returns [(time, text, the text between)]."""
    partials = [(t, text) for t, kind, text in said_lines(events) if kind == "partial"]
    found = []
    for i, (t, text) in enumerate(partials):
        for j in range(i - 1, -1, -1):
            if partials[j][0] <= t - within_sec:
                break
            between = [other for _, other in partials[j + 1:i] if other != text]
            if partials[j][1] == text and between:
                found.append((t, text, between[0]))
                break
    return found


def first_new_partials(events, sentences, tail_words=3):
    """Seconds from each sentence's onset to the first "partial" that shows
    words of it, or None when none came before the next sentence's onset.

    sentences: [(onset as a time.monotonic() time, words of the sentence
    said before it, or [])]. At the onset the host shows the phrase of the
    last line before it (nothing when that was a "final"); a later partial
    shows new words once it has more words than that phrase, or comes after
    a "final" that ended it. The sentence before may still be being heard
    when the next begins: a partial whose only new words are among the last
    tail_words words of that sentence is taken as its end, not as news."""
    lines = said_lines(events)
    latencies = []
    for index, (onset, previous) in enumerate(sentences):
        until = sentences[index + 1][0] if index + 1 < len(sentences) else float("inf")
        tail = set(previous[-tail_words:])
        earlier = [(kind, text) for t, kind, text in lines if t < onset]
        shown = []
        if earlier and earlier[-1][0] == "partial":
            shown = spoken_words(earlier[-1][1])
        latency = None
        for t, kind, text in lines:
            if t < onset:
                continue
            if t >= until:
                break
            if kind == "final":
                shown = []
                continue
            words = spoken_words(text)
            common = 0
            while common < min(len(words), len(shown)) and words[common] == shown[common]:
                common += 1
            added = words[common:]
            if shown and added and all(word in tail for word in added):
                shown = words
                continue
            if len(words) > len(shown):
                latency = t - onset
                break
        latencies.append(latency)
    return latencies


def word_errors(truth, heard):
    """Word-level edit distance between two lists of words."""
    previous = list(range(len(heard) + 1))
    for i, want in enumerate(truth, 1):
        current = [i]
        for j, got in enumerate(heard, 1):
            current.append(min(previous[j] + 1, current[j - 1] + 1,
                               previous[j - 1] + (want != got)))
        previous = current
    return previous[-1]


def alignment(truth, heard, late=False):
    """A least-cost word alignment of heard against truth: a list of (what,
    index in truth or None, index in heard or None), what being "same",
    "changed", "lost" (a word of truth not heard) or "added" (a word heard
    that truth does not have). Of alignments as cheap, with `late` the one
    that takes the last words of truth for lost rather than heard: a
    transcript that stops short does not reach the end by a word it has
    twice."""
    rows = [list(range(len(heard) + 1))]
    for i, want in enumerate(truth, 1):
        row = [i]
        for j, got in enumerate(heard, 1):
            row.append(min(rows[-1][j] + 1, row[j - 1] + 1, rows[-1][j - 1] + (want != got)))
        rows.append(row)
    steps, i, j = [], len(truth), len(heard)
    while i or j:
        if late and i and rows[i][j] == rows[i - 1][j] + 1:
            steps.append(("lost", i - 1, None))
            i -= 1
        elif i and j and rows[i][j] == rows[i - 1][j - 1] + (truth[i - 1] != heard[j - 1]):
            steps.append(("same" if truth[i - 1] == heard[j - 1] else "changed", i - 1, j - 1))
            i, j = i - 1, j - 1
        elif i and rows[i][j] == rows[i - 1][j] + 1:
            steps.append(("lost", i - 1, None))
            i -= 1
        else:
            steps.append(("added", None, j - 1))
            j -= 1
    return steps[::-1]


def reaches_the_end(truth, tail=5, least=1, share=0.0):
    """A predicate over transcript texts: whether their words reach the end
    of `truth`, at least `least` of its last `tail` words heard where they
    were said. Five words are about the last second and a half of speech:
    a recognizer may mishear the last two or three words of a recording
    every time ("than he was" as "many watts"). With `share`, at least that
    share of all its words are heard where they were said too: a partial
    still in the middle ("had then leisure to do", for "to consider") can
    take two of the last words ("to do for them") for its own."""
    def covered(texts):
        steps = alignment(truth, heard_words(texts), late=True)
        same = [i for what, i, _ in steps if what == "same"]
        return (sum(1 for i in same if i >= len(truth) - tail) >= least
                and len(same) >= share * len(truth))
    return covered


def word_error_rate(truth, heard):
    return word_errors(truth, heard) / max(len(truth), 1)


def wav_seconds(path):
    out = subprocess.run(["soxi", "-D", path], check=True, stdout=subprocess.PIPE, text=True)
    return float(out.stdout)


def join_with_pause(first, second, pause_sec, out_path):
    """Writes first, pause_sec of silence, then second, as one file."""
    subprocess.run(["sox", first, out_path, "pad", "0", str(pause_sec)], check=True)
    joined = out_path + ".joined.wav"
    subprocess.run(["sox", out_path, second, joined], check=True)
    os.replace(joined, out_path)


class HearlineRun:
    """One hearline process. events is a list of (monotonic time, event)."""

    def __init__(self, env, extra_env=None, launcher=()):
        """`launcher`: what starts the program, such as the dynamic loader."""
        env = dict(env)
        env.update(extra_env or {})
        self.started = time.monotonic()
        self.process = subprocess.Popen(
            list(launcher) + [hearline_path()], env=env, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.events = []
        self.bad_lines = []
        self.stderr = b""
        self._lock = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._err_reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._err_reader.start()

    def _read(self):
        for line in self.process.stdout:
            now = time.monotonic()
            try:
                event = contract.event("hearline", line)
            except contract.Violation as violation:
                event = violation
            with self._lock:
                if isinstance(event, contract.Violation):
                    self.bad_lines.append(str(event))
                else:
                    self.events.append((now, event))
                self._lock.notify_all()

    def _read_stderr(self):
        self.stderr = self.process.stderr.read()

    def of_type(self, kind, since=None, until=None):
        with self._lock:
            return [(t, e) for t, e in self.events if e.get("type") == kind
                    and (since is None or t >= since) and (until is None or t < until)]

    def wait_for(self, predicate, timeout):
        """Waits until predicate(events) holds; returns whether it did."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while not predicate(self.events):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                # The time counts too, for a predicate that waits for a
                # quiet spell: looked at again at least every 100 ms.
                self._lock.wait(min(left, 0.1))
            return True

    def wait_for_type(self, kind, timeout):
        return self.wait_for(lambda events: any(e.get("type") == kind for _, e in events), timeout)

    def wait_settled(self, since, timeout=HEARD_WITHIN_SEC, covered=None):
        """Waits until what was heard since `since` is settled: a "final"
        came, nothing was said for SETTLE_SEC after it, and, given a
        predicate covered(finals), the texts of the finals since `since`
        satisfy it (they reach the end of what was said, say), so that a
        recognizer behind the speech is not taken for one done with it. The
        wait looks again at least every 100 ms. Returns whether that
        happened."""
        def settled(events):
            said = [(t, e) for t, e in events
                    if t >= since and e.get("type") in ("partial", "final")]
            return (bool(said) and said[-1][1]["type"] == "final"
                    and time.monotonic() - said[-1][0] >= SETTLE_SEC
                    and (covered is None
                         or covered([e["text"] for _, e in said if e["type"] == "final"])))
        return self.wait_for(settled, timeout)

    def stop(self, line=b"stop\n"):
        """Sends the stop line (or closes input when line is None); returns
        (exit status, seconds until the process ended)."""
        sent = time.monotonic()
        try:
            if line is not None:
                self.process.stdin.write(line)
                self.process.stdin.flush()
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        try:
            status = self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
        elapsed = time.monotonic() - sent
        self._reader.join(5)
        self._err_reader.join(5)
        self.process.stdout.close()
        self.process.stderr.close()
        return status, elapsed

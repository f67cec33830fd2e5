"""hearline end to end: the real binary, a private audio server, real speech.

The tests check what a host sees, not how fast: they wait for the events
that show speech heard to its end, with limits that only catch a hang, so
that a recognizer seconds behind the speech on a busy machine passes. How
soon partials and finals come is measured by bench/hearline_bench.py.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

# The helpers the tests share with the benchmarks and scripts.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

from harness.hear_util import (EVERYDAY_SENTENCES, HearlineRun, alignment, decodes_speech,
                               heard_by_each_engine, heard_words, join_with_pause,
                               lang_only_env, language_env, reaches_the_end, recordings,
                               repeated_finals, spoken_words, wav_seconds, word_error_rate,
                               word_errors)
from harness.pulse import pulse_server
from harness.say_util import Sayline
from harness.sink_recording import ONSET_SEARCH_SEC, hear_paused_session

FAILED_TO_START = "Audio engine failed to start: "
QUIET_BEFORE_EACH_SEC = 2.5
# Against a hang only: a stop, an error or the start takes well under a
# second on a quiet machine.
EVENT_WITHIN_SEC = 30

# Sentences a host might have said one after another (hear_util).
SENTENCES = EVERYDAY_SENTENCES
# From one sentence's "done" to sending the next. The gap at the sink is a
# little longer (synthesis has to start), so these run from gaps no
# recognizer takes for the end of a phrase to ones either side of the 1.5 s
# after which hearline finalizes one, where the phrase before may or may not
# be finalized when the next begins.
SENTENCE_PAUSES = [0.4, 1.3, 0.7, 1.45, 1.0, 1.7, 1.2]
# Bounds for those sentences, heard through synthesis and recognition. Runs
# without a fault added at most 2 words and lost at most 2 of the 66, and
# heard at least 5 of the 8 words of each sentence right, but under a
# sanitizer on two busy cores a sentence was once heard with 3 of its 9
# words right and the rest misheard: a sentence counts as heard by the words
# that stand in its words' places, right or not. A sentence heard twice adds
# 7 to 9 words, with runs of three words the sentences have once, and a
# sentence lost loses 7 to 9 words, all of one sentence.
MOST_ADDED = 4
MOST_LOST = 4
LEAST_HEARD_SHARE = 0.4


def said_words(text):
    return [word.strip(".,;:!?").lower() for word in text.split()]


def continuity_faults(sentences, finals):
    """What in the finals shows a phrase heard twice or lost, whatever the
    recognition errors: more words added or lost than recognition alone
    makes, a sentence barely heard, three words in a row that the sentences
    have once heard twice, a final that opens with the words the one before
    it opened with, or with the words it ended with."""
    truth = [said_words(sentence) for sentence in sentences]
    owner = [index for index, words in enumerate(truth) for _ in words]
    said = [word for words in truth for word in words]
    heard = heard_words(finals)
    steps = alignment(said, heard)
    faults = []
    added = sum(1 for what, _, _ in steps if what == "added")
    lost = sum(1 for what, _, _ in steps if what == "lost")
    if added > MOST_ADDED:
        faults.append("%d words added" % added)
    if lost > MOST_LOST:
        faults.append("%d words lost" % lost)
    for index, words in enumerate(truth):
        placed = sum(1 for what, i, _ in steps
                     if what in ("same", "changed") and owner[i] == index)
        if placed < LEAST_HEARD_SHARE * len(words):
            faults.append("only %d words heard of %r" % (placed, sentences[index]))
    for i in range(len(said) - 2):
        run = said[i:i + 3]
        times = sum(1 for j in range(len(heard) - 2) if heard[j:j + 3] == run)
        if times > 1:
            faults.append("heard %d times: %s" % (times, " ".join(run)))
    for before, after in zip(finals, finals[1:]):
        before, after = spoken_words(before), spoken_words(after)
        if len(before) >= 2 and after[:2] == before[:2]:
            faults.append("two finals in a row open with %s" % " ".join(after[:2]))
        overlap = [k for k in range(1, 4) if len(before) >= k and before[-k:] == after[:k]]
        if overlap:
            faults.append("a final ends with what the next opens with: %s"
                          % " ".join(after[:overlap[-1]]))
    faults += ["%r repeats %r" % (later, earlier)
               for earlier, later in repeated_finals(finals)]
    return faults


class HearlineTest(unittest.TestCase):
    maxDiff = None

    def finish(self, run, line=b"stop\n"):
        status, _ = run.stop(line)
        self.assertEqual(run.stderr.decode(errors="replace"), "")
        self.assertEqual(status, 0)
        self.assertEqual(run.bad_lines, [])

    def play(self, server, path):
        """Plays a file into the microphone; returns (start, end) times."""
        start = time.monotonic()
        player = server.play(path)
        self.assertEqual(player.wait(timeout=60), 0)
        return start, time.monotonic()

    @heard_by_each_engine
    def test_session_hears_each_word_of_each_recording_in_one_final(self):
        with pulse_server() as server:
            run = HearlineRun(server.env)
            try:
                self.assertTrue(run.wait_for_type("ready", EVENT_WITHIN_SEC))
                ready = run.of_type("ready")[0][0]
                time.sleep(QUIET_BEFORE_EACH_SEC)
                quiet_end = time.monotonic()
                folder = tempfile.mkdtemp(prefix="hearline-e2e-")
                self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
                joined = os.path.join(folder, "joined.wav")
                first, second = recordings()[1], recordings()[4]
                join_with_pause(first[0], second[0], 1.0, joined)
                # Each recording is heard to its end before the next plays,
                # so that what hearline wrote in between is all about it.
                plays = []
                for path, truth in recordings() + [(joined, first[1] + second[1])]:
                    start, end = self.play(server, path)
                    self.assertTrue(run.wait_settled(start, covered=reaches_the_end(truth)),
                                    (path, self.said(run, start)))
                    plays.append((path, truth, start, end))
                done = time.monotonic()
            finally:
                self.finish(run)

        self.assertEqual(len(run.of_type("ready")), 1)
        self.assertEqual(run.of_type("error"), [])

        # Levels: all along, 0.0 until something plays, above 0 while speech
        # plays. (How evenly they come is the benchmark's.)
        stamps = [t for t, _ in run.of_type("level", since=ready, until=done)]
        self.assertTrue(stamps)
        self.assertEqual([b for a, b in zip([ready] + stamps, stamps + [done]) if b - a > 5.0], [])
        self.assertTrue(all(e["rms"] == 0.0 for _, e in run.of_type("level", until=quiet_end)))
        for path, _, start, end in plays:
            playing = run.of_type("level", since=start + 0.3, until=end)
            self.assertGreater(max(e["rms"] for _, e in playing), 0.0, path)

        # Each recording: partials, then a final from the silence check
        # carrying the last partial's words (how long after it is the
        # benchmark's). A recording the silence check finalized in a pause
        # goes on in a final of its own: no words are lost, and none reach
        # two finals.
        heard, truth_words = [], []
        for index, (path, truth, start, _) in enumerate(plays):
            until = plays[index + 1][2] if index + 1 < len(plays) else done + 1
            partials = run.of_type("partial", since=start, until=until)
            finals = run.of_type("final", since=start, until=until)
            self.assertTrue(partials, path)
            self.assertGreaterEqual(len(finals), 1, path)
            texts = [final["text"] for _, final in finals]
            self.assertEqual(repeated_finals(texts), [], path)
            for final_time, final in finals:
                _, last = [p for p in partials if p[0] < final_time][-1]
                self.assertEqual(final["text"], last["text"], path)
            words = heard_words(texts)
            for text in texts:
                # Written as a person writes: a capital first, and the name.
                # The engine may open the text with a quotation mark it
                # closes ("'Had he ...!'"): the first letter is the capital.
                self.assertTrue(next(c for c in text if c.isalpha()).isupper(), text)
                if "john" in spoken_words(text):
                    self.assertIn("John", text.split(), text)
                    self.assertNotIn("john", text.split(), text)
            if path.endswith("joined.wav"):
                # Both recordings are heard, across one final or two.
                self.assertIn("young", words)
                self.assertGreaterEqual(len(set(words) & (set(second[1]) - set(first[1]))), 3,
                                        words)
            heard += words
            truth_words += truth
        self.assertLessEqual(word_error_rate(truth_words, heard), 0.45, " ".join(heard))

    @staticmethod
    def said(run, since):
        """The partials and finals since a moment, for a failure's message."""
        return [(e["type"], e["text"]) for t, e in run.events
                if t >= since and e["type"] in ("partial", "final")][-6:]

    @heard_by_each_engine
    def test_speech_that_begins_with_the_process_is_heard_in_full(self):
        # The model loads while the microphone already records, so a recording
        # played at the instant the process starts is heard from its first
        # word, like the same recording played once it is running.
        path, truth = recordings()[3]
        folder = tempfile.mkdtemp(prefix="hearline-e2e-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        quiet = os.path.join(folder, "quiet.wav")
        subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", quiet, "trim", "0",
                        "30"], check=True)
        heard_in_full = reaches_the_end(truth)
        with pulse_server() as server:
            # A sink that is already playing sounds a new player at once; an
            # idle one would hold the speech back until long after "ready".
            keeper = server.play(quiet, latency_msec=30)
            time.sleep(2.5)
            player = server.play(path, latency_msec=30)
            run = HearlineRun(server.env)
            try:
                self.assertTrue(run.wait_for_type("ready", EVENT_WITHIN_SEC))
                self.assertEqual(player.wait(timeout=60), 0)
                self.assertTrue(run.wait_settled(run.started, covered=heard_in_full),
                                self.said(run, run.started))
                replayed, _ = self.play(server, path)
                self.assertTrue(run.wait_settled(replayed, covered=heard_in_full),
                                self.said(run, replayed))
            finally:
                self.finish(run)
                keeper.kill()
                keeper.wait()
        at_start = heard_words([e["text"] for _, e in run.of_type("final", until=replayed)])
        later = heard_words([e["text"] for _, e in run.of_type("final", since=replayed)])
        # Its first words are the ones a process that listened only once its
        # model had loaded would lose; and heard before the engine adapted to
        # the microphone, it is heard about as well as later. Two hearings of
        # one recording differ by a word or two ("woman" once heard as "wall
        # and", "had he" as "addy"); its first two seconds lost would be
        # seven words.
        self.assertIn(at_start[:3], (later[:3], truth[:3]), (at_start, later))
        self.assertLessEqual(word_errors(truth, at_start), word_errors(truth, later) + 3,
                             (at_start, later))

    @heard_by_each_engine
    def test_sentences_said_one_by_one_reach_the_finals_once_each(self):
        # sayline says each sentence into the sink hearline listens to; each
        # final holds the words since the one before, so the finals joined
        # are everything said, once.
        english = language_env("en_US")
        with pulse_server() as server:
            run = HearlineRun(server.env, english)
            say = Sayline(dict(server.env, **english))
            self.addCleanup(say.kill)
            try:
                self.assertTrue(run.wait_for_type("ready", EVENT_WITHIN_SEC))
                self.assertEqual(say.next_type(timeout=EVENT_WITHIN_SEC), "ready")
                time.sleep(1.0)
                began = time.monotonic()
                for sentence, pause in zip(SENTENCES, SENTENCE_PAUSES + [0]):
                    say.send({"text": sentence})
                    self.assertEqual(say.next_type(timeout=EVENT_WITHIN_SEC), "started")
                    self.assertEqual(say.next_type(timeout=EVENT_WITHIN_SEC), "done")
                    time.sleep(pause)
                self.assertTrue(run.wait_settled(began, covered=reaches_the_end(
                    [word for sentence in SENTENCES for word in said_words(sentence)])),
                                self.said(run, began))
            finally:
                self.finish(run)
            self.assertEqual(say.close(), 0)
        self.assertEqual(run.of_type("error"), [])
        finals = [event["text"] for _, event in run.of_type("final")]
        self.assertEqual(continuity_faults(SENTENCES, finals), [], finals)

    def hear_after_pauses(self, number):
        """Recordings cut to their speech, joined by the pauses of
        PAUSE_ORDERS[number], 0.3 to 3 s, heard by a fresh process, so that
        its first sentence is its first phrase: every sentence reaches the
        finals, after whichever pause. Each sentence's onset is found in a
        recording of the sink; how soon its first partial comes is the
        benchmark's."""
        folder = tempfile.mkdtemp(prefix="hearline-e2e-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        with pulse_server() as server:
            heard = hear_paused_session(server, folder, number)
        run = heard["run"]
        self.assertEqual(run.stderr.decode(errors="replace"), "")
        self.assertEqual(run.bad_lines, [])
        self.assertEqual(run.of_type("error"), [])
        # Every sentence was found at the sink close to where the file as a
        # whole was: no block of sound went missing.
        self.assertLess(heard["offset_ms"], ONSET_SEARCH_SEC * 1000)
        finals = [e["text"] for _, e in heard["events"] if e["type"] == "final"]
        owner = [index for index, words in enumerate(heard["said"]) for _ in words]
        steps = alignment(heard["truth"], heard_words(finals))
        for index, (pause, _) in enumerate(heard["sentences"]):
            same = sum(1 for what, i, _ in steps if what == "same" and owner[i] == index)
            self.assertGreaterEqual(same, LEAST_HEARD_SHARE * len(heard["said"][index]),
                                    ("after %.2f s" % pause, finals))
        self.assertLessEqual(word_error_rate(heard["truth"], heard_words(finals)), 0.45, finals)

    # Three orders of the same pauses, so that each pause follows other
    # sentences; the first with each engine.
    @heard_by_each_engine
    def test_every_sentence_after_any_pause_is_heard(self):
        self.hear_after_pauses(0)

    @decodes_speech
    def test_every_sentence_after_pauses_in_another_order_is_heard(self):
        self.hear_after_pauses(1)

    @decodes_speech
    def test_every_sentence_after_pauses_in_a_third_order_is_heard(self):
        self.hear_after_pauses(2)

    @heard_by_each_engine
    def test_english_locales_without_a_region_or_of_another_region_hear_english(self):
        path, truth = recordings()[3]
        with pulse_server() as server:
            for lang in ("en_GB.UTF-8", "en"):
                with self.subTest(lang):
                    run = HearlineRun(lang_only_env(server.env, lang))
                    try:
                        run.wait_for(lambda events: any(
                            e["type"] in ("ready", "error") for _, e in events), EVENT_WITHIN_SEC)
                        self.assertEqual([e for _, e in run.events if e["type"] != "level"],
                                         [{"type": "ready"}])
                        time.sleep(0.5)
                        start, _ = self.play(server, path)
                        self.assertTrue(run.wait_settled(start, covered=reaches_the_end(truth)),
                                        self.said(run, start))
                    finally:
                        self.finish(run)
                    self.assertEqual(run.of_type("error"), [])
                    self.assertGreater(len(run.of_type("partial", since=start)), 0)
                    heard = heard_words([e["text"] for _, e in run.of_type("final")])
                    # A fresh process hears it with 4 to 6 word errors of 19
                    # in any English locale: its transcription has a
                    # stammered "a", and "woman" is at times "wall and".
                    self.assertLessEqual(word_error_rate(truth, heard), 0.45, heard)

    def test_setup_failures_write_one_error_and_wait_for_the_end(self):
        cases = [
            # (what is wrong, extra environment, expected message, how input ends)
            ("no audio server", {"PULSE_SERVER": "unix:/nonexistent/pulse/native"},
             FAILED_TO_START, b"stop\n"),
            ("no model for the language", language_env("xx_XX"),
             "Speech recognizer unavailable", None),
        ]
        for what, extra_env, message, line in cases:
            with self.subTest(what), pulse_server() as server:
                run = HearlineRun(server.env, extra_env)
                try:
                    self.assertTrue(run.wait_for_type("error", EVENT_WITHIN_SEC))
                    time.sleep(1.0)
                finally:
                    self.finish(run, line)
                errors = run.of_type("error")
                self.assertEqual(len(errors), 1)
                self.assertTrue(errors[0][1]["message"].startswith(message), errors)
                if message == FAILED_TO_START:
                    self.assertGreater(len(errors[0][1]["message"]), len(message))
                self.assertEqual([e for _, e in run.events if e["type"] != "error"], [])

    @heard_by_each_engine
    def test_losing_the_server_is_an_error_and_the_process_still_stops(self):
        # The server is killed mid-recording and started again.
        with pulse_server() as server:
            run = HearlineRun(server.env)
            try:
                self.assertTrue(run.wait_for_type("ready", EVENT_WITHIN_SEC))
                path, _ = recordings()[0]
                player = server.play(path)
                time.sleep(wav_seconds(path) / 2)
                killed = time.monotonic()
                server.kill()
                player.wait(timeout=10)
                self.assertTrue(run.wait_for_type("error", EVENT_WITHIN_SEC))
                time.sleep(0.5)
                # A server that comes back changes nothing: the session stays
                # as it is until stop.
                server.start()
                time.sleep(1.0)
            finally:
                self.finish(run)
        errors = run.of_type("error")
        self.assertEqual(len(errors), 1)
        self.assertTrue(errors[0][1]["message"].startswith("Audio input was lost: "), errors)
        # The timers keep running after the loss.
        self.assertGreater(len(run.of_type("level", since=errors[0][0])), 5)
        self.assertGreaterEqual(errors[0][0], killed)


if __name__ == "__main__":
    unittest.main()

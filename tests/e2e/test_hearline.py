"""hearline end to end: the real binary, a private audio server, real speech.

Timing bounds carry slack for a busy two-core machine: the silence check
finalizes 1.5 to 1.7 s after the last partial, and the test accepts up to
1.9 s because both lines cross a pipe and a Python reader thread.
"""

import os
import subprocess
import sys
import tempfile
import time
import unittest

# The helpers the tests share with the benchmarks and scripts.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

from harness.hear_util import (HearlineRun, heard_words, join_with_pause, language_env,
                               recordings, repeated_finals, spoken_words, wav_seconds,
                               word_error_rate, word_errors)
from harness.pulse import pulse_server

FAILED_TO_START = "Audio engine failed to start: "
QUIET_BEFORE_EACH_SEC = 2.5
FINAL_AFTER_PARTIAL = (1.45, 1.9)
STOP_WITHIN_SEC = 1.0


class HearlineTest(unittest.TestCase):
    maxDiff = None

    def finish(self, run, line=b"stop\n"):
        status, elapsed = run.stop(line)
        self.assertEqual(run.stderr.decode(errors="replace"), "")
        self.assertEqual(status, 0)
        self.assertLess(elapsed, STOP_WITHIN_SEC)
        self.assertEqual(run.bad_lines, [])

    def play(self, server, path):
        """Plays a file into the microphone; returns (start, end) times."""
        start = time.monotonic()
        player = server.play(path)
        self.assertEqual(player.wait(timeout=60), 0)
        return start, time.monotonic()

    def test_session_hears_each_word_of_each_recording_in_one_final(self):
        with pulse_server() as server:
            run = HearlineRun(server.env)
            try:
                self.assertTrue(run.wait_for_type("ready", 30))
                ready = run.of_type("ready")[0][0]
                time.sleep(QUIET_BEFORE_EACH_SEC)
                quiet_end = time.monotonic()
                plays = []
                for path, truth in recordings():
                    plays.append((path, truth) + self.play(server, path))
                    time.sleep(QUIET_BEFORE_EACH_SEC)
                joined = os.path.join(tempfile.mkdtemp(prefix="hearline-e2e-"), "joined.wav")
                first, second = recordings()[1], recordings()[4]
                join_with_pause(first[0], second[0], 1.0, joined)
                plays.append((joined, first[1] + second[1]) + self.play(server, joined))
                # The last final comes at most ~2.5 s after the audio ends.
                run.wait_for(lambda events: len(run.of_type("final", since=plays[-1][3])) > 0, 5)
                time.sleep(0.5)
                done = time.monotonic()
            finally:
                self.finish(run)

        self.assertEqual(len(run.of_type("ready")), 1)
        self.assertEqual(run.of_type("error"), [])

        # Levels: 20 a second all along, 0.0 until something plays, above 0
        # while speech plays.
        levels = run.of_type("level", since=ready, until=done)
        self.assertAlmostEqual(len(levels) / (done - ready), 20.0, delta=1.0)
        self.assertTrue(all(e["rms"] == 0.0 for _, e in run.of_type("level", until=quiet_end)))
        for path, _, start, end in plays:
            playing = run.of_type("level", since=start + 0.3, until=end)
            self.assertGreater(max(e["rms"] for _, e in playing), 0.0, path)

        # Each recording: partials while it plays, then a final from the
        # silence check, carrying the last partial's words. A recording the
        # silence check finalized in a pause goes on in a final of its own:
        # no words are lost, and none reach two finals.
        heard, truth_words = [], []
        def first_partial_after(moment):
            later = run.of_type("partial", since=moment)
            return later[0][0] if later else done + 1

        for index, (path, truth, start, end) in enumerate(plays):
            # A recording's events run from its first partial to the next
            # one's: its final may come just after the next one has started.
            since = first_partial_after(start)
            until = first_partial_after(plays[index + 1][2]) if index + 1 < len(plays) else done + 1
            partials = run.of_type("partial", since=since, until=until)
            finals = run.of_type("final", since=since, until=until)
            self.assertTrue(any(t < end for t, _ in partials), path)
            self.assertGreaterEqual(len(finals), 1, path)
            texts = [final["text"] for _, final in finals]
            self.assertEqual(repeated_finals(texts), [], path)
            final_time, final = finals[-1]
            last_time, last = partials[-1]
            self.assertEqual(final["text"], last["text"])
            gap = final_time - last_time
            self.assertGreaterEqual(gap, FINAL_AFTER_PARTIAL[0], path)
            self.assertLessEqual(gap, FINAL_AFTER_PARTIAL[1], path)
            words = heard_words(texts)
            for text in texts:
                # Written as a person writes: a capital first, and the name.
                self.assertTrue(text[0].isupper(), text)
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

    def test_speech_that_begins_with_the_process_is_heard_in_full(self):
        # The model loads while the microphone already records, so a recording
        # played at the instant the process starts is heard from its first
        # word, like the same recording played once it is running.
        path, truth = recordings()[3]
        quiet = os.path.join(tempfile.mkdtemp(prefix="hearline-e2e-"), "quiet.wav")
        subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", quiet, "trim", "0",
                        "30"], check=True)
        with pulse_server() as server:
            # A sink that is already playing sounds a new player at once; an
            # idle one would hold the speech back until long after "ready".
            keeper = server.play(quiet, latency_msec=30)
            time.sleep(2.5)
            player = server.play(path, latency_msec=30)
            run = HearlineRun(server.env)
            try:
                self.assertTrue(run.wait_for_type("ready", 30))
                self.assertEqual(player.wait(timeout=60), 0)
                self.assertTrue(run.wait_for_type("final", 10))
                time.sleep(0.5)
                replayed = time.monotonic()
                self.play(server, path)
                self.assertTrue(run.wait_for(
                    lambda events: len(run.of_type("final", since=replayed)) > 0, 10))
            finally:
                self.finish(run)
                keeper.kill()
                keeper.wait()
        at_start = spoken_words(run.of_type("final", until=replayed)[-1][1]["text"])
        later = spoken_words(run.of_type("final", since=replayed)[0][1]["text"])
        # Its first words are the ones a process that listened only once its
        # model had loaded would lose; and heard before the engine adapted to
        # the microphone, it is heard about as well as later. Two hearings of
        # one recording differ by a word or two ("woman" once heard as "wall
        # and"); its first two seconds lost would be seven words.
        self.assertEqual(at_start[:3], later[:3], (at_start, later))
        self.assertLessEqual(word_errors(truth, at_start), word_errors(truth, later) + 3,
                             (at_start, later))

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
                    self.assertTrue(run.wait_for_type("error", 30))
                    time.sleep(1.0)
                finally:
                    self.finish(run, line)
                errors = run.of_type("error")
                self.assertEqual(len(errors), 1)
                self.assertTrue(errors[0][1]["message"].startswith(message), errors)
                if message == FAILED_TO_START:
                    self.assertGreater(len(errors[0][1]["message"]), len(message))
                self.assertEqual([e for _, e in run.events if e["type"] != "error"], [])

    def test_losing_the_server_is_an_error_and_the_process_still_stops(self):
        # The server is killed mid-recording and started again.
        with pulse_server() as server:
            run = HearlineRun(server.env)
            try:
                self.assertTrue(run.wait_for_type("ready", 30))
                path, _ = recordings()[0]
                player = server.play(path)
                time.sleep(wav_seconds(path) / 2)
                killed = time.monotonic()
                server.kill()
                player.wait(timeout=10)
                self.assertTrue(run.wait_for_type("error", 5))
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

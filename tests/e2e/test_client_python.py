"""The Python client (clients/python/voicelines) against the real programs
and a private audio server: what a host that uses it observes.

One server serves the whole file; sayline speaks into its null sink and
the LibriVox recordings play there, and hearline hears the sink's monitor.
"""

import asyncio
import os
import signal
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
# The helpers the tests share with the benchmarks and scripts, and the client.
sys.path.insert(0, os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "clients", "python"))

from harness.contract import program_path
from harness.hear_util import (alignment, decodes_speech, heard_by_each_engine, heard_words,
                               reaches_the_end, recordings, repeated_finals, word_error_rate)
from harness.pulse import ServerPerClass

import voicelines
from voicelines import (Exited, Final, Hearline, Level, Partial, ProcessEnded, Ready, Sayline,
                        StartupError)

HEARLINE = program_path("hearline")
SAYLINE = program_path("sayline")
# Debian's US English model, as a model folder a host might name.
US_ENGLISH_MODEL = "/usr/share/pocketsphinx/model/en-us"
# Limits that only keep a broken run from hanging.
LIMIT_SEC = 30
# Where an end that kills after 2 s must have returned, on a busy machine.
END_LIMIT_SEC = 15
# sayline's longest command line.
LONGEST_COMMAND = 64 * 1024 * 1024

# Plain US English without numbers, which transcripts write as digits.
SENTENCES = ["The weather was cold and grey.", "She opened the window anyway.",
             "The bird flew into the kitchen."]
# After each sentence's "done": one pause hearline never ends a phrase in,
# one after which it always has.
SENTENCE_PAUSES = [0.4, 2.0]
# As test_sayline holds sentences said after short pauses to.
SENTENCES_MOST_WER = 0.2
# As test_hearline holds a fresh process hearing a recording to.
RECORDING_MOST_WER = 0.45

LONG_TEXT = ("This sentence is long enough to keep the synthesizer busy for several seconds, "
             "so that there is time to interrupt it in the middle of a word.")


def said_words(text):
    return [word.strip(".,;:!?").lower() for word in text.split()]


def environment_of(pid):
    """The environment a process was started with."""
    with open("/proc/%d/environ" % pid, "rb") as environ:
        entries = environ.read().decode(errors="replace").split("\0")
    return dict(entry.split("=", 1) for entry in entries if "=" in entry)


def in_thread(work):
    """Runs work() on a thread of its own; gives the thread and a list that
    gets what it returned or raised."""
    outcome = []

    def run():
        try:
            outcome.append(work())
        except BaseException as error:  # noqa: BLE001 - handed to the test
            outcome.append(error)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, outcome


class PythonClientTest(ServerPerClass, unittest.TestCase):
    maxDiff = None

    def hearline(self, **options):
        hear = Hearline(HEARLINE, env=self.server.env, **options)
        self.addCleanup(self.end, hear)
        return hear

    def sayline(self, **options):
        say = Sayline(SAYLINE, env=self.server.env, **options)
        self.addCleanup(self.end, say)
        return say

    @staticmethod
    def end(client):
        """Ends a client that a failed test left running."""
        if client.returncode is None:
            os.kill(client.pid, signal.SIGKILL)

    @staticmethod
    def wait_until(holds, limit_sec=LIMIT_SEC):
        """Waits until holds() is true, or limit_sec passed; gives holds()."""
        deadline = time.monotonic() + limit_sec
        while not holds() and time.monotonic() < deadline:
            time.sleep(0.05)
        return holds()

    def wait_heard(self, hear, truth, open_phrase=False, tail=5):
        """Waits until the client's finals reach the end of `truth`, the
        words said, with no phrase open; or, with open_phrase, until the
        finals and the open phrase do: one of its last `tail` words heard,
        and half of all. A recognizer behind the speech on a busy machine is
        waited for."""
        reached = reaches_the_end(truth, tail, share=0.5)

        def heard():
            if open_phrase:
                return reached(hear.finals + [hear.pending])
            return not hear.pending and reached(hear.finals)
        self.assertTrue(self.wait_until(heard), (hear.finals, hear.pending))

    def play(self, path):
        player = self.server.play(path)
        self.assertEqual(player.wait(timeout=LIMIT_SEC), 0)

    @decodes_speech
    def test_what_sayline_says_reaches_the_text_once_and_in_order(self):
        say = self.sayline(language="en-US")
        hear = self.hearline(language="en_US")
        hear.wait_ready(LIMIT_SEC)
        # The host takes the events on a thread of its own, as they come.
        reader, events = in_thread(lambda: list(hear))
        time.sleep(1.0)
        for sentence, pause in zip(SENTENCES, SENTENCE_PAUSES + [0]):
            utterance = say.say(sentence)
            self.assertTrue(utterance.wait_started(LIMIT_SEC), sentence)
            utterance.wait_done(LIMIT_SEC)
            self.assertTrue(utterance.done)
            time.sleep(pause)
        truth = [word for sentence in SENTENCES for word in said_words(sentence)]
        self.wait_heard(hear, truth)
        whole = hear.stop()
        say.close()
        reader.join(LIMIT_SEC)
        events = events[0]
        self.assertIsInstance(events, list)
        self.assertEqual(events[-1], Exited(0, True))
        self.assertEqual(hear.errors, [])

        finals = [event.text for event in events if isinstance(event, Final)]
        # Every final reached the text once, in order, and nothing else did.
        self.assertEqual(hear.finals, finals)
        self.assertEqual(hear.text, " ".join(finals))
        self.assertEqual(whole, " ".join(finals + ([hear.pending] if hear.pending else [])))
        self.assertEqual(repeated_finals(finals), [])
        heard = heard_words([whole])
        self.assertLessEqual(word_error_rate(truth, heard), SENTENCES_MOST_WER, whole)

    @heard_by_each_engine
    def test_stop_keeps_the_phrase_still_open(self):
        # No final comes for the phrase open at stop: stop() returns it after
        # the finals, at every moment after the speech is heard to its end,
        # from just after that to around the final's coming. A first
        # recording is heard to its final before, as in any session under
        # way. The rows also name the language in each way the client takes
        # it, and one gives a model folder for a language that has none.
        (first, first_truth), (path, truth) = recordings()[1], recordings()[4]
        rows = [
            (0.2, {"language": "en-US"}),
            (1.0, {"language": "xx-XX", "model_folder": US_ENGLISH_MODEL}),
            (1.6, {"language": "en_US"}),
        ]
        for delay, options in rows:
            with self.subTest(delay=delay, **options):
                hear = self.hearline(**options)
                data_home = environment_of(hear.pid).get("XDG_DATA_HOME", "")
                hear.wait_ready(LIMIT_SEC)
                time.sleep(0.5)
                self.play(first)
                self.wait_heard(hear, first_truth)
                self.play(path)
                # Heard to its end, as the check below holds it to.
                self.wait_heard(hear, first_truth + truth, open_phrase=True, tail=3)
                # Its end heard in the open phrase, not in a final.
                open_end = not reaches_the_end(first_truth + truth, 3)(hear.finals)
                time.sleep(delay)
                if delay < 0.5 and open_end:
                    # Too soon for a final: the words are in the open phrase.
                    self.assertNotEqual(hear.pending, "")
                whole = hear.stop()
                self.assertEqual(hear.errors, [])
                heard = heard_words([whole])
                self.assertLessEqual(word_error_rate(first_truth + truth, heard),
                                     RECORDING_MOST_WER, whole)
                # Heard to its end: one of the last three words is there.
                same = [i for what, i, _ in alignment(first_truth + truth, heard)
                        if what == "same"]
                self.assertGreaterEqual(max(same, default=-1), len(first_truth + truth) - 3,
                                        whole)
                if "model_folder" in options:
                    # The folder the client made for the model went with the process.
                    self.assertTrue(data_home)
                    self.assertFalse(os.path.exists(data_home))

    def test_a_language_without_a_model_fails_to_start(self):
        hear = self.hearline(language="xx_XX")
        with self.assertRaises(StartupError) as caught:
            hear.wait_ready(LIMIT_SEC)
        self.assertEqual(caught.exception.message, "Speech recognizer unavailable")
        self.assertFalse(hear.ready)
        self.assertEqual(hear.error, "Speech recognizer unavailable")
        self.assertEqual(hear.stop(), "")
        self.assertEqual(hear.stop(), "")
        self.assertEqual([event for event in hear], [
            voicelines.Error("Speech recognizer unavailable"), Exited(0, True)])

    def test_texts_in_a_burst_each_end_in_order(self):
        async def burst():
            async with Sayline(SAYLINE, env=self.server.env, language="en-US") as say:
                await asyncio.wait_for(say.ready_async(), LIMIT_SEC)
                # Texts sayline would ignore never go out: they would get no
                # "done". The last makes a command line one byte too long.
                for text, error in [("", ValueError), (None, TypeError), (b"hi", TypeError),
                                    ("x" * (LONGEST_COMMAND - 10), ValueError)]:
                    with self.assertRaises(error):
                        say.say(text)
                # Sent at once: each cuts the one before before it sounds,
                # but the last. One holds a lone surrogate, which UTF-8
                # cannot carry: it still goes out as a line sayline takes.
                texts = ["First words.", "Second \ud800 words.", "Third words.", LONG_TEXT]
                burst = [say.say(text) for text in texts]
                self.assertTrue(await asyncio.wait_for(burst[-1].started_async(), LIMIT_SEC))
                self.assertEqual([(u.started, u.interrupted, u.done) for u in burst],
                                 [(False, True, True)] * 3 + [(True, None, False)])
                await asyncio.sleep(0.5)
                last = say.say("Last words.")
                await asyncio.wait_for(last, LIMIT_SEC)
                # Only the last ended with nothing sent after it.
                self.assertEqual([(u.started, u.interrupted, u.done) for u in burst + [last]],
                                 [(False, True, True)] * 3 + [(True, True, True),
                                                              (True, False, True)])
                # A stop cuts the text it finds, sounding or not yet, and
                # returns once it is done.
                for wait_for_sound in (True, False):
                    utterance = say.say(LONG_TEXT)
                    if wait_for_sound:
                        await asyncio.wait_for(utterance.started_async(), LIMIT_SEC)
                    await say.stop_async(LIMIT_SEC)
                    self.assertEqual((utterance.started, utterance.interrupted, utterance.done),
                                     (wait_for_sound, True, True))
                # Open when the input ends: done all the same, cut off.
                left_open = say.say(LONG_TEXT)
            await asyncio.wait_for(left_open.done_async(), LIMIT_SEC)
            self.assertIn(left_open.started, (True, False))
            self.assertTrue(left_open.interrupted)
            self.assertEqual(say.returncode, 0)
            # Asked again, close gives the exit status again; a command
            # after it is refused.
            self.assertEqual(await say.close_async(), 0)
            self.assertEqual(say.close(), 0)
            for command in (lambda: say.say("Anyone there?"), say.stop):
                with self.assertRaises(ProcessEnded) as caught:
                    command()
                self.assertEqual(str(caught.exception), "sayline is closed (exit status 0)")

        asyncio.run(burst())

    def test_a_program_killed_under_the_client_wakes_every_waiter(self):
        def kill(client):
            os.kill(client.pid, signal.SIGKILL)

        def check(outcome):
            self.assertEqual(len(outcome), 1, "still waiting")
            self.assertIsInstance(outcome[0], ProcessEnded)
            self.assertEqual(outcome[0].status, -signal.SIGKILL)

        with self.subTest("hearline"):
            with self.assertRaises(ProcessEnded):
                with self.hearline() as hear:
                    hear.wait_ready(LIMIT_SEC)
                    # Two hosts' ways of taking events, both waiting.
                    waiters = [in_thread(lambda: list(hear)),
                               in_thread(lambda: asyncio.run(self.collect(hear)))]
                    time.sleep(0.3)
                    kill(hear)
                    for thread, outcome in waiters:
                        thread.join(LIMIT_SEC)
                        check(outcome)
            self.assertEqual(hear.returncode, -signal.SIGKILL)

        with self.subTest("sayline"):
            say = self.sayline(language="en-US")
            utterance = say.say(LONG_TEXT)
            self.assertTrue(utterance.wait_started(LIMIT_SEC))
            waiters = [in_thread(lambda: utterance.wait_done()),
                       in_thread(lambda: asyncio.run(self.finish(utterance)))]
            time.sleep(0.3)
            kill(say)
            for thread, outcome in waiters:
                thread.join(LIMIT_SEC)
                check(outcome)
            self.assertEqual((utterance.started, utterance.done), (True, False))
            for command in (lambda: say.say("Anyone there?"), say.stop, say.close):
                with self.assertRaises(ProcessEnded):
                    command()

    def test_a_stopped_program_stalls_no_command(self):
        # Stopped with SIGSTOP, a program reads nothing and ends never:
        # texts of more than its input pipe holds are said at once, and
        # stop() or close() kills it once its time is up, saying so.
        def stop(hear):
            return hear.stop(timeout=2)

        def close(say):
            return say.close(timeout=2)

        for start, end, texts in [(self.hearline, stop, 0), (self.sayline, close, 4)]:
            with self.subTest(end.__name__):
                # Should the test fail, its cleanup's SIGKILL ends it stopped.
                client = start()
                client.wait_ready(LIMIT_SEC)
                os.kill(client.pid, signal.SIGSTOP)
                thread, said = in_thread(lambda: [client.say("%d %s" % (i, "x" * 1000000))
                                                  for i in range(texts)])
                thread.join(END_LIMIT_SEC)
                self.assertEqual(len(said), 1, "say() still blocked")
                self.assertIsInstance(said[0], list)
                thread, ended = in_thread(lambda: end(client))
                thread.join(END_LIMIT_SEC)
                self.assertEqual(len(ended), 1, "still waiting for the end")
                self.assertIsInstance(ended[0], ProcessEnded)
                self.assertEqual(ended[0].status, -signal.SIGKILL)
                self.assertIn("was killed", ended[0].reason)
                # Every text but the one being written was cut off unsent.
                self.assertGreaterEqual(sum(u.done for u in said[0]), texts - 1)

    @staticmethod
    async def collect(hear):
        return [event async for event in hear]

    @staticmethod
    async def finish(utterance):
        await utterance

    @decodes_speech
    def test_a_host_that_reads_nothing_stalls_nothing(self):
        # Twenty seconds of speech and levels while the host takes no event:
        # the reader keeps the pipe flowing, the levels waiting stay few,
        # no other event is lost, and stop is heard at once.
        plays = [recordings()[i] for i in (0, 2, 3)]
        hear = self.hearline()
        hear.wait_ready(LIMIT_SEC)
        for path, _ in plays:
            self.play(path)
            time.sleep(0.8)
        # The state is kept all the same: wait for the last final there.
        truth = [word for _, words in plays for word in words]
        self.wait_heard(hear, truth)
        whole = hear.stop()
        events = list(hear)

        levels = [event for event in events if isinstance(event, Level)]
        others = [event for event in events if not isinstance(event, Level)]
        self.assertLessEqual(len(levels), voicelines.MAX_QUEUED_LEVELS)
        self.assertGreater(max(event.rms for event in levels), 0.0)
        self.assertEqual(others[0], Ready())
        self.assertEqual(others[-1], Exited(0, True))
        self.assertTrue(any(isinstance(event, Partial) for event in others))
        finals = [event.text for event in others if isinstance(event, Final)]
        self.assertEqual(hear.finals, finals)
        self.assertEqual(whole, " ".join(finals + ([hear.pending] if hear.pending else [])))
        self.assertLessEqual(word_error_rate(truth, heard_words([whole])), RECORDING_MOST_WER,
                             whole)


if __name__ == "__main__":
    unittest.main()

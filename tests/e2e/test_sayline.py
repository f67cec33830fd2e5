"""sayline against a private audio server, heard through the sink's monitor.

Each test runs for two voices: US English is flite's voice, or the neural
voice when the tests run with it (VOICELINES_VOICES, harness/models.py),
and German espeak-ng's.
"""

import contextlib
import glob
import os
import random
import shutil
import sys
import tempfile
import time
import unittest

# The helpers the tests share with the benchmarks and scripts.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

from harness.hear_util import (HearlineRun, decodes_speech, heard_by_each_engine, heard_words,
                               language_env, reaches_the_end, recordings, repeated_finals,
                               word_error_rate)
from harness import models
from harness.pulse import PulseServer, ServerPerClass
from harness.say_util import Sayline, audible_spans

# espeak-ng's own data folder, wherever Debian puts it for this machine.
ESPEAK_DATA = (glob.glob("/usr/lib/*/espeak-ng-data") + ["/usr/share/espeak-ng-data"])[0]

# Per language: the locale, a text that keeps the voice busy for several
# seconds, and a short one.
LANGUAGES = {
    "flite or the neural voice, US English": (
        "en_US", "This sentence is long enough to keep the synthesizer busy for several "
        "seconds, so that there is time to interrupt it in the middle of a word.",
        "Hello from the speech process."),
    "espeak-ng, German": ("de_DE", "Dieser Satz ist lang genug, um die Stimme mehrere Sekunden "
                          "lang zu beschäftigen, so dass man sie mitten in einem Wort "
                          "unterbrechen kann.", "Grüße vom Sprachprozess."),
}
# Each voice takes longer than this to say its long text to its end.
LONG_TEXT_LEAST_SEC = 6.0


class SaylineWithServer(ServerPerClass, unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="sayline-e2e-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)

    @contextlib.contextmanager
    def speaking(self, language):
        """A subtest with a sayline of its own for `language`, a key of
        LANGUAGES: gives (long text, short text)."""
        locale, long_text, short_text = LANGUAGES[language]
        with self.subTest(language):
            self.say = Sayline(dict(self.server.env, **language_env(locale)))
            try:
                self.assertEqual(self.say.next_type(), "ready")
                yield long_text, short_text
            finally:
                self.say.kill()

    def record(self):
        path = os.path.join(self.folder, "monitor.wav")
        recorder = self.server.record(path)
        self.addCleanup(recorder.kill)
        # parec needs a moment before it captures anything.
        time.sleep(0.3)
        return path, recorder

    def heard(self, path, recorder):
        """Ends the recording: the audible spans in it, and its length."""
        recorder.terminate()
        recorder.wait()
        return audible_spans(path)

    def finish(self):
        """Ends the input: exit status 0, nothing on standard error."""
        status = self.say.close()
        self.assertEqual(self.say.stderr().decode(errors="replace"), "")
        self.assertEqual(status, 0)

    def test_text_is_heard_between_started_and_done(self):
        for language in LANGUAGES:
            with self.speaking(language) as (long_text, short_text):
                path, recorder = self.record()
                self.say.send({"text": short_text})
                self.assertEqual(self.say.next_type(), "started")
                self.assertEqual(self.say.next_type(), "done")
                self.assertTrue(self.say.quiet_for(0.5))
                spans, _ = self.heard(path, recorder)
                self.assertTrue(spans, "no sound reached the sink")
                self.finish()

    def test_a_nul_in_a_text_does_not_end_it(self):
        for language in LANGUAGES:
            with self.speaking(language) as (long_text, short_text):
                # U+0000 is a character like any other in a JSON string: the words
                # after it are spoken too, which takes seconds rather than a moment.
                self.say.send({"text": "One.\u0000" + long_text})
                self.assertEqual(self.say.next_type(), "started")
                started = time.monotonic()
                self.assertEqual(self.say.next_type(timeout=30), "done")
                self.assertGreater(time.monotonic() - started, 3.0)
                self.finish()

    def test_stop_during_speech_gives_one_done_and_silence(self):
        for language in LANGUAGES:
            with self.speaking(language) as (long_text, short_text):
                path, recorder = self.record()
                self.say.send({"text": long_text})
                self.assertEqual(self.say.next_type(), "started")
                time.sleep(1.0)
                self.say.send({"action": "stop", "text": "not spoken"})
                self.assertEqual(self.say.next_type(), "done")
                # Exactly one "done", and the text of the stop line is not spoken.
                self.assertTrue(self.say.quiet_for(1.5))
                spans, length = self.heard(path, recorder)
                self.assertTrue(spans, "no sound reached the sink")
                # Left alone the text would sound for several seconds; it was
                # cut off, and stayed silent for the last 1.5 s.
                self.assertLess(spans[-1][1], length - 1.2, spans)
                self.assertLess(spans[-1][1] - spans[0][0], LONG_TEXT_LEAST_SEC / 2, spans)
                self.finish()

    def test_second_text_interrupts_the_first(self):
        for language in LANGUAGES:
            with self.speaking(language) as (long_text, short_text):
                self.say.send({"text": long_text})
                self.assertEqual(self.say.next_type(), "started")
                time.sleep(0.5)
                self.say.send({"text": "Second."})
                self.assertEqual([self.say.next_type() for _ in range(3)], ["done", "started", "done"])
                self.assertTrue(self.say.quiet_for(0.5))
                self.finish()

    def test_a_text_without_sound_starts_and_is_done(self):
        for language in LANGUAGES:
            with self.speaking(language):
                for text in [" ", "\t \u00a0 \n"]:
                    self.say.send({"text": text})
                    self.assertEqual([self.say.next_type(), self.say.next_type()],
                                     ["started", "done"], repr(text))
                self.finish()

    def test_hostile_texts_each_end_once_and_say_nothing_on_standard_error(self):
        # Texts an engine may choke on, some of which crash Debian 12's
        # espeak-ng 1.51 outright: stopped half a second in, each brings one
        # "done", perhaps after a "started", the next text is spoken, and
        # neither engine prints.
        many_scripts = "".join(chr(c) for c in random.Random(3).choices(range(32, 0x2500), k=300))
        hostile = ["...", "a" * 3000, "1" * 200, "7" * 1200, " ".join(["1234567890" * 4] * 30),
                   "$1,000,000.99 12:30pm 1/2/3 10%", "<speak><break time='3s'/>markup</speak>",
                   "a." * 100, "b." * 100, "s'" * 220, "Hallo.. Welt.. und.. dann.. " * 10,
                   many_scripts, "\U0001F600\U0001F680 \u2764\ufe0f \U0001F1E9\U0001F1EA",
                   "\u0001\u0002 \u001b[31m \u007f \u0085 \ufffd \u200b ŉ"]
        # espeak-ng's British English voice too: the "s'" run crashes that one.
        voices = dict(LANGUAGES, **{"espeak-ng, British English": ("en_GB", "", "Hello.")})
        for voice, (locale, _, short_text) in voices.items():
            with self.subTest(voice):
                self.say = Sayline(dict(self.server.env, **language_env(locale)))
                try:
                    self.assertEqual(self.say.next_type(), "ready")
                    for text in hostile:
                        self.say.send({"text": text})
                        time.sleep(0.5)
                        self.say.send({"action": "stop"})
                        kind = self.say.next_type(timeout=30)
                        if kind == "started":
                            kind = self.say.next_type(timeout=30)
                        self.assertEqual(kind, "done", text[:40])
                    self.assertTrue(self.say.quiet_for(0.5))
                    self.say.send({"text": short_text})
                    self.assertEqual([self.say.next_type(timeout=30), self.say.next_type()],
                                     ["started", "done"])
                    self.finish()
                finally:
                    self.say.kill()

    def test_what_a_voice_says_as_it_loads_costs_nothing(self):
        # espeak-ng's Belarusian voice says on standard error, as it loads,
        # that its dictionary is incomplete; it speaks all the same. (An
        # engine that says anything while it speaks loses that text.)
        self.say = Sayline(dict(self.server.env, **language_env("be_BY")))
        try:
            self.assertEqual(self.say.next_type(), "ready")
            for text in ["Прывітанне, свет.", "Добры дзень."]:
                self.say.send({"text": text})
                self.assertEqual([self.say.next_type(timeout=30), self.say.next_type(timeout=30)],
                                 ["started", "done"], text)
            self.finish()
        finally:
            self.say.kill()

    def test_a_damaged_voice_data_folder_costs_each_text_its_sound_only(self):
        # espeak-ng's data with its phoneme data cut short: the engine
        # crashes on every text, and each text still gets its "done".
        data = os.path.join(self.folder, "espeak-ng-data")
        os.makedirs(data)
        for name in os.listdir(ESPEAK_DATA):
            if name != "phondata":
                os.symlink(os.path.join(ESPEAK_DATA, name), os.path.join(data, name))
        with open(os.path.join(ESPEAK_DATA, "phondata"), "rb") as whole:
            with open(os.path.join(data, "phondata"), "wb") as cut:
                cut.write(whole.read(100_000))
        env = dict(self.server.env, ESPEAK_DATA_PATH=self.folder, **language_env("de_DE"))
        self.say = Sayline(env)
        try:
            self.assertEqual(self.say.next_type(), "ready")
            for text in ["Hallo Welt.", "Noch ein Satz.", "Und der letzte."]:
                self.say.send({"text": text})
                kind = self.say.next_type(timeout=30)
                if kind == "started":
                    kind = self.say.next_type(timeout=30)
                self.assertEqual(kind, "done", text)
            self.finish()
        finally:
            self.say.kill()

    @unittest.skipUnless(models.voices() == "neural", "for the neural voice")
    def test_a_damaged_neural_voice_leaves_its_language_to_the_built_in_voice(self):
        # The test voice as voicelines-models made it, but its model cut
        # short: the first text may be lost, and gets its "done"; the next
        # is heard, in flite's voice.
        source = models.caches(os.environ["VOICELINES_TEST_VOICES"])
        caches = models.caches(os.path.join(self.folder, "caches"))
        repo = "models--rhasspy--piper-voices"
        with open(os.path.join(source["HF_HUB_CACHE"], repo, "refs", "main")) as ref:
            commit = ref.read().strip()
        os.makedirs(os.path.join(caches["HF_HUB_CACHE"], repo, "refs"))
        shutil.copy(os.path.join(source["HF_HUB_CACHE"], repo, "refs", "main"),
                    os.path.join(caches["HF_HUB_CACHE"], repo, "refs", "main"))
        os.makedirs(os.path.join(caches["HF_HUB_CACHE"], repo, "snapshots", commit))
        made = os.path.join("voicelines", "models", "rhasspy--piper-voices", commit,
                            models.TEST_VOICE)
        os.makedirs(os.path.join(caches["XDG_CACHE_HOME"], made))
        for name in os.listdir(os.path.join(source["XDG_CACHE_HOME"], made)):
            with open(os.path.join(source["XDG_CACHE_HOME"], made, name), "rb") as whole:
                data = whole.read()
            with open(os.path.join(caches["XDG_CACHE_HOME"], made, name), "wb") as copy:
                copy.write(data[:len(data) // 3] if name == "model.onnx" else data)
        self.say = Sayline(dict(self.server.env, **language_env("en_US"), **caches),
                           voices="as-given")
        try:
            self.assertEqual(self.say.next_type(), "ready")
            self.say.send({"text": "Hello there."})
            kind = self.say.next_type(timeout=60)
            if kind == "started":
                kind = self.say.next_type(timeout=30)
            self.assertEqual(kind, "done")
            path, recorder = self.record()
            self.say.send({"text": "Hello from the speech process."})
            self.assertEqual([self.say.next_type(timeout=30), self.say.next_type(timeout=30)],
                             ["started", "done"])
            self.assertTrue(self.say.quiet_for(0.5))
            spans, _ = self.heard(path, recorder)
            self.assertTrue(spans, "no sound reached the sink")
            self.finish()
        finally:
            self.say.kill()

    def test_ignored_lines_and_idle_stop_write_nothing(self):
        for language in LANGUAGES:
            with self.speaking(language) as (long_text, short_text):
                for line in [b"not json\n", b"[{\"text\":\"hi\"}]\n", b"\"hi\"\n", b"\n", b"{}\n",
                             b"{\"text\":\"\"}\n", b"{\"text\":7}\n", b"{\"action\":\"STOP\"}\n",
                             b"{\"action\":\"stop\"}\r\n"]:
                    self.say.send(line)
                self.finish()
                self.assertEqual(self.say.raw_lines, [b"{\"type\":\"ready\"}\n"])

    def test_end_of_input_during_speech_exits_zero(self):
        for language in LANGUAGES:
            with self.speaking(language) as (long_text, short_text):
                self.say.send({"text": long_text})
                self.assertEqual(self.say.next_type(), "started")
                self.finish()


@decodes_speech
class WhatSaylineSaysHearlineHears(unittest.TestCase):
    def converse(self, texts, pauses, hearing=None, voices=None):
        """sayline speaks each text in US English with `voices`, then waits
        its pause, while hearline listens to the monitor of the sink it
        speaks into, with `hearing` (models.engine() and models.voices()
        unless told), until hearline has heard the last text to its end.
        Returns hearline's partial and final texts."""
        server = PulseServer().start()
        self.addCleanup(server.stop)
        english = language_env("en_US")
        hear = HearlineRun(models.engine_env(server.env, hearing), english)
        say = Sayline(dict(server.env, **english), voices=voices)
        self.addCleanup(say.kill)
        try:
            self.assertTrue(hear.wait_for_type("ready", 30))
            self.assertEqual(say.next_type(), "ready")
            time.sleep(1.0)
            began = time.monotonic()
            for text, pause in zip(texts, pauses):
                say.send({"text": text})
                self.assertEqual(say.next_type(timeout=30), "started")
                self.assertEqual(say.next_type(timeout=30), "done")
                time.sleep(pause)
            said = [word.strip(".,").lower() for text in texts for word in text.split()]
            self.assertTrue(hear.wait_settled(began, covered=reaches_the_end(said)),
                            [e["text"] for _, e in hear.of_type("final")])
        finally:
            status, _ = hear.stop()
        self.assertEqual(status, 0)
        self.assertEqual(hear.stderr, b"")
        self.assertEqual(say.close(), 0)
        self.assertEqual(say.stderr(), b"")
        return ([event["text"] for _, event in hear.of_type("partial")],
                [event["text"] for _, event in hear.of_type("final")])

    def test_the_librivox_sentences_spoken_in_us_english_are_transcribed(self):
        # A pause after each sentence lets the silence check finalize it.
        texts = [" ".join(words).capitalize() + "." for _, words in recordings()]
        _, finals = self.converse(texts, [2.5] * len(texts))
        truth = [word for _, words in recordings() for word in words]
        heard = heard_words(finals)
        self.assertLessEqual(word_error_rate(truth, heard), 0.40, " ".join(heard))

    @heard_by_each_engine
    def test_sentences_after_short_pauses_reach_one_final_each(self):
        # Pauses from one the silence check never finalizes in to one it
        # always does; between them it may or may not, and either way each
        # word reaches exactly one final.
        texts = ["The weather was cold and grey.", "She opened the window anyway.",
                 "The bird flew into the kitchen.", "Everyone laughed at the noise.",
                 "Then they all began to sing."]
        _, finals = self.converse(texts, [0.4, 0.8, 1.2, 1.6, 2.5])
        self.assertEqual(repeated_finals(finals), [])
        truth = [word.strip(".").lower() for text in texts for word in text.split()]
        heard = heard_words(finals)
        # One transcript of all five sentences, growing from final to final,
        # scored 0.11 here before each final held only its own words.
        self.assertLessEqual(word_error_rate(truth, heard), 0.2, finals)

    def test_spoken_numbers_are_written_as_they_were_meant(self):
        texts = ["We counted three hundred and fifty thousand people.",
                 "One hundred and twenty five thousand.", "Two thousand and twenty six.",
                 "A thirty second delay.", "See the doctor Monday."]
        # The rules that write them are PocketSphinx's (Whisper writes its
        # own numbers), heard in the voice it hears best, whatever the voice
        # of the other tests.
        partials, finals = self.converse(texts, [2.5] * len(texts), hearing="pocketsphinx",
                                         voices="builtin")
        heard = " ".join(finals)
        for written in ("350,000", "125,000", "2026"):
            self.assertIn(written, heard)
        for wrong in ("300 and 50000", "100 and 25000", "32nd", "Dr. Monday"):
            self.assertFalse([text for text in partials + finals if wrong in text], wrong)


class SaylineWithoutServer(unittest.TestCase):
    def test_reads_commands_and_exits_zero(self):
        folder = tempfile.mkdtemp(prefix="sayline-noserver-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        env = dict(os.environ, XDG_RUNTIME_DIR=folder, HOME=folder,
                   PULSE_SERVER="unix:" + os.path.join(folder, "none"))
        say = Sayline(env)
        self.addCleanup(say.kill)
        self.assertEqual(say.next_type(), "ready")
        # Each text is reported done at once, unheard.
        say.send({"text": "Nobody hears this."})
        self.assertEqual(say.next_type(), "done")
        say.send({"action": "stop"})
        say.send({"text": "Nor this."})
        self.assertEqual(say.next_type(), "done")
        self.assertEqual(say.close(), 0)
        self.assertEqual(say.stderr(), b"")
        self.assertEqual(os.listdir(folder), [], "an audio server was started")


if __name__ == "__main__":
    unittest.main()

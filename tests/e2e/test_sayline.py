"""sayline against a private audio server, heard through the sink's monitor."""

import os
import queue
import shutil
import tempfile
import time
import unittest

from pulse import PulseServer
from say_util import Sayline, audible_spans

LONG_TEXT = ("This sentence is long enough to keep the synthesizer busy for several "
             "seconds, so that there is time to interrupt it in the middle of a word.")


class SaylineWithServer(unittest.TestCase):
    maxDiff = None
    @classmethod
    def setUpClass(cls):
        cls.server = PulseServer().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="sayline-e2e-")
        self.say = Sayline(self.server.env)
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.addCleanup(self.say.kill)
        self.assertEqual(self.say.next_type(), "ready")

    def record(self):
        path = os.path.join(self.folder, "monitor.wav")
        recorder = self.server.record(path)
        self.addCleanup(recorder.kill)
        # parec needs a moment before it captures anything.
        time.sleep(0.3)
        return path, recorder

    def finish(self):
        """Ends the input: exit status 0, nothing on standard error."""
        status = self.say.close()
        self.assertEqual(self.say.stderr().decode(errors="replace"), "")
        self.assertEqual(status, 0)

    def test_text_is_heard_between_started_and_done(self):
        path, recorder = self.record()
        self.say.send({"text": "Hello from the speech process."})
        self.assertEqual(self.say.next_type(), "started")
        self.assertEqual(self.say.next_type(), "done")
        self.assertTrue(self.say.quiet_for(0.5))
        recorder.terminate()
        recorder.wait()
        spans, _ = audible_spans(path)
        self.assertTrue(spans, "no sound reached the sink")
        self.finish()

    def test_a_nul_in_a_text_does_not_end_it(self):
        # U+0000 is a character like any other in a JSON string: the words
        # after it are spoken too, which takes seconds rather than a moment.
        self.say.send({"text": "One.\u0000" + LONG_TEXT})
        self.assertEqual(self.say.next_type(), "started")
        started = time.monotonic()
        self.assertEqual(self.say.next_type(timeout=30), "done")
        self.assertGreater(time.monotonic() - started, 3.0)
        self.finish()

    def test_stop_during_speech_gives_one_done_and_silence(self):
        path, recorder = self.record()
        self.say.send({"text": LONG_TEXT})
        self.assertEqual(self.say.next_type(), "started")
        time.sleep(1.0)
        self.say.send({"action": "stop", "text": "not spoken"})
        self.assertEqual(self.say.next_type(), "done")
        # Exactly one "done", and the text of the stop line is not spoken.
        self.assertTrue(self.say.quiet_for(1.5))
        recorder.terminate()
        recorder.wait()
        spans, length = audible_spans(path)
        self.assertTrue(spans, "no sound reached the sink")
        # Left alone the text would sound for several seconds; it fell silent
        # soon after the stop and stayed silent for the last 1.5 s.
        self.assertLess(spans[-1][1], length - 1.2, spans)
        self.assertLess(spans[-1][1] - spans[0][0], 2.5, spans)
        self.finish()

    def test_second_text_interrupts_the_first(self):
        self.say.send({"text": LONG_TEXT})
        self.assertEqual(self.say.next_type(), "started")
        time.sleep(0.5)
        self.say.send({"text": "Second."})
        self.assertEqual([self.say.next_type() for _ in range(3)], ["done", "started", "done"])
        self.assertTrue(self.say.quiet_for(0.5))
        self.finish()

    def test_ignored_lines_and_idle_stop_write_nothing(self):
        for line in [b"not json\n", b"[{\"text\":\"hi\"}]\n", b"\"hi\"\n", b"\n", b"{}\n",
                     b"{\"text\":\"\"}\n", b"{\"text\":7}\n", b"{\"action\":\"STOP\"}\n",
                     b"{\"action\":\"stop\"}\r\n"]:
            self.say.send(line)
        self.finish()
        self.assertEqual(self.say.raw_lines, [b"{\"type\":\"ready\"}\n"])

    def test_end_of_input_during_speech_exits_zero(self):
        self.say.send({"text": LONG_TEXT})
        self.assertEqual(self.say.next_type(), "started")
        self.finish()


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

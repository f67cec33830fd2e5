"""voicelines-models as a user runs it, the package's own when the tests run
against the package, and hearline hearing with what it fetched: a model from
the hub once fetched, which decodes in a child process of hearline's, the
next model the catalogue prefers once it is removed, and Debian's
PocketSphinx model again, in hearline itself, once none is left."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

from harness import models, proc  # noqa: E402
from harness.hear_util import (HearlineRun, heard_by_each_engine, language_env,  # noqa: E402
                               reaches_the_end, recordings)
from harness.pulse import pulse_server  # noqa: E402



class ModelsTest(unittest.TestCase):
    def setUp(self):
        if models.engine() != "hub":
            self.skipTest("the test model is fetched for the tests with a model from the hub")
        # The test model's caches, copied: a fetch there finds the files
        # it needs and checks them, as a second fetch does.
        self.folder = tempfile.mkdtemp(prefix="voicelines-models-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        shutil.copytree(os.environ["VOICELINES_TEST_MODELS"], self.folder, symlinks=True,
                        dirs_exist_ok=True)
        self.caches = models.caches(self.folder)

    def command(self, *words):
        command, path = models.models_command()
        env = dict(os.environ, PYTHONPATH=path, **self.caches)
        done = subprocess.run(command + list(words), env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=600)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def heard_with_a_child(self, server):
        """Whether hearline heard a recording with a decoder in a child
        process of its own."""
        path, truth = recordings()[1]
        run = HearlineRun(server.env, dict(language_env("en_US"), **self.caches))
        try:
            self.assertTrue(run.wait_for_type("ready", 30))
            started = run.started
            self.assertEqual(server.play(path).wait(timeout=60), 0)
            self.assertTrue(run.wait_settled(started, covered=reaches_the_end(truth)))
            children = proc.children(run.process.pid)
        finally:
            status, _ = run.stop()
        self.assertEqual((status, run.stderr, run.of_type("error")), (0, b"", []))
        return len(children) == 1

    @heard_by_each_engine
    def test_a_fetched_model_is_heard_with_and_a_removed_one_no_more(self):
        self.command("fetch", models.TEST_MODEL)
        listed = self.command("list")
        self.assertRegex(listed, r"%s +en +ready" % models.TEST_MODEL.replace(".", r"\."))
        with pulse_server() as server:
            self.assertTrue(self.heard_with_a_child(server))
            self.assertIn("removed", self.command("remove", "en"))
            self.assertRegex(self.command("list"),
                             r"%s +en +not fetched" % models.TEST_MODEL.replace(".", r"\."))
            self.assertFalse(self.heard_with_a_child(server))

    @heard_by_each_engine
    def test_a_whisper_model_serves_once_the_preferred_one_is_removed(self):
        # Whisper's own checkpoint, made into ONNX by voicelines-models as a
        # user fetches it.
        whisper = "openai/whisper-tiny.en"
        self.command("fetch", whisper)
        self.assertIn("removed", self.command("remove", models.TEST_MODEL))
        self.assertRegex(self.command("list"), r"%s +en +ready" % whisper.replace(".", r"\."))
        with pulse_server() as server:
            self.assertTrue(self.heard_with_a_child(server))


if __name__ == "__main__":
    unittest.main()

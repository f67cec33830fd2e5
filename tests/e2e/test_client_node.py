"""The Node.js client library (clients/node) against the real programs and a
private audio server.

Each test runs a case of client_node_cases.mjs, which drives the programs
(or scripted_program.py, a stand-in that misbehaves as it is told) through
the library and checks what the library promises a host; this side plays
the recordings into the microphone when the case asks, and judges the words
heard with the helpers the other end-to-end tests use. A case that passes
writes nothing to its standard error.
"""

import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

# The helpers the tests share with the benchmarks and scripts.
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, ROOT)

from harness.contract import program_path
from harness.hear_util import (decodes_speech, heard_words, reaches_the_end, recordings,
                               word_error_rate)
from harness.pulse import ServerPerClass
from test_hearline import SENTENCE_PAUSES, SENTENCES, continuity_faults

CASES = os.path.join(HERE, "client_node_cases.mjs")
SCRIPTED = os.path.join(HERE, "scripted_program.py")
PACKAGED_MODEL = "/usr/share/pocketsphinx/model/en-us"
# Long enough to be cut off while it sounds.
LONG_TEXT = ("This sentence is long enough to keep the synthesizer busy for several seconds, "
             "so that there is time to interrupt it in the middle of a word.")
# What a case may take at most, against a hang: the longest plays 20 s.
CASE_LIMIT_SEC = 90
# Against a hang: a process that ends comes to its end long before.
END_LIMIT_SEC = 15


def ended(pid):
    """Whether the process `pid` has ended: gone, or a zombie nobody reaped."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rpartition(")")[2].split()[0] == "Z"
    except FileNotFoundError:
        return True


class NodeCase:
    """One run of a case; its lines are read on a thread as they come, and
    its standard error on another."""

    def __init__(self, env, name, new_session=False, **settings):
        settings.update(hearline=program_path("hearline"), sayline=program_path("sayline"),
                        scripted=SCRIPTED)
        self.process = subprocess.Popen(
            ["node", "--expose-gc", CASES, name, json.dumps(settings)], env=env, cwd=HERE,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            start_new_session=new_session)
        self.lines = queue.Queue()
        self.output = []
        self.errors = []
        self.readers = [threading.Thread(target=self._read, daemon=True),
                        threading.Thread(target=self._read_errors, daemon=True)]
        for reader in self.readers:
            reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.output.append(line)
            try:
                self.lines.put(json.loads(line))
            except ValueError:
                self.lines.put({"unreadable": line})
        self.lines.put(None)

    def _read_errors(self):
        for line in self.process.stderr:
            self.errors.append(line)

    def _join(self):
        for reader in self.readers:
            reader.join(5)

    def _next(self, timeout):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def failure(self, what):
        self.process.kill()
        self.process.wait()
        self._join()
        return AssertionError("%s\n--- output:\n%s--- standard error:\n%s"
                              % (what, "".join(self.output), "".join(self.errors)))

    def wait_step(self, name, timeout=60):
        line = self._next(timeout)
        if line != {"step": name}:
            raise self.failure("expected the step %r, got %r" % (name, line))

    def wait_partial(self, covered, timeout=60):
        """Takes the partials the case prints until one satisfies
        covered([its text]); returns that text."""
        deadline = time.monotonic() + timeout
        while True:
            line = self._next(max(0.0, deadline - time.monotonic()))
            if not line or "partial" not in line:
                raise self.failure("no partial reached the end; then %r" % (line,))
            if covered([line["partial"]]):
                return line["partial"]

    def answer(self, line="go"):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def result(self):
        """The case's result, past any partial it printed after the last
        step; fails with its output unless it ended with 0, having written
        nothing to its standard error."""
        line = self._next(CASE_LIMIT_SEC)
        while line and "partial" in line:
            line = self._next(CASE_LIMIT_SEC)
        try:
            status = self.process.wait(timeout=END_LIMIT_SEC)
        except subprocess.TimeoutExpired:
            status = None
        self._join()
        if status != 0 or not line or "result" not in line or self.errors:
            raise self.failure("the case ended with %r" % status)
        return line["result"]

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self._join()
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            stream.close()


class NodeClientTest(ServerPerClass, unittest.TestCase):
    maxDiff = None

    def run_case(self, name, env=None, **settings):
        case = NodeCase(env or self.server.env, name, **settings)
        self.addCleanup(case.close)
        return case

    def assert_ends(self, pid):
        deadline = time.monotonic() + END_LIMIT_SEC
        while not ended(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(ended(pid), "process %d still runs" % pid)

    def play(self, path):
        self.assertEqual(self.server.play(path).wait(timeout=60), 0, path)

    @decodes_speech
    def test_said_sentences_reach_the_text_once_each_in_order(self):
        # One pause too short to end a phrase, one close to the 1.5 s after
        # which a phrase is final, where it may or may not be.
        sentences, pauses = SENTENCES[:3], SENTENCE_PAUSES[:2]
        result = self.run_case("converse", sentences=sentences, pauses=pauses).result()
        finals = result["finals"]
        self.assertEqual(continuity_faults(sentences, finals), [], finals)

    def test_a_burst_of_texts_resolves_every_utterance_in_order(self):
        self.run_case("burst", long=LONG_TEXT).result()

    def test_a_program_killed_under_the_client_fails_what_waits_on_it(self):
        self.run_case("killed", long=LONG_TEXT).result()

    def test_stop_and_close_kill_a_program_that_does_not_end(self):
        # The stand-in that reads nothing and ignores SIGTERM, and the real
        # programs stopped with SIGSTOP.
        for way in ("scripted", "stopped"):
            with self.subTest(way):
                self.run_case("unending", way=way).result()

    def test_texts_to_a_sayline_that_reads_nothing_give_way_and_never_block(self):
        for way in ("scripted", "stopped"):
            with self.subTest(way):
                self.run_case("superseded", way=way).result()

    def test_a_line_without_end_is_dropped_and_memory_stays_bounded(self):
        self.run_case("dropped").result()

    def test_a_failure_nobody_asked_for_surfaces_once(self):
        self.run_case("failures").result()

    def test_ctrl_c_reaches_the_host_and_leaves_the_programs_to_it(self):
        # The case leads a process group of its own, as a host in a
        # terminal does; Ctrl-C there is SIGINT to the whole group.
        case = self.run_case("processGroup", new_session=True)
        case.wait_step("ready")
        os.killpg(case.process.pid, signal.SIGINT)
        case.answer()
        case.result()

    def test_node_exits_by_itself_once_no_client_has_work(self):
        # A Sayline never closed does not hold the host up, and sayline
        # ends as its input does; a Hearline holds it up until it is
        # stopped, though nothing but its events waits for it.
        self.assert_ends(self.run_case("forgotten").result()["pid"])
        self.assertIsInstance(self.run_case("listening").result()["text"], str)

    def test_commands_sayline_ignores_are_refused_and_stop_has_a_time_limit(self):
        self.run_case("commands").result()

    def test_the_repeat_of_a_final_is_skipped(self):
        self.run_case("repeatedFinal").result()

    @decodes_speech
    def test_stop_keeps_the_open_phrase_heard_with_a_model_folder(self):
        # Debian's English model given as the model of another language. The
        # stop comes as soon as a partial shows the recording heard to its
        # end, long before its phrase would be final.
        path, truth = recordings()[0]
        heard_to_the_end = reaches_the_end(truth, tail=4, least=2, share=0.5)
        temporary = tempfile.mkdtemp(prefix="voicelines-node-")
        self.addCleanup(shutil.rmtree, temporary, ignore_errors=True)
        case = self.run_case("openPhrase", dict(self.server.env, TMPDIR=temporary),
                             language="fr-FR", modelFolder=PACKAGED_MODEL)
        case.wait_step("ready")
        self.play(path)
        case.wait_partial(heard_to_the_end)
        case.answer("stop")
        result = case.result()
        stopped, pending = result["stopped"], result["pending"]
        # The data folder that showed hearline the model went with it.
        self.assertEqual(os.listdir(temporary), [])
        # The recording's last words are there, whatever else was misheard.
        self.assertTrue(heard_to_the_end([stopped]), (truth[-4:], stopped))
        if pending == "":
            # The phrase became final before the stop reached hearline, which
            # a busy machine can delay by a second and a half: the stop then
            # had no open phrase to keep.
            self.skipTest("the phrase was final before the stop: %r" % result)
        self.assertTrue(stopped.endswith(pending), result)

    @unittest.skipUnless(shutil.which("npm"), "npm is not installed")
    def test_the_package_installed_with_npm_reads_aloud(self):
        # Packed and installed as a host's project installs it, offline; the
        # example, copied into that project, can only load it from there.
        project = tempfile.mkdtemp(prefix="voicelines-node-project-")
        self.addCleanup(shutil.rmtree, project, ignore_errors=True)
        env = dict(self.server.env, npm_config_cache=os.path.join(project, ".npm"),
                   npm_config_update_notifier="false", VOICELINES_BIN=os.environ.get(
                       "VOICELINES_BIN", os.path.join(ROOT, "build")))

        def run(*command):
            done = subprocess.run(command, cwd=project, env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True, timeout=60)
            self.assertEqual(done.returncode, 0, "%s:\n%s" % (" ".join(command), done.stdout))
            return done.stdout

        with open(os.path.join(project, "package.json"), "w") as manifest:
            json.dump({"name": "host", "version": "1.0.0", "private": True}, manifest)
        run("npm", "pack", "--pack-destination", project, os.path.join(ROOT, "clients", "node"))
        tarballs = [name for name in os.listdir(project) if name.endswith(".tgz")]
        self.assertEqual(len(tarballs), 1, tarballs)
        run("npm", "install", "--offline", "--no-audit", "--no-fund", "./" + tarballs[0])
        shutil.copy(os.path.join(ROOT, "examples", "read_aloud.js"), project)
        told = run("node", "read_aloud.js")
        self.assertIn("first: began to sound, cut off", told)
        self.assertIn("second: began to sound, finished", told)

    @decodes_speech
    def test_a_host_that_reads_nothing_for_20_s_misses_nothing(self):
        played = [recordings()[index] for index in (0, 2, 3, 1)]  # 21.4 s of speech
        case = self.run_case("unread")
        case.wait_step("ready")
        for path, _ in played:
            self.play(path)
            time.sleep(0.5)
        # The case stops once the last final has come.
        case.answer("stop")
        result = case.result()
        truth = [word for _, words in played for word in words]
        heard = heard_words([result["text"]])
        self.assertLessEqual(word_error_rate(truth, heard), 0.45, result)


if __name__ == "__main__":
    unittest.main()

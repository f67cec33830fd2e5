"""Faults and bad input: what hosts and machines do to both processes.

Each process must hold up: no crash, no hang, exit status 0 when it ends by
itself, the broken-pipe signal when the host stops reading, and nothing ever
on standard error.
"""

import array
import fcntl
import json
import os
import random
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import termios
import time
import unittest

# The helpers the tests share with the benchmarks and scripts.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

from harness import contract, models, proc, pulse
from harness.hear_util import (HearlineRun, decodes_speech, heard_by_each_engine, language_env,
                               recordings)
from harness.say_util import Sayline

HEARLINE = contract.program_path("hearline")
SAYLINE = contract.program_path("sayline")


def scratch(test, prefix):
    """A new folder that goes with the test."""
    folder = tempfile.mkdtemp(prefix=prefix)
    test.addCleanup(shutil.rmtree, folder, ignore_errors=True)
    return folder


def no_server_env(test):
    """An environment in which no audio server can be reached or started."""
    runtime = scratch(test, "voicelines-noserver-")
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime, HOME=runtime,
               PULSE_SERVER="unix:" + os.path.join(runtime, "none"))
    return env


def spawn(binary, env):
    """Starts a process with every stream piped, as a host starts it."""
    return subprocess.Popen([binary], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


PACKAGED_MODEL = "/usr/share/pocketsphinx/model/en-us"


def model_copy(test, spoilt=None, spoil=None):
    """A data folder holding Debian's US English model installed for fr-FR:
    links to the packaged files, except `spoilt` (a path inside the model),
    which is a real copy that spoil(path) damages. Without one, every file is
    a real copy: a sound model that is not the packaged one."""
    home = scratch(test, "hearline-model-")
    folder = os.path.join(home, "pocketsphinx", "model", "fr-FR")
    for parent, _, files in os.walk(PACKAGED_MODEL):
        target = os.path.join(folder, os.path.relpath(parent, PACKAGED_MODEL))
        os.makedirs(target, exist_ok=True)
        for name in files:
            source = os.path.join(parent, name)
            relative = os.path.relpath(source, PACKAGED_MODEL)
            if spoilt is None or relative == spoilt:
                shutil.copyfile(source, os.path.join(target, name))
            else:
                os.symlink(source, os.path.join(target, name))
    if spoilt is not None:
        spoil(os.path.join(folder, spoilt))
    return home


def hub_model_copy(test, spoilt, spoil):
    """Model caches holding the test's model from the hub (harness/models.py),
    the hub's files as links to the test's, and what was made of them as
    links too, except `spoilt` (a file's name there), which is a real copy
    that spoil(path) damages."""
    source = os.environ["VOICELINES_TEST_MODELS"]
    copy = scratch(test, "hearline-hub-model-")
    for parent, _, files in os.walk(source):
        target = os.path.join(copy, os.path.relpath(parent, source))
        os.makedirs(target, exist_ok=True)
        for name in files:
            path = os.path.join(parent, name)
            if name == spoilt and "voicelines" in parent:
                shutil.copyfile(path, os.path.join(target, name))
                spoil(os.path.join(target, name))
            elif os.path.islink(path):
                os.symlink(os.readlink(path), os.path.join(target, name))
            else:
                os.symlink(path, os.path.join(target, name))
    return models.caches(copy)


def scattered_bytes(path):
    chance = random.Random(1)
    size = os.path.getsize(path)
    with open(path, "r+b") as spoilt:
        for _ in range(2000):
            spoilt.seek(chance.randrange(size))
            spoilt.write(bytes([chance.randrange(256)]))


def truncated(path):
    os.truncate(path, os.path.getsize(path) // 2)


def replaced_by(content):
    def spoil(path):
        with open(path, "wb") as spoilt:
            spoilt.write(content)
    return spoil


def built_shim(test, name):
    """tests/e2e/NAME.c built into a library to preload, in a folder that
    goes with the test."""
    folder = scratch(test, "voicelines-shim-")
    shim = os.path.join(folder, name + ".so")
    subprocess.run(["cc", "-shared", "-fPIC", "-o", shim,
                    os.path.join(os.path.dirname(os.path.abspath(__file__)), name + ".c"),
                    "-ldl"], check=True)
    return shim


# An engine's child that takes nothing and says nothing for 10 s, while a
# text waits for it, is given up: a wait that ends well within this did not
# wait for the child's patience.
WITHIN_CHILDS_PATIENCE_SEC = 5


def is_running(pid):
    """Whether the process is there and not a zombie left for init to reap."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def assert_all_end(test, pids):
    """Asserts that the processes end, within a few seconds."""
    deadline = time.monotonic() + 5
    while any(map(is_running, pids)) and time.monotonic() < deadline:
        time.sleep(0.05)
    test.assertFalse(any(map(is_running, pids)))


def hostile_lines():
    """Lines no host should send, each followed by a line feed."""
    return [
        b"x" * (16 << 20),                      # a 16 MiB line
        b"[" * 1_000_000,                       # a million open brackets
        b"{\"a\":" * 200_000 + b"1" + b"}" * 200_000,  # deep but valid nesting
        b"{\"text\":\"nul\x00inside\"}",        # a raw NUL inside a string: not JSON
        b"\x00\x00\x00",
        b"\xff\xfe\xfd\x80\xc0\xaf",
        b"{\"action\":\"\xed\xa0\x80stop\"}",
        b"\r\r\r",
        b"",
    ]


class Reader(threading.Thread):
    """Collects a process's output lines as (time, event) pairs. A line that
    breaks the contract ends the reading, and types() raises it."""

    def __init__(self, process):
        super().__init__(daemon=True)
        self.stream = process.stdout
        self.program = os.path.basename(process.args[0])
        self.events = []
        self.violation = None
        self.start()

    def run(self):
        try:
            for line in self.stream:
                self.events.append((time.monotonic(), contract.event(self.program, line)))
        except contract.Violation as violation:
            self.violation = violation

    def types(self):
        if self.violation is not None:
            raise self.violation
        return [event["type"] for _, event in self.events]


def pipe_fill(read_end):
    """Bytes waiting in a pipe."""
    waiting = array.array("i", [0])
    fcntl.ioctl(read_end, termios.FIONREAD, waiting)
    return waiting[0]


def peak_rss_kib_of_children():
    return resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss


# A sentence in each voice's language: flite speaks US English, espeak-ng
# German.
def peak_after_a_long_line(process, byte):
    """Writes 256 MiB of `byte` with no line feed; the process's peak
    resident memory afterwards, in KiB."""
    block = byte * (1 << 20)
    for _ in range(256):
        process.stdin.write(block)
    process.stdin.flush()
    with open("/proc/%d/status" % process.pid) as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))


SPOKEN = [
    ("en_US", "This sentence goes on for a while so that the server can die under it. "),
    ("de_DE", "Dieser Satz dauert eine Weile, damit der Server mitten darin sterben kann. "),
]


class SaylineFaults(unittest.TestCase):
    def test_hostile_input_and_a_burst_of_commands_without_a_server(self):
        # Without a server every text is answered with "done" at once, so the
        # count of "done" lines tells how many commands were carried out.
        process = spawn(SAYLINE, no_server_env(self))
        reader = Reader(process)
        payload = bytearray()
        expected = 0
        for line in hostile_lines():
            payload += line + b"\n"
        payload += b'{"text":"' + b"a" * (16 << 20) + b'"}\n'  # a 16 MiB text
        expected += 1
        payload += b'{"text":"\xff\xfe broken"}\n'  # repaired, then spoken
        expected += 1
        for i in range(10_000):
            payload += json.dumps({"text": "command %d" % i, "n": i}).encode() + b"\n"
            payload += b"[not a command]\n"
        expected += 10_000
        payload += b'{"text":"last line without a line feed"}'
        writer = threading.Thread(target=lambda: process.stdin.write(bytes(payload)))
        writer.start()
        # Reports come from the synthesizer's own thread and the end of input
        # ends the process without waiting for them, so the input stays open
        # until every command has been answered.
        deadline = time.monotonic() + 300
        while reader.types().count("done") < expected and time.monotonic() < deadline:
            time.sleep(0.1)
        writer.join()
        self.assertEqual(reader.types().count("done"), expected)
        process.stdin.close()
        status = process.wait(timeout=60)
        reader.join(timeout=10)
        self.assertEqual(process.stderr.read().decode(errors="replace"), "")
        self.assertEqual(status, 0)
        types = reader.types()
        self.assertEqual(types[0], "ready")
        self.assertNotIn("started", types)
        # The last line counts once its input ends; its "done" may be cut off.
        self.assertIn(types.count("done"), (expected, expected + 1))
        print("\nsayline peak memory over 32 MiB of hostile input and 10,000 commands: %d KiB"
              % peak_rss_kib_of_children())

    def test_closed_output_ends_the_process_at_its_next_event(self):
        process = spawn(SAYLINE, no_server_env(self))
        self.assertEqual(contract.event("sayline", process.stdout.readline()), {"type": "ready"})
        process.stdout.close()
        process.stdin.write(b'{"text":"nobody is listening"}\n')
        process.stdin.flush()
        status = process.wait(timeout=10)
        self.assertEqual(status, -signal.SIGPIPE)
        self.assertEqual(process.stderr.read(), b"")
        process.stdin.close()

    def test_server_killed_during_speech_and_started_again(self):
        for locale, sentence in SPOKEN:
            with self.subTest(locale):
                self.server_killed_during_speech(language_env(locale), sentence)

    def server_killed_during_speech(self, language, sentence):
        server = pulse.PulseServer()
        try:
            server.start()
            process = spawn(SAYLINE, dict(server.env, **language))
            reader = Reader(process)
            long_text = sentence * 5
            process.stdin.write(json.dumps({"text": long_text}).encode() + b"\n")
            process.stdin.flush()
            deadline = time.monotonic() + 10
            while "started" not in reader.types() and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertIn("started", reader.types())
            server.kill()
            time.sleep(0.5)
            process.stdin.write(b'{"text":"while the server is gone"}\n')
            process.stdin.flush()
            time.sleep(0.5)
            server.start()
            process.stdin.write(b'{"text":"after the server is back"}\n')
            process.stdin.flush()
            time.sleep(2)
            process.stdin.close()
            status = process.wait(timeout=15)
            self.assertEqual(process.stderr.read().decode(errors="replace"), "")
            self.assertEqual(status, 0)
        finally:
            server.stop()

    def test_a_voice_stopped_between_texts_costs_one_text_at_most(self):
        # The voice's process is stopped between texts; a text too large for
        # the channel's buffer is sent to it. Alone it gets its "done" once
        # the child has taken nothing for its patience; with a stop after
        # it, at once. The text that first finds the child hung (the next
        # one, when the stop came before the large text reached the child)
        # costs that much, and the one after it is spoken by another child.
        large = "Hallo Welt, hier spricht die Stimme. " * 8000

        def until_done(say):
            kinds = [say.next_type(60)]
            while kinds[-1] == "started":
                kinds.append(say.next_type(60))
            return kinds

        for stopped_after in (False, True):
            with self.subTest(stop=stopped_after), pulse.pulse_server() as server:
                say = Sayline(dict(server.env, **language_env("de_DE")))
                try:
                    self.assertEqual(say.next_type(), "ready")
                    say.send({"text": "Hallo Welt."})
                    self.assertEqual([say.next_type(20), say.next_type(20)], ["started", "done"])
                    os.kill(proc.voice_processes(say.process.pid, "--serve-espeak-ng")[0],
                            signal.SIGSTOP)
                    say.send({"text": large})
                    if stopped_after:
                        sent = time.monotonic()
                        say.send({"action": "stop"})
                    at, kind = say.next_event(60)
                    self.assertEqual(kind, "done")
                    if stopped_after:
                        self.assertLess(at - sent, WITHIN_CHILDS_PATIENCE_SEC)
                    say.send({"text": "Noch einmal."})
                    self.assertIn(until_done(say), (["done"], ["started", "done"]))
                    say.send({"text": "Zum dritten Mal."})
                    self.assertEqual(until_done(say), ["started", "done"])
                    self.assertEqual(say.close(), 0)
                    self.assertEqual(say.stderr(), b"")
                finally:
                    say.kill()

    def test_a_stop_or_a_newer_text_ends_a_hung_voice_at_once(self):
        # The voice's process stops in the middle of a long text: a stop, or
        # a newer text, still ends that text at once, not once the child's
        # patience has run out, and the newer text starts at once as well,
        # spoken by another child.
        for what in ("stop", "newer text"):
            with self.subTest(what), pulse.pulse_server() as server:
                say = Sayline(dict(server.env, **language_env("de_DE")))
                try:
                    self.assertEqual(say.next_type(), "ready")
                    say.send({"text": "Hallo Welt, hier spricht die Stimme. " * 20})
                    self.assertEqual(say.next_type(20), "started")
                    os.kill(proc.voice_processes(say.process.pid, "--serve-espeak-ng")[0],
                            signal.SIGSTOP)
                    sent = time.monotonic()
                    say.send({"action": "stop"} if what == "stop" else {"text": "Noch einmal."})
                    at, kind = say.next_event(60)
                    self.assertEqual(kind, "done")
                    self.assertLess(at - sent, WITHIN_CHILDS_PATIENCE_SEC)
                    if what == "newer text":
                        at, kind = say.next_event(60)
                        self.assertEqual(kind, "started")
                        self.assertLess(at - sent, WITHIN_CHILDS_PATIENCE_SEC)
                        self.assertEqual(say.next_type(20), "done")
                    self.assertEqual(say.close(), 0)
                    self.assertEqual(say.stderr(), b"")
                finally:
                    say.kill()

    def test_a_voice_that_never_answers_delays_no_other_language(self):
        # flite's process stops as it starts and never says what it serves.
        # A German text, which espeak-ng speaks, never waits for it; a US
        # English one falls to espeak-ng once flite's start is given up.
        if "ASAN_OPTIONS" in os.environ:
            # The sanitizers' runtime must be the first library loaded.
            self.skipTest("not under a sanitizer")
        shim = built_shim(self, "freeze_role")
        with pulse.pulse_server() as server:
            frozen = dict(server.env, LD_PRELOAD=shim, VOICELINES_FREEZE_ROLE="--serve-flite")
            german = Sayline(dict(frozen, **language_env("de_DE")))
            english = Sayline(dict(frozen, **language_env("en_US")))
            try:
                for say in (german, english):
                    self.assertEqual(say.next_type(), "ready")
                    say.send({"text": "Hello world."})
                at, kind = german.next_event(60)
                self.assertEqual(kind, "started")
                self.assertLess(at - german.started_at, 10)
                self.assertEqual(german.next_type(20), "done")
                self.assertEqual([english.next_type(60), english.next_type(20)],
                                 ["started", "done"])
                for say in (german, english):
                    self.assertEqual(say.close(), 0)
                    self.assertEqual(say.stderr(), b"")
            finally:
                german.kill()
                english.kill()

    def test_the_voices_end_with_sayline_however_it_ends(self):
        # The engines speak in processes of their own, which end with
        # sayline: at the end of its input, and when it is killed, even while
        # they are stopped themselves.
        with pulse.pulse_server() as server:
            for how in ["end of input", "killed", "killed with its voices stopped"]:
                with self.subTest(how):
                    process = spawn(SAYLINE, dict(server.env, **language_env("de_DE")))
                    reader = Reader(process)
                    process.stdin.write(b'{"text":"Hallo Welt, hier spricht die Stimme."}\n')
                    process.stdin.flush()
                    deadline = time.monotonic() + 10
                    while "started" not in reader.types() and time.monotonic() < deadline:
                        time.sleep(0.02)
                    self.assertIn("started", reader.types())
                    helpers = proc.children(process.pid)
                    self.assertGreaterEqual(len(helpers), 2)
                    if how == "end of input":
                        process.stdin.close()
                        self.assertEqual(process.wait(timeout=10), 0)
                    else:
                        if how.endswith("stopped"):
                            for helper in helpers:
                                os.kill(helper, signal.SIGSTOP)
                        process.kill()
                        process.wait(timeout=10)
                        process.stdin.close()
                    assert_all_end(self, helpers)
                    self.assertEqual(process.stderr.read(), b"")

    def test_a_server_that_stops_answering_costs_one_text(self):
        # The server stops (a stopped process, or a session manager gone with
        # the stream on no device) while a text is spoken: the text gets its
        # "done" (5 s after the server's last answer), and once the server
        # answers again the next text is spoken.
        for locale, sentence in SPOKEN:
            with self.subTest(locale), pulse.pulse_server() as server:
                process = spawn(SAYLINE, dict(server.env, **language_env(locale)))
                reader = Reader(process)
                send = lambda text: (process.stdin.write(
                    json.dumps({"text": text}).encode() + b"\n"), process.stdin.flush())

                def dones(count, limit):
                    deadline = time.monotonic() + limit
                    while reader.types().count("done") < count and time.monotonic() < deadline:
                        time.sleep(0.02)
                    return reader.types().count("done") >= count

                send(sentence)
                self.assertTrue(dones(1, 20))
                stopped = [p for p in server.processes
                           if p.args[0] in ("pulseaudio", "pipewire", "pipewire-pulse")]
                for server_process in stopped:
                    server_process.send_signal(signal.SIGSTOP)
                send(sentence * 3)
                self.assertTrue(dones(2, 60))
                for server_process in stopped:
                    server_process.send_signal(signal.SIGCONT)
                time.sleep(0.5)
                before = len(reader.types())
                send(sentence)
                self.assertTrue(dones(3, 20))
                self.assertEqual(reader.types()[before:], ["started", "done"])
                process.stdin.close()
                self.assertEqual(process.wait(timeout=15), 0)
                self.assertEqual(process.stderr.read(), b"")

    def test_a_line_without_end_costs_no_memory(self):
        # A line that cannot begin a command is dropped as it streams; only
        # a command's line is held, up to 64 MiB.
        process = spawn(SAYLINE, no_server_env(self))
        reader = Reader(process)
        peak_kib = peak_after_a_long_line(process, b"\0")
        process.stdin.write(b"\n")
        process.stdin.close()
        self.assertEqual(process.wait(timeout=10), 0)
        self.assertEqual(process.stderr.read(), b"")
        reader.join(timeout=10)
        self.assertLess(peak_kib, 50 * 1024)

    def test_a_server_that_never_answers(self):
        # Connecting and setting up give up after 5 s each, so the first text
        # is answered, and the end of input ends the process without waiting
        # on the server: libpulse alone would wait 30 s, more than the wait
        # for the end allows.
        for locale, _ in SPOKEN:
            with self.subTest(locale), pulse.mute_server() as env:
                env = dict(env, **language_env(locale))
                process = spawn(SAYLINE, env)
                reader = Reader(process)
                sent = time.monotonic()
                process.stdin.write(b'{"text":"is anybody there"}\n')
                process.stdin.flush()
                while "done" not in reader.types() and time.monotonic() < sent + 100:
                    time.sleep(0.05)
                self.assertEqual(reader.types(), ["ready", "done"])
                process.stdin.write(b'{"text":"still nobody"}\n')
                process.stdin.flush()
                time.sleep(0.2)
                process.stdin.close()
                status = process.wait(timeout=20)
                self.assertEqual(process.stderr.read().decode(errors="replace"), "")
                self.assertEqual(status, 0)


class HearlineFaults(unittest.TestCase):
    def test_hostile_input_is_ignored_and_stop_still_works(self):
        process = spawn(HEARLINE, no_server_env(self))
        reader = Reader(process)
        payload = b"".join(line + b"\n" for line in hostile_lines())
        payload += b"stop now\nsto\n\xc2\xa0\tStOp\r\nnever read\n"
        writer = threading.Thread(target=lambda: process.stdin.write(payload))
        writer.start()
        status = process.wait(timeout=60)
        self.assertEqual(process.stderr.read().decode(errors="replace"), "")
        self.assertEqual(status, 0)
        reader.join(timeout=10)
        types = reader.types()
        self.assertEqual(types, ["error"])
        self.assertTrue(reader.events[0][1]["message"].startswith("Audio engine failed to start: "))
        try:
            process.stdin.close()
        except BrokenPipeError:
            pass
        writer.join(timeout=10)

    def test_a_line_without_end_costs_no_memory(self):
        # Only a stop line matters to hearline, and a line is known not to be
        # one from its first bytes: 256 MiB of one line must not be kept. (No
        # model for the language, so none is loaded meanwhile.)
        process = spawn(HEARLINE, dict(no_server_env(self), **language_env("xx_XX")))
        reader = Reader(process)
        peak_kib = peak_after_a_long_line(process, b"x")
        process.stdin.write(b"\n STOP \r\n")
        process.stdin.close()
        self.assertEqual(process.wait(timeout=10), 0)
        self.assertEqual(process.stderr.read(), b"")
        reader.join(timeout=10)
        self.assertEqual(reader.types(), ["error"])
        self.assertLess(peak_kib, 64 * 1024)

    def test_a_server_that_never_answers_is_a_start_failure(self):
        with pulse.mute_server() as env:
            process = spawn(HEARLINE, env)
            reader = Reader(process)
            started = time.monotonic()
            while not reader.events and time.monotonic() < started + 60:
                time.sleep(0.05)
            self.assertEqual(reader.types(), ["error"])
            self.assertEqual(reader.events[0][1]["message"],
                             "Audio engine failed to start: Timeout")
            process.stdin.write(b"stop\n")
            process.stdin.close()
            self.assertEqual(process.wait(timeout=10), 0)
            self.assertEqual(process.stderr.read(), b"")

    @heard_by_each_engine
    def test_a_damaged_hub_model_never_takes_the_process_down(self):
        # Each spoils a file that voicelines-models made of the model, in a
        # way that crashes the engine or leaves it nothing to load. (Bytes
        # scattered over the weights load, and make the engine write
        # nonsense, as a wrong model would.)
        if models.engine() != "hub":
            self.skipTest("a model from the hub: its files")
        cases = [
            ("a truncated encoder", "encoder.onnx", truncated),
            ("the decoder cut short", "decoder.onnx", truncated),
            ("an encoder of random bytes", "encoder.onnx",
             replaced_by(random.Random(3).randbytes(4096))),
            ("no tokens", "tokens.txt", replaced_by(b"")),
            ("nothing: a sound copy", None, None),
        ]
        path, _ = recordings()[1]
        with pulse.pulse_server() as server:
            for what, spoilt, spoil in cases:
                with self.subTest(what):
                    run = HearlineRun(server.env, dict(language_env("en_US"),
                                                       **hub_model_copy(self, spoilt, spoil)))
                    try:
                        self.assertTrue(run.wait_for_type("ready", 30) or run.of_type("error"))
                        self.assertEqual(server.play(path).wait(timeout=60), 0)
                        want = "final" if spoilt is None else "error"
                        self.assertTrue(run.wait_for_type(want, 120),
                                        [e for _, e in run.events if e["type"] != "level"][-4:])
                        helpers = proc.children(run.process.pid)
                    finally:
                        status, _ = run.stop()
                    self.assertEqual((status, run.stderr, run.bad_lines), (0, b"", []))
                    assert_all_end(self, helpers)
                    errors = [event["message"] for _, event in run.of_type("error")]
                    if spoilt is None:
                        self.assertEqual(errors, [])
                        self.assertEqual(len(helpers), 1)
                    else:
                        self.assertEqual(errors, ["The speech model could not be loaded"])
                        self.assertEqual(run.of_type("partial") + run.of_type("final"), [])

    @decodes_speech
    def test_a_damaged_model_never_takes_the_process_down(self):
        # Each spoils a file of a model installed for another locale in a way
        # that crashes the engine, makes it end the process, or leaves it
        # without a word it could ever say.
        cases = [
            ("random bytes in the language model", "en-us.lm.bin", scattered_bytes),
            ("a truncated mdef", "en-us/mdef", truncated),
            ("a truncated transition_matrices", "en-us/transition_matrices", truncated),
            ("an empty dictionary", "cmudict-en-us.dict", replaced_by(b"")),
            ("a random dictionary", "cmudict-en-us.dict",
             replaced_by(random.Random(2).randbytes(4096))),
            ("nothing: a sound copy", None, None),
        ]
        path, _ = recordings()[1]
        with pulse.pulse_server() as server:
            for what, spoilt, spoil in cases:
                with self.subTest(what):
                    run = HearlineRun(server.env, dict(language_env("fr_FR"),
                                                       XDG_DATA_HOME=model_copy(self, spoilt, spoil)))
                    try:
                        self.assertTrue(run.wait_for_type("ready", 30) or run.of_type("error"))
                        self.assertEqual(server.play(path).wait(timeout=60), 0)
                        want = "final" if spoilt is None else "error"
                        # A check that makes the engine spin is given up after
                        # 20 s of its CPU time, which a busy machine gives it
                        # slowly.
                        self.assertTrue(run.wait_for_type(want, 120),
                                        [e for _, e in run.events if e["type"] != "level"][-4:])
                        time.sleep(1.0)
                        helpers = proc.children(run.process.pid)
                    finally:
                        status, _ = run.stop()
                    self.assertEqual(run.stderr, b"")
                    self.assertEqual(status, 0)
                    # A model of its own decodes in a process of its own,
                    # which ends with hearline.
                    if spoilt is None:
                        self.assertEqual(len(helpers), 1)
                    assert_all_end(self, helpers)
                    self.assertEqual(run.bad_lines, [])
                    errors = [event for _, event in run.of_type("error")]
                    if spoilt is None:
                        self.assertEqual(errors, [])
                    else:
                        self.assertEqual(len(errors), 1, errors)
                        self.assertEqual(run.of_type("partial") + run.of_type("final"), [])

    @decodes_speech
    def test_a_model_of_its_own_outlasts_a_stop_and_ends_with_hearline(self):
        # The decoder's process is given its own CPU time, not the time that
        # passes: hearline stopped while audio comes in costs it nothing.
        # And it ends with hearline, even when it is stopped itself.
        path, _ = recordings()[1]
        with pulse.pulse_server() as server:
            run = HearlineRun(server.env, dict(language_env("fr_FR"), XDG_DATA_HOME=model_copy(self)))
            try:
                self.assertTrue(run.wait_for_type("ready", 30))
                player = server.play(path)
                time.sleep(1.0)
                os.kill(run.process.pid, signal.SIGSTOP)
                time.sleep(12)
                os.kill(run.process.pid, signal.SIGCONT)
                self.assertEqual(player.wait(timeout=60), 0)
                self.assertEqual(server.play(path).wait(timeout=60), 0)
                self.assertTrue(run.wait_for_type("final", 40))
                self.assertEqual(run.of_type("error"), [])
                helpers = proc.children(run.process.pid)
                self.assertEqual(len(helpers), 1)
                os.kill(helpers[0], signal.SIGSTOP)
                run.process.kill()
                run.process.wait(timeout=10)
            finally:
                run.stop()
            assert_all_end(self, helpers)
            self.assertEqual(run.stderr, b"")

    def assert_hears_and_speaks(self, server, launchers, env=None):
        """hearline, started by launchers["hearline"], decodes a recording
        with a model that is not Debian's, and sayline speaks German."""
        env = env or server.env
        path, _ = recordings()[1]
        run = HearlineRun(env, dict(language_env("fr_FR"), XDG_DATA_HOME=model_copy(self)),
                          launcher=launchers["hearline"])
        try:
            self.assertTrue(run.wait_for_type("ready", 30),
                            [e for _, e in run.events if e["type"] != "level"][-4:])
            self.assertEqual(server.play(path).wait(timeout=60), 0)
            self.assertTrue(run.wait_for_type("final", 40),
                            [e for _, e in run.events if e["type"] != "level"][-4:])
        finally:
            status, _ = run.stop()
        self.assertEqual((status, run.stderr, run.of_type("error")), (0, b"", []))
        say = Sayline(dict(env, **language_env("de_DE")), launcher=launchers["sayline"])
        try:
            self.assertEqual(say.next_type(), "ready")
            say.send({"text": "Hallo Welt."})
            self.assertEqual([say.next_type(timeout=30), say.next_type(timeout=30)],
                             ["started", "done"])
            self.assertEqual(say.close(), 0)
            self.assertEqual(say.stderr(), b"")
        finally:
            say.kill()

    @decodes_speech
    def test_helpers_start_however_the_programs_were_started(self):
        # Started through the dynamic loader, the kernel's link to the
        # executable names the loader: each process still starts its own
        # helpers, so a model of its own decodes and the voices speak.
        with pulse.pulse_server() as server:
            self.assert_hears_and_speaks(server, {
                "hearline": [interpreter(HEARLINE)],
                "sayline": [interpreter(SAYLINE)]
            })

    @decodes_speech
    def test_the_helper_started_is_this_program_whatever_is_on_path(self):
        # Started through the dynamic loader under a bare name, with a
        # program of that name first on PATH: each process starts itself
        # again, never the program a search for its name would find.
        folder = scratch(self, "voicelines-decoy-")
        started = os.path.join(folder, "started")
        for name in ("hearline", "sayline"):
            decoy = os.path.join(folder, name)
            with open(decoy, "w") as script:
                script.write("#!/bin/sh\necho \"$0 $*\" >> %s\nexit 1\n" % started)
            os.chmod(decoy, 0o755)
        with pulse.pulse_server() as server:
            env = dict(server.env, PATH=folder + ":" + server.env.get("PATH", ""))
            self.assert_hears_and_speaks(server, {
                name: [interpreter(program), "--argv0", name]
                for name, program in (("hearline", HEARLINE), ("sayline", SAYLINE))
            }, env)
        self.assertFalse(os.path.exists(started),
                         open(started).read() if os.path.exists(started) else "")

    @decodes_speech
    def test_without_proc_the_engines_run_in_the_process(self):
        # Without /proc the running program's file cannot be found for sure,
        # and no helper is started: the engines hear and speak in the
        # process itself.
        if "ASAN_OPTIONS" in os.environ:
            # The sanitizers' runtime reads /proc for itself, and writes on
            # standard error without it.
            self.skipTest("not under a sanitizer")
        without_proc = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                        'mount -t tmpfs none /proc && exec "$@"', "sh"]
        probe = subprocess.run(without_proc + ["test", "!", "-e", "/proc/self"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if probe.returncode != 0:
            self.skipTest("no mount namespace can be made here")
        unpacked = HEARLINE.endswith("/usr/bin/hearline") and HEARLINE != "/usr/bin/hearline"
        if unpacked and subprocess.run(without_proc + [HEARLINE, "--version"],
                                       stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("a package unpacked away from /usr finds its libraries through /proc")
        with pulse.pulse_server() as server:
            self.assert_hears_and_speaks(server, {
                "hearline": without_proc,
                "sayline": without_proc
            })

    def test_a_host_that_stops_reading_cannot_hold_up_the_end(self):
        # The host never reads: its pipe, shrunk to one page, fills with level
        # lines within seconds, and from then on every event the process
        # writes blocks, the recognizer's transcripts included, while speech
        # goes on. The stop line and the end of input still end it at once.
        for stop_line in (b"stop\n", None):
            with self.subTest(stop_line=stop_line), pulse.pulse_server() as server:
                read_end, write_end = os.pipe()
                fcntl.fcntl(write_end, getattr(fcntl, "F_SETPIPE_SZ", 1031), 4096)
                process = subprocess.Popen([HEARLINE], env=server.env, stdin=subprocess.PIPE,
                                           stdout=write_end, stderr=subprocess.PIPE)
                os.close(write_end)
                speaking = threading.Event()
                speaking.set()

                def speak():
                    while speaking.is_set():
                        for path, _ in recordings():
                            if speaking.is_set():
                                server.play(path).wait()

                speaker = threading.Thread(target=speak, daemon=True)
                speaker.start()
                try:
                    # A line is written whole or not at all, so the pipe is
                    # full once its fill stops growing, a line short of 4096.
                    deadline = time.monotonic() + 30
                    fill, last = 0, -1
                    while (fill < 3584 or fill != last) and time.monotonic() < deadline:
                        last = fill
                        time.sleep(0.5)
                        fill = pipe_fill(read_end)
                    self.assertGreaterEqual(fill, 3584)
                    self.assertEqual(fill, last)
                    # Long enough for the recognizer to hear words and block
                    # writing them.
                    time.sleep(4)
                    self.assertIsNone(process.poll())
                    if stop_line is not None:
                        process.stdin.write(stop_line)
                        process.stdin.flush()
                    process.stdin.close()
                    # At once: a process that waited on its output would
                    # wait for good, and is killed after this long.
                    try:
                        status = process.wait(timeout=10)
                    except subprocess.TimeoutExpired:
                        process.kill()
                        status = process.wait()
                    self.assertEqual(process.stderr.read().decode(errors="replace"), "")
                    self.assertEqual(status, 0)
                finally:
                    speaking.clear()
                    speaker.join(timeout=30)
                    os.close(read_end)
                    process.stderr.close()

    def test_closed_output_ends_the_process_at_its_next_event(self):
        with pulse.pulse_server() as server:
            process = spawn(HEARLINE, server.env)
            # The level meter writes every 50 ms, so the next event is close.
            first = contract.event("hearline", process.stdout.readline())
            self.assertIn(first["type"], ("level", "ready"))
            process.stdout.close()
            status = process.wait(timeout=10)
            self.assertEqual(status, -signal.SIGPIPE)
            self.assertEqual(process.stderr.read(), b"")
            process.stdin.close()


# Run as a helper process of its own that takes in every orphan of its
# descendants (a child subreaper), so that a child left behind by a killed
# program is found, not lost to init: starts the program, lets it run for a
# while, sends it a signal, and prints how many of its children are still
# running once they had 5 s to end after it was gone: they end at once, and
# the time is a guard against one that never does.
ORPHAN_COUNT = r"""
import ctypes, os, subprocess, sys, time
PR_SET_CHILD_SUBREAPER = 36
ctypes.CDLL(None).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
program, delay, number = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
process = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
time.sleep(delay)
process.send_signal(number)
process.wait()
gone = time.monotonic()

def running_children():
    found = []
    for name in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % name) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[1]) == os.getpid() and fields[0] != "Z":
            found.append(name)
    return found

while running_children() and time.monotonic() - gone < 5:
    time.sleep(0.002)
print(len(running_children()))
"""


class ChildrenEndWithTheirParent(unittest.TestCase):
    def test_a_program_killed_at_any_moment_of_its_childs_start_leaves_no_child(self):
        # sayline starts its voices' processes as it starts; hearline its
        # decoder's, for a model of the user's own, as it loads the model.
        # Killed or terminated at any moment of that, neither leaves one.
        delays = [0.0, 0.002, 0.005, 0.01, 0.02, 0.04, 0.08, 0.15, 0.3]
        with pulse.pulse_server() as server:
            for program, extra in [
                    (SAYLINE, language_env("de_DE")),
                    (HEARLINE, dict(language_env("fr_FR"), XDG_DATA_HOME=model_copy(self)))]:
                env = dict(server.env, **extra)
                for number in (signal.SIGKILL, signal.SIGTERM):
                    for delay in delays:
                        with self.subTest(program=os.path.basename(program),
                                          signal=number.name, delay=delay):
                            left = subprocess.run(
                                [sys.executable, "-c", ORPHAN_COUNT, program, str(delay),
                                 str(int(number))],
                                env=env, stdout=subprocess.PIPE, text=True, check=True,
                                timeout=30).stdout
                            self.assertEqual(left.strip(), "0")

    def test_a_voice_that_ends_while_idle_is_reaped_and_replaced(self):
        # A voice's process that ends between texts is reaped at once, and the
        # next text in that voice is spoken by a fresh one.
        with pulse.pulse_server() as server:
            process = spawn(SAYLINE, dict(server.env, **language_env("de_DE")))
            reader = Reader(process)

            def say(text, dones):
                process.stdin.write(json.dumps({"text": text}).encode() + b"\n")
                process.stdin.flush()
                deadline = time.monotonic() + 20
                while reader.types().count("done") < dones and time.monotonic() < deadline:
                    time.sleep(0.02)
                return reader.types()

            self.assertEqual(say("Hallo Welt.", 1), ["ready", "started", "done"])
            helpers = proc.children(process.pid)
            self.assertGreaterEqual(len(helpers), 2)
            for helper in helpers:
                os.kill(helper, signal.SIGKILL)
            deadline = time.monotonic() + 5
            while proc.children(process.pid) and time.monotonic() < deadline:
                time.sleep(0.01)
            # A zombie would still be listed among the children.
            self.assertEqual(proc.children(process.pid), [])
            self.assertEqual(say("Noch einmal.", 2), ["ready", "started", "done", "started",
                                                      "done"])
            process.stdin.close()
            self.assertEqual(process.wait(timeout=10), 0)
            self.assertEqual(process.stderr.read(), b"")


class StandardStreamsAndTalkativeLibraries(unittest.TestCase):
    """Streams a host left closed, and libraries that would write to
    standard error."""

    def closed(self, *streams):
        def close():
            for stream in streams:
                os.close(stream)
        return close

    @decodes_speech
    def test_a_model_of_its_own_loads_with_standard_error_closed(self):
        # The decoder's child process gets its channel whatever descriptors
        # the process started with.
        path, _ = recordings()[1]
        with pulse.pulse_server() as server:
            env = dict(server.env, **language_env("fr_FR"), XDG_DATA_HOME=model_copy(self))
            process = subprocess.Popen([HEARLINE], env=env, stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, preexec_fn=self.closed(2))
            reader = Reader(process)
            try:
                deadline = time.monotonic() + 30
                while "ready" not in reader.types() and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertEqual(server.play(path).wait(timeout=60), 0)
                deadline = time.monotonic() + 30
                while ("final" not in reader.types() and "error" not in reader.types()
                       and time.monotonic() < deadline):
                    time.sleep(0.1)
            finally:
                process.stdin.write(b"stop\n")
                process.stdin.close()
                status = process.wait(timeout=10)
                reader.join(5)
            self.assertEqual(status, 0)
            self.assertIn("final", reader.types())
            self.assertNotIn("error", reader.types())

    def test_closed_standard_input_is_the_end_of_input(self):
        # Many starts, since a descriptor that lands on standard input meets
        # the reader only now and then.
        with pulse.pulse_server() as server:
            for binary in (SAYLINE, HEARLINE):
                for _ in range(20):
                    process = subprocess.Popen([binary], env=server.env,
                                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                               preexec_fn=self.closed(0))
                    try:
                        out, err = process.communicate(timeout=10)
                    except subprocess.TimeoutExpired:
                        process.kill()
                        process.communicate()
                        self.fail(os.path.basename(binary) + " did not end")
                    self.assertEqual(process.returncode, 0)
                    self.assertEqual(err, b"")
                    for line in out.splitlines(keepends=True):
                        contract.event(os.path.basename(binary), line)

    def test_nothing_that_libraries_say_reaches_standard_error(self):
        folder = scratch(self, "voicelines-talk-")
        config = os.path.join(folder, "client.conf")
        with open(config, "w") as out:
            out.write("no-such-setting = yes\n")
        cases = [
            ("a client.conf with an unknown key", {"PULSE_CLIENTCONFIG": config}, "Hello."),
            ("a language without its full dictionary",
             {"LANGUAGE": "", "LC_ALL": "", "LC_MESSAGES": "", "LANG": "be"}, "Прывітанне."),
        ]
        with pulse.pulse_server() as server:
            for what, extra, text in cases:
                with self.subTest(what):
                    env = dict(server.env, **extra)
                    say = spawn(SAYLINE, env)
                    out, err = say.communicate(
                        (json.dumps({"text": text}) + "\n").encode(), timeout=30)
                    self.assertEqual(err, b"")
                    self.assertEqual(say.returncode, 0)
                    # Without a recognizer for the language, the first line is
                    # that error.
                    hear = spawn(HEARLINE, env)
                    first = contract.event("hearline", hear.stdout.readline())
                    self.assertIn(first["type"], ("level", "ready", "error"))
                    out, err = hear.communicate(b"stop\n", timeout=30)
                    self.assertEqual(err, b"")
                    self.assertEqual(hear.returncode, 0)


if __name__ == "__main__":
    unittest.main()


def interpreter(program):
    """The dynamic loader a 64-bit ELF program names."""
    with open(program, "rb") as elf:
        header = elf.read(64)
        (table, ) = struct.unpack_from("<Q", header, 0x20)
        entry_size, count = struct.unpack_from("<HH", header, 0x36)
        for index in range(count):
            elf.seek(table + index * entry_size)
            kind, _, offset, _, _, size = struct.unpack("<IIQQQQ", elf.read(40))
            if kind == 3:  # PT_INTERP
                elf.seek(offset)
                return elf.read(size).rstrip(b"\0").decode()
    raise AssertionError("%s names no dynamic loader" % program)


def pids_cgroup(limit):
    """A new control group in which processes may hold `limit` tasks, threads
    included, all told: its folder, or None where this machine gives none."""
    name = "voicelines-test-%d-%d" % (os.getpid(), limit)
    for base in ["/sys/fs/cgroup/pids", "/sys/fs/cgroup"]:
        folder = os.path.join(base, name)
        try:
            os.mkdir(folder)
        except OSError:
            continue
        try:
            with open(os.path.join(folder, "pids.max"), "w") as limited:
                limited.write(str(limit))
            return folder
        except OSError:
            os.rmdir(folder)
    return None


class MachineLimits(unittest.TestCase):
    """With no thread or descriptor left to start with, either process says
    so the way it says any failed start, reads its input to the end and
    exits 0; neither hangs or aborts."""

    def run_limited(self, program, env, limit, lines):
        process = subprocess.Popen([program], env=env, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   preexec_fn=limit)
        reader = Reader(process)
        for line in lines:
            process.stdin.write(line)
        process.stdin.flush()
        time.sleep(1.0)
        process.stdin.close()
        try:
            status = process.wait(timeout=15)
        finally:
            process.kill()
        reader.join(timeout=10)
        return status, reader.types(), process.stderr.read()

    def test_a_model_file_that_cannot_be_opened_fails_the_load(self):
        # Debian's model loads in hearline itself. With no descriptor left as
        # it opens one of the model's files, the engine ends the process
        # unless hearline stops it: the load fails instead, as a load does.
        if "ASAN_OPTIONS" in os.environ:
            # The sanitizers' runtime must be the first library loaded.
            self.skipTest("not under a sanitizer")
        shim = built_shim(self, "fail_open")
        with pulse.pulse_server() as server:
            run = HearlineRun(server.env, dict(language_env("en_US"), LD_PRELOAD=shim,
                                               VOICELINES_FAIL_OPEN="sendump"))
            try:
                self.assertTrue(run.wait_for_type("error", 30))
                time.sleep(0.5)
            finally:
                status, _ = run.stop()
            self.assertEqual(run.stderr, b"")
            self.assertEqual(status, 0)
            said = [event for _, event in run.events if event["type"] != "level"]
            self.assertEqual([event["type"] for event in said], ["ready", "error"])
            self.assertEqual(said[1]["message"], "The speech model could not be loaded")

    def test_no_thread_or_descriptor_left(self):
        if "ASAN_OPTIONS" in os.environ:
            # The sanitizers' own runtime needs the threads and descriptors
            # that the test takes away.
            self.skipTest("not under a sanitizer")
        def descriptors(count):
            return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (count, count))

        def tasks(folder):
            def join():
                with open(os.path.join(folder, "cgroup.procs"), "w") as procs:
                    procs.write(str(os.getpid()))
            return join

        limits = [("%d descriptors" % count, descriptors(count), None) for count in (4, 5, 6, 8)]
        for count in (1, 2, 3, 4, 5, 6, 8):
            folder = pids_cgroup(count)
            if folder is not None:
                self.addCleanup(os.rmdir, folder)
                limits.append(("%d tasks" % count, tasks(folder), folder))
        if len(limits) == 4:
            print("\nno control group for a task limit on this machine: descriptors only")
        with pulse.pulse_server() as server:
            for program, locale, lines in [
                    (HEARLINE, "en_US", []),
                    (SAYLINE, "de_DE", [b'{"text":"Hallo Welt."}\n', b'{"text":"Noch einmal."}\n'])]:
                env = dict(server.env, **language_env(locale))
                for what, limit, _ in limits:
                    with self.subTest(program=os.path.basename(program), limit=what):
                        status, types, stderr = self.run_limited(program, env, limit, lines)
                        self.assertEqual(stderr, b"")
                        self.assertEqual(status, 0)
                        if program == SAYLINE:
                            self.assertEqual(types[:1], ["ready"])
                            # A text answered before the end of input has
                            # its "done", after its "started" if any.
                            self.assertLessEqual(types.count("started"), types.count("done"))
                        else:
                            # The level's first tick is due as the timers
                            # start, just before "ready".
                            said = [kind for kind in types if kind != "level"]
                            self.assertIn(said[:1], (["ready"], ["error"]))
                            self.assertLessEqual(said.count("ready"), 1)

"""The Python client (clients/python/voicelines) against programs that
misbehave: scripted_program.py stands in for hearline or sayline and stops
reading, never ends, writes a line without end or ends under the client.
What a host observes: calls that return in time, the errors, the events,
what reached the program's input, and the host's own memory.
"""

import asyncio
import os
import signal
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "clients", "python"))

from test_client_python import in_thread
from voicelines import (Dropped, Exited, Final, Hearline, Level, Partial, ProcessEnded, Ready,
                        Sayline)

PROGRAM = os.path.join(HERE, "scripted_program.py")
READY = 'line:{"type":"ready"}'
# Limits that only keep a broken run from hanging.
LIMIT_SEC = 30
# Where an end that kills after 2 s must have returned, on a busy machine.
END_LIMIT_SEC = 15
# sayline's longest command line, and a text of more than its pipe holds.
LONGEST_COMMAND = 64 * 1024 * 1024
BIG = 1000 * 1000
# Written without a line feed, against a client that keeps 1 MiB of a line.
ENDLESS_BYTES = 200 * 1024 * 1024
MOST_MEMORY_GROWTH = 50 * 1024 * 1024


def text_line(text):
    return ('{"text":"%s"}\n' % text).encode()


def within(limit_sec, work):
    """Runs work() on a thread of its own for up to limit_sec; gives what it
    returned or raised, or raises AssertionError when it is still running."""
    thread, outcome = in_thread(work)
    thread.join(limit_sec)
    if not outcome:
        raise AssertionError("still running after %g s" % limit_sec)
    return outcome[0]


def wait_until(holds, limit_sec=LIMIT_SEC):
    """Waits until holds() is true, or limit_sec passed; gives holds()."""
    deadline = time.monotonic() + limit_sec
    while not holds() and time.monotonic() < deadline:
        time.sleep(0.02)
    return holds()


def proc_field(path, name):
    """The number after "name:" in a /proc file such as status or io."""
    with open(path, encoding="ascii") as fields:
        for line in fields:
            key, _, value = line.partition(":")
            if key == name:
                return int(value.split()[0])
    raise KeyError(name)


def reset_peak_memory():
    with open("/proc/self/clear_refs", "w", encoding="ascii") as refs:
        refs.write("5")


def peak_memory():
    """The most memory this process has held since reset_peak_memory(), in
    bytes."""
    return proc_field("/proc/self/status", "VmHWM") * 1024


class ScriptedProgramTest(unittest.TestCase):
    maxDiff = None

    def start(self, kind, *steps):
        """Starts the client `kind` on the scripted program; gives the
        client and a function that gives the lines the program has read,
        those it has logged whole."""
        log = tempfile.NamedTemporaryFile(prefix="voicelines-input-", delete=False)
        log.close()
        self.addCleanup(os.remove, log.name)
        env = dict(os.environ, SCRIPTED_PROGRAM=";".join(steps),
                   SCRIPTED_PROGRAM_INPUT=log.name)
        client = kind(PROGRAM, env=env)
        self.addCleanup(self.end, client)

        def read():
            with open(log.name, "rb") as lines:
                return [line for line in lines if line.endswith(b"\n")]
        return client, read

    @staticmethod
    def end(client):
        """Ends a program that a failed test left running, stopped or not."""
        if client.returncode is None:
            os.kill(client.pid, signal.SIGKILL)

    def assert_killed(self, outcome):
        self.assertIsInstance(outcome, ProcessEnded)
        self.assertEqual(outcome.status, -signal.SIGKILL)
        self.assertIn("was killed", outcome.reason)

    def pause(self, client):
        """Stops the program with SIGSTOP, so that it reads nothing, and
        waits until it is stopped."""
        os.kill(client.pid, signal.SIGSTOP)

        def stopped():
            with open("/proc/%d/stat" % client.pid, encoding="ascii") as stat:
                return stat.read().rpartition(")")[2].split()[0] == "T"
        self.assertTrue(wait_until(stopped))

    def test_ending_kills_a_program_that_does_not_end(self):
        # The program ignores SIGTERM and reads nothing: stop() and close()
        # return once their time is up, having killed it, and say so; asked
        # again, they say the same. One sayline is first given more text
        # than its input pipe holds, so the client's writer is stuck in the
        # pipe as the host ends it.
        def hearline_stop(hear):
            return hear.stop(timeout=2)

        def sayline_close(say):
            return say.close(timeout=2)

        for kind, end, texts in [(Hearline, hearline_stop, 0), (Sayline, sayline_close, 0),
                                 (Sayline, sayline_close, 5)]:
            with self.subTest(kind.__name__, texts=texts):
                client, _ = self.start(kind, READY, "hang")
                client.wait_ready(LIMIT_SEC)
                # Each returns at once: a text that waits gives way to the next.
                said = within(END_LIMIT_SEC, lambda: [
                    client.say("%d %s" % (i, "x" * BIG)) for i in range(texts)])
                self.assertIsInstance(said, list)
                # At most one is being written and one waits.
                self.assertLessEqual(sum(not utterance.done for utterance in said), 2)
                self.assert_killed(within(END_LIMIT_SEC, lambda: end(client)))
                self.assert_killed(within(END_LIMIT_SEC, lambda: end(client)))
                self.assertEqual(client.returncode, -signal.SIGKILL)
                # The one being written when the program was killed never
                # ended; every other was cut off without a sound.
                self.assertLessEqual(sum(not utterance.done for utterance in said), 1)
                for utterance in said:
                    if utterance.done:
                        self.assertEqual((utterance.started, utterance.interrupted),
                                         (False, True))
                    else:
                        with self.assertRaises(ProcessEnded):
                            utterance.wait_done(LIMIT_SEC)
                if kind is Hearline:
                    self.assertEqual(client.next_event(LIMIT_SEC), Ready())
                    self.assertEqual(client.next_event(LIMIT_SEC), Exited(-signal.SIGKILL, False))
                    with self.assertRaises(ProcessEnded):
                        client.next_event(LIMIT_SEC)
                else:
                    with self.assertRaises(ProcessEnded) as caught:
                        client.say("Anyone there?")
                    self.assertEqual(caught.exception.reason, "is closed")

    def test_a_text_that_waits_gives_way_to_a_newer_one(self):
        # The program reads nothing for a while: of the texts said
        # meanwhile, only the one the client had begun to write and the
        # newest reach it once it reads again. Every other was done at once,
        # cut off.
        say, read = self.start(Sayline, READY, "read-to-end")
        say.wait_ready(LIMIT_SEC)
        self.pause(say)
        texts = ["%d %s" % (i, "x" * BIG) for i in range(6)] + ["Last words."]
        said = within(END_LIMIT_SEC, lambda: [say.say(text) for text in texts])
        self.assertIsInstance(said, list)
        open_texts = [utterance.text for utterance in said if not utterance.done]
        self.assertLessEqual(len(open_texts), 2)
        self.assertEqual(open_texts[-1], "Last words.")
        for utterance in said:
            if utterance.done:
                self.assertEqual((utterance.started, utterance.interrupted), (False, True))
        os.kill(say.pid, signal.SIGCONT)
        self.assertTrue(wait_until(lambda: text_line("Last words.") in read()))
        self.assertEqual(read(), [text_line(text) for text in open_texts])
        # Open at the end of input: done when the program ends cleanly.
        self.assertEqual(say.close(), 0)
        self.assertEqual(say.close(), 0)
        self.assertEqual([(u.started, u.interrupted, u.done) for u in said],
                         [(False, True, True)] * len(said))

    def test_a_text_sayline_would_ignore_is_never_sent(self):
        # sayline ignores a command line longer than 64 MiB, so it would
        # never say "done" for it: such a text is refused before anything
        # is sent, and the texts after it are sent as before.
        say, read = self.start(Sayline, READY, "read-to-end")
        # {"text":"..."} adds 11 bytes; a quotation mark is escaped as two.
        too_long = [("x" * (LONGEST_COMMAND - 10), LONGEST_COMMAND + 1),
                    ("\u00e9" * (LONGEST_COMMAND // 2), LONGEST_COMMAND + 11),
                    ('"' * (LONGEST_COMMAND // 2), LONGEST_COMMAND + 11)]
        for text, length in too_long:
            with self.subTest(characters=len(text), bytes=length):
                with self.assertRaises(ValueError) as caught:
                    say.say(text)
                self.assertIn("longer than 64 MiB", str(caught.exception))
                self.assertIn("one of %d bytes" % length, str(caught.exception))
        longest = "x" * (LONGEST_COMMAND - 11)
        after = say.say(longest)
        self.assertTrue(wait_until(lambda: len(read()) == 1))
        last = say.say("Next words.")
        self.assertTrue(wait_until(lambda: len(read()) == 2))
        lines = read()
        self.assertEqual(len(lines[0]), LONGEST_COMMAND + 1)
        self.assertEqual(lines, [text_line(longest), text_line("Next words.")])
        self.assertEqual(say.close(), 0)
        self.assertEqual([(u.done, u.interrupted) for u in (after, last)], [(True, True)] * 2)

    def test_stop_waits_for_the_texts_before_it_within_its_time(self):
        # The program never says "done": stop() goes out and then raises
        # TimeoutError once its time is up, in a thread and in a coroutine.
        say, read = self.start(Sayline, READY, "read-to-end")
        utterance = say.say("One.")
        self.assertTrue(wait_until(lambda: read() == [text_line("One.")]))
        stop_line = b'{"action":"stop"}\n'
        for stop in (lambda: say.stop(timeout=0.5),
                     lambda: asyncio.run(say.stop_async(timeout=0.5))):
            self.assertIsInstance(within(END_LIMIT_SEC, stop), TimeoutError)
        self.assertTrue(wait_until(lambda: read() == [text_line("One.")] + [stop_line] * 2))
        self.assertFalse(utterance.done)
        self.assertIsNone(utterance.interrupted)
        self.assertEqual(say.close(), 0)
        self.assertEqual((utterance.started, utterance.interrupted), (False, True))

    def test_a_line_without_end_is_dropped_and_the_lines_after_it_are_read(self):
        # 200 MiB without a line feed, then a line feed and an event: the
        # client keeps none of the long line, counts and reports it, and
        # reads the event after it. Its memory grows by far less.
        rows = [
            (Hearline, [READY, "bytes:%d" % ENDLESS_BYTES, "line:",
                        'line:{"type":"final","text":"after"}']),
            (Sayline, ["bytes:%d" % ENDLESS_BYTES, "line:", READY]),
        ]
        for kind, steps in rows:
            with self.subTest(kind.__name__):
                reset_peak_memory()
                before = peak_memory()
                client, _ = self.start(kind, *steps)
                if kind is Hearline:
                    events = [client.next_event(LIMIT_SEC) for _ in range(3)]
                    self.assertEqual(events, [Ready(), Dropped(ENDLESS_BYTES), Final("after")])
                else:
                    client.wait_ready(LIMIT_SEC)
                self.assertLess(peak_memory() - before, MOST_MEMORY_GROWTH)
                self.assertEqual(client.dropped_lines, 1)
                if kind is Hearline:
                    self.assertEqual(client.stop(), "after")
                    self.assertEqual(list(client), [Exited(0, True)])
                else:
                    self.assertEqual(client.close(), 0)

    def test_output_without_end_takes_no_memory(self):
        # A program that writes forever without a line feed: once it has
        # written 200 MiB, the client's memory has grown by far less, and
        # the end kills it in time and counts its one line as dropped.
        for kind in (Hearline, Sayline):
            with self.subTest(kind.__name__):
                reset_peak_memory()
                before = peak_memory()
                client, _ = self.start(kind, READY, "bytes:forever")
                client.wait_ready(LIMIT_SEC)
                written = "/proc/%d/io" % client.pid
                self.assertTrue(wait_until(lambda: proc_field(written, "wchar") > ENDLESS_BYTES))
                self.assertLess(peak_memory() - before, MOST_MEMORY_GROWTH)
                end = client.stop if kind is Hearline else client.close
                self.assert_killed(within(END_LIMIT_SEC, lambda: end(timeout=2)))
                self.assertEqual(client.dropped_lines, 1)
                if kind is Hearline:
                    events = [client.next_event(LIMIT_SEC) for _ in range(3)]
                    self.assertEqual(events[0], Ready())
                    self.assertIsInstance(events[1], Dropped)
                    self.assertGreater(events[1].length, ENDLESS_BYTES)
                    self.assertEqual(events[2], Exited(-signal.SIGKILL, False))

    def test_a_final_repeated_exactly_is_skipped(self):
        # The silence check may send a recognizer's final again, with no
        # partial between: the client keeps it once. A final with the same
        # text after a partial is new words, and is kept.
        final = 'line:{"type":"final","text":"%s"}'
        hear, _ = self.start(Hearline, READY, final % "one", final % "one",
                             'line:{"type":"level","rms":0.5}', final % "two",
                             'line:{"type":"level","rms":0.25}', final % "two",
                             'line:{"type":"partial","text":"two"}', final % "two",
                             final % "three")
        self.assertEqual(hear.stop(), "one two two three")
        self.assertEqual(hear.finals, ["one", "two", "two", "three"])
        self.assertEqual(list(hear), [
            Ready(), Final("one"), Level(0.5), Final("two"), Level(0.25), Partial("two"),
            Final("two"), Final("three"), Exited(0, True)])

    def test_a_program_that_ends_under_the_client_fails_no_write(self):
        # It reads one text and ends: the texts said after it go nowhere
        # quietly, no thread of the client's fails, and once the end is
        # known every command and wait raises it.
        failures = []
        hook, threading.excepthook = threading.excepthook, failures.append
        self.addCleanup(setattr, threading, "excepthook", hook)
        say, _ = self.start(Sayline, READY, "read-lines:1", "exit:3")
        said = []
        deadline = time.monotonic() + LIMIT_SEC
        with self.assertRaises(ProcessEnded) as caught:
            while time.monotonic() < deadline:
                said.append(say.say("x" * BIG))
        self.assertEqual((caught.exception.status, caught.exception.reason),
                         (3, "ended unexpectedly"))
        self.assertGreater(len(said), 0)
        with self.assertRaises(ProcessEnded):
            said[-1].wait_done(LIMIT_SEC)
        for command in (say.stop, say.close):
            with self.assertRaises(ProcessEnded) as caught:
                command()
            self.assertEqual(caught.exception.status, 3)
        self.assertEqual(failures, [])


if __name__ == "__main__":
    unittest.main()

"""hearline and the microphone the user picks: the real binary on a private
audio server whose default source changes, goes away, or stops sending
audio while hearline listens."""

import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

from harness.hear_util import (HearlineRun, heard_by_each_engine, heard_words,  # noqa: E402
                               reaches_the_end, recordings, word_error_rate)
from harness.pulse import pulse_server  # noqa: E402

LOST = "Audio input was lost: "
# Against a hang only: a stream that sends nothing for 2 s while the server
# answers is lost input, and a recording is heard about 2 s after it ends.
EVENT_WITHIN_SEC = 30


def add_device(server, name, timeout=10):
    """Adds a second device, a null sink whose monitor is a microphone, as
    plugging in a headset does; returns whether the server lists it in time."""
    server.pactl("load-module", "module-null-sink", "sink_name=" + name)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if name + ".monitor\t" in server.pactl("list", "short", "sources").stdout:
            return True
        time.sleep(0.05)
    return False


class MicrophoneTest(unittest.TestCase):
    def finish(self, run):
        status, _ = run.stop(b"stop\n")
        self.assertEqual(run.stderr.decode(errors="replace"), "")
        self.assertEqual(status, 0)
        self.assertEqual(run.bad_lines, [])

    def play_into(self, server, sink, path):
        player = subprocess.Popen(["paplay", "--device=" + sink, path], env=server.env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertEqual(player.wait(timeout=60), 0)

    @heard_by_each_engine
    def test_a_microphone_the_user_picks_is_followed(self):
        # As a desktop's sound settings do: a second device, made the
        # default while hearline listens, and speech into it alone.
        path, truth = recordings()[1]
        with pulse_server() as server:
            run = HearlineRun(server.env)
            try:
                self.assertTrue(run.wait_for_type("ready", EVENT_WITHIN_SEC))
                self.assertTrue(add_device(server, "spk2"))
                server.pactl("set-default-source", "spk2.monitor")
                time.sleep(0.5)
                self.play_into(server, "spk2", path)
                self.assertTrue(run.wait_settled(run.started, covered=reaches_the_end(truth)))
            finally:
                self.finish(run)
        self.assertEqual(run.of_type("error"), [])
        finals = [event["text"] for _, event in run.of_type("final")]
        self.assertLess(word_error_rate(truth, heard_words(finals)), 0.5, finals)

    def test_a_microphone_that_goes_away_is_left_for_the_next_or_reported(self):
        # The default source's module unloaded, another device there: the
        # server moves the stream (PipeWire does), or the input is lost
        # (PulseAudio leaves the moved stream silent), and stop still works.
        path, _ = recordings()[1]
        with pulse_server() as server:
            run = HearlineRun(server.env)
            try:
                self.assertTrue(run.wait_for_type("ready", EVENT_WITHIN_SEC))
                self.assertTrue(add_device(server, "spk2"))
                modules = server.pactl("list", "short", "modules").stdout.splitlines()
                first = [line.split()[0] for line in modules
                         if "sink_name=spk " in line + " "]
                self.assertEqual(len(first), 1, modules)
                gone = time.monotonic()
                server.pactl("unload-module", first[0])
                self.play_into(server, "spk2", path)
                # Heard on the device the stream moved to, or reported lost.
                self.assertTrue(run.wait_for(lambda events: any(
                    t >= gone and e["type"] in ("partial", "error") for t, e in events),
                    EVENT_WITHIN_SEC))
                time.sleep(1.0)
            finally:
                self.finish(run)
        errors = run.of_type("error")
        heard = run.of_type("partial", since=gone)
        print("\n%s: %s" % (server.kind, "moved: heard %d partials" % len(heard) if heard
                            else "reported: %s" % [e["message"] for _, e in errors]),
              file=sys.stderr)
        self.assertLessEqual(len(errors), 1)
        if errors:
            self.assertTrue(errors[0][1]["message"].startswith(LOST), errors)
            self.assertGreaterEqual(errors[0][0], gone)
        else:
            self.assertTrue(heard, "neither moved nor reported")

    def test_a_session_manager_that_dies_is_lost_input(self):
        # PipeWire's session manager links the stream to its source; once it
        # is gone no audio comes, while the server answers as before.
        with pulse_server() as server:
            if server.kind != "pipewire":
                self.skipTest("a PulseAudio server has no session manager")
            run = HearlineRun(server.env)
            try:
                self.assertTrue(run.wait_for_type("ready", EVENT_WITHIN_SEC))
                time.sleep(0.5)
                manager = [p for p in server.processes if p.args[0] == "wireplumber"][0]
                killed = time.monotonic()
                manager.send_signal(signal.SIGKILL)
                manager.wait()
                self.assertTrue(run.wait_for_type("error", EVENT_WITHIN_SEC))
                time.sleep(1.0)
            finally:
                self.finish(run)
        errors = run.of_type("error")
        self.assertEqual(len(errors), 1, errors)
        self.assertTrue(errors[0][1]["message"].startswith(LOST), errors)
        self.assertGreaterEqual(errors[0][0], killed)
        # The level goes on after the loss.
        self.assertGreater(len(run.of_type("level", since=errors[0][0])), 10)


if __name__ == "__main__":
    unittest.main()

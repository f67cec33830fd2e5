"""A private audio server for end-to-end tests.

The server runs in a runtime folder of its own with one null sink, "spk",
whose monitor is the default source: what is played into the sink is what the
processes hear as their microphone, and recording the monitor captures what
they say.
"""

import contextlib
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time


class PulseServer:
    def __init__(self):
        self.runtime = tempfile.mkdtemp(prefix="voicelines-pulse-")
        os.chmod(self.runtime, 0o700)
        self.socket = os.path.join(self.runtime, "pulse", "native")
        self.env = dict(os.environ)
        self.env.update(
            XDG_RUNTIME_DIR=self.runtime,
            PULSE_SERVER="unix:" + self.socket,
            HOME=self.runtime,
            PULSE_RUNTIME_PATH=os.path.join(self.runtime, "pulse"),
        )
        self.env.pop("PULSE_SINK", None)
        self.env.pop("PULSE_SOURCE", None)
        self.process = None

    def start(self):
        self.process = subprocess.Popen(
            [
                "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                "--disallow-exit", "--use-pid-file=no", "--log-target=stderr",
                "--load=module-native-protocol-unix",
                "--load=module-null-sink sink_name=spk rate=48000 channels=2",
            ],
            env=self.env, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("the audio server would not start")
            if os.path.exists(self.socket) and self.pactl("info", check=False).returncode == 0:
                break
            time.sleep(0.05)
        else:
            raise RuntimeError("the audio server did not come up in time")
        self.pactl("set-default-sink", "spk")
        self.pactl("set-default-source", "spk.monitor")
        return self

    def pactl(self, *args, check=True):
        return subprocess.run(["pactl", *args], env=self.env, check=check,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def play(self, path):
        """Plays a file into the sink; returns the running player."""
        return subprocess.Popen(["paplay", "--device=spk", path], env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def record(self, path, rate=16000):
        """Records the sink's monitor to a WAV file until the recorder is stopped."""
        return subprocess.Popen(
            ["parec", "--device=spk.monitor", "--file-format=wav", "--format=s16le",
             "--rate=%d" % rate, "--channels=1", path],
            env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait()

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.kill()
        shutil.rmtree(self.runtime, ignore_errors=True)


@contextlib.contextmanager
def pulse_server():
    server = PulseServer()
    try:
        yield server.start()
    finally:
        server.stop()


@contextlib.contextmanager
def mute_server():
    """A socket where a server should be that takes every connection and
    never says a word; yields an environment that points at it."""
    runtime = tempfile.mkdtemp(prefix="voicelines-mute-")
    path = os.path.join(runtime, "native")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(16)
    held = []

    def accept():
        while True:
            try:
                held.append(listener.accept()[0])
            except OSError:
                return

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime, HOME=runtime, PULSE_SERVER="unix:" + path)
    try:
        yield env
    finally:
        listener.shutdown(socket.SHUT_RDWR)
        listener.close()
        thread.join(5)
        for connection in held:
            connection.close()
        shutil.rmtree(runtime, ignore_errors=True)

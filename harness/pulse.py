"""A private audio server for end-to-end tests.

The server runs in a runtime folder of its own with one null sink, "spk",
whose monitor is the default source: what is played into the sink is what the
processes hear as their microphone, and recording the monitor captures what
they say.

VOICELINES_AUDIO_SERVER chooses the server: "pulseaudio" (the default) or
"pipewire", which serves the same protocol through pipewire-pulse on a
session bus of its own, as most desktops now do. What runs on the server
hears with the engine that VOICELINES_ENGINE chooses (models.py).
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

from harness import models


def server_kind():
    return os.environ.get("VOICELINES_AUDIO_SERVER", "pulseaudio")


def wait_until(ready, what, processes, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for process in processes:
            if process.poll() is not None:
                raise RuntimeError("%s: %s ended" % (what, process.args[0]))
        if ready():
            return
        time.sleep(0.05)
    raise RuntimeError("%s: not up in time" % what)


class PulseServer:
    def __init__(self, kind=None):
        self.kind = kind or server_kind()
        if self.kind not in ("pulseaudio", "pipewire"):
            raise ValueError("unknown audio server: " + self.kind)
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
        self.env = models.engine_env(self.env)
        self.processes = []

    def start(self):
        self.processes = []
        if self.kind == "pipewire":
            self._start_pipewire()
        else:
            self._start_pulseaudio()
        wait_until(lambda: os.path.exists(self.socket)
                   and self.pactl("info", check=False).returncode == 0,
                   "the audio server", self.processes)
        if self.kind == "pipewire":
            self.pactl("load-module", "module-null-sink", "sink_name=spk", "rate=48000",
                       "channels=2")
            wait_until(lambda: "spk.monitor" in self.pactl("list", "short", "sources").stdout,
                       "the null sink", self.processes)
        self.pactl("set-default-sink", "spk")
        self.pactl("set-default-source", "spk.monitor")
        return self

    def _spawn(self, args):
        process = subprocess.Popen(args, env=self.env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(process)
        return process

    def _start_pulseaudio(self):
        # PulseAudio's null sink, left idle, renders 2 s ahead, and when a
        # stream then asks for a small latency it neither rewinds what it has
        # rendered nor plays the stream before that is used up: whatever
        # connects in those 2 s is first heard up to 2 s late. A sound card's
        # sink rewinds as the latency falls, and so does nothing of the kind.
        # Without rewinds the null sink renders 50 ms at a time, as a card
        # plays, and the private server behaves as a desktop's does.
        self._spawn([
            "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
            "--disallow-exit", "--use-pid-file=no", "--log-target=stderr",
            "--load=module-native-protocol-unix",
            "--load=module-null-sink sink_name=spk rate=48000 channels=2 norewinds=1",
        ])

    def _start_pipewire(self):
        # A session bus first: WirePlumber and pipewire-pulse look for one.
        bus = os.path.join(self.runtime, "bus")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus
        self._spawn(["dbus-daemon", "--session", "--address=unix:path=" + bus, "--nofork",
                     "--nopidfile"])
        wait_until(lambda: os.path.exists(bus), "the session bus", self.processes)
        self._spawn(["pipewire"])
        core = os.path.join(self.runtime, "pipewire-0")
        wait_until(lambda: os.path.exists(core), "pipewire", self.processes)
        self._spawn(["wireplumber"])
        self._spawn(["pipewire-pulse"])

    def pactl(self, *args, check=True):
        return subprocess.run(["pactl", *args], env=self.env, check=check,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def play(self, path, latency_msec=None):
        """Plays a file into the sink; returns the running player. A small
        latency makes the sound start as soon as the player does."""
        latency = ["--latency-msec=%d" % latency_msec] if latency_msec else []
        return subprocess.Popen(["paplay", "--device=spk", *latency, path], env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def record(self, path, rate=16000):
        """Records the sink's monitor to a WAV file until the recorder is stopped."""
        return subprocess.Popen(
            # Small fragments: what was heard reaches the file before the
            # recorder is stopped, whichever server delivers it.
            ["parec", "--device=spk.monitor", "--latency-msec=20", "--file-format=wav",
             "--format=s16le", "--rate=%d" % rate, "--channels=1", path],
            env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def kill(self):
        """Ends the server at once, as a crash would."""
        for process in reversed(self.processes):
            if process.poll() is None:
                process.send_signal(signal.SIGKILL)
                process.wait()
        if self.kind == "pipewire":
            # Sockets and locks of the dead server, which a new one would trip over.
            for name in ("pipewire-0", "pipewire-0.lock", "pipewire-0-manager",
                         "pipewire-0-manager.lock", "bus"):
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(os.path.join(self.runtime, name))

    def stop(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        shutil.rmtree(self.runtime, ignore_errors=True)


class ServerPerClass:
    """A unittest.TestCase base of its own: one private server, the default
    kind, serves the whole class as cls.server."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server = PulseServer().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        super().tearDownClass()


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

"""What the hearline and sayline clients share: the child's environment, the
process with the two threads that serve it, and waits that threads and
asyncio tasks can both make on the state those threads keep.

One lock, a client's `_lock`, guards all of its state; each thread owns one
end of the process:

- The reader thread owns the program's output. It reads a line at a time,
  at most LONGEST_LINE bytes of one (a longer line is skipped to its line
  feed and counted as dropped), changes the state under the lock and wakes
  every waiter: threads through a condition, asyncio tasks through a future
  of their own loop, resolved with call_soon_threadsafe. Nothing it does
  waits for the host, so the program's output never fills.
- The writer thread owns the program's input. Under the lock it takes the
  one line that waits; it writes it outside the lock; at the end of input
  it closes the pipe. A program that reads nothing blocks this thread alone.
- The host's threads never touch a pipe: a command only puts its line in
  the place of the one that waits, under the lock, and returns. Ending asks
  the writer to close the input, waits for the process with a time limit
  and kills it after that, which also ends a write stuck in a full pipe.
"""

from __future__ import annotations

import asyncio
import errno
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
from collections.abc import Callable, Mapping
from typing import IO, Any, TypeAlias, cast

from .errors import ProcessEnded

# How long stop() and close() give the process to end before killing it.
END_WAIT_SEC = 5.0
# How long the reader may take to reach the end of the output once the
# process has ended (a child of the program that still held the pipe).
READER_WAIT_SEC = 5.0
# The longest line of the program's output that the client reads, without
# its line feed; a longer one is dropped. The longest line either program
# writes is a transcript, far shorter.
LONGEST_LINE = 1024 * 1024

# A language tag or the language part of a locale: "de", "de-DE", "de_DE",
# "zh-Hant-TW", "sr_RS".
_LANGUAGE = re.compile(r"[A-Za-z]{2,8}(?:[-_][A-Za-z0-9]{1,8})*")

StrPath: TypeAlias = "str | os.PathLike[str]"


def locale_of(language: str) -> str:
    """The locale name ("de_DE") for a language tag ("de-DE" or "de_DE")."""
    if not isinstance(language, str) or not _LANGUAGE.fullmatch(language):
        raise ValueError("not a language such as 'de-DE' or 'de_DE': %r" % (language,))
    return language.replace("-", "_")


def child_environment(env: Mapping[str, str] | None, language: str | None,
                      model_folder: StrPath | None) -> tuple[dict[str, str], str | None]:
    """The environment to start a program in, and the private data folder
    made for it (None when there is none) that the caller removes once the
    process has ended.

    The programs take the first of LANGUAGE, LC_ALL, LC_MESSAGES and LANG,
    so `language` empties the first three and sets LANG. A model folder is
    looked for as pocketsphinx/model/<tag> under $XDG_DATA_HOME: a private
    folder holds a link of that name to `model_folder`.
    """
    child = dict(os.environ if env is None else env)
    if model_folder is not None and language is None:
        raise ValueError("a model folder needs the language it is for")
    if language is None:
        return child, None
    locale = locale_of(language)
    child.update(LANGUAGE="", LC_ALL="", LC_MESSAGES="", LANG=locale + ".UTF-8")
    if model_folder is None:
        return child, None
    folder = os.path.abspath(model_folder)
    if not os.path.isdir(folder):
        raise NotADirectoryError(errno.ENOTDIR, "not a model folder", folder)
    data_home = tempfile.mkdtemp(prefix="voicelines-model-")
    try:
        models = os.path.join(data_home, "pocketsphinx", "model")
        os.makedirs(models)
        # The tag as the programs derive it from the locale.
        os.symlink(folder, os.path.join(models, locale.replace("_", "-")))
    except BaseException:
        shutil.rmtree(data_home, ignore_errors=True)
        raise
    child["XDG_DATA_HOME"] = data_home
    return child, data_home


def find_program(name: str, program: StrPath | None, env: Mapping[str, str]) -> str:
    """`program` as given, else `name` on the PATH of `env`."""
    if program is not None:
        return os.fspath(program)
    found = shutil.which(name, path=env.get("PATH", os.defpath))
    if found is None:
        raise FileNotFoundError(errno.ENOENT, "%s is not on the PATH; pass program=" % name, name)
    return found


def _settle(future: asyncio.Future[None]) -> None:
    if not future.done():
        future.set_result(None)


def _event_of(line: bytes) -> dict[str, Any] | None:
    """The event a line of output holds: a JSON object with a "type"."""
    try:
        parsed: Any = json.loads(line)
    except ValueError:
        return None
    if isinstance(parsed, dict) and isinstance(parsed.get("type"), str):
        return cast(dict[str, Any], parsed)
    return None


class Child:
    """One running program and the threads that read its output and write
    its input.

    A subclass sets up its own state, then calls this __init__, which starts
    the process and both threads; it handles each event in _on_event(), each
    dropped line in _on_dropped() and the end in _on_exit(), all called
    under the lock by the reader thread. It sends with _send().
    """

    def __init__(self, name: str, program: StrPath | None, env: Mapping[str, str] | None,
                 language: str | None, model_folder: StrPath | None) -> None:
        self._name = name
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._async_waiters: list[tuple[asyncio.AbstractEventLoop, asyncio.Future[None]]] = []
        # The writer waits on this one, so that events do not wake it.
        self._to_write = threading.Condition(self._lock)
        self._waiting: bytes | None = None  # the line the writer has not begun
        self._closing = False  # told to end: the input closes after the waiting line
        self._ended = False  # the end is handled: no more events come
        self._status: int | None = None
        self._failure: tuple[int | None, str] | None = None  # (status, reason)
        self._kill_reason = ""
        self._dropped = 0
        child_env, self._data_home = child_environment(env, language, model_folder)
        try:
            self._process: subprocess.Popen[bytes] = subprocess.Popen(
                [find_program(name, program, child_env)], env=child_env,
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                # A process group of its own: a Ctrl-C at the host's terminal
                # is the host's to handle, and the host stops the program.
                process_group=0)
        except BaseException:
            self._remove_data_home()
            raise
        assert self._process.stdin is not None and self._process.stdout is not None
        self._stdin: IO[bytes] = self._process.stdin
        self._stdout: IO[bytes] = self._process.stdout
        self._reader = threading.Thread(target=self._read, name="voicelines " + name,
                                        daemon=True)
        self._reader.start()
        threading.Thread(target=self._write, name="voicelines " + name + " input",
                         daemon=True).start()

    # What subclasses provide.

    def _on_event(self, event: dict[str, Any]) -> None:
        """Handles one event; called under the lock."""
        raise NotImplementedError

    def _on_dropped(self, length: int) -> None:
        """Handles a line of `length` bytes that was too long to read;
        called under the lock."""

    def _on_exit(self, status: int, clean: bool) -> None:
        """Handles the end of the process; called once, under the lock."""
        raise NotImplementedError

    # The process.

    @property
    def pid(self) -> int:
        """The process id of the program."""
        return self._process.pid

    @property
    def returncode(self) -> int | None:
        """The exit status once the process has ended and its output has
        been read (negative: killed by that signal), else None."""
        with self._lock:
            return self._status

    @property
    def dropped_lines(self) -> int:
        """How many lines of the program's output were longer than 1 MiB
        (1048576 bytes without the line feed) and so were dropped unread."""
        with self._lock:
            return self._dropped

    def _read(self) -> None:
        try:
            while line := self._stdout.readline(LONGEST_LINE + 1):
                length = 0
                if len(line) <= LONGEST_LINE or line.endswith(b"\n"):
                    event = _event_of(line)
                    if event is None:
                        continue
                else:
                    event, length = None, len(line) + self._skip_line()
                with self._lock:
                    if self._ended:
                        break
                    if event is None:
                        self._dropped += 1
                        self._on_dropped(length)
                    else:
                        self._on_event(event)
                    self._wake()
        except (OSError, ValueError):
            pass  # the pipe was closed under the reader
        self._stdout.close()
        self._end(self._process.wait())

    def _skip_line(self) -> int:
        """Reads past the rest of a line, to its line feed; gives its length."""
        length = 0
        while chunk := self._stdout.readline(LONGEST_LINE):
            if chunk.endswith(b"\n"):
                return length + len(chunk) - 1
            length += len(chunk)
        return length

    def _end(self, status: int) -> None:
        """Records the end of the process, once, and wakes every waiter."""
        with self._lock:
            if self._ended:
                return
            self._ended = True
            self._status = status
            clean = self._closing and status == 0
            if not clean:
                self._failure = (status, self._kill_reason or (
                    "did not end cleanly" if self._closing else "ended unexpectedly"))
            self._on_exit(status, clean)
            self._wake()
        self._remove_data_home()

    def _remove_data_home(self) -> None:
        if self._data_home is not None:
            shutil.rmtree(self._data_home, ignore_errors=True)
            self._data_home = None

    def _failure_error(self) -> ProcessEnded:
        """The error that waits raise once the process has ended; called
        under the lock, after the end."""
        if self._failure is not None:
            return ProcessEnded(self._failure[0], self._name, self._failure[1])
        return ProcessEnded(self._status, self._name, "has ended")

    def _send(self, line: bytes | None, end: bool = False) -> bool:
        """Gives the writer `line` to write (None: nothing), in the place of
        the line that waits, which is then never written; with `end`, the
        input closes after it. Called under the lock; returns whether a
        waiting line gave way."""
        gave_way = self._waiting is not None
        self._waiting = line
        self._closing = self._closing or end
        self._to_write.notify()
        return gave_way

    def _write(self) -> None:
        """The writer thread: writes each line as it comes, and closes the
        input once it is told to. A pipe that breaks ends it quietly: the
        reader reports the end."""
        try:
            while True:
                with self._to_write:
                    self._to_write.wait_for(lambda: self._waiting is not None or self._closing)
                    line, self._waiting = self._waiting, None
                if line is None:
                    break
                left = memoryview(line)
                while left:
                    left = left[os.write(self._stdin.fileno(), left):]
        except OSError:
            pass  # it no longer reads: the reader reports the end
        self._stdin.close()

    def _finish(self, timeout: float) -> int:
        """Waits for the end that _send(..., end=True) asked for, killing the
        process when it takes longer than `timeout` seconds. Gives the exit
        status; raises ProcessEnded unless it ended cleanly. Safe to call
        again."""
        try:
            self._process.wait(timeout)
        except subprocess.TimeoutExpired:
            with self._lock:
                self._kill_reason = "did not end within %g s of being told to, and was killed" \
                    % timeout
            self._process.kill()
        status = self._process.wait()
        self._reader.join(READER_WAIT_SEC)
        if self._reader.is_alive():
            # Something else still holds the pipe: the process's end is all
            # the client waits for.
            self._end(status)
        with self._lock:
            if self._failure is not None:
                raise self._failure_error()
        return status

    def _told_to_end(self) -> bool:
        """Whether stop() or close() was called."""
        with self._lock:
            return self._closing

    # Waits.

    def _wake(self) -> None:
        """Wakes every waiter; called under the lock."""
        self._changed.notify_all()
        waiters, self._async_waiters = self._async_waiters, []
        for loop, future in waiters:
            try:
                loop.call_soon_threadsafe(_settle, future)
            except RuntimeError:
                pass  # its loop is closed: nobody waits there any more

    def _wait(self, ready: Callable[[], bool], timeout: float | None, what: str) -> None:
        """Blocks until ready() holds (it is called under the lock); raises
        TimeoutError when it does not within `timeout` seconds."""
        with self._changed:
            if not self._changed.wait_for(ready, timeout):
                raise TimeoutError("%s: %s not within %g s" % (self._name, what, timeout or 0))

    async def _wait_async(self, ready: Callable[[], bool]) -> None:
        """Waits in the running loop until ready() holds (called under the
        lock). Cancelling the wait changes nothing."""
        loop = asyncio.get_running_loop()
        while True:
            with self._lock:
                if ready():
                    return
                future = loop.create_future()
                self._async_waiters.append((loop, future))
            await future

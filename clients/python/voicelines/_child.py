"""What the hearline and sayline clients share: the child's environment, the
process with the thread that reads its events, and waits that threads and
asyncio tasks can both make on the state that thread keeps.

One lock guards a client's state. The reader thread changes the state under
it and then wakes every waiter: threads through a condition, asyncio tasks
through a future of their own loop, resolved with call_soon_threadsafe.
Nothing the reader does waits for the host, so the pipe never fills.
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


class Child:
    """One running program and the thread that reads its output.

    A subclass sets up its own state, then calls this __init__, which starts
    the process and the reader; it handles each event in _on_event() and the
    end in _on_exit(), both called under the lock by the reader thread.
    """

    def __init__(self, name: str, program: StrPath | None, env: Mapping[str, str] | None,
                 language: str | None, model_folder: StrPath | None) -> None:
        self._name = name
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._async_waiters: list[tuple[asyncio.AbstractEventLoop, asyncio.Future[None]]] = []
        # Held while writing, so that lines go out whole and in the order in
        # which subclasses record them.
        self._write_lock = threading.Lock()
        self._closing = False  # told to end: stop line sent or input closed
        self._ended = False  # the end is handled: no more events come
        self._status: int | None = None
        self._failure: tuple[int | None, str] | None = None  # (status, reason)
        self._kill_reason = ""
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

    # What subclasses provide.

    def _on_event(self, event: dict[str, Any]) -> None:
        """Handles one event; called under the lock."""
        raise NotImplementedError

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

    def _read(self) -> None:
        try:
            for line in self._stdout:
                try:
                    parsed: Any = json.loads(line)
                except ValueError:
                    continue
                if not isinstance(parsed, dict):
                    continue
                event = cast(dict[str, Any], parsed)
                if isinstance(event.get("type"), str):
                    with self._lock:
                        if self._ended:
                            break
                        self._on_event(event)
                        self._wake()
        except (OSError, ValueError):
            pass  # the pipe was closed under the reader
        self._stdout.close()
        self._end(self._process.wait())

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

    def _write(self, line: bytes) -> None:
        """Writes one command line; called with the write lock held. Raises
        ProcessEnded when the program no longer reads."""
        try:
            self._stdin.write(line)
            self._stdin.flush()
        except (OSError, ValueError):
            # Its input is closed: the process is gone or going.
            self._reader.join(READER_WAIT_SEC)
            with self._lock:
                if self._ended:
                    raise self._failure_error() from None
            raise ProcessEnded(None, self._name, "no longer reads its input") from None

    def _finish(self, last_line: bytes | None, timeout: float) -> None:
        """Sends last_line (if any), closes the input and waits for the end,
        killing the process when it takes longer than `timeout` seconds.
        Raises ProcessEnded unless it ended cleanly. Safe to call again."""
        with self._write_lock:
            with self._lock:
                self._closing = True
            if not self._stdin.closed:
                try:
                    if last_line is not None:
                        self._stdin.write(last_line)
                    self._stdin.close()
                except (OSError, ValueError):
                    try:
                        self._stdin.close()
                    except (OSError, ValueError):
                        pass
        try:
            self._process.wait(timeout)
        except subprocess.TimeoutExpired:
            with self._lock:
                self._kill_reason = "did not end within %g s of being told to, and was killed" \
                    % timeout
            self._process.kill()
            self._process.wait()
        self._reader.join(READER_WAIT_SEC)
        if self._reader.is_alive():
            # Something else still holds the pipe: the process's end is all
            # the client waits for.
            self._end(self._process.wait())
        with self._lock:
            if self._failure is not None:
                raise self._failure_error()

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

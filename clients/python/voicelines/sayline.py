"""The client of sayline, text to speech."""

from __future__ import annotations

import asyncio
import json
from collections import deque
from collections.abc import Generator, Mapping
from types import TracebackType
from typing import Any

from ._child import END_WAIT_SEC, Child, StrPath
from .errors import ProcessEnded, VoicelinesError

__all__ = ["Sayline", "Utterance"]

STOP_LINE = b'{"action":"stop"}\n'


def well_formed(text: str) -> str:
    """`text` with each lone surrogate replaced by U+FFFD, and each pair of
    surrogates joined into its character, so that it encodes as UTF-8."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return text.encode("utf-16", "surrogatepass").decode("utf-16", "replace")
    return text


class Utterance:
    """One text given to sayline, from say() to its end.

    `started` tells whether it began to sound: None until that is known,
    True when it did, False when it was cut off before (by a newer text, a
    stop or the end of input). `done` becomes True once it ended or was cut
    off. Every utterance gets to done, unless the process ends under it:
    then the waits raise ProcessEnded.

    Threads wait with wait_started() and wait_done(); asyncio tasks await
    started_async() and done_async(), or the utterance itself, which is
    done_async():

        utterance = sayline.say("Hello there.")
        utterance.wait_done(30)          # in a thread
        await utterance                  # in a coroutine
    """

    __slots__ = ("text", "_owner", "_started", "_done")

    def __init__(self, owner: Sayline, text: str) -> None:
        self.text = text  #: the text as it was sent
        self._owner = owner
        self._started: bool | None = None
        self._done = False

    def __repr__(self) -> str:
        return "<Utterance %r started=%r done=%r>" % (self.text[:40], self.started, self.done)

    @property
    def started(self) -> bool | None:
        """True once it began to sound, False once it was cut off before
        that, None while that is not known."""
        with self._owner._lock:
            return self._started

    @property
    def done(self) -> bool:
        """Whether it ended or was cut off."""
        with self._owner._lock:
            return self._done

    def wait_started(self, timeout: float | None = None) -> bool:
        """Waits until it is known whether it began to sound; returns
        whether it did.

        Raises:
            ProcessEnded: the process ended before that was known.
            TimeoutError: not known within `timeout` seconds.
        """
        self._owner._wait(self._started_known, timeout, "started or done")
        return self._started_result()

    def wait_done(self, timeout: float | None = None) -> None:
        """Waits until it ended or was cut off.

        Raises:
            ProcessEnded: the process ended before that.
            TimeoutError: not done within `timeout` seconds.
        """
        self._owner._wait(self._done_known, timeout, "done")
        self._done_result()

    async def started_async(self) -> bool:
        """Like wait_started(), in the running asyncio loop; time it out
        with asyncio.timeout() or asyncio.wait_for()."""
        await self._owner._wait_async(self._started_known)
        return self._started_result()

    async def done_async(self) -> None:
        """Like wait_done(), in the running asyncio loop; time it out with
        asyncio.timeout() or asyncio.wait_for()."""
        await self._owner._wait_async(self._done_known)
        self._done_result()

    def __await__(self) -> Generator[Any, None, None]:
        """`await utterance` is `await utterance.done_async()`."""
        return self.done_async().__await__()

    def _started_known(self) -> bool:
        return self._started is not None or self._owner._ended

    def _done_known(self) -> bool:
        return self._done or self._owner._ended

    def _started_result(self) -> bool:
        with self._owner._lock:
            if self._started is None:
                raise self._owner._failure_error()
            return self._started

    def _done_result(self) -> None:
        with self._owner._lock:
            if not self._done:
                raise self._owner._failure_error()


class Sayline(Child):
    """A running sayline: speaks each text it is given, interrupting the one
    before.

    say() returns an Utterance that tells when its text started to sound
    and when it was done. sayline's events name no text: every text it
    accepts gets one "done", after a "started" only when it began to sound;
    so the client pairs them by order. say() refuses the texts sayline would
    ignore (not a string, or empty), which would never be done.

    Texts may be given at once: sayline writes "ready" before it reads a
    command, so there is no need to wait for it. Writes never wait for
    sayline, which reads all the time.

    close() ends the input, so the process ends; used as a context manager,
    leaving the block closes it. Texts still open then are done, cut off.
    If the process ends any other way (killed, say), every wait raises
    ProcessEnded, and so does leaving the block, unless the host called
    close() itself or another exception ends the block.

        with Sayline(language="en-US") as sayline:
            sayline.say("Hello there.").wait_done(30)
    """

    def __init__(self, program: StrPath | None = None, *, language: str | None = None,
                 env: Mapping[str, str] | None = None) -> None:
        """Starts sayline.

        Args:
            program: the executable; by default `sayline` on the PATH.
            language: the language of the voice, such as "de-DE" or
                "de_DE"; by default the one of the environment (else US
                English).
            env: the environment to start it in, os.environ by default;
                `language` is applied on top.

        Raises:
            FileNotFoundError: no such program, or none on the PATH.
            ValueError: `language` is no language tag.
        """
        self._ready = False
        # Said and not yet done, oldest first: a "started" is the first's,
        # and a "done" ends the first.
        self._open: deque[Utterance] = deque()
        super().__init__("sayline", program, env, language, None)

    @property
    def ready(self) -> bool:
        """Whether sayline has written "ready"."""
        with self._lock:
            return self._ready

    def wait_ready(self, timeout: float | None = None) -> None:
        """Waits for sayline's "ready".

        Raises:
            ProcessEnded: the process ended before.
            TimeoutError: not ready within `timeout` seconds.
        """
        self._wait(self._ready_known, timeout, "ready")
        self._check_ready()

    async def ready_async(self) -> None:
        """Like wait_ready(), in the running asyncio loop."""
        await self._wait_async(self._ready_known)
        self._check_ready()

    def _ready_known(self) -> bool:
        return self._ready or self._ended

    def _check_ready(self) -> None:
        with self._lock:
            if not self._ready:
                raise self._failure_error()

    def say(self, text: str) -> Utterance:
        """Speaks `text`, interrupting the text before it.

        A lone surrogate in `text` (which UTF-8 cannot hold) is sent as
        U+FFFD.

        Raises:
            TypeError: `text` is not a string.
            ValueError: `text` is empty.
            ProcessEnded: the process has ended, or close() was called.
        """
        if not isinstance(text, str):
            raise TypeError("a text to say is a str, not %s" % type(text).__name__)
        if not text:
            raise ValueError("sayline ignores an empty text")
        text = well_formed(text)
        line = json.dumps({"text": text}, ensure_ascii=False, separators=(",", ":"))
        utterance = Utterance(self, text)
        with self._write_lock:
            with self._lock:
                self._check_running()
                # Before the line goes out: its events may come at once.
                self._open.append(utterance)
            self._write(line.encode("utf-8") + b"\n")
        return utterance

    def stop(self) -> None:
        """Silences speech at once; the text it cuts off is done. The
        process goes on.

        Raises:
            ProcessEnded: the process has ended, or close() was called.
        """
        with self._write_lock:
            with self._lock:
                self._check_running()
            self._write(STOP_LINE)

    def _check_running(self) -> None:
        if self._ended:
            raise self._failure_error()
        if self._closing:
            raise ProcessEnded(self._status, self._name, "is closed")

    def close(self, timeout: float = END_WAIT_SEC) -> None:
        """Ends sayline's input, which stops speech, and waits for the
        process to end; texts still open are then done. A process that does
        not end within `timeout` seconds is killed. Calling it again does
        nothing more.

        Raises:
            ProcessEnded: the process had ended before (killed, say), or did
                not end cleanly.
        """
        self._finish(None, timeout)

    async def close_async(self, timeout: float = END_WAIT_SEC) -> None:
        """Like close(), without blocking the running asyncio loop."""
        await asyncio.to_thread(self.close, timeout)

    def __enter__(self) -> Sayline:
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        told_before = self._told_to_end()
        try:
            self.close()
        except VoicelinesError:
            # Not again where the host ended it itself and heard of it
            # there, nor over an exception that ends the block.
            if kind is None and not told_before:
                raise

    async def __aenter__(self) -> Sayline:
        return self

    async def __aexit__(self, kind: type[BaseException] | None, value: BaseException | None,
                        traceback: TracebackType | None) -> None:
        told_before = self._told_to_end()
        try:
            await self.close_async()
        except VoicelinesError:
            # Not again where the host ended it itself and heard of it
            # there, nor over an exception that ends the block.
            if kind is None and not told_before:
                raise

    # What the reader thread calls.

    def _on_event(self, event: dict[str, Any]) -> None:
        kind = event["type"]
        if kind == "ready":
            self._ready = True
        elif kind == "started":
            if self._open and self._open[0]._started is None:
                self._open[0]._started = True
        elif kind == "done":
            if self._open:
                utterance = self._open.popleft()
                if utterance._started is None:
                    utterance._started = False
                utterance._done = True

    def _on_exit(self, status: int, clean: bool) -> None:
        if clean:
            # At the end of input sayline stops speech: what was still open
            # was cut off.
            for utterance in self._open:
                if utterance._started is None:
                    utterance._started = False
                utterance._done = True
        self._open.clear()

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
# sayline ignores a command line longer than this, without its line feed.
LONGEST_COMMAND = 64 * 1024 * 1024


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
    True when it did, False when it ended before. `done` becomes True once
    it ended, and `interrupted` then tells how: True when the host cut it
    off, False when it ended with nothing sent after it. Every utterance
    gets to done, unless the process ends under it: then the waits raise
    ProcessEnded.

    Threads wait with wait_started() and wait_done(); asyncio tasks await
    started_async() and done_async(), or the utterance itself, which is
    done_async():

        utterance = sayline.say("Hello there.")
        utterance.wait_done(30)          # in a thread
        await utterance                  # in a coroutine
    """

    __slots__ = ("text", "_owner", "_number", "_started", "_interrupted", "_done")

    def __init__(self, owner: Sayline, text: str) -> None:
        self.text = text  #: the text as it was sent
        self._owner = owner
        self._number = 0  # its command's number
        self._started: bool | None = None
        self._interrupted: bool | None = None
        self._done = False

    def __repr__(self) -> str:
        with self._owner._lock:
            return "<Utterance %r started=%r interrupted=%r done=%r>" % (
                self.text[:40], self._started, self._interrupted, self._done)

    @property
    def started(self) -> bool | None:
        """True once it began to sound, False once it ended before that,
        None while that is not known."""
        with self._owner._lock:
            return self._started

    @property
    def interrupted(self) -> bool | None:
        """None until it is done; then True when the host cut it off, False
        when it ended with nothing sent after it.

        sayline does not say why a text ended, so True means that a newer
        text, a stop or the end of input (close()) was sent before its end
        came, or that a newer text or stop took its place before it was
        sent at all. A text that finished just as the host cut it counts as
        interrupted.
        """
        with self._owner._lock:
            return self._interrupted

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

    def _end(self, interrupted: bool) -> None:
        """Records its end; called under the lock."""
        if self._started is None:
            self._started = False
        self._interrupted = interrupted
        self._done = True


class Sayline(Child):
    """A running sayline: speaks each text it is given, interrupting the one
    before.

    say() returns an Utterance that tells when its text started to sound,
    when it was done and whether it was cut off. sayline's events name no
    text: every text it accepts gets one "done", after a "started" only
    when it began to sound; so the client pairs them by order. say()
    refuses the texts sayline would ignore (not a string, empty, or a
    command line over 64 MiB), which would never be done.

    Texts may be given at once: sayline writes "ready" before it reads a
    command, so there is no need to wait for it. Commands never wait for
    sayline: a thread of the client's writes them, one line at a time. A
    text or stop that is still waiting for that thread when a newer text or
    stop comes gives way to it (sayline would cut it off at once): such a
    text is never sent, and is done at once, cut off, before the newer one
    has any event. So at most one line is being written and one waits, even
    when sayline reads nothing.

    close() ends the input, so the process ends; used as a context manager,
    leaving the block closes it. Texts still open then are done, cut off.
    close() returns within about its `timeout`: a process that does not end
    by then is killed. If the process ends any other way (killed, say),
    every wait raises ProcessEnded, and so does leaving the block, unless
    the host called close() itself or another exception ends the block.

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
        self._commands = 0  # texts, stops and the end of input, so far
        self._newest: Utterance | None = None  # the newest command's, if a text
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
        """Speaks `text`, interrupting the text before it; returns at once.

        A lone surrogate in `text` (which UTF-8 cannot hold) is sent as
        U+FFFD.

        Raises:
            TypeError: `text` is not a string.
            ValueError: `text` is empty, or its command line would be
                longer than 64 MiB (67108864 bytes of UTF-8), which sayline
                ignores; nothing is sent.
            ProcessEnded: the process has ended, or close() was called
                ("sayline is closed").
        """
        if not isinstance(text, str):
            raise TypeError("a text to say is a str, not %s" % type(text).__name__)
        if not text:
            raise ValueError("sayline ignores an empty text")
        text = well_formed(text)
        line = json.dumps({"text": text}, ensure_ascii=False, separators=(",", ":"))
        command = line.encode("utf-8")
        if len(command) > LONGEST_COMMAND:
            raise ValueError("sayline ignores a command longer than 64 MiB; this text makes "
                             "one of %d bytes" % len(command))
        utterance = Utterance(self, text)
        with self._lock:
            self._check_running()
            self._command(command + b"\n", utterance)
        return utterance

    def stop(self, timeout: float | None = END_WAIT_SEC) -> None:
        """Silences speech, and waits until every text said before is done.
        The process goes on.

        Raises:
            ProcessEnded: the process has ended, or close() was called
                ("sayline is closed"), or the process ended in the wait.
            TimeoutError: not every text was done within `timeout` seconds.
        """
        cut = self._stop()
        self._wait(lambda: self._all_done(cut), timeout, "texts done after stop")
        self._check_done(cut)

    async def stop_async(self, timeout: float | None = END_WAIT_SEC) -> None:
        """Like stop(), in the running asyncio loop."""
        cut = self._stop()
        try:
            async with asyncio.timeout(timeout):
                await self._wait_async(lambda: self._all_done(cut))
        except TimeoutError:
            raise TimeoutError("sayline: texts not done within %g s of stop" % (timeout or 0)) \
                from None
        self._check_done(cut)

    def _stop(self) -> list[Utterance]:
        """Sends stop; gives the texts it cuts off."""
        with self._lock:
            self._check_running()
            self._command(STOP_LINE, None)
            return list(self._open)

    def _all_done(self, utterances: list[Utterance]) -> bool:
        return self._ended or all(utterance._done for utterance in utterances)

    def _check_done(self, utterances: list[Utterance]) -> None:
        with self._lock:
            if not all(utterance._done for utterance in utterances):
                raise self._failure_error()

    def _check_running(self) -> None:
        if self._closing:
            raise ProcessEnded(self._status, self._name, "is closed")
        if self._ended:
            raise self._failure_error()

    def _command(self, line: bytes | None, utterance: Utterance | None) -> None:
        """Sends a command line (None: the end of input); called under the
        lock. A text whose line still waits gives way to it, never sent:
        it is done here, cut off."""
        self._commands += 1
        newest, self._newest = self._newest, utterance
        if self._send(line, end=line is None) and self._open and self._open[-1] is newest:
            self._open.pop()
            newest._end(True)
            self._wake()
        if utterance is not None:
            utterance._number = self._commands
            # Before the line goes out: its events may come at once.
            self._open.append(utterance)

    def close(self, timeout: float = END_WAIT_SEC) -> int:
        """Ends sayline's input, which stops speech, and waits for the
        process to end; texts still open are then done, cut off. A process
        that does not end within `timeout` seconds is killed, so close()
        returns within about that time, even when sayline reads nothing.
        Returns the exit status, 0; calling it again gives the same.

        Raises:
            ProcessEnded: the process had ended before (killed, say), or did
                not end cleanly (its reason then says whether it was
                killed); calling it again raises the same.
        """
        with self._lock:
            if not self._closing:
                self._command(None, None)
        return self._finish(timeout)

    async def close_async(self, timeout: float = END_WAIT_SEC) -> int:
        """Like close(), without blocking the running asyncio loop."""
        return await asyncio.to_thread(self.close, timeout)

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
                utterance._end(self._commands > utterance._number)

    def _on_exit(self, status: int, clean: bool) -> None:
        if clean:
            # At the end of input sayline stops speech: what was still open
            # was cut off.
            for utterance in self._open:
                utterance._end(True)
        self._open.clear()

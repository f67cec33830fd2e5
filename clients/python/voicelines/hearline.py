"""The client of hearline, speech to text."""

from __future__ import annotations

import asyncio
from collections import deque
from collections.abc import AsyncIterator, Iterator, Mapping
from dataclasses import dataclass
from types import TracebackType
from typing import Any, TypeAlias

from ._child import END_WAIT_SEC, Child, StrPath
from .errors import ProcessEnded, StartupError, VoicelinesError

__all__ = ["Hearline", "Event", "Ready", "Partial", "Final", "Level", "Error", "Dropped",
           "Exited", "MAX_QUEUED_LEVELS"]

# Level events waiting to be taken, at most; hearline sends 20 a second, so
# a host that does not take them keeps the last 15 s of them.
MAX_QUEUED_LEVELS = 300


@dataclass(frozen=True, slots=True)
class Ready:
    """The microphone and the recognizer are running; comes at most once."""


@dataclass(frozen=True, slots=True)
class Partial:
    """The open phrase so far: the words heard since the last final."""
    text: str


@dataclass(frozen=True, slots=True)
class Final:
    """The words heard since the previous final; append them. (A final that
    repeats the one before it exactly, with no partial between them, is the
    same phrase reported again: the client skips it.)"""
    text: str


@dataclass(frozen=True, slots=True)
class Level:
    """The microphone's level: the RMS of its latest buffer, linear."""
    rms: float


@dataclass(frozen=True, slots=True)
class Error:
    """A failure that hearline reported; it keeps running until stopped."""
    message: str


@dataclass(frozen=True, slots=True)
class Dropped:
    """A line of hearline's output longer than 1 MiB, which the client
    skipped unread; `length` is its length in bytes, without the line
    feed. The lines after it are read as before."""
    length: int


@dataclass(frozen=True, slots=True)
class Exited:
    """The process ended; always the last event.

    `status` is its exit status (negative: killed by that signal); `clean`
    tells whether it ended with status 0 after stop().
    """
    status: int
    clean: bool


Event: TypeAlias = Ready | Partial | Final | Level | Error | Dropped | Exited


class _EventQueue:
    """Events in order, where only Level events give way: past `most_levels`
    of them waiting, the oldest is dropped. Not thread-safe."""

    def __init__(self, most_levels: int) -> None:
        self._most_levels = most_levels
        self._levels: deque[tuple[int, Level]] = deque()
        self._others: deque[tuple[int, Event]] = deque()
        self._count = 0

    def __len__(self) -> int:
        return len(self._levels) + len(self._others)

    def put(self, event: Event) -> None:
        self._count += 1
        if isinstance(event, Level):
            self._levels.append((self._count, event))
            if len(self._levels) > self._most_levels:
                self._levels.popleft()
        else:
            self._others.append((self._count, event))

    def pop(self) -> Event:
        if self._levels and (not self._others or self._levels[0][0] < self._others[0][0]):
            return self._levels.popleft()[1]
        return self._others.popleft()[1]


class Hearline(Child):
    """A running hearline: listens to the default microphone and keeps the
    document of what it heard.

    The program's output is read on a thread of the client's, so the pipe
    never fills whatever the host does. The host may take the events in
    order, by iterating (`for event in hearline`, `async for event in
    hearline`, or next_event()), or read only the state the client keeps:
    `text` (every final, in order, joined with spaces), `pending` (the open
    phrase), `level`, `ready` and `errors`. Each final holds the words
    since the previous final; a final that repeats the one before it
    exactly, with no partial between them, is skipped, in the text and in
    the events alike. Every event waits for the host in a queue, but of the
    Level events, 20 a second, only the latest MAX_QUEUED_LEVELS: a host
    that never iterates holds little more than the transcripts. The events
    outlast the process: those queued before stop() can still be taken
    after it. A line of output longer than 1 MiB is skipped unread, and
    reported by a Dropped event and `dropped_lines`, so a program that
    writes without end cannot take the host's memory.

    stop() ends the process and returns the whole text, the open phrase
    included: hearline sends no final for it at stop. It returns within
    about its `timeout`: a process that does not end by then is killed.
    Used as a context manager, leaving the block stops it (and raises
    ProcessEnded there, unless the host called stop() itself or another
    exception ends the block).

    Waits raise TimeoutError when their time runs out, and ProcessEnded
    when the process ended other than by stop() (killed, say), so a host
    never waits for a process that is gone.

        with Hearline(language="en-US") as hearline:
            hearline.wait_ready(30)
            for event in hearline:
                ...
    """

    def __init__(self, program: StrPath | None = None, *, language: str | None = None,
                 model_folder: StrPath | None = None,
                 env: Mapping[str, str] | None = None) -> None:
        """Starts hearline.

        Args:
            program: the executable; by default `hearline` on the PATH.
            language: the language to recognize, such as "de-DE" or
                "de_DE"; by default the one of the environment (else US
                English).
            model_folder: a folder holding a PocketSphinx model for
                `language` (an acoustic-model folder, a language model and a
                dictionary), used instead of any installed one; needs
                `language`.
            env: the environment to start it in, os.environ by default;
                `language` and `model_folder` are applied on top.

        Raises:
            FileNotFoundError: no such program, or none on the PATH.
            ValueError: `language` is no language tag, or `model_folder`
                came without it.
            NotADirectoryError: `model_folder` is not a folder.
        """
        self._finals: list[str] = []
        self._pending = ""
        self._level = 0.0
        self._ready = False
        self._errors: list[str] = []
        self._queue = _EventQueue(MAX_QUEUED_LEVELS)
        # The text of the latest final while no partial came after it.
        self._last_final: str | None = None
        self._end_taken = False  # the Exited event was handed out
        super().__init__("hearline", program, env, language, model_folder)

    # The state.

    @property
    def text(self) -> str:
        """The finals so far, in order, joined with single spaces."""
        with self._lock:
            return " ".join(text for text in self._finals if text)

    @property
    def finals(self) -> list[str]:
        """The texts of the finals so far, in order."""
        with self._lock:
            return list(self._finals)

    @property
    def pending(self) -> str:
        """The open phrase: the last partial since the last final, else ""."""
        with self._lock:
            return self._pending

    def transcript(self, keep_pending: bool = True) -> str:
        """Everything heard: `text`, followed by the open phrase when
        keep_pending is true. What stop() returns."""
        with self._lock:
            texts = self._finals + [self._pending] if keep_pending else self._finals
            return " ".join(text for text in texts if text)

    @property
    def level(self) -> float:
        """The latest microphone level (linear RMS); 0.0 before the first."""
        with self._lock:
            return self._level

    @property
    def ready(self) -> bool:
        """Whether hearline has reported that it is ready."""
        with self._lock:
            return self._ready

    @property
    def errors(self) -> list[str]:
        """The messages of every error that hearline reported, in order."""
        with self._lock:
            return list(self._errors)

    @property
    def error(self) -> str | None:
        """The message of the latest error that hearline reported, or None."""
        with self._lock:
            return self._errors[-1] if self._errors else None

    def wait_ready(self, timeout: float | None = None) -> None:
        """Waits until hearline is ready.

        Raises:
            StartupError: it reported an error instead (no model for the
                language, no microphone).
            ProcessEnded: the process ended before it was ready.
            TimeoutError: neither happened within `timeout` seconds.
        """
        self._wait(self._ready_known, timeout, "ready")
        with self._lock:
            self._check_ready()

    async def ready_async(self) -> None:
        """Like wait_ready(), in the running asyncio loop; time it out with
        asyncio.timeout() or asyncio.wait_for()."""
        await self._wait_async(self._ready_known)
        with self._lock:
            self._check_ready()

    def _ready_known(self) -> bool:
        return self._ready or bool(self._errors) or self._ended

    def _check_ready(self) -> None:
        if self._ready:
            return
        if self._errors:
            raise StartupError(self._errors[0])
        if self._failure is not None:
            raise self._failure_error()
        raise ProcessEnded(self._status, self._name, "was stopped before it was ready")

    # The events.

    def next_event(self, timeout: float | None = None) -> Event | None:
        """The next event, waiting for it; None once Exited of a clean end
        has been handed out.

        Raises:
            ProcessEnded: after the Exited event of an end other than by
                stop().
            TimeoutError: no event came within `timeout` seconds.
        """
        with self._changed:
            if not self._changed.wait_for(self._event_known, timeout):
                raise TimeoutError("hearline: no event within %g s" % (timeout or 0))
            return self._take()

    async def next_event_async(self) -> Event | None:
        """Like next_event(), in the running asyncio loop. Safe to cancel:
        an event is taken only when it is returned."""
        while True:
            await self._wait_async(self._event_known)
            with self._lock:
                if self._event_known():
                    return self._take()

    def __iter__(self) -> Iterator[Event]:
        """The events in order, up to and including Exited; raises
        ProcessEnded after it when the end was not a clean stop."""
        while (event := self.next_event()) is not None:
            yield event

    def __aiter__(self) -> AsyncIterator[Event]:
        """The events in order, as __iter__ gives them, for `async for`."""
        return self._events_async()

    async def _events_async(self) -> AsyncIterator[Event]:
        while (event := await self.next_event_async()) is not None:
            yield event

    def _event_known(self) -> bool:
        return bool(self._queue) or self._end_taken

    def _take(self) -> Event | None:
        """Called under the lock once _event_known() holds."""
        if self._queue:
            event = self._queue.pop()
            if isinstance(event, Exited):
                self._end_taken = True
            return event
        if self._failure is not None:
            raise self._failure_error()
        return None

    # The end.

    def stop(self, keep_pending: bool = True, timeout: float = END_WAIT_SEC) -> str:
        """Sends stop, waits for the process to end and returns the whole
        text; with keep_pending, the open phrase too, since hearline sends
        no final for it. Calling it again returns the text again. The events
        not yet taken can still be taken after it.

        A process that does not end within `timeout` seconds is killed, so
        stop() returns within about that time, even when hearline reads
        nothing.

        Raises:
            ProcessEnded: the process had ended before (killed, say), or did
                not end cleanly (its reason then says whether it was killed);
                transcript() still gives what was heard.
        """
        with self._lock:
            if not self._closing:
                self._send(b"stop\n", end=True)
        self._finish(timeout)
        return self.transcript(keep_pending)

    async def stop_async(self, keep_pending: bool = True, timeout: float = END_WAIT_SEC) -> str:
        """Like stop(), without blocking the running asyncio loop."""
        return await asyncio.to_thread(self.stop, keep_pending, timeout)

    def __enter__(self) -> Hearline:
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        told_before = self._told_to_end()
        try:
            self.stop()
        except VoicelinesError:
            # Not again where the host ended it itself and heard of it
            # there, nor over an exception that ends the block.
            if kind is None and not told_before:
                raise

    async def __aenter__(self) -> Hearline:
        return self

    async def __aexit__(self, kind: type[BaseException] | None, value: BaseException | None,
                        traceback: TracebackType | None) -> None:
        told_before = self._told_to_end()
        try:
            await self.stop_async()
        except VoicelinesError:
            # Not again where the host ended it itself and heard of it
            # there, nor over an exception that ends the block.
            if kind is None and not told_before:
                raise

    # What the reader thread calls.

    def _on_event(self, event: dict[str, Any]) -> None:
        kind = event["type"]
        if kind == "level":
            rms = event.get("rms")
            if isinstance(rms, (int, float)) and not isinstance(rms, bool):
                self._level = float(rms)
                self._queue.put(Level(self._level))
        elif kind in ("partial", "final"):
            text = event.get("text")
            if not isinstance(text, str):
                return
            if kind == "final":
                # Each final holds the words since the one before; the
                # silence check may report a final of the recognizer's again.
                if text == self._last_final:
                    return
                self._finals.append(text)
                self._pending = ""
                self._queue.put(Final(text))
                self._last_final = text
            else:
                self._pending = text
                self._queue.put(Partial(text))
                self._last_final = None
        elif kind == "ready":
            self._ready = True
            self._queue.put(Ready())
        elif kind == "error":
            message = event.get("message")
            if isinstance(message, str):
                self._errors.append(message)
                self._queue.put(Error(message))

    def _on_dropped(self, length: int) -> None:
        self._queue.put(Dropped(length))

    def _on_exit(self, status: int, clean: bool) -> None:
        self._queue.put(Exited(status, clean))

"""The exceptions of the clients.

Every failure that a client reports is a `VoicelinesError`. Waiting too long
raises the built-in `TimeoutError`; bad arguments raise `TypeError` or
`ValueError` before anything is sent.
"""

from __future__ import annotations

import signal

__all__ = ["VoicelinesError", "ProcessEnded", "StartupError"]


class VoicelinesError(Exception):
    """Base class of the errors that hearline and sayline clients raise."""


def _describe(status: int | None) -> str:
    if status is None:
        return "its status is not known"
    if status < 0:
        try:
            name = signal.Signals(-status).name
        except ValueError:
            name = "signal %d" % -status
        return "killed by %s" % name
    return "exit status %d" % status


class ProcessEnded(VoicelinesError):
    """The program ended, or is no longer running, where the client needed it.

    Raised by every wait that can no longer be answered once the process
    has ended on its own, was killed, or did not end cleanly when it was
    told to, and by commands sent after the end, or after the host ended
    the client (reason "is closed").

    Attributes:
        status: the exit status as `subprocess.Popen.returncode` gives it
            (negative: the number of the signal that ended it), or None when
            it is not known.
        program: "hearline" or "sayline".
        reason: what happened, in words.
    """

    def __init__(self, status: int | None, program: str = "", reason: str = "") -> None:
        self.status = status
        self.program = program
        self.reason = reason or "ended unexpectedly"
        super().__init__("%s %s (%s)" % (program or "the program", self.reason, _describe(status)))


class StartupError(VoicelinesError):
    """hearline reported an error instead of becoming ready.

    Attributes:
        message: the message of its "error" line, such as
            "Speech recognizer unavailable".
    """

    def __init__(self, message: str) -> None:
        self.message = message
        super().__init__(message)

"""Speech in and out for Python programs, through hearline and sayline.

hearline (speech to text) and sayline (text to speech) run as child
processes that take commands on their standard input and write one JSON
object a line on their standard output. This package starts them, writes
their input and reads their output on threads of its own and turns the
output into state and events that threads and asyncio tasks can both wait
on. It needs nothing beyond the standard library.

    import voicelines

    with voicelines.Hearline(language="en-US") as hearline:
        hearline.wait_ready(30)
        for event in hearline:
            match event:
                case voicelines.Partial(text):
                    show_in_place(text)
                case voicelines.Final(text):
                    append_to_document(text)
                case voicelines.Level(rms):
                    draw_meter(rms)
                case voicelines.Error(message):
                    report(message)
            if user_is_done():
                break
        everything = hearline.stop()   # the open phrase included

    with voicelines.Sayline(language="en-US") as sayline:
        utterance = sayline.say("Hello there.")
        if utterance.wait_started(30):
            ...
        utterance.wait_done(30)        # or, in a coroutine: await utterance
        utterance.interrupted          # False: nothing was sent after it

Each final holds the words since the previous final; a final that repeats
the one before it exactly, with no partial between them, is skipped.
Events queued before stop() can still be taken after it. A line of output
longer than 1 MiB is skipped unread and counted in `dropped_lines` (and
Hearline reports a Dropped event), so memory stays bounded.

Commands never block: a thread of the client's writes them. A text or stop
still waiting to be written when a newer one comes gives way to it: such a
text is never sent and is done at once, cut off (`interrupted` is True for
every text the host cut off). Sayline.stop() waits until the texts said
before it are done; Hearline.stop() and Sayline.close() wait for the
process to end, and kill it after their `timeout` (5 s by default).

Errors: a process that ends under the client (killed, say) makes every wait
raise ProcessEnded, a VoicelinesError, as does a command after close();
waits that run out of time raise TimeoutError; say() refuses a text that
sayline would ignore (empty, or a command line over 64 MiB) with ValueError.
"""

from .errors import ProcessEnded, StartupError, VoicelinesError
from .hearline import (MAX_QUEUED_LEVELS, Dropped, Error, Event, Exited, Final, Hearline, Level,
                       Partial, Ready)
from .sayline import Sayline, Utterance

__version__ = "0.1.0"

__all__ = [
    "Hearline", "Event", "Ready", "Partial", "Final", "Level", "Error", "Dropped", "Exited",
    "MAX_QUEUED_LEVELS", "Sayline", "Utterance", "VoicelinesError", "ProcessEnded",
    "StartupError", "__version__",
]

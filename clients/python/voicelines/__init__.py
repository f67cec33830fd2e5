"""Speech in and out for Python programs, through hearline and sayline.

hearline (speech to text) and sayline (text to speech) run as child
processes that take commands on their standard input and write one JSON
object a line on their standard output. This package starts them, reads
their output on a thread of its own and turns it into state and events that
threads and asyncio tasks can both wait on. It needs nothing beyond the
standard library.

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

Errors: a process that ends under the client (killed, say) makes every wait
raise ProcessEnded, a VoicelinesError; waits that run out of time raise
TimeoutError.
"""

from .errors import ProcessEnded, StartupError, VoicelinesError
from .hearline import (MAX_QUEUED_LEVELS, Error, Event, Exited, Final, Hearline, Level, Partial,
                       Ready)
from .sayline import Sayline, Utterance

__version__ = "0.1.0"

__all__ = [
    "Hearline", "Event", "Ready", "Partial", "Final", "Level", "Error", "Exited",
    "MAX_QUEUED_LEVELS", "Sayline", "Utterance", "VoicelinesError", "ProcessEnded",
    "StartupError", "__version__",
]

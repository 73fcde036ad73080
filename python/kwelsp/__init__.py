"""kwelsp: framed messages between processes on one machine, over named
pipes, through libkwelsptransport.so.0 -- standard library only.

    import kwelsp

    with kwelsp.Transport("/run/svc/requests") as service:   # publishes the name
        request = service.receive(timeout=5)                  # a kwelsp.Message
        number, text = request.decode("%L%S")
        with kwelsp.Peer("/run/client/replies") as client:    # a published FIFO
            client.send(kwelsp.Header(opCode=2), kwelsp.encode("%L", number + 1))

Names: a Transport owns its name and removes it from the file system when
it is closed; a Peer only writes to a FIFO another process has published.

Frames: a 32-byte kwelsp.Header and at most 16384 payload bytes. The payload
is usually a field string made by kwelsp.encode and read by kwelsp.decode,
byte for byte the library's Tokenize and DeTokenize.

Errors: every failure the library reports is a kwelsp.Error with .code and
.name; see kwelsp.errors for the subclasses that are also built-in
exceptions (TimeoutError, BlockingIOError, BrokenPipeError, ...).

The library's messages: libkwelsptransport prints on standard output (file
descriptor 1, through C stdio, so it may appear out of order with Python's
own buffered output). receive() polls before it asks the library, so an empty
pipe prints nothing; the codec here is pure Python and prints nothing. What
can still appear: the library's read-error messages when a frame arrives cut
short, and every trace while set_trace(True) is in force.

The library is found at the path written in at install, else at
$KWELSP_LIBRARY, else on the loader's search path; kwelsp.LIBRARY says which
file was loaded.
"""

from . import _library
from .codec import MAX_PAYLOAD, MAX_TEXT, decode, decode_from, encode
from .errors import (BadData, Denied, Error, NoMemory, NoReader, NotFound, PipeFull,
                     ReaderGone, Timeout)
from .transport import HEADER_SIZE, Header, Message, Peer, Transport

#: The path of the libkwelsptransport.so.0 that was loaded.
LIBRARY = _library.path


def set_trace(enabled):
    """Turns the library's tracing of every message on standard output on
    (DEBUG_FLAG = 1) or off; returns whether it was on."""
    was = _library.DEBUG_FLAG.value == 1
    _library.DEBUG_FLAG.value = 1 if enabled else 0
    return was


def open_transports():
    """The library's count of open transports (NumberOfLibraryUsers)."""
    return _library.NumberOfLibraryUsers.value


__all__ = [
    "BadData", "Denied", "Error", "HEADER_SIZE", "Header", "LIBRARY", "MAX_PAYLOAD",
    "MAX_TEXT", "Message", "NoMemory", "NoReader", "NotFound", "Peer", "PipeFull",
    "ReaderGone", "Timeout", "Transport", "decode", "decode_from", "encode",
    "open_transports", "set_trace",
]

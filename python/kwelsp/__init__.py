"""kwelsp: framed messages between processes on one machine, over named
pipes, through libkwelsptransport.so.0 -- standard library only.

    import kwelsp

    with kwelsp.Transport("/run/svc/requests") as service:   # publishes the name
        request = service.receive(timeout=5)                  # a kwelsp.Message
        number, text = request.decode("%L%S")
        with kwelsp.Peer("/run/client/replies") as client:    # a published FIFO
            client.send(kwelsp.Header(opCode=2), kwelsp.encode("%L", number + 1))

Names: a Transport owns its name: publishing is exclusive (a live service's
FIFO, a symlink, a file or another user's FIFO are refused, a stale FIFO of
ours is replaced) and it removes the name when it is closed, only in the
process that made it. A Peer only writes to a FIFO another process has
published.

Frames: a 32-byte kwelsp.Header and at most 16384 payload bytes, written
whole or not at all. The payload is usually a field string made by
kwelsp.encode and read by kwelsp.decode, byte for byte the library's
Tokenize and DeTokenize. kwelsp.Reader and kwelsp.Writer move many frames
per system call.

Timeouts, the same for every call that waits: None waits as long as it
takes, a positive number of seconds raises kwelsp.Timeout when it runs out,
and 0 looks once: receive(0) returns None when nothing is waiting (nothing
to read is an ordinary answer), send(0) raises kwelsp.PipeFull when the pipe
has no room (a frame that was not sent must never pass unnoticed).

Request and reply: kwelsp.Client makes a request and its reply one call
(client.call("%L%L", 2, 40, reply="%L")), kwelsp.Service answers them with
a handler; both speak the request convention of docs/wire.md, shared with
the C++ kwelsp::Client and kwelsp::Service (see kwelsp.rpc).

Errors: every failure the library reports is a kwelsp.Error with .code and
.name; see kwelsp.errors for the subclasses that are also built-in
exceptions (TimeoutError, BlockingIOError, BrokenPipeError, ...).

Threads and asyncio: one object may be used by several threads or tasks;
each frame's read or write is indivisible, waiters are served in turn, and
close() ends a wait in another thread or task with kwelsp.Closed.

The library's messages: libkwelsptransport prints on standard output by
default (file descriptor 1, through C stdio). The environment variable
KWELSP_MESSAGES (stdout, stderr or off), read by the library at its first
message, sends them elsewhere or nowhere; kwelsp.configure(messages="off")
sets it from Python, and a value already in the environment is kept until
configure() is called. Frames are read and written by this module itself,
so a Transport or Peer makes the library print nothing; the library traces
what it sends and receives while set_trace(True) is in force.

The library is found at $KWELSP_LIBRARY when set (and only there), else at
the path written in at install (a build's package: the build's library),
else, imported from a checkout's python/, in the checkout's build, else on
the loader's search path; kwelsp.LIBRARY says which file was loaded.
"""

import os
import sys
from typing import Optional

from . import _library
from ._frame import PIPE_BUF
from .codec import MAX_PAYLOAD, MAX_TEXT, decode, decode_from, encode
from .errors import (BadData, Closed, Denied, Error, ForeignOwner, InUse, IsDirectory, IsSymlink,
                     NameLost, NameTooLong, NoMemory, NoReader, NotFifo, NotFound, PipeFull,
                     ReaderGone, RemoteError, Timeout, TooManyPending, UnsafeDirectory)
from .header import Header, Message
from .rpc import Client, Reply, ReplyToken, Request, Service
from .stream import Reader, Writer, frame_header, unpack_header
from .transport import HEADER_SIZE, Peer, Transport

#: The path of the libkwelsptransport.so.0 that was loaded.
LIBRARY: str = _library.path

#: Where the library's messages can go, for configure(messages=...).
MESSAGES = ("stdout", "stderr", "off")
_MESSAGES_VARIABLE = "KWELSP_MESSAGES"


def _check_messages_setting() -> None:
    """One warning on standard error for a KWELSP_MESSAGES value the library
    does not know (it then prints to standard output, silently): the value
    configure() would refuse, caught where it was set, in the environment."""
    setting = os.environ.get(_MESSAGES_VARIABLE)
    if setting is not None and setting not in MESSAGES:
        sys.stderr.write(f"kwelsp: {_MESSAGES_VARIABLE}={setting!r} is not one of "
                         f"{', '.join(MESSAGES)}: the library's messages go to standard "
                         f"output\n")


_check_messages_setting()


def configure(*, messages: Optional[str] = None) -> Optional[str]:
    """Sets where the library prints its messages: "stdout" (its default),
    "stderr" or "off". Returns the setting before (None when none was made).

    It sets the environment variable KWELSP_MESSAGES of this process, which
    the library reads once, at its first message: call it before anything
    can make the library print (best right after import). Setting
    os.environ["KWELSP_MESSAGES"] before the first message, or in the
    environment of the process, does the same."""
    before = os.environ.get(_MESSAGES_VARIABLE)
    if messages is not None:
        if messages not in MESSAGES:
            raise ValueError(f"messages must be one of {', '.join(MESSAGES)}, not "
                             f"{messages!r}")
        os.environ[_MESSAGES_VARIABLE] = messages
    return before


def set_trace(enabled: bool) -> bool:
    """Turns the library's tracing of every frame it sends and receives on
    (DEBUG_FLAG = 1) or off; returns whether it was on. While it is on,
    Transport.receive and Peer.send go through the library's
    ReceiveLSPDataAsyncRaw and SendLSPDataRaw, which print the traces."""
    was = _library.DEBUG_FLAG.value == 1
    _library.DEBUG_FLAG.value = 1 if enabled else 0
    return was


def open_transports() -> int:
    """The library's count of open transports (NumberOfLibraryUsers)."""
    return int(_library.NumberOfLibraryUsers.value)


__all__ = [
    "BadData", "Client", "Closed", "Denied", "Error", "ForeignOwner", "HEADER_SIZE", "Header",
    "InUse", "IsDirectory", "IsSymlink", "LIBRARY", "MAX_PAYLOAD", "MAX_TEXT", "MESSAGES",
    "Message", "NameLost", "NameTooLong", "NoMemory", "NoReader", "NotFifo", "NotFound",
    "PIPE_BUF", "Peer", "PipeFull", "Reader", "ReaderGone", "RemoteError", "Reply", "ReplyToken",
    "Request", "Service", "Timeout", "TooManyPending", "Transport", "UnsafeDirectory", "Writer",
    "configure", "decode", "decode_from", "encode", "frame_header", "open_transports", "set_trace",
    "unpack_header",
]

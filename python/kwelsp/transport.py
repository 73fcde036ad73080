"""Transports, peers and the frames between them.

A Transport owns a well-known name: it publishes it (a FIFO where nothing
is), opens it through the library, receives on it, and removes it when
closed. A Peer writes to a name that some service has published and never
creates or removes anything. Both have fileno() for selectors and asyncio.
"""

import asyncio
import contextlib
import ctypes
import errno
import fcntl
import math
import os
import select
import stat
import struct
import termios
import time
import warnings
from typing import NamedTuple

from . import _library
from .codec import MAX_PAYLOAD, decode
from .errors import BadData, NoReader, PipeFull, Timeout, error_for

_lib = _library.lib
# Who the library's traces say is calling.
_CALLER = b"kwelsp.py"
# Fills a header before a receive: a receive that took nothing leaves it so,
# and a short header leaves its last byte so.
_UNTOUCHED = 0xA5
HEADER_SIZE = 32
# On an ordinary file, which poll always reports readable, look again this
# often rather than spin.
_FILE_IDLE = 0.02
# While a FIFO has room, but not for the whole frame, look again this often.
_ROOM_IDLE = 0.001


class Header(ctypes.Structure):
    """The 32-byte header of every frame, field for field as in the C
    record. Data is a 32-bit word on every host: on the 32-bit target it is
    the sender's pointer, which means nothing to the receiver."""
    _fields_ = [
        ("SrcHandle", ctypes.c_int32),
        ("DestHandle", ctypes.c_int32),
        ("LocalSequenceNumber", ctypes.c_int32),
        ("RemoteSequenceNumber", ctypes.c_int32),
        ("opCode", ctypes.c_uint32),
        ("ReturnCode", ctypes.c_int32),
        ("DataLength", ctypes.c_int32),
        ("Data", ctypes.c_uint32),
    ]

    def __eq__(self, other):
        if not isinstance(other, Header):
            return NotImplemented
        return bytes(self) == bytes(other)

    __hash__ = None

    def __repr__(self):
        fields = ", ".join(f"{name}={getattr(self, name)}" for name, _ in self._fields_)
        return f"Header({fields})"


if ctypes.sizeof(Header) != HEADER_SIZE or Header.Data.offset != 28:
    raise ImportError("kwelsp: the header record is not 32 bytes with Data at offset 28")


class Message(NamedTuple):
    """One received frame: its header and its payload."""
    header: Header
    payload: bytes

    def decode(self, fmt):
        """The payload's values under fmt (see kwelsp.decode)."""
        return decode(fmt, self.payload)


def _library_call(function, *args):
    """function(*args); (result, errno right after it). ctypes keeps errno
    per thread, and the library guards its registry itself, so threads may
    call it at once on different transports and peers."""
    ctypes.set_errno(0)
    result = function(*args)
    return result, ctypes.get_errno()


class _Endpoint:
    """What a Transport and a Peer share: a descriptor and a name."""

    _fd = -1

    def fileno(self):
        """The descriptor, for selectors, select.poll and loop.add_reader."""
        self._check_open()
        return self._fd

    @property
    def closed(self):
        return self._fd < 0

    def _check_open(self):
        if self._fd < 0:
            raise ValueError(f"{type(self).__name__} on {self.name!r} is closed")

    def __enter__(self):
        self._check_open()
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        # As for files and sockets: an endpoint dropped while open is closed
        # (a Transport's name removed), with a ResourceWarning. At interpreter
        # exit the modules this needs may be gone already; then the process's
        # end closes the descriptor, and a name stays.
        if self._fd >= 0:
            try:
                text = f"unclosed {self!r}"
                self.close()
                warnings.warn(text, ResourceWarning, source=self)
            except Exception:
                pass

    def __repr__(self):
        state = "closed" if self._fd < 0 else f"fd {self._fd}"
        return f"<kwelsp.{type(self).__name__} {self.name!r} {state}>"


class Transport(_Endpoint):
    """Owns the well-known name `name` (str, bytes or path, at most 255 bytes).

    Where nothing exists at the name, a FIFO with mode 0600 is made first
    (with mkfifo=False the library's own open makes an ordinary file there
    instead: a frame log). Then the name is opened through the library for
    reading and writing without blocking. close() -- also at the end of a with
    block -- closes it and REMOVES THE NAME from the file system, for every
    process; it may be called more than once."""

    def __init__(self, name, *, mkfifo=True):
        self.name = name
        path = os.fsencode(name)
        made = False
        if mkfifo and not os.path.lexists(path) and 0 < len(path) <= 255:
            try:
                os.mkfifo(path, 0o600)
                made = True
            except FileExistsError:
                pass  # published by someone else meanwhile: open theirs
            except FileNotFoundError:
                pass  # no such directory: the library's open says so
        handle, os_errno = _library_call(_lib.OpenLSPTransport, path)
        if handle < 0:
            if made:
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(path)
            raise error_for(handle, os_errno, name)
        self._fd = handle
        self._fifo = stat.S_ISFIFO(os.fstat(handle).st_mode)

    def close(self):
        """Closes the transport and removes its name; idempotent."""
        fd, self._fd = self._fd, -1
        if fd >= 0:
            _library_call(_lib.CloseLSPTransport, fd)

    def _take(self):
        """One receive on a readable handle: a Message, or None when there
        was nothing to take."""
        header = Header()
        ctypes.memset(ctypes.byref(header), _UNTOUCHED, HEADER_SIZE)
        # One byte over the largest payload, zeroed: a C decoder handed this
        # buffer always meets a zero byte.
        buffer = ctypes.create_string_buffer(MAX_PAYLOAD + 1)
        rc, _ = _library_call(_lib.ReceiveLSPDataAsyncRaw, self._fd, ctypes.byref(header),
                              buffer, _CALLER)
        raw = bytes(header)
        if raw == bytes([_UNTOUCHED]) * HEADER_SIZE:
            # -1 or 0: the end of an ordinary file, or another reader of the
            # FIFO was quicker.
            if rc in (-1, 0):
                return None
            raise error_for(rc, 0, self.name)
        if 0 < rc < HEADER_SIZE and raw[-1] == _UNTOUCHED and header.ReturnCode == -105:
            raise BadData(message=f"only {rc} of {HEADER_SIZE} header bytes arrived",
                          filename=self.name)
        announced = header.DataLength
        if announced <= 0:
            return Message(header, b"")
        if announced > MAX_PAYLOAD:
            raise BadData(message=f"a header announces {announced} payload bytes, over "
                          f"{MAX_PAYLOAD}: the payload was left unread", filename=self.name)
        if rc <= 0:
            raise BadData(message=f"the {announced} payload bytes did not arrive",
                          filename=self.name)
        if rc < announced:
            raise BadData(message=f"only {rc} of {announced} payload bytes arrived",
                          filename=self.name)
        return Message(header, buffer.raw[:rc])

    def _wait(self, seconds):
        """Whether the FIFO became readable within seconds (None: forever)."""
        poller = select.poll()
        poller.register(self._fd, select.POLLIN)
        ms = None if seconds is None else math.ceil(seconds * 1000)
        events = poller.poll(ms)  # restarted after a signal, with the time left
        if events and events[0][1] & (select.POLLERR | select.POLLNVAL):
            raise OSError(errno.EIO, f"poll reports an error on {self.name!r}")
        return bool(events)

    def receive(self, timeout=None):
        """Takes one frame off the transport and returns it as a Message.

        timeout None waits as long as it takes; 0 looks once and returns None
        when nothing is waiting; a positive number of seconds (measured on the
        monotonic clock) waits at most that long and then raises
        kwelsp.Timeout (a TimeoutError). The pipe is polled before the library
        is asked, so an empty pipe never makes the library print its
        read-error messages. A frame that arrived short or announces more than
        16384 payload bytes raises kwelsp.BadData."""
        self._check_open()
        if timeout is not None and timeout < 0:
            raise ValueError(f"timeout must be None or 0 or more, not {timeout!r}")
        deadline = None if timeout is None else time.monotonic() + timeout
        looked = False
        while True:
            left = None
            if deadline is not None:
                left = deadline - time.monotonic()
                if left <= 0 and looked:
                    if timeout == 0:
                        return None
                    raise Timeout(message=f"no message within {timeout} s", filename=self.name)
                left = max(left, 0.0)
            looked = True
            if self._fifo and not self._wait(left):
                continue
            message = self._take()
            if message is not None:
                return message
            if not self._fifo:
                time.sleep(_FILE_IDLE if left is None else min(_FILE_IDLE, left))

    async def receive_async(self, timeout=None):
        """receive() for asyncio: waits on loop.add_reader instead of
        blocking. The same timeout rules: None waits, 0 returns None when
        nothing is waiting, a positive timeout raises kwelsp.Timeout."""
        self._check_open()
        if timeout is None:
            return await self._receive_async()
        message = self.receive(0)
        if message is not None or timeout == 0:
            return message
        try:
            return await asyncio.wait_for(self._receive_async(), timeout)
        except asyncio.TimeoutError:
            raise Timeout(message=f"no message within {timeout} s", filename=self.name) from None

    async def _receive_async(self):
        loop = asyncio.get_running_loop()
        while True:
            message = self.receive(0)
            if message is not None:
                return message
            if not self._fifo:
                # epoll refuses ordinary files: look again after a pause.
                await asyncio.sleep(_FILE_IDLE)
                continue
            ready = loop.create_future()
            fd = self._fd
            loop.add_reader(fd, lambda: ready.done() or ready.set_result(None))
            try:
                await ready
            finally:
                loop.remove_reader(fd)
            self._check_open()


class Peer(_Endpoint):
    """Writes frames to the FIFO at `name`, which a service has published.

    Opens it for writing only, without blocking; never creates or removes a
    file. Nothing at the name is FileNotFoundError; no process reading the
    FIFO is kwelsp.NoReader (a ConnectionRefusedError); anything but a FIFO is
    OSError. close() -- also at the end of a with block -- closes the
    descriptor; it may be called more than once."""

    def __init__(self, name):
        self.name = name
        if not stat.S_ISFIFO(os.stat(name).st_mode):
            raise OSError(errno.EINVAL, "not a FIFO: a Peer writes only to a FIFO that a "
                          "service has published", name)
        try:
            fd = os.open(name, os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError as e:
            if e.errno == errno.ENXIO:
                raise NoReader(message="no process has the FIFO open for reading "
                               "(start the service first)", filename=name) from None
            raise
        if not stat.S_ISFIFO(os.fstat(fd).st_mode):  # replaced since the check
            os.close(fd)
            raise OSError(errno.EINVAL, "not a FIFO any more", name)
        self._fd = fd

    def close(self):
        """Closes the descriptor; idempotent. The name stays."""
        fd, self._fd = self._fd, -1
        if fd >= 0:
            os.close(fd)

    def send(self, header, payload=b"", timeout=None):
        """Sends one frame: a copy of header with DestHandle set to this
        peer's descriptor and DataLength to the payload's length, then the
        payload (bytes, bytearray or memoryview, at most 16384 bytes: more is
        ValueError before anything is written).

        The frame is handed to the library only once the FIFO has room for
        all of it, so it is never cut off half-way by a full pipe: timeout
        None waits for that room as long as it takes; 0 raises
        kwelsp.PipeFull (a BlockingIOError) at once when the frame does not
        fit; a positive number of seconds waits at most that long, then raises
        kwelsp.Timeout (a TimeoutError). Nothing is written in either case.
        (With several writers on one FIFO, another may take the room first;
        the library then retries a remainder 100 times and raises PipeFull.)
        A FIFO whose readers have all gone raises kwelsp.ReaderGone (a
        BrokenPipeError)."""
        self._check_open()
        if not isinstance(header, Header):
            raise TypeError(f"header must be a kwelsp.Header, not {type(header).__name__}")
        data = bytes(memoryview(payload))
        if len(data) > MAX_PAYLOAD:
            raise ValueError(f"payload of {len(data)} bytes, over the {MAX_PAYLOAD} a frame "
                             f"carries")
        if timeout is not None and timeout < 0:
            raise ValueError(f"timeout must be None or 0 or more, not {timeout!r}")
        self._wait_for_room(HEADER_SIZE + len(data), timeout)
        frame = Header.from_buffer_copy(header)
        frame.DestHandle = self._fd
        frame.DataLength = len(data)
        rc, os_errno = _library_call(_lib.SendLSPDataRaw, ctypes.byref(frame),
                                     data or None, _CALLER)
        if rc != 0:
            raise error_for(rc, os_errno, self.name)

    def _room(self):
        """(free bytes in the FIFO, its capacity)."""
        queued = struct.unpack("i", fcntl.ioctl(self._fd, termios.FIONREAD, b"\0" * 4))[0]
        capacity = fcntl.fcntl(self._fd, fcntl.F_GETPIPE_SZ)
        return capacity - queued, capacity

    def _wait_for_room(self, size, timeout):
        deadline = None if timeout is None else time.monotonic() + timeout
        poller = select.poll()
        poller.register(self._fd, select.POLLOUT)
        while True:
            room, capacity = self._room()
            # A frame larger than the whole pipe (a pipe shrunk by the
            # system's per-user limit) can only go in pieces: wait for an
            # empty pipe, and the library's retries do the rest.
            if room >= min(size, capacity):
                return
            left = None
            if deadline is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    if timeout == 0:
                        raise PipeFull(message=f"no room for a frame of {size} bytes",
                                       filename=self.name)
                    raise Timeout(message=f"no room for a frame of {size} bytes within "
                                  f"{timeout} s", filename=self.name)
            # POLLOUT means some room, perhaps not enough; POLLERR that the
            # readers are gone, which the send then reports.
            events = poller.poll(None if left is None else math.ceil(left * 1000))
            if events and events[0][1] & select.POLLERR:
                return
            if events:
                time.sleep(_ROOM_IDLE if left is None else min(_ROOM_IDLE, left))

"""The frame rules, once for the package: how long a frame is and when a
stream is broken, the room test of a pipe, writing one whole frame before a
deadline, reading one frame, and cutting whole frames out of a read buffer.
Peer, Writer and Reader call these; nothing else knows the rules.

- Length: a header's DataLength of 0 or less means no payload; above 16384
  the stream is broken (nothing after it can be trusted to start a frame).
- Whole-frame write: a frame goes into the pipe whole or not at all. One of
  at most PIPE_BUF (4096) bytes, header included, is one write, which the
  kernel keeps whole; on a full pipe it fails with EAGAIN having written
  nothing. A larger frame is written under an exclusive flock on the
  writer's descriptor (so two such writers never cut into each other), and
  only once the room test says the pipe has room for all of it plus two
  page slots (so that a small frame of another writer between the test and
  the write cannot cut it); then it too is one write. Until the deadline
  passes, nothing is written; once a frame has begun (the kernel took only
  part of a large one after all) its rest follows whatever the deadline,
  since a stream with half a frame in it is broken for every reader.
- Read: a header, then its payload; a header that came whole waits, for a
  bounded time, for a payload that has not all arrived yet.
"""

import ctypes
import enum
import errno
import fcntl
import os
import select
import struct
import termios
import time
from typing import Any, Callable, Dict, List, Optional, Tuple, Union

from ._tables import HEADER_SIZE, MAX_PAYLOAD
from ._wait import Deadline, Waiter
from .errors import BadData, PipeFull, ReaderGone, Timeout

#: What the kernel writes into a pipe whole (Linux: 4096).
PIPE_BUF = select.PIPE_BUF
#: The header's fields in wire order, host byte order.
HEADER = struct.Struct("=iiiiIiiI")
# DataLength and DestHandle, signed 32-bit, at their offsets in the header.
_INT32 = struct.Struct("=i")
LENGTH_OFFSET = 24
DEST_OFFSET = 4
_PAGE = os.sysconf("SC_PAGE_SIZE")
# Room kept free beyond a large frame: two page slots.
_MARGIN_SLOTS = 2
# How long a header that came whole waits for the rest of its frame.
REST_WAIT = 0.5
# While the pipe is writable but the room test says no, look again after
# this long; while another writer holds the lock, try it again this often.
ROOM_IDLE = 0.0005
LOCK_IDLE = 0.0005

#: What the package takes as bytes: anything with the buffer protocol would
#: do; these are the kinds it is documented for (a Header is one too).
Bytes = Union[bytes, bytearray, memoryview, "ctypes.Structure"]


def payload_length(frame: Bytes, offset: int = 0, name: object = None) -> int:
    """The payload length the header at offset announces: 0 for 0 or less;
    BadData for more than 16384 (the stream is broken)."""
    length: int = _INT32.unpack_from(frame, offset + LENGTH_OFFSET)[0]
    if length <= 0:
        return 0
    if length > MAX_PAYLOAD:
        raise BadData(message=f"a header announces {length} payload bytes, over "
                      f"{MAX_PAYLOAD}: the stream is broken", filename=name)
    return length


def has_room(fd: int, size: int) -> bool:
    """Whether the pipe at fd surely has room for one write of size bytes.

    The pipe is a ring of page-sized slots, not of bytes: a write fills the
    last slot only while all of it fits there, so bytes queued can hold up
    to two slots per page queued, plus the slot being read and one for
    rounding. The write may start in a fresh slot and needs one per page. A
    frame above PIPE_BUF keeps two slots more free, for a small frame of
    another writer that may come between this test and the write."""
    capacity = fcntl.fcntl(fd, fcntl.F_GETPIPE_SZ)
    queued: int = _INT32.unpack(fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]
    slots = capacity // _PAGE
    used = 0 if queued == 0 else 2 * (queued // _PAGE) + 3
    needed = -(-size // _PAGE) + 1 + (_MARGIN_SLOTS if size > PIPE_BUF else 0)
    return capacity - queued >= size and used + needed <= slots


def readers_gone(fd: int) -> bool:
    """Whether the pipe at fd has no reader any more (POLLERR)."""
    poller = select.poll()
    poller.register(fd, select.POLLOUT)
    return any(revents & select.POLLERR for _, revents in poller.poll(0))


#: The one write of a frame step: os.write, or a stand-in with its contract.
WriteCall = Callable[[int, memoryview], int]


class Wait(enum.Enum):
    """What a frame write waits for before its next step."""
    DONE = 0       # written whole
    WRITABLE = 1   # the pipe took nothing (or, once begun, not all): POLLOUT
    ROOM = 2       # a large frame waits for the room test: POLLOUT, then look
    LOCK = 3       # another writer's large frame holds the lock


class FrameWrite:
    """One frame (or a batch of whole frames of at most PIPE_BUF bytes) on
    its way into the pipe at fd. step() tries without blocking and says what
    to wait for; the callers' loops (blocking, asyncio) do the waiting."""

    __slots__ = ("fd", "frame", "sent", "large", "locked", "write")

    def __init__(self, fd: int, frame: Bytes, write: WriteCall = os.write) -> None:
        self.fd = fd
        self.write = write
        self.frame = memoryview(frame).cast("B")
        self.sent = 0
        self.large = len(self.frame) > PIPE_BUF
        self.locked = False

    @property
    def started(self) -> bool:
        """Whether part of the frame is in the pipe: its rest must follow."""
        return self.sent > 0

    def step(self) -> Wait:
        """One try. OSError as os.write raises it (BrokenPipeError when the
        readers are gone), with the lock released."""
        size = len(self.frame)
        try:
            if self.sent == 0 and self.large:
                if not self.locked:
                    try:
                        fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    except BlockingIOError:
                        return Wait.LOCK
                    self.locked = True
                if not has_room(self.fd, size):
                    if readers_gone(self.fd):
                        raise BrokenPipeError(errno.EPIPE, os.strerror(errno.EPIPE))
                    return Wait.ROOM
            try:
                self.sent += self.write(self.fd, self.frame[self.sent:])
            except BlockingIOError:
                return Wait.WRITABLE
        except BaseException:
            self.release()
            raise
        if self.sent < size:
            return Wait.WRITABLE
        self.release()
        return Wait.DONE

    def release(self) -> None:
        """Gives the lock back, if taken; a write given up must call it."""
        if self.locked:
            self.locked = False
            fcntl.flock(self.fd, fcntl.LOCK_UN)


def no_room(deadline: Deadline, size: int, name: object) -> Exception:
    """The failure of a frame write whose deadline passed with nothing
    written: PipeFull for timeout 0, which never waits; Timeout otherwise."""
    if deadline.timeout == 0:
        return PipeFull(message=f"the pipe is full: no room for a frame of {size} bytes, "
                        f"nothing was written", filename=name)
    return Timeout(message=f"no room for a frame of {size} bytes within "
                   f"{deadline.timeout} s, nothing was written", filename=name)


def reader_gone(name: object) -> ReaderGone:
    return ReaderGone(message="the last reader of the FIFO went away: the frame was not "
                      "delivered", filename=name)


def write_whole(fd: int, frame: Bytes, deadline: Deadline, waiter: Waiter,
                name: object = None, write: WriteCall = os.write) -> None:
    """Writes frame whole before deadline, blocking the calling thread;
    waits with poll on waiter (POLLOUT), so close() from another thread
    ends the wait with Closed. PipeFull or Timeout when the deadline passed
    with nothing written; ReaderGone when the readers are gone."""
    op = FrameWrite(fd, frame, write)
    writable = False
    try:
        while True:
            wait = op.step()
            if wait is Wait.DONE:
                return
            left = None
            if not op.started:
                if deadline.expired():
                    raise no_room(deadline, len(op.frame), name)
                left = deadline.left()
            if wait is Wait.LOCK:
                time.sleep(LOCK_IDLE if left is None else min(LOCK_IDLE, left))
            elif wait is Wait.ROOM and writable:
                # Writable, yet not room for all of it: slots free, but too
                # few. Nothing to wait on but the reader; look again soon.
                time.sleep(ROOM_IDLE if left is None else min(ROOM_IDLE, left))
                writable = False
            else:
                revents = waiter.wait(left, name)
                if revents & select.POLLERR:
                    raise reader_gone(name)
                writable = revents != 0
    except BrokenPipeError:
        raise reader_gone(name) from None
    finally:
        op.release()


def read_rest(fd: int, have: bytes, want: int, waiter: Waiter, what: str,
              name: object = None) -> bytes:
    """have, completed to want bytes from fd: waits up to REST_WAIT for the
    rest; BadData when it does not come (the stream is broken)."""
    parts = [have]
    got = len(have)
    deadline = Deadline(REST_WAIT)
    while got < want:
        try:
            part = os.read(fd, want - got)
        except BlockingIOError:
            part = b""
        if part:
            parts.append(part)
            got += len(part)
            continue
        if deadline.expired():
            raise BadData(message=f"only {got} of {want} {what} bytes arrived", filename=name)
        waiter.wait(deadline.left(), name)
    return b"".join(parts)


def read_frame(fd: int, waiter: Waiter, name: object = None) -> Optional[Tuple[bytes, bytes]]:
    """(header, payload) of the next frame on fd, or None when nothing is
    waiting. A frame whose rest does not arrive in time, or whose header
    announces more than 16384 bytes, is BadData."""
    try:
        header = os.read(fd, HEADER_SIZE)
    except BlockingIOError:
        return None
    if len(header) < HEADER_SIZE:
        if not header:
            return None
        header = read_rest(fd, header, HEADER_SIZE, waiter, "header", name)
    # The length rule, inline: this runs once per frame received.
    length: int = _INT32.unpack_from(header, LENGTH_OFFSET)[0]
    if length <= 0:
        return header, b""
    if length > MAX_PAYLOAD:
        payload_length(header, 0, name)  # raises, with the text
    try:
        payload = os.read(fd, length)
    except BlockingIOError:
        payload = b""
    if len(payload) < length:
        payload = read_rest(fd, payload, length, waiter, "payload", name)
    return header, payload


#: One run of frames of one size cut out of a read: (offset of the first,
#: size of each, how many, the DataLength they announce).
Run = Tuple[int, int, int, int]


def cut(data: bytes, start: int = 0, name: object = None) -> Tuple[List[Run], int]:
    """The whole frames (header and payload) in data from start on, as runs
    of frames of one size, and the offset of the first byte that is not
    part of a whole frame. BadData for a header announcing too much.

    A stream mostly carries frames of one size. Once two frames in a row
    announce the same length, the DataLength bytes of all the frames that
    may follow at that stride are compared at once (strided slices, in C):
    the first frame that differs ends the run. This is exact: frame i lies
    at its stride only if every frame before it has the run's size, which
    the comparison has shown, so no payload byte is ever taken for a
    header."""
    runs: List[Run] = []
    end = len(data)
    unpack = _INT32.unpack_from
    at = start
    previous = None
    while end - at >= HEADER_SIZE:
        length: int = unpack(data, at + LENGTH_OFFSET)[0]
        if length > MAX_PAYLOAD:
            payload_length(data, at, name)  # raises, with the text
        size = HEADER_SIZE + (length if length > 0 else 0)
        if at + size > end:
            break
        count = 1
        if length == previous:
            room = (end - at) // size
            if room > 1:
                count = room
                last = (room - 1) * size + 1
                for k in range(at + LENGTH_OFFSET, at + LENGTH_OFFSET + 4):
                    column = data[k:k + last:size]
                    count = min(count, room - len(column.lstrip(column[:1])))
        runs.append((at, size, count, length))
        at += size * count
        previous = length
    return runs, at


# Per payload length: the header's fields and the payload in one struct, so
# a run of frames unpacks in one iter_unpack.
_FIELDS: Dict[int, struct.Struct] = {}


def fields_of(data: Bytes, runs: List[Run], out: List[Tuple[Any, ...]]) -> None:
    """Appends to out, for each frame of runs (cut from data), its eight
    header fields and its payload (bytes) as one tuple."""
    view = memoryview(data)
    for at, size, count, length in runs:
        unpacker = _FIELDS.get(length)
        if unpacker is None:
            unpacker = _FIELDS.setdefault(length, struct.Struct(
                f"=iiiiIiiI{length if length > 0 else 0}s"))
        if count == 1:
            out.append(unpacker.unpack_from(data, at))
        else:
            out.extend(unpacker.iter_unpack(view[at:at + size * count]))


def views_of(data: Bytes, runs: List[Run], out: List[memoryview]) -> None:
    """Appends to out a memoryview of each frame of runs (cut from data)."""
    view = memoryview(data)
    for at, size, count, _ in runs:
        if count == 1:
            out.append(view[at:at + size])
        else:
            out.extend([view[i:i + size] for i in range(at, at + size * count, size)])


def pack_into(batch: bytearray, header: Bytes, dest: int, payload: Bytes, length: int) -> None:
    """Appends one frame to batch: header with DestHandle set to dest and
    DataLength to length (the payload's size in bytes), then payload."""
    at = len(batch)
    batch += header
    _INT32.pack_into(batch, at + DEST_OFFSET, dest)
    _INT32.pack_into(batch, at + LENGTH_OFFSET, length)
    batch += payload

"""The frame rules, once for the package: how long a frame is and when a
stream is broken, the room test of a pipe, writing one whole frame before a
deadline, reading one frame, and cutting whole frames out of a read buffer.
Peer, Writer and Reader call these; nothing else knows the rules.

- Length: a header's DataLength of 0 or less means no payload; above 16384
  the stream is broken (nothing after it can be trusted to start a frame).
- Whole-frame write: a frame goes into the pipe whole or not at all. One of
  at most PIPE_BUF (4096) bytes, header included, is one write, which the
  kernel keeps whole; on a full pipe it fails with EAGAIN having written
  nothing. A larger frame is written holding an exclusive lock, taken by
  every writer of this project for such a frame (the library's send, the
  C++ binding, this module): a flock on the descriptor, which keeps apart
  the processes and threads that each opened the FIFO, and, where another
  process may share the descriptor's open file (a forked child shares its
  parent's, and with it the flock), a record lock on the whole FIFO, which
  keeps processes apart. A descriptor this process opened itself and that
  no fork has shared since (the fork guard below) takes the flock alone.
  It goes only once the room test says
  the pipe takes all of it in one write with a margin for small frames of
  other writers that land between the test and the write (an eighth of the
  pipe, two page slots at least); the pipe is raised to 256 KiB first where
  the system allows it, since the test counts slots at their worst (its
  capacity is read once per descriptor and kept by the caller). Until
  the deadline passes, nothing is written; once a frame has begun (a writer
  outside this project cut in after all) its rest follows, for up to five
  seconds past the deadline, since half a frame breaks the stream for
  every reader.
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
import threading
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
# A FIFO is raised to this capacity (where the system allows it) before a
# frame above PIPE_BUF is written to it: in the default 64 KiB a 16 KiB
# frame would wait for the pipe to be nearly empty.
LARGE_FRAME_PIPE = 256 * 1024
# How long a header that came whole waits for the rest of its frame.
REST_WAIT = 1.0
# How long a frame write that has begun may go on past its deadline.
FINISH_GRACE = 5.0
# Waiting for what poll cannot wait for (a lock; room for a whole large
# frame while the pipe is writable): only yield for the first 200 us (a
# reader on another processor drains the pipe within that time, and a
# sleep costs more than a frame takes to write), then sleep 20 us, doubling
# up to 1 ms.
_YIELD_FOR = 0.0002
_FIRST_SLEEP = 0.00002
_LONGEST_SLEEP = 0.001


# The fork guard. A descriptor this process opened itself (a Peer's) has
# an open file no other process shares, so its flock keeps every other
# writer out and the record lock would cost each large write two more
# system calls. A fork shares every open file with the child: from then on
# parent and child both take the record lock as well. Each such descriptor
# keeps the generation it was opened in; every fork starts a new one, in
# the parent and in the child. A fork waits (up to FORK_WAITS_FOR_WRITES)
# for the large writes in flight that rely on the flock alone, so that none
# is half done while the child starts writing to the same open file.
_generation = 0
_own_writes = 0
_forking = False
_guard = threading.Lock()
#: How long a fork waits for the large writes in flight on own descriptors.
FORK_WAITS_FOR_WRITES = 2.0


def generation() -> int:
    """The fork generation now: to be read before a descriptor is opened,
    and kept with it as the generation it is this process's own in."""
    return _generation


def _enter_own(since: int) -> bool:
    """Whether a large write on a descriptor opened in generation `since`
    may rely on the flock alone; if so, it counts as in flight until
    _leave_own."""
    global _own_writes
    if since != _generation or _forking:
        return False
    with _guard:
        if since != _generation or _forking:
            return False
        _own_writes += 1
    return True


def _leave_own(since: int) -> None:
    global _own_writes
    with _guard:
        if since == _generation:  # a fork since has counted it out already
            _own_writes -= 1


def _before_fork() -> None:
    global _forking
    with _guard:
        _forking = True
    until = time.monotonic() + FORK_WAITS_FOR_WRITES
    while _own_writes and time.monotonic() < until:
        time.sleep(0.0001)  # lets a writing thread finish and count itself out


def _after_fork_in_parent() -> None:
    global _generation, _own_writes, _forking
    with _guard:
        _generation += 1
        _own_writes = 0
        _forking = False


def _after_fork_in_child() -> None:
    global _generation, _own_writes, _forking, _guard
    # Only the forking thread lives on: a lock another thread held is
    # made afresh.
    _guard = threading.Lock()
    _generation += 1
    _own_writes = 0
    _forking = False


os.register_at_fork(before=_before_fork, after_in_parent=_after_fork_in_parent,
                    after_in_child=_after_fork_in_child)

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


def has_room(fd: int, size: int, capacity: Optional[int] = None) -> bool:
    """Whether the pipe at fd surely takes a write of size bytes whole now
    (capacity: the pipe's, when the caller has read it).

    The pipe is a ring of page-sized slots, not of bytes: a write fills the
    last slot only while all of it fits there, so bytes queued can hold up
    to two slots per page queued, plus the slot being read and one for
    rounding. Behind queued bytes the write may begin in a fresh slot, and
    it needs one per page. A frame above PIPE_BUF keeps an eighth of the
    pipe's slots free besides (two at least; fewer only in a pipe too small
    to hold the frame beside them, which would otherwise never take it),
    for small frames of other writers that land between this test and the
    write."""
    if capacity is None:
        capacity = fcntl.fcntl(fd, fcntl.F_GETPIPE_SZ)
    queued: int = _INT32.unpack(fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]
    slots = capacity // _PAGE
    pages = -(-size // _PAGE)
    used = 0 if queued == 0 else 2 * (queued // _PAGE) + 3
    fresh = 0 if queued == 0 else 1
    margin = 0
    if size > PIPE_BUF:
        margin = max(slots // 8, 2)
        if pages + fresh + margin > slots:
            margin = max(slots - pages - fresh, 0)
    return capacity - queued >= size and used + pages + fresh + margin <= slots


class Backoff:
    """The pauses of one wait for something poll cannot wait for."""

    __slots__ = ("start", "step")

    def __init__(self) -> None:
        self.start: Optional[float] = None
        self.step = _FIRST_SLEEP

    def pause(self, left: Optional[float]) -> float:
        """How long to pause now (0: only yield), never past left."""
        now = time.monotonic()
        if self.start is None:
            self.start = now
        if now - self.start < _YIELD_FOR:
            return 0.0
        step = self.step if left is None else min(self.step, left)
        self.step = min(self.step * 2, _LONGEST_SLEEP)
        return step


def pause(seconds: float) -> None:
    """A Backoff's pause in a blocking wait."""
    if seconds > 0:
        time.sleep(seconds)
    else:
        os.sched_yield()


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

    __slots__ = ("fd", "frame", "parts", "size", "sent", "large", "recorded", "flocked",
                 "own", "owned", "capacity", "write", "backoff", "grace")

    def __init__(self, fd: int, frame: Union[Bytes, List[Bytes]], write: WriteCall = os.write,
                 capacity: int = 0, own: int = -1) -> None:
        self.fd = fd
        self.write = write
        # A list of buffers goes out by one os.writev, without joining them
        # first; they are joined only for the rest of a write the pipe took
        # in part.
        self.parts: Optional[List[Bytes]] = None
        if isinstance(frame, list):
            self.parts = frame
            self.frame = memoryview(b"")
            self.size = sum(memoryview(part).nbytes for part in frame)
        else:
            self.frame = memoryview(frame).cast("B")
            self.size = len(self.frame)
        self.sent = 0
        self.large = self.size > PIPE_BUF
        self.recorded = False
        self.flocked = False
        # The fork generation in which this process opened fd itself (see
        # generation()), or -1: the record lock is taken unless fd is still
        # this process's own.
        self.own = own
        self.owned = False
        # The pipe's capacity, once known (0: not yet): the caller keeps it
        # per descriptor, so the pipe is looked at and raised only once.
        self.capacity = capacity
        self.backoff = Backoff()
        # How long the rest may take once part of the frame is in the pipe.
        self.grace: Optional[Deadline] = None

    @property
    def started(self) -> bool:
        """Whether part of the frame is in the pipe: its rest must follow."""
        return self.sent > 0

    def limit(self, deadline: Deadline, name: object) -> Deadline:
        """The deadline in force for the next wait: the caller's until part
        of the frame is in the pipe, then the grace its rest has (a frame
        half written is worse than a late one). Once it has passed: PipeFull
        or Timeout with nothing written, BadData for a frame cut."""
        if self.started:
            if self.grace is None:
                self.grace = Deadline(None if deadline.timeout is None else FINISH_GRACE)
            limit = self.grace
        else:
            limit = deadline
        if limit.expired():
            if self.started:
                raise BadData(message=f"a frame of {self.size} bytes was cut: "
                              f"{self.sent} bytes went out, the rest found no room",
                              filename=name)
            raise no_room(deadline, self.size, name)
        return limit

    def step(self) -> Wait:
        """One try. OSError as os.write raises it (BrokenPipeError when the
        readers are gone), with the lock released."""
        size = self.size
        try:
            if self.sent == 0 and self.large:
                if not self.flocked and not self._lock():
                    return Wait.LOCK
                if not self.recorded and not self.owned and not self._own_again():
                    return Wait.LOCK
                if not has_room(self.fd, size, self.capacity):
                    if readers_gone(self.fd):
                        raise BrokenPipeError(errno.EPIPE, os.strerror(errno.EPIPE))
                    if self.owned:
                        # Not in flight while it waits: a fork need not
                        # wait for it (_own_again looks again).
                        self.owned = False
                        _leave_own(self.own)
                    return Wait.ROOM
            try:
                if self.parts is not None:
                    self.sent += os.writev(self.fd, self.parts)
                    if self.sent < size:
                        # The rest as one buffer from here on.
                        self.frame = memoryview(b"".join(self.parts)).cast("B")
                        self.parts = None
                else:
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

    def _lock(self) -> bool:
        """Takes the large-frame lock without waiting: the record lock
        first, then the flock; True once both are held (a file system
        without one kind goes without it). Then, unless the capacity is
        known already, reads it and raises the pipe. A descriptor that is
        still this process's own (no fork since it was opened) takes the
        flock alone."""
        if not self.recorded and not self.owned and self.own >= 0:
            self.owned = _enter_own(self.own)
        if not self.recorded and not self.owned:
            try:
                fcntl.lockf(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                self.recorded = True
            except OSError as e:
                if e.errno in (errno.EAGAIN, errno.EACCES):
                    return False
                self.recorded = True  # no record locks here: the flock alone
        try:
            fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as e:
            if e.errno not in (errno.ENOLCK, errno.EINVAL, errno.ENOTSUP):
                if self.owned:  # not in flight while it waits for the lock
                    self.owned = False
                    _leave_own(self.own)
                if e.errno == errno.EWOULDBLOCK:
                    return False
                raise
        self.flocked = True
        if self.capacity:
            return True
        capacity = fcntl.fcntl(self.fd, fcntl.F_GETPIPE_SZ)
        if capacity < LARGE_FRAME_PIPE:
            try:
                # The capacity the pipe was given, which is what it has now.
                capacity = fcntl.fcntl(self.fd, fcntl.F_SETPIPE_SZ, LARGE_FRAME_PIPE)
            except OSError:
                pass  # refused (the user's pipe limits): it stays as it is
        self.capacity = capacity
        return True

    def _own_again(self) -> bool:
        """After a wait for room with the flock held: in flight on an own
        descriptor again, or, when a fork came meanwhile, the record lock
        taken as well. False, with the lock given back, when another
        process holds the record lock."""
        if self.own >= 0 and _enter_own(self.own):
            self.owned = True
            return True
        try:
            fcntl.lockf(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as e:
            if e.errno in (errno.EAGAIN, errno.EACCES):
                self.release()
                return False
        self.recorded = True  # taken, or no record locks here
        return True

    def release(self) -> None:
        """Gives the lock back, if taken; a write given up must call it."""
        if self.flocked:
            self.flocked = False
            fcntl.flock(self.fd, fcntl.LOCK_UN)
        if self.owned:
            self.owned = False
            _leave_own(self.own)
        if self.recorded:
            self.recorded = False
            try:
                fcntl.lockf(self.fd, fcntl.LOCK_UN)
            except OSError:
                pass  # there was none to give back


def write_large_now(fd: int, parts: List[Bytes], size: int, capacity: int,
                    own: int) -> Union[bool, FrameWrite]:
    """The quick way of a large write (size bytes above PIPE_BUF in parts,
    for one os.writev) on a descriptor this process opened itself in fork
    generation own, whose capacity the caller knows: the same steps as a
    FrameWrite's first (the flock alone, the room test, the write), without
    its object. True: written whole, the lock given back. False: nothing
    written and nothing held (not this process's own any more, the lock
    taken, no room, a full pipe): the caller goes the long way
    (write_whole), which waits. A FrameWrite: the pipe took part of it, the
    lock is held, and finish() must write the rest. OSError as os.writev
    raises it, the lock given back."""
    if not _enter_own(own):
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        # Held by another writer, or no flock here: the long way sorts it out.
        _leave_own(own)
        return False
    sent = 0
    try:
        if has_room(fd, size, capacity):
            try:
                sent = os.writev(fd, parts)
            except BlockingIOError:
                pass
    except BaseException:
        fcntl.flock(fd, fcntl.LOCK_UN)
        _leave_own(own)
        raise
    if 0 < sent < size:
        # Begun: the rest follows under the lock, as one buffer.
        op = FrameWrite(fd, parts, os.write, capacity, own)
        op.flocked = op.owned = True
        op.sent = sent
        op.frame = memoryview(b"".join(parts)).cast("B")
        op.parts = None
        return op
    fcntl.flock(fd, fcntl.LOCK_UN)
    _leave_own(own)
    return sent >= size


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


def write_whole(fd: int, frame: Union[Bytes, List[Bytes]], deadline: Deadline, waiter: Waiter,
                name: object = None, write: WriteCall = os.write,
                capacity: int = 0, own: int = -1) -> int:
    """Writes frame whole before deadline, blocking the calling thread;
    waits with poll on waiter (POLLOUT), so close() from another thread
    ends the wait with Closed. PipeFull or Timeout when the deadline passed
    with nothing written; ReaderGone when the readers are gone.

    capacity is the pipe's, when the caller knows it (0: not yet); returns
    it as known after the write (as given for a frame of at most PIPE_BUF
    bytes, which needs no room test), for the caller to keep. frame may be
    a list of buffers, written together (os.writev); own is the fork
    generation in which this process opened fd itself, or -1 (FrameWrite)."""
    return finish(FrameWrite(fd, frame, write, capacity, own), deadline, waiter, name)


def finish(op: FrameWrite, deadline: Deadline, waiter: Waiter, name: object = None) -> int:
    """write_whole's loop for a frame write made or begun already (see
    write_large_now); returns the pipe's capacity as known after it."""
    fd = op.fd
    try:
        while True:
            wait = op.step()
            if wait is Wait.DONE:
                return op.capacity
            limit = op.limit(deadline, name)
            left = limit.left()
            if wait is Wait.LOCK:
                pause(op.backoff.pause(left))
                continue
            revents = waiter.wait(left, name)
            if revents & select.POLLERR:
                raise reader_gone(name)
            if wait is Wait.ROOM and revents and not has_room(fd, op.size, op.capacity):
                # Writable, yet no room for all of it: slots free, but too
                # few. Nothing to wait on but the reader; look again soon.
                pause(op.backoff.pause(limit.left()))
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


# Up to how many frames left in a read are compared one by one (an unpack
# each, about 100 ns) rather than by the byte columns of the DataLength
# field (four strided slices, about 1 us in all): a read of 16 KiB frames
# holds no more than a few.
_FEW = 8


def cut(data: bytes, start: int = 0, name: object = None) -> Tuple[List[Run], int]:
    """The whole frames (header and payload) in data from start on, as runs
    of frames of one size, and the offset of the first byte that is not
    part of a whole frame. BadData for a header announcing too much.

    A stream mostly carries frames of one size. Where no more than _FEW
    frames of a header's size fit in what is left, the frames after it are
    looked at one by one while they announce its length. Where more fit,
    and two frames in a row announce the same length, the DataLength bytes
    of all the frames that may follow at that stride are compared at once
    (strided slices, in C): the first frame that differs ends the run. This
    is exact: frame i lies at its stride only if every frame before it has
    the run's size, which the comparison has shown, so no payload byte is
    ever taken for a header."""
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
        room = (end - at) // size
        if room == 0:
            break
        count = 1
        if room <= _FEW:
            k = at + size + LENGTH_OFFSET
            while count < room and unpack(data, k)[0] == length:
                count += 1
                k += size
        elif length == previous:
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
    append = out.append
    for at, size, count, _ in runs:
        if count <= _FEW:
            # A loop costs less than a comprehension's own call for a few.
            for i in range(at, at + size * count, size):
                append(view[i:i + size])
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

"""Batched streams of frames: a Reader that takes every frame waiting on a
Transport in one read, and a Writer that packs many frames into each write
of a Peer. Both follow the frame rules of kwelsp._frame; the Reader keeps no
bytes between its calls, so receive(), selectors and a Reader can be used on
one transport in any order.

    with kwelsp.Transport(name) as service:
        reader = kwelsp.Reader(service)
        for frame in reader.read(timeout=5):        # memoryviews, whole frames
            fields = kwelsp.unpack_header(frame)      # the 8 header fields
            payload = frame[kwelsp.HEADER_SIZE:]      # a memoryview, no copy
        for *fields, payload in reader.read_fields(timeout=5):  # quickest
            ...

    with kwelsp.Peer(name) as peer, kwelsp.Writer(peer) as writer:
        for i in range(1000):
            writer.send(kwelsp.Header(LocalSequenceNumber=i), b"data")
    # the end of the with block flushed what was left
"""

import contextlib
import os
import struct
from typing import Any, Iterator, List, Optional, Tuple

from . import _frame
from ._tables import HEADER_SIZE, MAX_PAYLOAD
from ._wait import Deadline, Seconds, Waiter
from .errors import Timeout
from .header import Header, Message
from .transport import Peer, Transport

_INT32 = struct.Struct("=i")
_splice: Any = getattr(os, "splice", None)
_SPLICE_FLAGS: int = getattr(os, "SPLICE_F_NONBLOCK", 0)
_pack_int32 = _INT32.pack_into
_DEST_OFFSET = _frame.DEST_OFFSET
_LENGTH_OFFSET = _frame.LENGTH_OFFSET
# From how many frames on a run's DestHandle and DataLength are written as
# byte columns (eight strided slice assignments, about 1.2 us in all) rather
# than by two pack_into per frame (about 70 ns a frame).
_SEAL_COLUMNS = 16

# What one read gives: its bytes, the runs of whole frames in them, and the
# frame it cut in two, completed (b"" for none).
_Taken = Tuple[bytes, List[_frame.Run], bytes]

#: The most a Reader takes in one read by default.
READ_SIZE = 65536

__all__ = ["READ_SIZE", "Reader", "Writer", "frame_header", "unpack_header"]


def unpack_header(frame: _frame.Bytes) -> Tuple[int, int, int, int, int, int, int, int]:
    """The eight header fields at the start of frame, in field order
    (SrcHandle, DestHandle, LocalSequenceNumber, RemoteSequenceNumber,
    opCode, ReturnCode, DataLength, Data): a struct unpack, no object."""
    s, d, lsn, rsn, op, rc, length, data = _frame.HEADER.unpack_from(frame)
    return s, d, lsn, rsn, op, rc, length, data


def frame_header(frame: _frame.Bytes) -> Header:
    """The header at the start of frame as a kwelsp.Header (a copy)."""
    return Header.from_buffer_copy(memoryview(frame)[:HEADER_SIZE])


class Reader:
    """Reads a Transport in batches: each read() takes up to `size` bytes
    (64 KiB by default) at once and returns every whole frame in them as
    a memoryview of header and payload, without a copy. Where Python has
    os.splice, the bytes are moved into a side pipe of the transport's and
    read out of it (the copy then leaves the FIFO free for its writers);
    else they are one read(2) of the FIFO. A frame the read
    cut in two is completed before read() returns (its rest is already in
    the pipe, or on its way: bounded, as for receive()), so nothing is held
    back between calls.

    The memoryviews of one read share one bytes object (a frame the read cut
    in two is completed in one of its own): keeping one keeps that read's
    bytes alive; bytes(frame) copies one out."""

    def __init__(self, transport: Transport, *, size: int = READ_SIZE) -> None:
        if not isinstance(transport, Transport):
            raise TypeError(f"a Reader reads a kwelsp.Transport, not "
                            f"{type(transport).__name__}")
        if not HEADER_SIZE + MAX_PAYLOAD <= size <= 1 << 24:
            raise ValueError(f"size must be {HEADER_SIZE + MAX_PAYLOAD}..{1 << 24}, not {size}")
        self.transport = transport
        self.size = size

    def fileno(self) -> int:
        return self.transport.fileno()

    def read(self, timeout: Optional[Seconds] = None) -> List[memoryview]:
        """The whole frames waiting, at least one, each a memoryview of its
        header and payload: timeout None waits for one as long as it takes,
        0 returns [] when none is waiting, a positive number of seconds
        raises kwelsp.Timeout when none came in that time. kwelsp.BadData
        for a broken stream, as receive()."""
        out: List[memoryview] = []
        data, runs, tail = self._read(timeout)
        _frame.views_of(data, runs, out)
        if tail:
            out.append(memoryview(tail))
        return out

    def read_fields(self, timeout: Optional[Seconds] = None) -> List[Tuple[Any, ...]]:
        """read(), each frame as one tuple of its eight header fields (in
        field order, as unpack_header gives them) and its payload as bytes:
        the quickest way to take a stream apart in Python."""
        out: List[Tuple[Any, ...]] = []
        data, runs, tail = self._read(timeout)
        _frame.fields_of(data, runs, out)
        if tail:
            _frame.fields_of(tail, [(0, len(tail), 1, len(tail) - HEADER_SIZE)], out)
        return out

    def messages(self, timeout: Optional[Seconds] = None) -> List[Message]:
        """read(), each frame as a kwelsp.Message (header and payload copied
        out)."""
        return [Message(Header.from_buffer_copy(frame[:HEADER_SIZE]), bytes(frame[HEADER_SIZE:]))
                for frame in self.read(timeout)]

    def _read(self, timeout: Optional[Seconds]) -> _Taken:
        t = self.transport
        # A stream mostly has frames waiting: one read at once, with no
        # deadline to set up; only an empty pipe goes the long way.
        if ((timeout is None or (type(timeout) is int and timeout >= 0))
                and t._lock.acquire(blocking=False)):
            try:
                t._check_open()
                taken = self._take()
                if taken[1] or timeout == 0:
                    return taken
            finally:
                t._lock.release()
        deadline = Deadline(timeout)
        left = deadline.left()
        if not t._lock.acquire(timeout=-1 if left is None else left):
            return self._nothing(deadline)
        try:
            while True:
                t._check_open()
                taken = self._take()
                if taken[1]:
                    return taken
                if deadline.expired():
                    return self._nothing(deadline)
                assert t._waiter is not None
                t._waiter.wait(deadline.left(), t.name)
        finally:
            t._lock.release()

    def _nothing(self, deadline: Deadline) -> _Taken:
        if deadline.timeout == 0:
            return b"", [], b""
        raise Timeout(message=f"no message within {deadline.timeout} s",
                      filename=self.transport.name)

    def _take(self) -> _Taken:
        """One read: its bytes, the runs of whole frames in them and, when
        the read cut a frame in two, that frame completed in bytes of its
        own (else b""): only the cut frame is copied, never the whole read.
        The runs are never empty when the tail is not."""
        t = self.transport
        side = t._side or t._side_pipe(self.size)
        try:
            if side:
                # The pages moved into the side pipe, then read out of it:
                # the same bytes, in the same order, as a read of the FIFO.
                # The read takes all the side pipe holds, so bytes an
                # earlier call left there (an exception between the two
                # calls) come first and never wait for the FIFO's next.
                try:
                    _splice(t._fd, side[1], self.size, flags=_SPLICE_FLAGS)
                except BlockingIOError:
                    pass  # nothing in the FIFO, or the side pipe is full
                data = os.read(side[0], 2 * self.size)
            else:
                data = os.read(t._fd, self.size)
        except BlockingIOError:
            return b"", [], b""
        runs, at = _frame.cut(data, 0, t.name)
        tail = b""
        if at < len(data):
            assert t._waiter is not None
            rest = data[at:]
            if len(rest) < HEADER_SIZE:
                rest = _frame.read_rest(t._fd, rest, HEADER_SIZE, t._waiter, "header", t.name)
            length = _frame.payload_length(rest, 0, t.name)
            tail = _frame.read_rest(t._fd, rest, HEADER_SIZE + length, t._waiter, "payload",
                                    t.name)
            if not runs:
                # The read held part of one frame only: it is the whole read.
                return tail, [(0, HEADER_SIZE + length, 1, length)], b""
        return data, runs, tail


#: The most bytes a Writer gathers of frames above PIPE_BUF: three whole
#: frames of the largest size, which fit a pipe of the default 64 KiB beside
#: the room test's margin.
LARGE_BATCH = 3 * (HEADER_SIZE + MAX_PAYLOAD)
#: How many batches of small frames (each at most PIPE_BUF bytes, one write)
#: a Writer gathers before it writes them, one write right after another: a
#: reader that sleeps in the meantime is woken once for them all, not once
#: per batch.
BURST = 8


class Writer:
    """Writes to a Peer in batches: send() packs each frame of at most
    PIPE_BUF (4096) bytes into a batch of at most PIPE_BUF bytes, and a
    batch goes out in one write, which the kernel keeps whole, so the frames
    of other writers never come between its frames. Full batches wait
    until BURST of them are full and then go out one write right after
    another, so that a reader sleeping meanwhile is woken once for them all.
    Frames above PIPE_BUF gather in a batch of their own, of up to three
    whole frames (LARGE_BATCH bytes), which goes out in one write under the
    large-frame lock once the pipe has room for all of it: the lock and the
    room test are paid once for them all. Batches go out when BURST are
    full, when the next frame belongs to the other kind (frames reach the
    pipe in the order sent), when flush() is called or the Writer is closed
    (the end of a with block).

    timeout is how long a write waits for room (None: as long as it takes;
    0: kwelsp.PipeFull at once). When it runs out, the batch that found no
    room and those after it stay as they were, nothing of them written, and
    flush() may be called again."""

    def __init__(self, peer: Peer, *, timeout: Optional[Seconds] = None) -> None:
        if not isinstance(peer, Peer):
            raise TypeError(f"a Writer writes to a kwelsp.Peer, not {type(peer).__name__}")
        Deadline(timeout)  # checks it
        self.peer = peer
        self.timeout = timeout
        self._dest = peer.fileno()
        self._batch = bytearray()
        # Full batches of small frames, sealed, waiting to go out together
        # with the batch being filled (up to BURST of them in all).
        self._ready: List[bytearray] = []
        # Frames above PIPE_BUF, waiting for their one locked write: each
        # frame's header (a copy, with DestHandle and DataLength filled in)
        # and its payload, as buffers for one os.writev; a payload of bytes
        # is kept as it is, anything else copied.
        self._large: List[_frame.Bytes] = []
        self._large_size = 0
        self._closed = False
        # The small frames at the batch's end from _run_at on form a run:
        # frames of one payload length, _run_length bytes, each appended as
        # its header and payload were given. Their DestHandle and DataLength
        # are written when the run ends (a frame of another length, a
        # flush), for all of its frames at once (see _seal). _run_length is
        # -1 while there is no run, while frames above PIPE_BUF wait and
        # once closed, which sends every frame the long way; _run_last is
        # the last offset at which one more frame of the run fits the batch.
        self._dest_bytes = _INT32.pack(self._dest)
        self._run_at = 0
        self._run_length = -1
        self._run_last = -1
        # Likewise for frames above PIPE_BUF: while _large_length is the
        # payload length of the last one gathered, a frame of that length
        # (of bytes) joins the large batch at once as long as its size
        # stays at most _large_last. -1 while small frames wait and once
        # closed.
        self._large_length = -1
        self._large_last = -1

    @property
    def pending(self) -> int:
        """Bytes in the batches, not written yet."""
        return len(self._batch) + sum(map(len, self._ready)) + self._large_size

    def send(self, header: Header, payload: _frame.Bytes = b"") -> None:
        """Adds one frame: a copy of header with DestHandle set to the
        peer's descriptor and DataLength to the payload's length, then the
        payload (at most 16384 bytes: more is ValueError). Writes a batch
        first when the frame does not fit in it or belongs to the other
        one; when that write finds no room within the Writer's timeout,
        PipeFull or Timeout is raised and this frame is not added (the
        batch stays as it was)."""
        batch = self._batch
        # The common cases first, checked in as few steps as can be: one
        # more frame of the run, of bytes, that fits the batch. Header and
        # payload are appended as they are; the run's end fills in
        # DestHandle and DataLength. Or one more large frame of the length
        # of the last, that fits the large batch: a copy of its header,
        # filled in, and the payload itself.
        if type(header) is Header and type(payload) is bytes:
            length = len(payload)
            if length == self._run_length:
                if len(batch) <= self._run_last:
                    batch += header
                    batch += payload
                    return
            elif length == self._large_length:
                if self._large_size > self._large_last:
                    # Full: written first (on a time out it stays as it
                    # was, and this frame is not added).
                    self._flush_large(None)
                head = bytearray(header)
                _pack_int32(head, _DEST_OFFSET, self._dest)
                _pack_int32(head, _LENGTH_OFFSET, length)
                self._large += (head, payload)
                self._large_size += HEADER_SIZE + length
                return
        self._send(header, payload)

    def _send(self, header: Header, payload: _frame.Bytes) -> None:
        if self._closed:
            self.peer._check_open()
            raise ValueError("the Writer is closed")
        if not isinstance(header, Header):
            raise TypeError(f"header must be a kwelsp.Header, not {type(header).__name__}")
        length = memoryview(payload).nbytes
        size = HEADER_SIZE + length
        if size > _frame.PIPE_BUF:
            if size > HEADER_SIZE + MAX_PAYLOAD:
                raise ValueError(f"payload of {length} bytes, over the {MAX_PAYLOAD} a frame "
                                 f"carries")
            if self._batch or self._ready:
                self.flush()
            if self._large_size + size > LARGE_BATCH:
                self.flush()
            head = bytearray(header)
            _pack_int32(head, _DEST_OFFSET, self._dest)
            _pack_int32(head, _LENGTH_OFFSET, length)
            self._large += (head, payload if type(payload) is bytes else bytes(payload))
            self._large_size += size
            self._large_length = length
            self._large_last = LARGE_BATCH - size
            return
        self._large_length = self._large_last = -1
        if self._large:
            self.flush()
        elif len(self._batch) + size > _frame.PIPE_BUF:
            self._seal()
            if len(self._ready) + 1 >= BURST:
                self.flush()
            else:
                self._ready.append(self._batch)
                self._batch = bytearray()
        self._seal()
        batch = self._batch
        # This frame begins a run, which frames of its length may join.
        self._run_at = len(batch)
        self._run_length = length
        self._run_last = _frame.PIPE_BUF - size
        _frame.pack_into(batch, header, self._dest, memoryview(payload).cast("B"), length)

    def _seal(self) -> None:
        """Ends the run: writes DestHandle and DataLength into every frame
        of it after the first (which was packed whole), byte column by
        byte column over the frames' stride, a few C-level slice
        assignments for the whole run."""
        length = self._run_length
        if length < 0:
            return
        self._run_length = self._run_last = -1
        batch = self._batch
        size = HEADER_SIZE + length
        first = self._run_at + size
        count = (len(batch) - first) // size
        if count <= 0:
            return
        end = first + count * size
        if count < _SEAL_COLUMNS:
            # A short run: two pack_into a frame cost less than the columns.
            dest = self._dest
            for at in range(first, end, size):
                _pack_int32(batch, at + _DEST_OFFSET, dest)
                _pack_int32(batch, at + _LENGTH_OFFSET, length)
            return
        for offset, value in ((_DEST_OFFSET, self._dest_bytes),
                              (_LENGTH_OFFSET, _INT32.pack(length))):
            for k in range(4):
                at = first + offset + k
                batch[at:end:size] = value[k:k + 1] * count

    def flush(self, timeout: Optional[Seconds] = None) -> None:
        """Writes the batches, each whole, in order, waiting for room for at
        most timeout (the Writer's own when None is given). Small frames and
        frames above PIPE_BUF never wait at the same time: the ones were
        written before the first of the others came."""
        if self._large:
            self._flush_large(timeout)
            return
        self._seal()
        ready = self._ready
        if self._batch:
            ready.append(self._batch)
            self._batch = bytearray()
        if not ready:
            return
        if timeout is not None:
            Deadline(timeout)  # refuses a bad one before anything is written
        peer = self.peer
        if peer._lock.acquire(blocking=False):
            # Each batch is at most PIPE_BUF bytes: one write that the
            # kernel takes whole or not at all, tried at once; only a full
            # pipe needs a deadline and a wait. Written one right after the
            # other, only the first has to wake a reader that sleeps.
            try:
                peer._check_open()
                while ready:
                    os.write(peer._fd, ready[0])
                    del ready[0]
                return
            except BlockingIOError:
                pass
            except BrokenPipeError:
                raise _frame.reader_gone(peer.name) from None
            finally:
                peer._lock.release()
        with self._waiting_lock(timeout, len(ready[0])) as (deadline, waiter):
            while ready:
                _frame.write_whole(peer._fd, ready[0], deadline, waiter, peer.name)
                del ready[0]

    @contextlib.contextmanager
    def _waiting_lock(self, timeout: Optional[Seconds],
                      size: int) -> Iterator[Tuple[Deadline, Waiter]]:
        """The long way of a flush: the peer's lock, waited for up to the
        deadline (PipeFull or Timeout for size bytes when it does not come),
        held while the body writes with that deadline and the peer's waiter."""
        peer = self.peer
        deadline = Deadline(self.timeout if timeout is None else timeout)
        left = deadline.left()
        if not peer._lock.acquire(timeout=-1 if left is None else left):
            raise _frame.no_room(deadline, size, peer.name)
        try:
            peer._check_open()
            assert peer._waiter is not None
            yield deadline, peer._waiter
        finally:
            peer._lock.release()

    def _flush_large(self, timeout: Optional[Seconds]) -> None:
        """The batch of frames above PIPE_BUF in one write under the
        large-frame lock, whole or not at all; on a time out it stays."""
        peer = self.peer
        if timeout is not None:
            Deadline(timeout)  # refuses a bad one before anything is written
        if peer._capacity and peer._lock.acquire(blocking=False):
            # A stream's batches mostly find the lock free and the pipe with
            # room: one try at once, with no deadline and no frame-write
            # object; the long way below only when it had to wait.
            try:
                peer._check_open()
                done = _frame.write_large_now(peer._fd, self._large, self._large_size,
                                              peer._capacity, peer._own)
                if done is not False:
                    if done is not True:
                        assert peer._waiter is not None
                        _frame.finish(done, Deadline(self.timeout if timeout is None
                                                     else timeout), peer._waiter, peer.name)
                    self._large = []
                    self._large_size = 0
                    return
            except BrokenPipeError:
                raise _frame.reader_gone(peer.name) from None
            finally:
                peer._lock.release()
        with self._waiting_lock(timeout, self._large_size) as (deadline, waiter):
            peer._capacity = _frame.write_whole(peer._fd, self._large, deadline, waiter,
                                                peer.name, os.write, peer._capacity, peer._own)
        self._large = []
        self._large_size = 0

    def close(self) -> None:
        """Flushes and closes the Writer (not its peer); idempotent."""
        if not self._closed:
            try:
                self.flush()
            finally:
                self._closed = True
                self._run_length = self._run_last = -1
                self._large_length = self._large_last = -1

    def __enter__(self) -> "Writer":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

"""Transports and peers: the two ends of a FIFO.

A Transport owns a well-known name: it publishes a FIFO there, opens it
through the library, receives on it, and removes the name when closed. A
Peer writes to a name that some service has published and never creates or
removes anything. Both have fileno() for selectors and asyncio.

Threads and tasks: each object has one lock, so a frame's read (receive) or
write (send) is never split by another thread's; several threads or asyncio
tasks waiting on one object are served in turn. close() from another thread
or task ends a wait in progress: the waiting call raises kwelsp.Closed.
"""

import asyncio
import ctypes
import errno
import fcntl
import os
import select
import threading
import warnings
import weakref
from typing import List, Optional, Tuple, TypeVar

from . import _fifo, _frame, _library
from ._tables import HEADER_SIZE, LSP_ERROR_BAD_DATA, LSP_ERROR_OPEN_FAILED, MAX_PAYLOAD
from ._wait import Deadline, Seconds, Waiter
from .errors import BadData, Closed, Error, Name, Timeout, error_for
from .header import Header, Message

_lib = _library.lib
_DEBUG_FLAG = _library.DEBUG_FLAG
# A Message made without the generated __new__'s Python frame: a receive
# per frame must stay cheap.
_message = tuple.__new__
_header_of = Header.from_buffer_copy
_read_frame = _frame.read_frame
# os.splice, where there is one (Python 3.10 on).
_splice = getattr(os, "splice", None)
# Who the library's traces say is calling.
_CALLER = b"kwelsp.py"
# Fills a header before a traced receive: a receive that took nothing
# leaves it so.
_UNTOUCHED = 0xA5
# While another thread's call holds an object, an asyncio task looks again
# after this long (it must not block its loop on the lock).
_BUSY_IDLE = 0.0005

__all__ = ["HEADER_SIZE", "Header", "Message", "Peer", "Transport"]


def _tracing() -> bool:
    return bool(_library.DEBUG_FLAG.value == 1)


def _settle(future: "asyncio.Future[None]") -> None:
    """Marks a wait as over, once."""
    if not future.done():
        future.set_result(None)


def _library_write(fd: int, frame: memoryview) -> int:
    """The one write of a whole frame (its header's DestHandle is fd)
    through the library's SendLSPDataRaw, which traces it: the frame's size,
    or OSError with the errno of its last write (BlockingIOError for a full
    pipe)."""
    buffer = (ctypes.c_char * len(frame)).from_buffer(frame)
    payload = ctypes.byref(buffer, HEADER_SIZE) if len(frame) > HEADER_SIZE else None
    rc, os_errno = _library.call(_lib.SendLSPDataRaw, ctypes.byref(buffer), payload, _CALLER)
    if rc != 0:
        raise OSError(os_errno or errno.EIO, os.strerror(os_errno or errno.EIO))
    return len(frame)


_E = TypeVar("_E", bound="_FifoEnd")
# Every open FIFO end, for a forked child to renew (see _after_fork).
_FIFO_ENDS: "weakref.WeakSet[_FifoEnd]" = weakref.WeakSet()


class _FifoEnd:
    """One end of a FIFO, the reading end (Transport) or the writing end
    (Peer). What the two share: a descriptor, a name, the lock
    that makes each frame's read or write indivisible, the waiter that
    close() wakes, and the asyncio tasks waiting on the descriptor."""

    _fd = -1
    _closing = False
    #: The poll event the object waits for.
    _EVENT = select.POLLIN

    def __init__(self, name: Name) -> None:
        self.name = name
        self._lock = threading.RLock()
        self._waiter: Optional[Waiter] = None
        # asyncio: per loop, a lock giving tasks their turns; and the
        # futures of the tasks waiting on the descriptor now.
        self._turns: "weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, asyncio.Lock]" = (
            weakref.WeakKeyDictionary())
        self._pending: List[Tuple[asyncio.AbstractEventLoop, "asyncio.Future[None]", int]] = []

    def _opened(self, fd: int) -> None:
        self._fd = fd
        self._waiter = Waiter(fd, self._EVENT)
        _FIFO_ENDS.add(self)

    def _after_fork(self) -> None:
        """In a forked child: the object's lock and asyncio state start
        afresh. Only the forking thread lives on in the child, so a lock a
        waiting thread held would stay held for ever, and the parent's
        tasks are not the child's."""
        self._lock = threading.RLock()
        self._turns = weakref.WeakKeyDictionary()
        self._pending = []

    def fileno(self) -> int:
        """The descriptor, for selectors, select.poll and loop.add_reader."""
        self._check_open()
        return self._fd

    @property
    def closed(self) -> bool:
        return self._fd < 0 or self._closing

    def _check_open(self) -> None:
        if self._fd < 0 or self._closing:
            raise Closed(message=f"the {type(self).__name__} is closed", filename=self.name)

    def close(self) -> None:
        """Closes the object; idempotent. A call waiting on it in another
        thread or task ends with kwelsp.Closed; close() returns once that
        call has let go of the descriptor."""
        if self._fd < 0:
            return
        self._closing = True
        if self._waiter is not None:
            self._waiter.wake()
        self._fail_pending()
        with self._lock:
            fd, self._fd = self._fd, -1
            if fd < 0:
                return
            waiter, self._waiter = self._waiter, None
            try:
                self._release(fd)
            finally:
                if waiter is not None:
                    waiter.close()

    def _release(self, fd: int) -> None:
        raise NotImplementedError

    def _fail_pending(self) -> None:
        """Ends the waits of asyncio tasks on the descriptor with Closed, at
        once on the loop of this thread, through call_soon_threadsafe on
        another's."""
        try:
            here: Optional[asyncio.AbstractEventLoop] = asyncio.get_running_loop()
        except RuntimeError:
            here = None
        for loop, future, fd in list(self._pending):
            if loop is here:
                self._end_wait(loop, future, fd)
            else:
                try:
                    loop.call_soon_threadsafe(self._end_wait, loop, future, fd)
                except RuntimeError:  # that loop is closed: nothing waits there
                    pass

    def _end_wait(self, loop: asyncio.AbstractEventLoop, future: "asyncio.Future[None]",
                  fd: int) -> None:
        entry = (loop, future, fd)
        if entry in self._pending:
            self._pending.remove(entry)
            self._unwatch(loop, fd)
        if not future.done():
            future.set_exception(Closed(message="closed while a call waited on it",
                                        filename=self.name))

    def _watch(self, loop: asyncio.AbstractEventLoop, future: "asyncio.Future[None]") -> None:
        raise NotImplementedError

    def _unwatch(self, loop: asyncio.AbstractEventLoop, fd: int) -> None:
        raise NotImplementedError

    async def _ready(self, deadline: Optional[Deadline]) -> None:
        """Waits on the running loop until the descriptor is ready (or the
        deadline passes, or the object is closed: Closed)."""
        loop = asyncio.get_running_loop()
        self._check_open()
        future: "asyncio.Future[None]" = loop.create_future()
        fd = self._fd
        entry = (loop, future, fd)
        self._pending.append(entry)
        self._watch(loop, future)
        timer = None
        left = None if deadline is None else deadline.left()
        if left is not None:
            timer = loop.call_later(left, lambda: _settle(future))
        try:
            await future
        finally:
            if timer is not None:
                timer.cancel()
            if entry in self._pending:
                self._pending.remove(entry)
                self._unwatch(loop, fd)

    def _turn_lock(self) -> asyncio.Lock:
        loop = asyncio.get_running_loop()
        turn = self._turns.get(loop)
        if turn is None:
            turn = self._turns[loop] = asyncio.Lock()
        return turn

    async def _take_turn(self, deadline: Deadline) -> bool:
        """Waits for this task's turn on the object; False when the deadline
        passed first."""
        turn = self._turn_lock()
        if not turn.locked():
            await turn.acquire()  # free: taken at once
            return True
        left = deadline.left()
        if left == 0:
            return False
        if left is None:
            await turn.acquire()
            return True
        try:
            await asyncio.wait_for(turn.acquire(), left)
        except asyncio.TimeoutError:
            return False
        return True

    async def _hold(self) -> None:
        """Takes the thread lock without blocking the loop."""
        while not self._lock.acquire(blocking=False):
            await asyncio.sleep(_BUSY_IDLE)

    def __enter__(self: _E) -> _E:
        self._check_open()
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        # As for files and sockets: a Transport or Peer dropped while open
        # is closed (a Transport's name removed, in the process that made
        # it), with a ResourceWarning. At interpreter exit the modules this needs may be
        # gone already; then the process's end closes the descriptor, and a
        # name stays.
        if self._fd >= 0:
            try:
                text = f"unclosed {self!r}"
                self.close()
                warnings.warn(text, ResourceWarning, source=self)
            except Exception:
                pass

    def __repr__(self) -> str:
        state = "closed" if self._fd < 0 else f"fd {self._fd}"
        return f"<kwelsp.{type(self).__name__} {self.name!r} {state}>"


def _renew_after_fork() -> None:
    for end in list(_FIFO_ENDS):
        end._after_fork()


os.register_at_fork(after_in_child=_renew_after_fork)


class Transport(_FifoEnd):
    """Owns the well-known name `name` (str, bytes or path, at most 255
    bytes) and receives the frames written to it.

    Publishing is exclusive: where nothing is at the name a FIFO is made
    with `mode` (0600 by default; 0660, say, for a group; exactly that mode
    whatever the umask). An existing name is looked at, never through a
    symbolic link: anything but a FIFO is kwelsp.NotFifo (kwelsp.IsSymlink
    for a symbolic link, kwelsp.IsDirectory for a directory, both NotFifo),
    a FIFO of another user kwelsp.ForeignOwner (a kwelsp.Denied), one that
    a running service reads kwelsp.InUse; all are left as they are. A FIFO
    of ours that nobody reads (its service died) is replaced by a fresh
    one, so no half frame left in it is ever read.

    close() -- also at the end of a with block -- closes it and REMOVES THE
    NAME from the file system, for every process, but only in the process
    that made it and only while the name is still the FIFO made: a forked
    child that closes its copy (or exits) leaves the name to its parent."""

    _EVENT = select.POLLIN

    def __init__(self, name: Name, *, mode: int = 0o600) -> None:
        super().__init__(name)
        if not isinstance(mode, int) or not 0 <= mode <= 0o777:
            raise ValueError(f"mode must be permission bits 0..0o777, not {mode!r}")
        if mode & 0o600 != 0o600:
            raise ValueError(f"mode {mode:#o} lacks owner read and write, which the "
                             f"service needs")
        self._path = os.fsencode(name)
        made = _fifo.publish(self._path, mode, name)
        handle, os_errno = _library.call(_lib.OpenLSPTransport, self._path)
        if handle < 0:
            if _fifo.still_ours(self._path, made):
                os.unlink(self._path)
            raise error_for(handle, os_errno, name)
        if not _fifo.is_open_at(handle, made):
            # The name was replaced between the making and the open: that
            # file is not ours to read, keep or remove.
            _fifo.close_keeping_name(handle, _lib.CloseLSPTransport)
            raise Error(LSP_ERROR_OPEN_FAILED, "the name was replaced while it was being published",
                        name)
        self._made = made
        self._opened(handle)

    def _release(self, fd: int) -> None:
        self._close_side()
        if _fifo.still_ours(self._path, self._made):
            _library.call(_lib.CloseLSPTransport, fd)
        else:
            _fifo.close_keeping_name(fd, _lib.CloseLSPTransport)

    # A Reader's side pipe (read end, write end), made at its first read:
    # os.splice moves the FIFO's pages into it, without a copy, and the
    # Reader copies them out of it. The copy out of a pipe holds the
    # pipe's lock, which every writer of the FIFO waits for; made in the
    # side pipe, it leaves the FIFO free for them meanwhile. () where
    # splice is not to be had (before Python 3.10; refused).
    _side: Optional[Tuple[int, ...]] = None

    def _side_pipe(self, size: int) -> Tuple[int, ...]:
        """The side pipe, made at the first call (the caller holds the
        lock), with room for reads of size bytes."""
        side = self._side
        if side is None:
            side = ()
            if _splice is not None:
                side = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
                try:
                    # Twice the read: the FIFO's pages are moved as they
                    # are, some not full.
                    fcntl.fcntl(side[1], fcntl.F_SETPIPE_SZ, min(2 * size, 1 << 20))
                except OSError:
                    pass  # the default: a read may then take less at once
            self._side = side
        return side

    def _close_side(self) -> None:
        side, self._side = self._side, None
        for fd in side or ():
            os.close(fd)

    def _after_fork(self) -> None:
        # The parent's side pipe is its own: the child makes its own when
        # it reads.
        super()._after_fork()
        self._close_side()

    def _watch(self, loop: asyncio.AbstractEventLoop, future: "asyncio.Future[None]") -> None:
        loop.add_reader(self._fd, lambda: _settle(future))

    def _unwatch(self, loop: asyncio.AbstractEventLoop, fd: int) -> None:
        loop.remove_reader(fd)

    def _take(self) -> Optional[Message]:
        """One frame off the pipe without waiting for one to begin; the
        caller holds the lock and has checked that the object is open."""
        if _DEBUG_FLAG.value == 1:
            return self._take_traced()
        assert self._waiter is not None
        frame = _read_frame(self._fd, self._waiter, self.name)
        if frame is None:
            return None
        return _message(Message, (_header_of(frame[0]), frame[1]))

    def _take_traced(self) -> Optional[Message]:
        """_take through the library's ReceiveLSPDataAsyncRaw, which traces
        what it reads; its retries and messages are its own."""
        header = Header()
        ctypes.memset(ctypes.byref(header), _UNTOUCHED, HEADER_SIZE)
        buffer = ctypes.create_string_buffer(MAX_PAYLOAD + 1)
        rc, _ = _library.call(_lib.ReceiveLSPDataAsyncRaw, self._fd, ctypes.byref(header),
                              buffer, _CALLER)
        raw = bytes(header)
        if raw == bytes([_UNTOUCHED]) * HEADER_SIZE:
            if rc in (-1, 0):
                return None
            raise error_for(rc, 0, self.name)
        if (0 < rc < HEADER_SIZE and raw[-1] == _UNTOUCHED
                and header.ReturnCode == LSP_ERROR_BAD_DATA):
            raise BadData(message=f"only {rc} of {HEADER_SIZE} header bytes arrived",
                          filename=self.name)
        announced = _frame.payload_length(raw, 0, self.name)
        if announced == 0:
            return Message(header, b"")
        if rc < announced:
            raise BadData(message=f"only {max(rc, 0)} of {announced} payload bytes arrived",
                          filename=self.name)
        return Message(header, buffer.raw[:rc])

    def receive(self, timeout: Optional[Seconds] = None) -> Optional[Message]:
        """Takes one frame off the transport and returns it as a Message.

        timeout None waits as long as it takes; 0 looks once and returns None
        when nothing is waiting; a positive number of seconds (measured on the
        monotonic clock) waits at most that long and then raises
        kwelsp.Timeout (a TimeoutError). A frame whose rest does not arrive
        within a second of its first bytes, or that announces more than
        16384 payload bytes, is kwelsp.BadData: the stream is broken. Closed
        when the transport is closed, also by another thread meanwhile."""
        if timeout == 0 and type(timeout) is int:
            # The poll of a busy loop: one look, no deadline to keep.
            lock = self._lock
            if not lock.acquire(blocking=False):
                return None
            try:
                if self._fd < 0 or self._closing:
                    self._check_open()
                return self._take()
            finally:
                lock.release()
        deadline = Deadline(timeout)
        left = deadline.left()
        if not self._lock.acquire(timeout=-1 if left is None else left):
            return self._nothing(deadline)
        try:
            while True:
                self._check_open()
                message = self._take()
                if message is not None:
                    return message
                if deadline.expired():
                    return self._nothing(deadline)
                assert self._waiter is not None
                self._waiter.wait(deadline.left(), self.name)
        finally:
            self._lock.release()

    def _nothing(self, deadline: Deadline) -> Optional[Message]:
        if deadline.timeout == 0:
            return None
        raise Timeout(message=f"no message within {deadline.timeout} s", filename=self.name)

    async def receive_async(self, timeout: Optional[Seconds] = None) -> Optional[Message]:
        """receive() for asyncio: waits on loop.add_reader instead of
        blocking. The same timeout rules: None waits, 0 returns None when
        nothing is waiting, a positive timeout raises kwelsp.Timeout. Tasks
        awaiting one transport are served one after the other; close() ends
        the wait of each with kwelsp.Closed."""
        deadline = Deadline(timeout)
        self._check_open()
        if not await self._take_turn(deadline):
            return self._nothing(deadline)
        try:
            while True:
                await self._hold()
                try:
                    self._check_open()
                    message = self._take()
                finally:
                    self._lock.release()
                if message is not None:
                    return message
                if deadline.expired():
                    return self._nothing(deadline)
                await self._ready(deadline)
        finally:
            self._turn_lock().release()


class Peer(_FifoEnd):
    """Writes frames to the FIFO at `name`, which a service has published.

    Opens it for writing only, without blocking and never through a symbolic
    link; never creates or removes a file. Nothing at the name is
    kwelsp.NotFound (a FileNotFoundError); anything but a FIFO kwelsp.NotFifo
    (kwelsp.IsSymlink for a link, kwelsp.IsDirectory for a directory); no process reading the FIFO
    kwelsp.NoReader (a ConnectionRefusedError). close() -- also at the end of
    a with block -- closes the descriptor; it may be called more than once.

    The FIFO must belong to the caller, to root or to the owner of its
    directory, or, with `owner` (a uid or a user's name), to exactly that
    user: else kwelsp.ForeignOwner (a PermissionError naming the owner),
    for a FIFO another user planted in a shared directory would read what
    is sent."""

    _EVENT = select.POLLOUT
    # The pipe's capacity, read (and raised where allowed) before the first
    # frame above PIPE_BUF and kept from then on: 0 until then.
    _capacity = 0
    # The fork generation in which the descriptor was opened (read before the
    # open): while no fork has come since, no other process shares its open
    # file, and a frame above PIPE_BUF takes the flock alone.
    _own = -1

    def __init__(self, name: Name, *, owner: _fifo.Owner = None) -> None:
        super().__init__(name)
        try:
            uid = _fifo.owner_uid(owner)
        except KeyError:
            raise ValueError(f"no user is named {owner!r}") from None
        own = _frame.generation()
        self._opened(_fifo.open_for_writing(os.fsencode(name), name, uid))
        self._own = own

    def _release(self, fd: int) -> None:
        os.close(fd)

    def _watch(self, loop: asyncio.AbstractEventLoop, future: "asyncio.Future[None]") -> None:
        loop.add_writer(self._fd, lambda: _settle(future))

    def _unwatch(self, loop: asyncio.AbstractEventLoop, fd: int) -> None:
        loop.remove_writer(fd)

    def _packed(self, header: Header, payload: _frame.Bytes = b"") -> bytearray:
        """The frame send() writes for header and payload: a copy of header
        with DestHandle set to this peer's descriptor and DataLength to the
        payload's length, then the payload. TypeError for a header that is
        not a kwelsp.Header, ValueError for a payload over 16384 bytes."""
        if not isinstance(header, Header):
            raise TypeError(f"header must be a kwelsp.Header, not {type(header).__name__}")
        data = memoryview(payload).cast("B")
        if len(data) > MAX_PAYLOAD:
            raise ValueError(f"payload of {len(data)} bytes, over the {MAX_PAYLOAD} a frame "
                             f"carries")
        out = bytearray()
        _frame.pack_into(out, header, self._fd, data, len(data))
        return out

    def send(self, header: Header, payload: _frame.Bytes = b"",
             timeout: Optional[Seconds] = None) -> None:
        """Sends one frame: a copy of header with DestHandle set to this
        peer's descriptor and DataLength to the payload's length, then the
        payload (bytes, bytearray or memoryview, at most 16384 bytes: more is
        ValueError before anything is written).

        A frame goes into the FIFO whole or not at all, whatever else writes
        to it. timeout None waits for room as long as it takes; 0 raises
        kwelsp.PipeFull (a BlockingIOError) at once when the pipe has no room
        for it; a positive number of seconds waits at most that long, then
        raises kwelsp.Timeout (a TimeoutError). Nothing is written in either
        case. A FIFO whose readers have all gone raises kwelsp.ReaderGone (a
        BrokenPipeError); Closed when the peer is closed, also by another
        thread meanwhile.

        While the library's tracing is on (kwelsp.set_trace), the one write
        is the library's SendLSPDataRaw, which traces it."""
        self._check_open()
        frame = self._packed(header, payload)
        if timeout is not None:
            Deadline(timeout)  # refuses a bad one before anything is written
        if (len(frame) <= _frame.PIPE_BUF and _DEBUG_FLAG.value != 1
                and self._lock.acquire(blocking=False)):
            # One write, which the kernel takes whole or not at all: tried
            # at once; only a full pipe needs a deadline and a wait.
            try:
                self._check_open()
                os.write(self._fd, frame)
                return
            except BlockingIOError:
                pass
            except BrokenPipeError:
                raise _frame.reader_gone(self.name) from None
            finally:
                self._lock.release()
        deadline = Deadline(timeout)
        left = deadline.left()
        if not self._lock.acquire(timeout=-1 if left is None else left):
            raise _frame.no_room(deadline, len(frame), self.name)
        try:
            self._check_open()
            assert self._waiter is not None
            self._capacity = _frame.write_whole(
                self._fd, frame, deadline, self._waiter, self.name,
                _library_write if _tracing() else os.write, self._capacity, self._own)
        finally:
            self._lock.release()

    async def send_async(self, header: Header, payload: _frame.Bytes = b"",
                         timeout: Optional[Seconds] = None) -> None:
        """send() for asyncio: waits for room on loop.add_writer, so a slow
        reader never blocks the loop; the same timeout rules (None waits, 0
        raises PipeFull at once, a positive timeout raises Timeout), the same
        whole-frame rule. Tasks sending on one peer take turns."""
        self._check_open()
        frame = self._packed(header, payload)
        deadline = Deadline(timeout)
        if not await self._take_turn(deadline):
            raise _frame.no_room(deadline, len(frame), self.name)
        try:
            await self._hold()
            try:
                await self._write_async(frame, deadline)
            finally:
                self._lock.release()
        finally:
            self._turn_lock().release()

    async def _write_async(self, frame: bytearray, deadline: Deadline) -> None:
        self._check_open()
        op = _frame.FrameWrite(self._fd, frame, capacity=self._capacity, own=self._own)
        try:
            while True:
                wait = op.step()
                if wait is _frame.Wait.DONE:
                    self._capacity = op.capacity
                    return
                limit = op.limit(deadline, self.name)
                if wait is _frame.Wait.LOCK:
                    await asyncio.sleep(op.backoff.pause(limit.left()))
                else:
                    await self._ready(limit)
                    self._check_open()
                    if (wait is _frame.Wait.ROOM and not limit.expired()
                            and not _frame.has_room(self._fd, len(frame), op.capacity)):
                        await asyncio.sleep(op.backoff.pause(limit.left()))
                self._check_open()
        except BrokenPipeError:
            raise _frame.reader_gone(self.name) from None
        finally:
            op.release()

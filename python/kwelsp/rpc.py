"""A request and its reply as one call: kwelsp.Client and kwelsp.Service,
over the request convention every service of this project speaks (see
docs/wire.md), so either side may be a C or C++ program, 32- or 64-bit.

    with kwelsp.Client("/run/user/1000/adder") as client:
        (total,) = client.call("%L%L", 2, 40, reply="%L", timeout=1)

    def add(request):
        a, b = request.decode("%L%L")
        return request.reply("%L", a + b)
    kwelsp.Service("/run/user/1000/adder", add).run()

The convention: a request is a frame whose payload begins with one %S
field, the name of the FIFO the reply goes to (its last part begins with
"reply-"), followed by the caller's fields; its LocalSequenceNumber is the
request number, which the reply echoes in RemoteSequenceNumber; opCode and
ReturnCode are the sender's, both ways.

A Client owns a private reply FIFO (mode 0600) whose name carries 128
random bits, in a directory of its user's own: $XDG_RUNTIME_DIR/kwelsp when
that is set and ours, else <temp dir>/kwelsp-<uid>, or, when that is not
safe to use (another user's, a link, open to others), a fresh private one
that goes with the Client. Its first request number is random. Reply FIFOs
of killed processes are removed when the next Client starts; close()
removes its own (kwelsp/_request.py holds these rules). The service's FIFO
is opened only when it belongs to the caller, root or its directory's owner,
or to service_owner when given (kwelsp.ForeignOwner otherwise).
A call waits for the service to appear, fails at once with
kwelsp.ReaderGone when the service's reader goes away (POLLERR on the
service's FIFO) and opens the name again on the next call; with
resend_after_restart a request still unanswered is sent once more, with its
number, to the restarted service. Replies are matched by number; a late one
is dropped and counted (late_replies).

A Service never waits for a client: a reply that does not fit a client's
pipe waits in that client's queue (max_queued), beyond which it is dropped
and counted; a client whose FIFO lost its reader, or whose queue did not
move for unread_after seconds, is evicted. run() looks at least once a
second whether its name still names its FIFO and raises kwelsp.NameLost
once another process has renamed, removed or replaced it.

Threads: one Client or Service per thread; asyncio: call_async and
Service.run_async on one event loop, any number of calls in flight."""

import asyncio
import collections
import heapq
import inspect
import os
import select
import sys
import time
from typing import (Any, Awaitable, Callable, Deque, Dict, List, NamedTuple, Optional, Set,
                    Tuple, Union)

from . import _fifo
from ._request import (REPLY_PREFIX, ReplyDirectory, RequestNumbers, parse_request,
                       remove_stale_replies, reply_name_in, user_directory)
from ._tables import LSP_ERROR_BAD_DATA
from ._wait import Deadline, Seconds, poll_ms
from .codec import MAX_PAYLOAD, decode, encode
from .errors import (BadData, Error, NameLost, NoReader, NotFound, PipeFull, ReaderGone,
                     RemoteError, Timeout, TooManyPending, describe)
from .header import Header, Message
from .stream import Reader
from .transport import HEADER_SIZE, Peer, Transport

__all__ = ["Client", "Reply", "ReplyToken", "Request", "Service", "REPLY_PREFIX",
           "user_directory"]

_SERVICE_POLL = 0.005   # how often a wait for a restarted service looks again
_NAME_LOOK = 0.5        # how often a running Service looks at its name


def _gone(fd: int) -> bool:
    """Whether the FIFO written through fd has lost its last reader."""
    p = select.poll()
    p.register(fd, 0)
    return any(ev & (select.POLLERR | select.POLLNVAL) for _, ev in p.poll(0))


class _Pending:
    __slots__ = ("number", "deadline", "header", "payload", "reply", "failure", "resend",
                 "resent", "future")

    def __init__(self, number: int, deadline: Deadline, header: Header, payload: bytes) -> None:
        self.number = number
        self.deadline = deadline
        self.header = header
        self.payload = payload
        self.reply: Optional[Message] = None
        self.failure: Optional[BaseException] = None
        self.resend = False
        self.resent = False
        self.future: "Optional[asyncio.Future[Message]]" = None


class Client:
    """Calls the service at `service` (see the module's documentation).
    The service need not be there yet: each call waits for it.

    Options (keyword only): reply_directory, where the reply FIFO goes
    (None: user_directory(); a directory given is used as it is);
    resend_after_restart, send a request still unanswered when the service
    went away once more to the restarted service (at least once; off: it
    fails with ReaderGone, at most once); max_pending, the requests held at
    most, sent and not yet collected (every way of sending raises
    TooManyPending beyond it; at least 1)."""

    def __init__(self, service: Union[str, "os.PathLike[str]"], *,
                 reply_directory: Optional[str] = None,
                 resend_after_restart: bool = False,
                 service_owner: _fifo.Owner = None,
                 max_pending: int = 4096) -> None:
        if isinstance(max_pending, bool) or not isinstance(max_pending, int) or max_pending < 1:
            raise ValueError(f"max_pending must be an int of 1 or more, not {max_pending!r}")
        self.service = os.fspath(service)
        self.resend_after_restart = resend_after_restart
        #: Who the service's FIFO must belong to (a uid or a user's name);
        #: None: the caller, root or the owner of its directory.
        self.service_owner = service_owner
        #: The requests held at most, sent and not yet collected.
        self.max_pending = max_pending
        self._directory = (ReplyDirectory(reply_directory) if reply_directory is not None
                           else ReplyDirectory.choose())
        try:
            remove_stale_replies(self._directory.path)
            self._replies = Transport(reply_name_in(self._directory.path))
        except BaseException:
            self._directory.close()
            raise
        self._reader = Reader(self._replies)
        self._peer: Optional[Peer] = None
        self._pending: Dict[int, _Pending] = {}
        # Requests with a reply or a failure, oldest first, for take_reply;
        # and those waiting to be sent again to a restarted service.
        self._ready: Deque[int] = collections.deque()
        self._resending: Set[int] = set()
        # (deadline, number) of requests sent with a timeout, earliest first.
        self._deadlines: List[Tuple[float, int]] = []
        self._numbers = RequestNumbers()
        #: Replies dropped because nobody waited for them any more.
        self.late_replies = 0
        #: Requests sent again to a restarted service.
        self.resent = 0
        self._watching: Optional[asyncio.AbstractEventLoop] = None

    @property
    def reply_name(self) -> str:
        return os.fsdecode(self._replies.name)

    @property
    def pending(self) -> int:
        return len(self._pending)

    def fileno(self) -> int:
        """The reply FIFO's descriptor, the same for the Client's life:
        readable when a reply is waiting (then call take_reply)."""
        return self._replies.fileno()

    def close(self) -> None:
        """Closes the reply FIFO (removing it) and the service's FIFO."""
        if self._watching is not None and not self._watching.is_closed():
            self._watching.remove_reader(self._replies.fileno())
        self._watching = None
        if self._peer is not None:
            self._peer.close()
            self._peer = None
        self._replies.close()
        self._directory.close()

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # -- calls ------------------------------------------------------------

    def call(self, fmt: str = "", *values: Any, reply: str = "", op: int = 0,
             timeout: Optional[Seconds] = 5.0) -> Tuple[Any, ...]:
        """One request of the fields `values` under `fmt`; returns the reply's
        fields under `reply`. kwelsp.Timeout when the time ran out (waiting
        for the service, room in its pipe, or the reply), kwelsp.ReaderGone
        when the service went away with the request; a reply whose
        ReturnCode is below zero is that kwelsp.Error."""
        return self._fields(self.request(encode(fmt, *values), op=op, timeout=timeout), reply)

    def request(self, payload: bytes = b"", *, op: int = 0, return_code: int = 0,
                timeout: Optional[Seconds] = 5.0) -> Message:
        """One request of any payload; returns the reply Message."""
        number = self.send_request(payload, op=op, return_code=return_code, timeout=timeout)
        return self.wait_reply(number)

    def send_request(self, payload: bytes = b"", *, op: int = 0, return_code: int = 0,
                     timeout: Optional[Seconds] = 5.0) -> int:
        """Sends a request and returns its number; its reply is due within
        `timeout` (collect it with try_reply or wait_reply)."""
        p = self._prepare(payload, op, return_code, timeout)
        self._connect(p.deadline)
        try:
            self._send(p, p.deadline)
        except ReaderGone:
            # The service went away since the last request; nothing of this
            # one was written: it goes to the name opened again.
            self._lost_service()
            self._connect(p.deadline)
            self._send(p, p.deadline)
        self._pending[p.number] = p
        if p.deadline.at is not None:
            self._watch_deadline(p.deadline.at, p.number)
        return p.number

    def try_send_request(self, payload: bytes = b"", header: Optional[Header] = None) -> int:
        """Sends a request without waiting at all, for a loop that must never
        stall, and returns its number. header's opCode and ReturnCode go as
        given (LocalSequenceNumber is set to the number). Raises, with
        nothing sent: NoReader when nobody reads the service's name (also
        when it does not exist yet), NotFound when its directory does not
        exist, PipeFull when its pipe has no room for the whole request now,
        TooManyPending at max_pending, ReaderGone when the service went away
        just now. The request has no deadline of its own: its reply comes
        out of take_reply (or try_reply); cancel() forgets it."""
        op, code = (0, 0) if header is None else (header.opCode, header.ReturnCode)
        p = self._prepare(payload, op, code, None)
        if self._peer is None:
            self._open_now()
        try:
            self._send_now(p)
        except ReaderGone:
            self._lost_service()
            self._open_now()
            self._send_now(p)
        self._pending[p.number] = p
        return p.number

    def take_reply(self) -> Optional[Tuple[int, Message]]:
        """Takes one reply that has come for any pending request, reading the
        reply FIFO without waiting: (its request's number, the reply), or
        None when none has come. A request that failed (its service went
        away with it) raises its exception here, ReaderGone, with the
        request's number as its `request` attribute. Either way the request
        is then forgotten. A request sent with a timeout (send_request)
        whose time ran out without a reply raises kwelsp.Timeout the same
        way, after the replies that came. Its cost does not grow with the
        number of requests pending."""
        taken = self._next_ready()
        if taken is None:
            self._pump(look_at_service=True)
            taken = self._next_ready()
        if taken is None:
            self._raise_expired()
        return taken

    def try_reply(self, number: int) -> Optional[Message]:
        """The reply to request `number` if it has come, else None; raises
        (and forgets the request) when it failed."""
        return self._wait(number, Deadline(0), look_first=True)

    def wait_reply(self, number: int, timeout: Optional[Seconds] = None) -> Message:
        """Waits for the reply to request `number`, up to its own deadline
        or `timeout`, whichever comes first (kwelsp.Timeout)."""
        message = self._wait(number, Deadline(timeout), look_first=False)
        if message is None:
            raise Timeout(message=f"no reply within {timeout} s", filename=self.service)
        return message

    def cancel(self, number: int) -> None:
        """Forgets a request; its reply, if it comes, is dropped as late."""
        self._pending.pop(number, None)
        self._resending.discard(number)

    async def call_async(self, fmt: str = "", *values: Any, reply: str = "", op: int = 0,
                         timeout: Optional[Seconds] = 5.0) -> Tuple[Any, ...]:
        """call() for asyncio: any number of calls may be in flight."""
        message = await self.request_async(encode(fmt, *values), op=op, timeout=timeout)
        return self._fields(message, reply)

    async def request_async(self, payload: bytes = b"", *, op: int = 0, return_code: int = 0,
                            timeout: Optional[Seconds] = 5.0) -> Message:
        """request() for asyncio."""
        loop = asyncio.get_running_loop()
        p = self._prepare(payload, op, return_code, timeout)
        while self._peer is None:
            try:
                self._peer = Peer(self.service, owner=self.service_owner)
            except (NotFound, NoReader):
                if self._directory_missing():
                    raise NotFound(message="the directory of the service's name does not exist",
                                   filename=os.path.dirname(self.service)) from None
                if p.deadline.expired():
                    raise Timeout(message=f"no service within {timeout} s",
                                  filename=self.service) from None
                await asyncio.sleep(_SERVICE_POLL)
        try:
            await self._peer.send_async(p.header, p.payload, p.deadline.left())
        except ReaderGone:
            self._lost_service()
            return await self.request_async(payload, op=op, return_code=return_code,
                                            timeout=p.deadline.left())
        p.future = loop.create_future()
        self._pending[p.number] = p
        self._watch(loop)
        try:
            while True:
                left = p.deadline.left()
                try:
                    # Woken by the reply, or every little while to look at
                    # the service (asyncio has no event for POLLERR alone).
                    return await asyncio.wait_for(asyncio.shield(p.future),
                                                  0.05 if left is None else min(left, 0.05))
                except asyncio.TimeoutError:
                    self._pump(look_at_service=True)
                    if p.future.done():
                        continue
                    if p.deadline.expired():
                        self._pending.pop(p.number, None)
                        raise Timeout(message=f"no reply within {timeout} s",
                                      filename=self.service) from None
        finally:
            self._pending.pop(p.number, None)

    # -- the machinery ----------------------------------------------------

    def _prepare(self, payload: bytes, op: int, return_code: int,
                 timeout: Optional[Seconds]) -> _Pending:
        if len(self._pending) >= self.max_pending:
            raise TooManyPending(message=f"{len(self._pending)} requests pending, the Client's "
                                 f"max_pending: nothing was sent", filename=self.service)
        name = os.fsencode(self._replies.name)
        if len(name) + 1 + len(payload) > MAX_PAYLOAD:
            raise ValueError(f"the reply name and {len(payload)} payload bytes exceed "
                             f"{MAX_PAYLOAD} bytes")
        number = self._numbers.take()
        header = Header(LocalSequenceNumber=number, opCode=op, ReturnCode=return_code)
        return _Pending(number, Deadline(timeout), header, name + b"\0" + bytes(payload))

    def _directory_missing(self) -> bool:
        """Whether the directory of the service's name does not exist: no
        service can appear there, so a wait for one would only time out."""
        return not os.path.isdir(os.path.dirname(self.service) or ".")

    def _connect(self, deadline: Deadline) -> None:
        while self._peer is None:
            try:
                self._peer = Peer(self.service, owner=self.service_owner)
            except (NotFound, NoReader):
                if self._directory_missing():
                    raise NotFound(message="the directory of the service's name does not exist",
                                   filename=os.path.dirname(self.service)) from None
                if deadline.expired():
                    raise Timeout(message=f"no service within {deadline.timeout} s",
                                  filename=self.service) from None
                left = deadline.left()
                time.sleep(_SERVICE_POLL if left is None else min(_SERVICE_POLL, left))

    def _send(self, p: _Pending, deadline: Deadline) -> None:
        assert self._peer is not None
        self._peer.send(p.header, p.payload, deadline.left())

    def _open_now(self) -> None:
        """The service's FIFO opened without waiting: NoReader when nobody
        reads it or it does not exist (yet), NotFound when its directory is
        missing."""
        try:
            self._peer = Peer(self.service)
        except NotFound as e:
            if self._directory_missing():
                raise NotFound(message="the directory of the service's name does not exist",
                               filename=os.path.dirname(self.service)) from None
            raise NoReader(message="no service reads the name (it does not exist yet)",
                           filename=self.service) from e

    def _send_now(self, p: _Pending) -> None:
        assert self._peer is not None
        try:
            self._peer.send(p.header, p.payload, 0)
        except Timeout:
            raise PipeFull(message="the service's pipe has no room for the request now: "
                           "nothing was sent", filename=self.service) from None

    def _mark_ready(self, number: int) -> None:
        self._ready.append(number)
        # Requests collected by number (try_reply, wait_reply) leave their
        # numbers here; dropped once they outnumber what is pending.
        if len(self._ready) > 2 * len(self._pending) + 64:
            self._ready = collections.deque(
                n for n in self._ready
                if n in self._pending and (self._pending[n].reply is not None
                                           or self._pending[n].failure is not None))

    def _watch_deadline(self, at: float, number: int) -> None:
        # Entries of requests collected meanwhile stay until reached; the
        # heap is rebuilt without them once they outnumber the pending.
        if len(self._deadlines) > 2 * len(self._pending) + 64:
            self._deadlines = [(a, n) for a, n in self._deadlines
                               if n in self._pending and self._pending[n].deadline.at == a]
            heapq.heapify(self._deadlines)
        heapq.heappush(self._deadlines, (at, number))

    def _raise_expired(self) -> None:
        """Raises Timeout for the request whose deadline passed first
        without a reply, forgetting it; returns when there is none."""
        if not self._deadlines:
            return
        now = time.monotonic()
        while self._deadlines and self._deadlines[0][0] <= now:
            at, number = heapq.heappop(self._deadlines)
            p = self._pending.get(number)
            if (p is None or p.deadline.at != at or p.future is not None
                    or p.reply is not None or p.failure is not None):
                continue  # collected, awaited elsewhere, or its outcome waits in _ready
            del self._pending[number]
            self._resending.discard(number)
            failure = Timeout(message=f"no reply within {p.deadline.timeout} s",
                              filename=self.service)
            failure.request = number
            raise failure

    def _next_ready(self) -> Optional[Tuple[int, Message]]:
        while self._ready:
            number = self._ready.popleft()
            p = self._pending.get(number)
            if p is None:
                continue  # collected by number, or cancelled
            if p.reply is not None:
                del self._pending[number]
                return number, p.reply
            if p.failure is not None:
                del self._pending[number]
                failure = p.failure
                if isinstance(failure, Error):
                    failure.request = number
                raise failure
        return None

    def _take_replies(self) -> None:
        while True:
            frames = self._reader.read(0)
            if not frames:
                return
            for frame in frames:
                header = Header.from_buffer_copy(frame[:HEADER_SIZE])
                p = self._pending.get(header.RemoteSequenceNumber)
                if p is None or p.reply is not None or p.failure is not None:
                    self.late_replies += 1
                    continue
                p.reply = Message(header, bytes(frame[HEADER_SIZE:]))
                if p.resend:
                    p.resend = False
                    self._resending.discard(p.number)
                if p.future is not None:
                    if not p.future.done():
                        p.future.set_result(p.reply)
                else:
                    self._mark_ready(p.number)

    def _lost_service(self) -> None:
        # The replies the service wrote before it went are in the pipe by
        # now: taken first.
        self._take_replies()
        if self._peer is not None:
            self._peer.close()
            self._peer = None
        for p in self._pending.values():
            if p.reply is not None or p.failure is not None or p.resend:
                continue
            if self.resend_after_restart and not p.resent:
                p.resend = True
                self._resending.add(p.number)
            else:
                p.failure = ReaderGone(message="the service went away before it replied",
                                       filename=self.service)
                if p.future is not None:
                    if not p.future.done():
                        p.future.set_exception(p.failure)
                else:
                    self._mark_ready(p.number)

    def _pump(self, look_at_service: bool) -> None:
        self._take_replies()
        if look_at_service and self._peer is not None and _gone(self._peer.fileno()):
            self._lost_service()
        if not self._resending:
            return
        if self._peer is None:
            try:
                self._peer = Peer(self.service, owner=self.service_owner)
            except (NotFound, NoReader):
                return  # not back yet
        # Sent without waiting: a pump never stalls its caller; what finds
        # no room now is sent at a later look.
        for number in list(self._resending):
            p = self._pending.get(number)
            if p is None or not p.resend:
                self._resending.discard(number)
                continue
            try:
                self._peer.send(p.header, p.payload, 0)
            except (PipeFull, Timeout):
                break
            except Error as e:
                p.failure = e
                if p.future is not None:
                    if not p.future.done():
                        p.future.set_exception(e)
                else:
                    self._mark_ready(number)
            else:
                self.resent += 1
            p.resend = False
            p.resent = True
            self._resending.discard(number)

    def _wait(self, number: int, until: Deadline, look_first: bool) -> Optional[Message]:
        p = self._pending.get(number)
        if p is None:
            raise ValueError(f"no request {number} is pending")
        look = look_first
        while True:
            if look:
                self._pump(look_at_service=True)
            if p.reply is not None:
                del self._pending[number]
                return p.reply
            if p.failure is not None:
                del self._pending[number]
                raise p.failure
            if p.deadline.expired():
                if not look:
                    look = True   # one look at what came before giving up
                    continue
                del self._pending[number]
                raise Timeout(message=f"no reply within {p.deadline.timeout} s",
                              filename=self.service)
            if until.timeout == 0 or until.expired():
                return None
            lefts = [x for x in (p.deadline.left(), until.left()) if x is not None]
            wait = min(lefts) if lefts else None
            if p.resend:
                wait = _SERVICE_POLL if wait is None else min(wait, _SERVICE_POLL)
            poller = select.poll()
            poller.register(self._replies.fileno(), select.POLLIN)
            if self._peer is not None:
                poller.register(self._peer.fileno(), 0)
            poller.poll(poll_ms(wait))
            look = True

    def _watch(self, loop: asyncio.AbstractEventLoop) -> None:
        if self._watching is loop:
            return
        if self._watching is not None and not self._watching.is_closed():
            self._watching.remove_reader(self._replies.fileno())
        loop.add_reader(self._replies.fileno(), self._take_replies)
        self._watching = loop

    def _fields(self, message: Message, fmt: str) -> Tuple[Any, ...]:
        code = message.header.ReturnCode
        if code < 0:
            # The service's answer, not a failure here: no class that would
            # say the service's own name is missing or refused.
            name, text = describe(code)
            what = f"the service answered ReturnCode {code} ({name or 'no name'}: {text})"
            if code == LSP_ERROR_BAD_DATA:
                raise BadData(code, what)
            raise RemoteError(code, what)
        return decode(fmt, message.payload) if fmt else ()


# ---------------------------------------------------------------------------
# Service

class Reply(NamedTuple):
    """A reply as a handler makes it."""
    payload: bytes = b""
    op: int = 0
    return_code: int = 0


class ReplyToken(NamedTuple):
    """Where a deferred reply goes; answer with Service.reply(token, reply)."""
    reply_to: str
    number: int
    op: int


class Request:
    """One request as the handler sees it."""

    __slots__ = ("header", "reply_to", "payload")

    def __init__(self, header: Header, reply_to: str, payload: bytes) -> None:
        self.header = header
        self.reply_to = reply_to
        self.payload = payload

    @property
    def number(self) -> int:
        return int(self.header.LocalSequenceNumber)

    @property
    def op(self) -> int:
        return int(self.header.opCode)

    def decode(self, fmt: str) -> Tuple[Any, ...]:
        """The caller's fields; BadData when they do not match (the service
        then answers ReturnCode -105)."""
        return decode(fmt, self.payload)

    def reply(self, fmt: str = "", *values: Any, return_code: int = 0) -> Reply:
        """A reply of the fields `values` under `fmt`, with this request's
        opCode."""
        return Reply(encode(fmt, *values), self.op, return_code)

    def defer(self) -> ReplyToken:
        """A token to answer later; the handler then returns None."""
        return ReplyToken(self.reply_to, self.number, self.op)


def _close_awaitable(awaitable: object) -> None:
    """Closes a coroutine that will never be awaited, so that Python does not
    warn about it at exit."""
    close = getattr(awaitable, "close", None)
    if inspect.iscoroutine(awaitable) and close is not None:
        close()


class _Client:
    __slots__ = ("peer", "queue", "moved")

    def __init__(self, peer: Peer) -> None:
        self.peer = peer
        self.queue: Deque[Tuple[Header, bytes]] = collections.deque()
        self.moved = time.monotonic()


Handler = Callable[[Request], Union[Optional[Reply], Awaitable[Optional[Reply]]]]


class Service:
    """Publishes `name` and answers its requests with `handler`, which
    returns a Reply (Request.reply makes one), or None (deferred with
    Request.defer, or no reply). Under run_async the handler may be an
    async def: it is awaited, with up to max_concurrent requests in flight
    at once (more wait in the FIFO). A handler that raises, or returns
    anything else (the typical `return a + b`), gets its request answered
    with ReturnCode -105 and no payload; one that returns something else is
    named in one line on standard error. Either way the service goes on."""

    def __init__(self, name: Union[str, "os.PathLike[str]"], handler: Handler, *,
                 mode: int = 0o600, max_clients: int = 64, max_queued: int = 16,
                 unread_after: float = 2.0, max_concurrent: int = 64) -> None:
        if isinstance(max_concurrent, bool) or not isinstance(max_concurrent, int) or \
                max_concurrent < 1:
            raise ValueError(f"max_concurrent must be an int of 1 or more, not "
                             f"{max_concurrent!r}")
        self.handler = handler
        #: Requests an async def handler works on at once, under run_async.
        self.max_concurrent = max_concurrent
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._tasks: "Set[asyncio.Task[None]]" = set()
        self._held: Deque[Tuple[Request, Awaitable[Optional[Reply]]]] = collections.deque()
        self.max_clients = max(1, max_clients)
        self.max_queued = max_queued
        self.unread_after = unread_after
        self._transport = Transport(name, mode=mode)
        self._reader = Reader(self._transport)
        self._clients: "collections.OrderedDict[str, _Client]" = collections.OrderedDict()
        self._wake_r, self._wake_w = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        self._stop = False
        #: Counters: requests, replies, queued, dropped, unreachable, evicted,
        #: malformed, failed_handlers.
        self.stats: Dict[str, int] = dict.fromkeys(
            ("requests", "replies", "queued", "dropped", "unreachable", "evicted", "malformed",
             "failed_handlers"), 0)
        self.on_raw: Optional[Callable[[Message], None]] = None

    @property
    def name(self) -> str:
        return os.fsdecode(self._transport.name)

    def fileno(self) -> int:
        """The request FIFO, for a select loop (then call process_ready)."""
        return self._transport.fileno()

    def close(self) -> None:
        for c in self._clients.values():
            c.peer.close()
        self._clients.clear()
        self._transport.close()
        for fd in (self._wake_r, self._wake_w):
            try:
                os.close(fd)
            except OSError:
                pass

    def __enter__(self) -> "Service":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def stop(self) -> None:
        """Ends run() soon; safe from a signal handler."""
        self._stop = True
        try:
            os.write(self._wake_w, b"x")
        except OSError:
            pass

    def name_held(self) -> bool:
        """Whether the name still names the FIFO this service reads (same
        device and inode, not following a link): False once another process
        renamed it aside, removed it or put something else there. run()
        then raises kwelsp.NameLost; a foreign loop looks at least once a
        second and does the same."""
        try:
            mine = os.fstat(self._transport.fileno())
            now = os.lstat(self._transport.name)
        except (OSError, ValueError):
            return False
        return (mine.st_dev, mine.st_ino) == (now.st_dev, now.st_ino)

    def _look_at_name(self) -> None:
        if not self.name_held():
            raise NameLost(message="the name no longer names this service's FIFO: another "
                           "process renamed, removed or replaced it", filename=self.name)

    def run(self, timeout: Optional[Seconds] = None) -> None:
        """Works until stop() (or `timeout` seconds); kwelsp.NameLost once
        the name no longer names the service's FIFO."""
        deadline = Deadline(timeout)
        look = time.monotonic()
        try:
            while not self._stop and not deadline.expired():
                if time.monotonic() >= look:
                    self._look_at_name()
                    look = time.monotonic() + _NAME_LOOK
                poller = select.poll()
                poller.register(self._transport.fileno(), select.POLLIN)
                poller.register(self._wake_r, select.POLLIN)
                for c in self._clients.values():
                    if c.queue:
                        poller.register(c.peer.fileno(), select.POLLOUT)
                left = deadline.left()
                if any(c.queue for c in self._clients.values()):
                    left = 0.05 if left is None else min(left, 0.05)
                until_look = max(0.0, look - time.monotonic())
                left = until_look if left is None else min(left, until_look)
                poller.poll(poll_ms(left))
                self.process_ready()
        finally:
            self._stop = False

    async def run_async(self) -> None:
        """run() on the running asyncio loop, until stop(); kwelsp.NameLost
        as run(). A handler that is an async def is awaited here, with up to
        max_concurrent requests in flight; while that many are, no more are
        taken from the FIFO. Those still in flight at stop() are cancelled,
        unanswered."""
        loop = asyncio.get_running_loop()
        ready = asyncio.Event()
        loop.add_reader(self._transport.fileno(), ready.set)
        loop.add_reader(self._wake_r, ready.set)
        look = time.monotonic()
        self._loop = loop
        try:
            while not self._stop:
                if time.monotonic() >= look:
                    self._look_at_name()
                    look = time.monotonic() + _NAME_LOOK
                try:
                    await asyncio.wait_for(ready.wait(), 0.05)
                except asyncio.TimeoutError:
                    pass
                ready.clear()
                if len(self._tasks) >= self.max_concurrent:
                    self._flush()  # replies of finished handlers; no new requests
                    continue
                self.process_ready()
        finally:
            self._loop = None
            loop.remove_reader(self._transport.fileno())
            loop.remove_reader(self._wake_r)
            self._stop = False
            for request, awaitable in self._held:
                _close_awaitable(awaitable)
            self._held.clear()
            tasks = list(self._tasks)
            for task in tasks:
                task.cancel()
            if tasks:
                await asyncio.gather(*tasks, return_exceptions=True)

    def process_ready(self) -> None:
        """Does what there is to do now, without waiting: answers every
        request there is, writes queued replies that fit, evicts gone and
        unread clients."""
        try:
            while os.read(self._wake_r, 64):
                pass
        except BlockingIOError:
            pass
        # While async handlers are at their bound, requests stay in the FIFO
        # (one read's worth waits in _held).
        while not self._held or len(self._tasks) < self.max_concurrent:
            frames = self._reader.read(0)
            if not frames:
                break
            for frame in frames:
                self._handle(Header.from_buffer_copy(frame[:HEADER_SIZE]),
                             bytes(frame[HEADER_SIZE:]))
            if self._loop is not None and len(self._tasks) >= self.max_concurrent:
                break
        self._flush()

    def reply(self, token: ReplyToken, reply: Reply) -> None:
        """Sends a deferred reply; never waits."""
        self._deliver(token.reply_to, token.number, reply)

    def _handle(self, header: Header, payload: bytes) -> None:
        self.stats["requests"] += 1
        parsed = parse_request(payload)
        if parsed is None:
            if self.on_raw is not None:
                self.on_raw(Message(header, payload))
            else:
                self.stats["malformed"] += 1
            return
        request = Request(header, parsed[0], parsed[1])
        try:
            out = self.handler(request)
        except Exception:
            self.stats["failed_handlers"] += 1
            out = Reply(b"", request.op, LSP_ERROR_BAD_DATA)
        if inspect.isawaitable(out) and self._loop is not None:
            self._held.append((request, out))
            self._start_held()
            return
        self._answer(request, out)

    def _answer(self, request: Request, out: object) -> None:
        """Sends what a handler returned: a Reply as it is, nothing for None,
        and for anything else a -105 reply and one line on standard error."""
        if out is None:
            return
        if not isinstance(out, Reply):
            self.stats["failed_handlers"] += 1
            what = repr(out)
            if len(what) > 80:
                what = what[:77] + "..."
            hint = " (an async def handler needs run_async)" if inspect.isawaitable(out) else ""
            _close_awaitable(out)
            sys.stderr.write(f"kwelsp.Service {self.name}: the handler returned {what} "
                             f"({type(out).__name__}), not a Reply or None{hint}: request "
                             f"{request.number} answered with ReturnCode {LSP_ERROR_BAD_DATA}\n")
            out = Reply(b"", request.op, LSP_ERROR_BAD_DATA)
        self._deliver(request.reply_to, request.number, out)

    def _start_held(self) -> None:
        assert self._loop is not None
        while self._held and len(self._tasks) < self.max_concurrent:
            request, awaitable = self._held.popleft()
            task = self._loop.create_task(self._finish(request, awaitable))
            self._tasks.add(task)
            task.add_done_callback(self._task_done)

    def _task_done(self, task: "asyncio.Task[None]") -> None:
        self._tasks.discard(task)
        if self._loop is not None:
            self._start_held()

    async def _finish(self, request: Request, awaitable: Awaitable[Optional[Reply]]) -> None:
        try:
            out: object = await awaitable
        except asyncio.CancelledError:
            raise
        except Exception:
            self.stats["failed_handlers"] += 1
            out = Reply(b"", request.op, LSP_ERROR_BAD_DATA)
        self._answer(request, out)

    def _entry(self, name: str) -> Tuple[Optional[_Client], bool]:
        c = self._clients.get(name)
        if c is not None:
            self._clients.move_to_end(name, last=False)
            return c, False
        try:
            peer = Peer(name)
        except Error:
            return None, False
        except OSError:
            return None, False
        if len(self._clients) >= self.max_clients:
            self._evict(next(reversed(self._clients)))
        c = _Client(peer)
        self._clients[name] = c
        self._clients.move_to_end(name, last=False)
        return c, True

    def _evict(self, name: str) -> None:
        c = self._clients.pop(name)
        self.stats["evicted"] += 1
        self.stats["dropped"] += len(c.queue)
        c.peer.close()

    def _deliver(self, name: str, number: int, reply: Reply) -> None:
        payload = bytes(reply.payload)
        code = reply.return_code
        if len(payload) > MAX_PAYLOAD:
            self.stats["dropped"] += 1
            payload, code = b"", LSP_ERROR_BAD_DATA
        header = Header(RemoteSequenceNumber=number, opCode=reply.op, ReturnCode=code)
        c: Optional[_Client] = None
        for _ in range(2):
            # Twice at most: a FIFO kept open whose reader went away may have
            # a new one under the same name, opened afresh the second time.
            c, fresh = self._entry(name)
            if c is None:
                self.stats["unreachable"] += 1
                return
            if c.queue:
                break
            try:
                c.peer.send(header, payload, 0)
                self.stats["replies"] += 1
                return
            except BlockingIOError:
                break
            except (Error, OSError) as e:
                self._evict(name)
                if fresh or not isinstance(e, ReaderGone):
                    self.stats["unreachable"] += 1
                    return
        assert c is not None
        if len(c.queue) >= self.max_queued:
            self.stats["dropped"] += 1
            return
        if not c.queue:
            c.moved = time.monotonic()
        c.queue.append((header, payload))
        self.stats["queued"] += 1

    def _flush(self) -> None:
        now = time.monotonic()
        for name, c in list(self._clients.items()):
            if not c.queue:
                continue
            failed = False
            while c.queue:
                header, payload = c.queue[0]
                try:
                    c.peer.send(header, payload, 0)
                except BlockingIOError:
                    break
                except (Error, OSError):
                    failed = True
                    break
                c.queue.popleft()
                c.moved = now
                self.stats["replies"] += 1
            if failed or (c.queue and now - c.moved >= self.unread_after):
                self._evict(name)


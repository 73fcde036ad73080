"""Waiting on a descriptor: deadlines on the monotonic clock, and a poll that
close() can end from another thread (a self-pipe), so that a thread blocked
in receive() or send() learns that its object was closed instead of waiting
on a descriptor that is gone."""

import errno
import math
import os
import select
import time
import weakref
from typing import Optional, Union

from .errors import Closed

Seconds = Union[int, float]


class Deadline:
    """The end of a wait that may last `timeout` seconds: None (or
    math.inf) waits as long as it takes, 0 looks once, a positive number
    waits at most that long. A negative timeout is ValueError."""

    __slots__ = ("timeout", "at")

    def __init__(self, timeout: Optional[Seconds]) -> None:
        if timeout is not None:
            if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
                raise TypeError(f"timeout must be None or a number of seconds, not "
                                f"{type(timeout).__name__}")
            if not timeout >= 0:  # NaN too
                raise ValueError(f"timeout must be None or 0 or more, not {timeout!r}")
            if timeout == math.inf:
                timeout = None  # no clock reading can pass it
        self.timeout = timeout
        self.at = None if timeout is None else time.monotonic() + timeout

    def left(self) -> Optional[float]:
        """Seconds left (0 once passed), or None for no limit."""
        if self.at is None:
            return None
        return max(0.0, self.at - time.monotonic())

    def expired(self) -> bool:
        return self.at is not None and time.monotonic() >= self.at


#: The longest wait poll(2) takes, in milliseconds (an int; about 24.8
#: days): a longer one is waited in parts.
POLL_MS_MAX = 2**31 - 1


def poll_ms(seconds: Optional[float]) -> Optional[int]:
    """A wait in seconds as poll(2) takes it: milliseconds rounded up, so a
    wait never ends before its deadline and a wait under a millisecond is
    not a mere look; None for no limit, 0 when nothing is left, at most
    POLL_MS_MAX (the caller waits again for the rest)."""
    if seconds is None:
        return None
    if not seconds > 0:
        return 0
    ms = seconds * 1000
    return POLL_MS_MAX if ms >= POLL_MS_MAX else math.ceil(ms)


class Waiter:
    """poll on one descriptor for one kind of event, together with a wake-up
    pipe that wake() makes readable. Made once per object and reused."""

    def __init__(self, fd: int, events: int) -> None:
        self._fd = fd
        self._events = events
        self.woken = False
        self._pipe()
        _WAITERS.add(self)

    def _pipe(self) -> None:
        self._wake_r, self._wake_w = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        self._poll = select.poll()
        self._poll.register(self._fd, self._events)
        self._poll.register(self._wake_r, select.POLLIN)

    def _after_fork(self) -> None:
        """In a forked child: a wake-up pipe of its own. Shared with the
        parent, a close() in the child would end the parent's waits."""
        os.close(self._wake_r)
        os.close(self._wake_w)
        self._pipe()

    def wait(self, seconds: Optional[float], name: object = None) -> int:
        """Waits at most seconds (None: no limit) for the event; returns the
        descriptor's events (0 when the time ran out). Closed when wake()
        was called, before or during the wait."""
        if self.woken:
            raise Closed(message="closed while a call waited on it", filename=name)
        # poll restarts itself after a signal, with the time left.
        for fd, revents in self._poll.poll(poll_ms(seconds)):
            if fd == self._wake_r:
                raise Closed(message="closed while a call waited on it", filename=name)
            if revents & select.POLLNVAL:
                raise Closed(message="the descriptor was closed under a waiting call",
                             filename=name)
            return revents
        return 0

    def wake(self) -> None:
        """Ends a wait in progress, and every later one."""
        self.woken = True
        try:
            os.write(self._wake_w, b"!")
        except OSError as e:  # full already: a wake is pending anyway
            if e.errno != errno.EAGAIN:
                raise

    def close(self) -> None:
        _WAITERS.discard(self)
        os.close(self._wake_r)
        os.close(self._wake_w)


# Every open waiter, so that a forked child gives each its own pipe.
_WAITERS: "weakref.WeakSet[Waiter]" = weakref.WeakSet()


def _renew_after_fork() -> None:
    for waiter in list(_WAITERS):
        waiter._after_fork()


os.register_at_fork(after_in_child=_renew_after_fork)

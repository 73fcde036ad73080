"""The library's result codes as Python exceptions.

Every failure is a kwelsp.Error carrying the code (.code), its name as the
C header spells it (.name, None for -1, which has no name) and what it means
(.message). Where a built-in exception fits, the class derives from it too,
so callers can catch either:

  BadData       ValueError               LSP_ERROR_BAD_DATA: a malformed frame
                                         or field string
  PipeFull      BlockingIOError          LSP_ERROR_SEND_RETRIES: no room in
                                         the pipe for the frame
  ReaderGone    BrokenPipeError          LSP_ERROR_SEND_RETRIES: nobody reads
                                         the pipe any more
  NoReader      ConnectionRefusedError   LSP_ERROR_NO_DEVICE: no process has
                                         the FIFO open for reading
  NotFound      FileNotFoundError        LSP_ERROR_NOT_FOUND
  Denied        PermissionError          LSP_ERROR_OPEN_FAILED, access denied
  NoMemory      MemoryError              LSP_ERROR_NO_MEMORY
  Timeout       TimeoutError             -1: nothing arrived in time
"""

import errno as _errno
import os as _os

from ._codes import CODES


def describe(code):
    """(name, text) of a result code; the name is None for a code without
    one."""
    if code == -1:
        return None, "a system call failed or there was nothing to read"
    return CODES.get(code, (None, f"unknown result code {code}"))


class Error(Exception):
    """A failure of the library, with its result code.

    kwelsp.Error(code, message=None, filename=None): .code is the code, .name
    its name (None for -1), .message the message (the code's own text unless
    one is given), .filename the name involved, if any."""

    # The errno an OSError-based subclass carries.
    _errno = None

    def __init__(self, code=None, message=None, filename=None):
        if code is None:
            code = self._code
        self.code = code
        self.name, text = describe(code)
        self.message = message or text
        if isinstance(self, OSError):
            if filename is None:
                OSError.__init__(self, self._errno, self.message)
            else:
                OSError.__init__(self, self._errno, self.message, filename)
        else:
            Exception.__init__(self, code, self.name, self.message)
            self.filename = filename

    def __str__(self):
        where = f": {_os.fsdecode(self.filename)!r}" if self.filename is not None else ""
        return f"{self.message}{where} ({self.name or 'result'} {self.code})"

    def __reduce__(self):
        return (type(self), (self.code, self.message, self.filename))


class BadData(Error, ValueError):
    """A frame arrived short or announced too much, or a field string is
    malformed."""
    _code = -105


class PipeFull(Error, BlockingIOError):
    """No room in the pipe for the frame: it was not sent (or, when another
    writer took the room meanwhile, the library gave up on a remainder)."""
    _code = -114
    _errno = _errno.EAGAIN


class ReaderGone(Error, BrokenPipeError):
    """The last reader of the pipe went away: the frame was not delivered."""
    _code = -114
    _errno = _errno.EPIPE


class NoReader(Error, ConnectionRefusedError):
    """No process has the FIFO open for reading: there is no service."""
    _code = -3003
    _errno = _errno.ENXIO


class NotFound(Error, FileNotFoundError):
    """The name's directory does not exist, or the name is a directory."""
    _code = -3001
    _errno = _errno.ENOENT


class Denied(Error, PermissionError):
    """Opening the name was not permitted."""
    _code = -2609
    _errno = _errno.EACCES


class NoMemory(Error, MemoryError):
    """The library could not allocate what it needed."""
    _code = -2618


class Timeout(Error, TimeoutError):
    """Nothing arrived within the time given."""
    _code = -1
    _errno = _errno.ETIMEDOUT


_BY_CODE = {-105: BadData, -3001: NotFound, -2618: NoMemory}


def error_for(code, os_errno=0, filename=None):
    """The exception for a negative result code, os_errno being the system's
    error number right after the failing call (0 when unknown)."""
    if code == -114:
        cls = {_errno.EAGAIN: PipeFull, _errno.EPIPE: ReaderGone}.get(os_errno, Error)
    elif code == -2609 and os_errno in (_errno.EACCES, _errno.EPERM):
        cls = Denied
    else:
        cls = _BY_CODE.get(code, Error)
    return cls(code, filename=filename)

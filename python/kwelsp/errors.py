"""The library's result codes as Python exceptions.

Every failure is a kwelsp.Error carrying the code (.code), its name as the
C header spells it (.name, None for -1, which has no name) and what it means
(.message). Where a built-in exception fits, the class derives from it too,
so callers can catch either. A condition has the name the C++ binding
gives it (tests/cases/outcomes.json lists both):

  BadData       ValueError               LSP_ERROR_BAD_DATA: a malformed frame
                                         or field string
  PipeFull      BlockingIOError          LSP_ERROR_SEND_RETRIES: the pipe is
                                         full, the frame was not sent
  ReaderGone    BrokenPipeError          LSP_ERROR_SEND_RETRIES: nobody reads
                                         the pipe any more
  NoReader      ConnectionRefusedError   LSP_ERROR_NO_DEVICE: no process has
                                         the FIFO open for reading
  NotFound      FileNotFoundError        LSP_ERROR_NOT_FOUND: nothing at the
                                         name, or its directory is missing
  IsDirectory   NotFifo,                 LSP_ERROR_NOT_FOUND: the name is a
                IsADirectoryError        directory
  NotFifo       OSError (EINVAL)         LSP_ERROR_OPEN_FAILED: the name is a
                                         symbolic link, an ordinary file or
                                         anything else but a FIFO
  IsSymlink     NotFifo, PermissionError LSP_ERROR_OPEN_FAILED: the name (or
                (ELOOP)                  the reply directory) is a symbolic
                                         link, which is never followed
  InUse         FileExistsError          LSP_ERROR_BUSY: a service already
                                         reads the FIFO at the name
  Denied        PermissionError          LSP_ERROR_OPEN_FAILED: access denied,
                                         or the FIFO belongs to another user
  ForeignOwner  Denied                   the FIFO to send to belongs to a user
                                         who is neither the caller, nor root,
                                         nor its directory's owner (.owner);
                                         the FIFO at a name to publish, or the
                                         reply directory, is another user's
  UnsafeDirectory Denied                 the name's directory may be written
                                         by group or others and is not sticky
  NameLost      Error                    a running Service's name no longer
                                         names its FIFO (renamed, replaced)
  NameTooLong   OSError (ENAMETOOLONG)   LSP_ERROR_NAME_TOO_LONG
  NoMemory      MemoryError              LSP_ERROR_NO_MEMORY
  Closed        ValueError               LSP_ERROR_INVALID_HANDLE: the object
                                         is closed, or was closed while a call
                                         waited on it
  Timeout       TimeoutError             -1: nothing arrived (or no room came)
                                         in time
  TooManyPending OSError (ENOBUFS)       -1: a Client holds max_pending
                                         requests already; nothing was sent
  RemoteError   (Error only)             a reply's ReturnCode below zero: the
                                         service's answer, code as it sent it
                                         (-105, LSP_ERROR_BAD_DATA, is BadData)
"""

import errno as _errno
import os as _os
from typing import Dict, Optional, Tuple, Type, Union

from ._tables import (CODES, LSP_ERROR_BAD_DATA, LSP_ERROR_BUSY, LSP_ERROR_INVALID_HANDLE,
                      LSP_ERROR_NAME_TOO_LONG, LSP_ERROR_NO_DEVICE, LSP_ERROR_NO_MEMORY,
                      LSP_ERROR_NOT_FOUND, LSP_ERROR_OPEN_FAILED, LSP_ERROR_SEND_RETRIES)

#: A file name as the package takes it.
Name = Union[str, bytes, "_os.PathLike[str]", "_os.PathLike[bytes]"]


def describe(code: int) -> Tuple[Optional[str], str]:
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

    #: The code a subclass stands for, used when none is given.
    _code = -1
    #: The errno an OSError-based subclass carries.
    _errno: Optional[int] = None

    code: int
    name: Optional[str]
    message: str
    filename: object
    #: The number of the request a failure belongs to, where
    #: Client.take_reply raises it; None otherwise.
    request: Optional[int] = None

    def __init__(self, code: Optional[int] = None, message: Optional[str] = None,
                 filename: object = None) -> None:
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

    def __str__(self) -> str:
        where = ""
        if isinstance(self.filename, (str, bytes, _os.PathLike)):
            where = f": {_os.fsdecode(self.filename)!r}"
        return f"{self.message}{where} ({self.name or 'result'} {self.code})"

    def __reduce__(self) -> Tuple[type, Tuple[int, str, object]]:
        return (type(self), (self.code, self.message, self.filename))


class BadData(Error, ValueError):
    """A frame arrived short or announced too much, or a field string is
    malformed."""
    _code = LSP_ERROR_BAD_DATA


class PipeFull(Error, BlockingIOError):
    """The pipe is full: the frame was not sent, no part of it."""
    _code = LSP_ERROR_SEND_RETRIES
    _errno = _errno.EAGAIN


class ReaderGone(Error, BrokenPipeError):
    """The last reader of the pipe went away: the frame was not delivered."""
    _code = LSP_ERROR_SEND_RETRIES
    _errno = _errno.EPIPE


class NoReader(Error, ConnectionRefusedError):
    """No process has the FIFO open for reading: there is no service."""
    _code = LSP_ERROR_NO_DEVICE
    _errno = _errno.ENXIO


class NotFound(Error, FileNotFoundError):
    """Nothing is at the name, or its directory does not exist."""
    _code = LSP_ERROR_NOT_FOUND
    _errno = _errno.ENOENT


class NotFifo(Error, OSError):
    """Something other than a FIFO is at the name (a symbolic link, an
    ordinary file, a device, a socket); it was neither opened nor changed."""
    _code = LSP_ERROR_OPEN_FAILED
    _errno = _errno.EINVAL


class IsDirectory(NotFifo, IsADirectoryError):
    """The name is a directory: something other than a FIFO, as the C++
    binding's errc::not_a_fifo says."""
    _code = LSP_ERROR_NOT_FOUND
    _errno = _errno.EISDIR


class IsSymlink(NotFifo, PermissionError):
    """The name is a symbolic link, which is never followed: a FIFO's name
    (a NotFifo, as before) or the reply directory (a PermissionError, as
    before); the C++ binding's errc::is_symlink."""
    _errno = _errno.ELOOP


class InUse(Error, FileExistsError):
    """A running service already reads the FIFO at the name."""
    _code = LSP_ERROR_BUSY
    _errno = _errno.EEXIST


class Denied(Error, PermissionError):
    """Opening the name was not permitted, or its FIFO belongs to another
    user."""
    _code = LSP_ERROR_OPEN_FAILED
    _errno = _errno.EACCES


class ForeignOwner(Denied):
    """The FIFO to send to belongs to another user: neither the caller, nor
    root, nor the owner of its directory (or not the owner the caller
    named). .owner is that user's uid."""

    owner: Optional[int] = None


class UnsafeDirectory(Denied):
    """The name's directory may be written by group or others and is not
    sticky: any of them could rename the FIFO aside and put their own at
    its name. Make the directory sticky (mode 1770)."""


class NameLost(Error):
    """A running Service's name no longer names the FIFO it reads: another
    process renamed, removed or replaced it, so clients no longer reach the
    service."""


class NameTooLong(Error, OSError):
    """The name is longer than 255 bytes (or than the system allows)."""
    _code = LSP_ERROR_NAME_TOO_LONG
    _errno = _errno.ENAMETOOLONG


class NoMemory(Error, MemoryError):
    """The library could not allocate what it needed."""
    _code = LSP_ERROR_NO_MEMORY


class Closed(Error, ValueError):
    """The transport, peer, reader or writer is closed: closed before the
    call, or by another thread or task while the call waited."""
    _code = LSP_ERROR_INVALID_HANDLE


class Timeout(Error, TimeoutError):
    """Nothing arrived, or no room came, within the time given."""
    _code = -1
    _errno = _errno.ETIMEDOUT


class TooManyPending(Error, OSError):
    """A Client holds max_pending requests already: the request was not
    sent. Collect or cancel some first."""
    _code = -1
    _errno = _errno.ENOBUFS

    def __init__(self, code: Optional[int] = None, message: Optional[str] = None,
                 filename: object = None) -> None:
        super().__init__(code, message or "too many requests pending: nothing was sent",
                         filename)


class RemoteError(Error):
    """A reply whose ReturnCode is below zero: the code is what the service
    answered, not a failure of this process (a service's LSP_ERROR_NOT_FOUND
    says nothing of the service's own name). A reply of LSP_ERROR_BAD_DATA
    is BadData."""


_BY_CODE: Dict[int, Type[Error]] = {
    LSP_ERROR_BAD_DATA: BadData, LSP_ERROR_NOT_FOUND: NotFound, LSP_ERROR_NO_MEMORY: NoMemory,
    LSP_ERROR_NO_DEVICE: NoReader, LSP_ERROR_NAME_TOO_LONG: NameTooLong, LSP_ERROR_BUSY: InUse,
}

# A failed open(2) or lstat(2) of a name: errno -> (class, code).
_BY_ERRNO: Dict[int, Tuple[Type[Error], int]] = {
    _errno.ENOENT: (NotFound, LSP_ERROR_NOT_FOUND),
    _errno.ENOTDIR: (NotFound, LSP_ERROR_NOT_FOUND),
    _errno.EISDIR: (IsDirectory, LSP_ERROR_NOT_FOUND),
    _errno.ELOOP: (IsSymlink, LSP_ERROR_OPEN_FAILED),
    _errno.ENXIO: (NoReader, LSP_ERROR_NO_DEVICE),
    _errno.ENAMETOOLONG: (NameTooLong, LSP_ERROR_NAME_TOO_LONG),
    _errno.EACCES: (Denied, LSP_ERROR_OPEN_FAILED),
    _errno.EPERM: (Denied, LSP_ERROR_OPEN_FAILED),
    _errno.EPIPE: (ReaderGone, LSP_ERROR_SEND_RETRIES),
    _errno.EAGAIN: (PipeFull, LSP_ERROR_SEND_RETRIES),
    _errno.ENOMEM: (NoMemory, LSP_ERROR_NO_MEMORY),
}


def error_for(code: int, os_errno: int = 0, filename: object = None,
              message: Optional[str] = None) -> Error:
    """The exception for a negative result code, os_errno being the system's
    error number right after the failing call (0 when unknown)."""
    cls: Type[Error]
    if code == LSP_ERROR_SEND_RETRIES:
        cls = {_errno.EAGAIN: PipeFull, _errno.EPIPE: ReaderGone}.get(os_errno, Error)
        if cls is PipeFull and message is None:
            message = "the pipe is full: the frame was not sent"
    elif code == LSP_ERROR_OPEN_FAILED and os_errno in (_errno.EACCES, _errno.EPERM):
        cls = Denied
    elif code == LSP_ERROR_NOT_FOUND and os_errno == _errno.EISDIR:
        cls = IsDirectory
    else:
        cls = _BY_CODE.get(code, Error)
    return cls(code, message, filename)


def error_for_os(e: OSError, filename: object = None, message: Optional[str] = None) -> Error:
    """The kwelsp.Error for an OSError of a call on a name or a pipe
    (open, lstat, write), keeping the system's text when no message is
    given; one that the table lacks is Error with LSP_ERROR_OPEN_FAILED."""
    cls, code = _BY_ERRNO.get(e.errno or 0, (Error, LSP_ERROR_OPEN_FAILED))
    if filename is None:
        filename = e.filename
    return cls(code, message or e.strerror, filename)

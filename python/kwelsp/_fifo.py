"""The FIFO rules, once for the package: publishing a name, opening a FIFO to
write to, and removing a name. Transport and Peer call these; nothing else
makes, opens or removes a FIFO.

- Publishing is exclusive. Nothing at the name: a FIFO is made there (mode
  0600 unless asked otherwise, exactly that mode whatever the umask), made
  under a temporary name beside it and linked into place, so the name never
  shows a FIFO with another mode and nothing that appeared meanwhile is
  replaced. Something there is looked at with lstat,
  never through a symbolic link: a symbolic link (IsSymlink), anything but a
  FIFO (NotFifo; IsDirectory, a NotFifo too, for a directory) and a FIFO of
  another user (ForeignOwner) are refused and left alone; a FIFO of ours that a
  process reads (an open for writing succeeds) is refused as in use; a
  stale one (that open fails with ENXIO: its service died) is replaced by a
  fresh FIFO, made under a temporary name in the same directory and renamed
  over it, so that a restarted service never starts reading in the middle
  of a frame its predecessor left. The descriptor opened on the name must
  be the very FIFO made (device and inode), or nothing is kept.
- Only the maker removes, and only in its own process: a name is removed
  when it still is the FIFO made (lstat, same device and inode) and the
  process is the one that made it. A forked child closing its copy, or a
  process that exits, never takes its parent's name away.
- A name in a directory that group or others may write is refused unless
  the directory is sticky (UnsafeDirectory): without the sticky bit any of
  them renames the live FIFO aside and puts one of their own at its name.
  Temporaries a killed publish left in the directory
  (.kwelsp-new-PID-RANDOM, ours, their maker gone) are removed.
- A writer opens the FIFO for writing only, without blocking, never
  through a symbolic link; missing, not a FIFO and no reader are errors. It
  trusts a FIFO only when it belongs to the caller, to root or to the owner
  of its directory, or, when the caller names the owner it expects, to
  exactly that user (ForeignOwner, naming the owner): a FIFO another user
  planted in a shared directory would read what is sent.
"""

import errno
import os
import pwd
import secrets
import stat
from typing import AnyStr, Callable, NamedTuple, Optional, Union

from ._tables import MAX_NAME_LENGTH
from .errors import (Error, ForeignOwner, InUse, IsDirectory, IsSymlink, NameTooLong, NotFifo,
                     UnsafeDirectory, error_for_os)

_WRITE_FLAGS = os.O_WRONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC
# Publishing looks again when something appears at the name between the
# look and the link; twice at most, then someone else is publishing it too.
_TRIES = 2
# What the last part of a temporary name begins with; PID-RANDOM follow.
_TEMPORARY_PREFIX = b".kwelsp-new-"

#: Who a FIFO to send to must belong to: a uid, a user's name, or None for
#: the caller, root or the owner of its directory.
Owner = Union[int, str, None]


class Made(NamedTuple):
    """The FIFO a process made at a name: its identity and the maker."""
    dev: int
    ino: int
    pid: int


def check_name(path: bytes, name: object) -> None:
    """NameTooLong for a name over 255 bytes (the library's limit), ValueError
    for an empty one or one with a zero byte."""
    if not path:
        raise ValueError("a name must not be empty")
    if b"\0" in path:
        raise ValueError(f"a name must not hold a zero byte: {name!r}")
    if len(path) > MAX_NAME_LENGTH:
        raise NameTooLong(message=f"the name is too long: {len(path)} bytes, over "
                          f"{MAX_NAME_LENGTH}", filename=name)


def look(path: bytes, name: object, refusal: str) -> Optional[os.stat_result]:
    """What is at path, looked at with lstat, never through a symbolic link:
    the FIFO's stat, or None when nothing is there. Anything else is raised:
    IsSymlink, IsDirectory (a NotFifo), NotFifo, their message ending in
    `refusal` (what becomes of the name), or the system's error when the
    name cannot be looked at. Whether the FIFO is ours: ours(st)."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    except OSError as e:
        raise error_for_os(e, name) from None
    mode = st.st_mode
    if stat.S_ISLNK(mode):
        raise IsSymlink(message=f"the name is a symbolic link, not a FIFO: {refusal}",
                        filename=name)
    if stat.S_ISDIR(mode):
        raise IsDirectory(message="the name is a directory, not a FIFO", filename=name)
    if not stat.S_ISFIFO(mode):
        raise NotFifo(message=f"not a FIFO: something other than a FIFO is at the name (an "
                      f"ordinary file, a device or a socket): {refusal}", filename=name)
    return st


def ours(st: os.stat_result) -> bool:
    """Whether what look() found belongs to this process's user."""
    return st.st_uid == os.geteuid()


def _has_reader(path: bytes, name: object) -> bool:
    """Whether a process has the FIFO at path open for reading."""
    try:
        fd = os.open(path, _WRITE_FLAGS)
    except OSError as e:
        if e.errno == errno.ENXIO:  # no reader
            return False
        raise error_for_os(e, name) from None
    os.close(fd)
    return True


def process_is_gone(pid: int) -> bool:
    """Whether no process has the id `pid` (a process of another user
    counts as alive)."""
    if pid <= 0:
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except PermissionError:
        pass
    return False


def user_text(uid: int) -> str:
    """A uid as messages name it: "uid 1001 (alice)", or "uid 1001"."""
    try:
        return f"uid {uid} ({pwd.getpwuid(uid).pw_name})"
    except KeyError:
        return f"uid {uid}"


def owner_uid(owner: Owner) -> Optional[int]:
    """The uid an Owner names; KeyError for a user name nobody has."""
    if owner is None or isinstance(owner, int):
        return owner
    return pwd.getpwnam(owner).pw_uid


def _directory_of(path: bytes) -> bytes:
    return os.path.dirname(path) or b"."


def _unsafe_mode(mode: int) -> bool:
    """Whether a directory of this mode lets others swap its entries:
    writable by group or others, and not sticky."""
    return bool(mode & (stat.S_IWGRP | stat.S_IWOTH)) and not mode & stat.S_ISVTX


def remove_own_fifos_if(directory: AnyStr, stale: Callable[[AnyStr], bool]) -> None:
    """Removes the FIFOs of ours in `directory` whose entry names stale(name)
    says were left by a process that is gone. Anything else, and anything
    of another user, stays."""
    try:
        leaves = os.listdir(directory)
    except OSError:
        return
    for leaf in leaves:
        if not stale(leaf):
            continue
        path = os.path.join(directory, leaf)
        try:
            st = os.lstat(path)
            if stat.S_ISFIFO(st.st_mode) and st.st_uid == os.geteuid():
                os.unlink(path)
        except OSError:
            pass


def _stale_temporary(leaf: bytes) -> bool:
    """Whether `leaf` is a .kwelsp-new-PID-RANDOM temporary whose process
    PID is gone: left by a publish killed between making its FIFO and
    putting it at its name."""
    if not leaf.startswith(_TEMPORARY_PREFIX):
        return False
    pid, dash, _ = leaf[len(_TEMPORARY_PREFIX):].partition(b"-")
    return bool(dash) and pid.isdigit() and process_is_gone(int(pid))


def _remove_stale_temporaries(directory: bytes) -> None:
    """Removes the stale temporaries of ours in `directory`."""
    remove_own_fifos_if(directory, _stale_temporary)


def _temporary_beside(path: bytes) -> bytes:
    """A name beside path for a FIFO being made: in the same directory (so
    a rename or link stays in one file system), unique to this process and
    moment, and not to be guessed by another user who can write there."""
    directory = os.path.dirname(path)
    return os.path.join(directory, _TEMPORARY_PREFIX + b"%d-%s" % (os.getpid(),
                                                                  secrets.token_hex(8).encode()))


def _make_at(path: bytes, mode: int, replace: bool, name: object) -> Made:
    """A fresh FIFO with exactly mode, made under a temporary name beside
    path and put at path: linked when nothing may be replaced (FileExistsError
    when something appeared there meanwhile), renamed over a stale FIFO
    otherwise."""
    temporary = _temporary_beside(path)
    try:
        os.mkfifo(temporary, mode)
    except OSError as e:
        raise error_for_os(e, name) from None
    try:
        # mkfifo leaves out what the umask says; the mode asked for is the
        # mode wanted. Set through a descriptor of the FIFO itself (an open
        # to read does not block), so that a name swapped for a link
        # meanwhile changes nothing else.
        fd = os.open(temporary, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC
                     | os.O_NOCTTY)
        try:
            st = os.fstat(fd)
            if not stat.S_ISFIFO(st.st_mode) or st.st_uid != os.geteuid():
                raise NotFifo(message="the FIFO being made was replaced", filename=name)
            os.fchmod(fd, mode)
        finally:
            os.close(fd)
        if replace:
            os.rename(temporary, path)
        else:
            os.link(temporary, path)
    except (FileExistsError, Error):
        raise
    except OSError as e:
        raise error_for_os(e, name) from None
    finally:
        if os.path.lexists(temporary):
            os.unlink(temporary)  # a link put there is removed, not followed
    return Made(st.st_dev, st.st_ino, os.getpid())


def publish(path: bytes, mode: int, name: object) -> Made:
    """Makes the FIFO at path that this process will read (see the rules
    above); returns what it made."""
    check_name(path, name)
    directory = _directory_of(path)
    try:
        directory_mode = os.stat(directory).st_mode
    except OSError as e:
        raise error_for_os(e, name) from None
    if _unsafe_mode(directory_mode):
        raise UnsafeDirectory(message=f"the name's directory {os.fsdecode(directory)} is "
                              f"writable by other users and not sticky, so any of them could "
                              f"take the name away (make it sticky, mode 1770, or writable "
                              f"by its owner alone)", filename=name)
    _remove_stale_temporaries(directory)
    for _ in range(_TRIES):
        st = look(path, name, "it is left alone")
        if st is None:
            try:
                return _make_at(path, mode, False, name)
            except FileExistsError:
                continue  # someone was quicker: look at what they made
        if not ours(st):
            refused = ForeignOwner(message=f"the FIFO at the name belongs to user {st.st_uid}: "
                                   f"it is left alone", filename=name)
            refused.owner = st.st_uid
            raise refused
        if _has_reader(path, name):
            raise InUse(message="a running service already reads the FIFO at the name",
                        filename=name)
        return _make_at(path, mode, True, name)
    raise InUse(message="the name kept changing while it was published", filename=name)


def is_open_at(fd: int, made: Made) -> bool:
    """Whether descriptor fd is the FIFO made."""
    st = os.fstat(fd)
    return stat.S_ISFIFO(st.st_mode) and (st.st_dev, st.st_ino) == (made.dev, made.ino)


def still_ours(path: bytes, made: Made) -> bool:
    """Whether this process made the FIFO at path and it is still there:
    the only case in which the name may be removed."""
    if os.getpid() != made.pid:
        return False
    try:
        st = os.lstat(path)
    except OSError:
        return False
    return (st.st_dev, st.st_ino) == (made.dev, made.ino)


def close_keeping_name(fd: int, close: Callable[[int], object]) -> None:
    """close(fd) by a close that removes the name when it is still the
    descriptor's file (the library's CloseLSPTransport), made unable to:
    the descriptor is pointed at /dev/null first, so it is no longer the
    file at the name, and the close still releases what the library keeps
    for it."""
    null = os.open(os.devnull, os.O_RDONLY | os.O_CLOEXEC)
    try:
        os.dup2(null, fd, inheritable=False)
    finally:
        os.close(null)
    close(fd)


def _check_owner(st: os.stat_result, path: bytes, owner: Optional[int], name: object) -> None:
    """ForeignOwner unless the FIFO's owner is `owner` (when given), else
    the caller, root or the owner of the FIFO's directory."""
    uid = st.st_uid
    if owner is not None:
        if uid == owner:
            return
        why = f"not to the owner given, {user_text(owner)}"
    else:
        try:
            directory_owner = os.stat(_directory_of(path)).st_uid
        except OSError as e:
            raise error_for_os(e, name) from None
        if uid in (os.geteuid(), 0, directory_owner):
            return
        why = "neither to you, nor to root, nor to its directory's owner (name the owner " \
              "expected with owner=)"
    refused = ForeignOwner(message=f"the FIFO belongs to another user, {user_text(uid)}, {why}",
                           filename=name)
    refused.owner = uid
    raise refused


def open_for_writing(path: bytes, name: object, owner: Optional[int] = None) -> int:
    """A descriptor writing to the FIFO at path, for a Peer; the FIFO's owner
    as _check_owner says."""
    check_name(path, name)
    st = look(path, name, "a Peer writes only to a FIFO that a service has published")
    if st is None:
        raise error_for_os(FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT)), name)
    _check_owner(st, path, owner, name)
    try:
        fd = os.open(path, _WRITE_FLAGS)
    except OSError as e:
        if e.errno == errno.ENXIO:
            raise error_for_os(e, name, "no process has the FIFO open for reading (start "
                               "the service first)") from None
        if e.errno == errno.ELOOP:  # replaced by a link since the look
            raise IsSymlink(message="not a FIFO any more: a symbolic link", filename=name) \
                from None
        raise error_for_os(e, name) from None
    try:
        st = os.fstat(fd)
        if not stat.S_ISFIFO(st.st_mode):  # replaced since the look
            raise NotFifo(message="not a FIFO any more", filename=name)
        # The FIFO opened is the one judged, whatever happened to the name.
        _check_owner(st, path, owner, name)
    except BaseException:
        os.close(fd)
        raise
    return fd

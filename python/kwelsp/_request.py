"""The request convention, once for the package: what a request carries, how
a reply FIFO is named and where it lives, how request numbers are handed
out, and which reply FIFOs are stale. Client and Service call it; the C++
binding's kwelsp/request.hpp follows the same rules.

- A request is a frame whose payload begins with one %S field, the name of
  the FIFO the reply goes to (its last part begins with "reply-"), followed
  by the caller's fields; its LocalSequenceNumber is the request number,
  which the reply echoes in RemoteSequenceNumber.
- A reply name is a secret: any service that can open a reply FIFO writes
  where a request tells it to. So the last part of a reply FIFO's name is
  reply-PID-START-RANDOM, RANDOM being 128 bits from the system's random
  source (PID and the process's START time serve the stale sweep only), in
  a directory of the user's own that nobody else may enter (0700).
- The first request number of every Client is a random positive 31-bit
  number; later ones count on, wrapping from 2147483647 to 1.
- The reply directory: $XDG_RUNTIME_DIR/kwelsp when that variable names a
  directory of ours, else <temp dir>/kwelsp-<uid>, made 0700 when missing.
  When that directory is another user's, a link, not a directory or open to
  others, a fresh private one is made with mkdtemp, used by that Client
  alone and removed when it closes."""

import errno as _errno
import os
import secrets
import stat
import tempfile
import threading
from typing import Optional, Tuple

from . import _fifo
from .errors import ForeignOwner, IsSymlink

#: What the last part of every reply FIFO's name begins with.
REPLY_PREFIX = "reply-"
#: The random bits in every reply FIFO's name.
REPLY_RANDOM_BITS = 128
_LARGEST = 0x7FFFFFFF


def parse_request(payload: bytes) -> Optional[Tuple[str, bytes]]:
    """The reply name and the caller's fields of a request's payload, or
    None when it does not follow the convention."""
    end = payload.find(b"\0")
    if end <= 0 or end > 255:
        return None
    name = payload[:end]
    if not name[name.rfind(b"/") + 1:].startswith(REPLY_PREFIX.encode()):
        return None
    return os.fsdecode(name), payload[end + 1:]


# -- request numbers --------------------------------------------------------

def next_request_number(number: int) -> int:
    """The number after `number`: one more, and 1 after 2147483647 (or after
    anything that is no request number: 0 and below). Numbers stay positive,
    0 never: a reply echoing 0 answers nothing."""
    return 1 if number <= 0 or number >= _LARGEST else number + 1


def first_request_number() -> int:
    """A random positive 31-bit number (1 to 2147483647) from the system's
    random source."""
    while True:
        number = secrets.randbits(31)
        if number:
            return number


class RequestNumbers:
    """The numbers of one Client's requests: a random first one (or `first`),
    then counting on. take() may be called from several threads at once."""

    def __init__(self, first: Optional[int] = None) -> None:
        self._next = first_request_number() if first is None else max(1, first)
        self._lock = threading.Lock()

    def take(self) -> int:
        with self._lock:
            number = self._next
            self._next = next_request_number(number)
            return number


# -- reply names and the stale sweep ----------------------------------------

def start_time(pid: int) -> int:
    """Field 22 of /proc/PID/stat (after the command name in parentheses,
    which may hold anything): with the id it names one process for good.
    0 when it cannot be read."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            line = f.read()
    except OSError:
        return 0
    fields = line[line.rfind(b")") + 2:].split()
    return int(fields[19]) if len(fields) > 19 else 0


def maker_is_gone(leaf: str) -> bool:
    """Whether the process that made the reply FIFO `leaf`
    (reply-PID-START-...) is gone: its id unused, or used by a process
    started at another time. A name of another shape is not ours to judge."""
    if not leaf.startswith(REPLY_PREFIX):
        return False
    parts = leaf[len(REPLY_PREFIX):].split("-", 2)
    if len(parts) != 3 or not parts[0].isdigit() or not parts[1].isdigit():
        return False
    pid, start = int(parts[0]), int(parts[1])
    if pid <= 0:
        return False
    if _fifo.process_is_gone(pid):
        return True
    now = start_time(pid)
    # Without /proc a live id is taken for the maker.
    return now != 0 and start != 0 and now != start


def remove_stale_replies(directory: str) -> None:
    """Removes the reply FIFOs in `directory` whose makers are gone; only
    FIFOs of ours, nothing else."""
    _fifo.remove_own_fifos_if(directory, maker_is_gone)


def reply_name_in(directory: str) -> str:
    """A name for a new reply FIFO in `directory`: reply-PID-START-RANDOM,
    with this process's id and start time and 128 random bits as 32
    hexadecimal digits."""
    pid = os.getpid()
    random = secrets.token_hex(REPLY_RANDOM_BITS // 8)
    return os.path.join(directory, f"{REPLY_PREFIX}{pid}-{start_time(pid)}-{random}")


# -- the reply directory ----------------------------------------------------

def _private(directory: str) -> None:
    """Makes `directory` 0700 when missing; raises unless it is a directory
    (IsSymlink for a link, NotADirectoryError) of ours (ForeignOwner) that
    nobody else may enter (PermissionError)."""
    try:
        os.mkdir(directory, 0o700)
    except FileExistsError:
        pass
    st = os.lstat(directory)
    if stat.S_ISLNK(st.st_mode):
        raise IsSymlink(message="the reply directory is a symbolic link", filename=directory)
    if not stat.S_ISDIR(st.st_mode):
        raise NotADirectoryError(_errno.ENOTDIR, "the reply directory is not a directory",
                                 directory)
    if st.st_uid != os.geteuid():
        refused = ForeignOwner(message="the reply directory belongs to another user",
                               filename=directory)
        refused.owner = st.st_uid
        raise refused
    if st.st_mode & 0o077:
        # Another user who may enter it could read our replies or plant a
        # FIFO of theirs under a name we are about to use.
        raise PermissionError(_errno.EACCES, "the reply directory is open to others", directory)


def user_directory() -> str:
    """The fixed directory of this user's reply FIFOs, made 0700 when
    missing: $XDG_RUNTIME_DIR/kwelsp when that is set and a directory of
    ours, else <temp dir>/kwelsp-<uid>. PermissionError (NotADirectoryError)
    unless it is a directory (no link), ours, and open to nobody else; a
    Client then makes a private one instead (ReplyDirectory.choose)."""
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    if runtime.startswith("/"):
        try:
            st = os.lstat(runtime)
            if stat.S_ISDIR(st.st_mode) and st.st_uid == os.geteuid():
                directory = os.path.join(runtime, "kwelsp")
                _private(directory)
                return directory
        except FileNotFoundError:
            pass
    directory = os.path.join(tempfile.gettempdir(), f"kwelsp-{os.geteuid()}")
    _private(directory)
    return directory


class ReplyDirectory:
    """The directory a Client's reply FIFO lives in. One made with mkdtemp
    (the fixed directory was not safe to use) is removed by close(), in the
    process that made it only, and only once it is empty."""

    def __init__(self, path: str, private: bool = False) -> None:
        self.path = path
        self._maker = os.getpid() if private else None

    @classmethod
    def choose(cls) -> "ReplyDirectory":
        """The fixed directory when it is safe to use, else a fresh one,
        <temp dir>/kwelsp-<uid>-XXXXXX, made 0700 by mkdtemp."""
        try:
            return cls(user_directory())
        except OSError:
            return cls(tempfile.mkdtemp(prefix=f"kwelsp-{os.geteuid()}-"), private=True)

    @property
    def is_private(self) -> bool:
        return self._maker is not None

    def close(self) -> None:
        # rmdir, not a tree removal: nothing another process put there goes.
        if self._maker is not None and self._maker == os.getpid():
            try:
                os.rmdir(self.path)
            except OSError:
                pass
        self._maker = None

"""What the kwelsp tests share: where the builds are, the package imported
from the host build, a temporary directory per test, and a capture of the
library's standard output.

The builds: $KWELSP_BUILD (default build/host of this tree) holds the
package (python/kwelsp) and the 64-bit library; $KWELSP_I386_BUILD (default
build/i386) the 32-bit library and tool. KWELSP_LIBRARY is set to the host
build's library when the environment does not name one."""

import contextlib
import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HOST_BUILD = os.environ.get("KWELSP_BUILD") or os.path.join(ROOT, "build", "host")
I386_BUILD = os.environ.get("KWELSP_I386_BUILD") or os.path.join(ROOT, "build", "i386")
HOST_LIBRARY = os.path.join(HOST_BUILD, "transport", "libkwelsptransport.so.0")
I386_LIBRARY = os.path.join(I386_BUILD, "transport", "libkwelsptransport.so.0")
PACKAGE_DIR = os.path.join(HOST_BUILD, "python")

os.environ.setdefault("KWELSP_LIBRARY", HOST_LIBRARY)
if PACKAGE_DIR not in sys.path:
    sys.path.insert(0, PACKAGE_DIR)

import kwelsp  # noqa: E402  (after the path is set)

_libc = ctypes.CDLL(None)


def require_file(path, what):
    """Fails, rather than skips, without a build the tests need: a suite
    that quietly tests less is worse than one that says what is missing."""
    if not os.path.exists(path):
        raise AssertionError(f"{what} {path} is missing: build the host and i386 presets")


def elf_class(path):
    """32 or 64."""
    with open(path, "rb") as f:
        head = f.read(5)
    return {1: 32, 2: 64}[head[4]]


class TempDirTest(unittest.TestCase):
    """A fresh temporary directory per test, removed afterwards with all in
    it; self.path(name) names a file in it."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kwelsp-py-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)


@contextlib.contextmanager
def captured_stdout():
    """Captures what is written to file descriptor 1 -- the library's
    printf output -- into the bytes object yielded as a one-item list."""
    out = []
    sys.stdout.flush()
    _libc.fflush(None)
    saved = os.dup(1)
    with tempfile.TemporaryFile() as f:
        os.dup2(f.fileno(), 1)
        try:
            yield out
        finally:
            _libc.fflush(None)
            os.dup2(saved, 1)
            os.close(saved)
            f.seek(0)
            out.append(f.read())


def fresh_python(code, env, cwd=None, timeout=30):
    """Runs code in a new interpreter (this one's executable) with exactly
    the environment env; returns the CompletedProcess."""
    return subprocess.run([sys.executable, "-c", code], env=env, cwd=cwd, timeout=timeout,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def clean_environment(**extra):
    """The environment without anything that tells kwelsp or the loader
    where to look, plus extra."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("KWELSP_LIBRARY", "PYTHONPATH", "LD_LIBRARY_PATH", "PYTHONHOME")}
    env.update(extra)
    return env


class OtherUsers:
    """Throwaway users for the tests that carry out an attack as another
    user: `count` users (kwp<pid>a, kwp<pid>b, ...) in one new group, made
    with useradd when the tests run as root and removed by close(). Without
    root (or useradd) nothing is made and why_not says why, for the test to
    skip with that reason."""

    def __init__(self, count):
        self.users = []
        self.why_not = None
        self.group = None
        self._made = []
        stem = f"kwp{os.getpid()}"
        if os.geteuid() != 0:
            self.why_not = "the attack needs other users: run the tests as root to make " \
                           "throwaway ones"
            return
        if not os.access("/usr/sbin/useradd", os.X_OK):
            self.why_not = "useradd is missing (Debian package passwd)"
            return
        import grp
        import pwd
        if not self._run(["/usr/sbin/groupadd", "--system", stem + "g"]):
            self.why_not = f"groupadd {stem}g failed"
            return
        self.group = stem + "g"
        self.gid = grp.getgrnam(self.group).gr_gid
        for i in range(count):
            name = stem + chr(ord("a") + i)
            if not self._run(["/usr/sbin/useradd", "--system", "--no-create-home", "--shell",
                              "/usr/sbin/nologin", "--gid", self.group, name]):
                self.why_not = f"useradd {name} failed"
                return
            self._made.append(name)
            entry = pwd.getpwnam(name)
            self.users.append((name, entry.pw_uid, entry.pw_gid))

    @staticmethod
    def _run(argv):
        # useradd locks /etc/passwd, which tests running at the same time
        # may hold: try a few times.
        for _ in range(50):
            if subprocess.run(argv, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0:
                return True
            import time
            time.sleep(0.1)
        return False

    def close(self):
        for name in self._made:
            # A process of the user still running makes userdel refuse; a
            # throwaway user goes anyway.
            if not self._run(["/usr/sbin/userdel", name]):
                self._run(["/usr/sbin/userdel", "--force", name])
        self._made = []
        if self.group is not None:
            self._run(["/usr/sbin/groupdel", self.group])
            self.group = None

    def __getitem__(self, i):
        return self.users[i]


def users_or_skip(test, count):
    """OtherUsers(count) removed at the test's end, or the test skipped."""
    users = OtherUsers(count)
    test.addCleanup(users.close)
    if users.why_not:
        test.skipTest(users.why_not)
    return users


def become_and_run(user, action):
    """In a child already forked (one that must keep what the test gave it,
    a pipe, a pid): becomes user (name, uid, gid) and runs action(); returns
    its int result (0 for None), or 2 when it raised (the exception
    printed). For os._exit."""
    _, uid, gid = user
    try:
        os.setgroups([gid])
        os.setgid(gid)
        os.setuid(uid)
        return int(action() or 0)
    except BaseException:
        import traceback
        traceback.print_exc()
        return 2


def run_as(user, action):
    """Runs action() in a forked child as user (name, uid, gid); returns the
    child's exit status: action's int result (0 for None), 1 if it raised
    (the exception printed), 99 when it could not become the user."""
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            _, uid, gid = user
            try:
                os.setgroups([gid])
                os.setgid(gid)
                os.setuid(uid)
            except OSError:
                os._exit(99)
            result = action()
            code = 0 if result is None else int(result)
        except BaseException:
            import traceback
            traceback.print_exc()
        finally:
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)

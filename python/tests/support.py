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

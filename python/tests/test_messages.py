"""Where the library's messages go, set from Python: kwelsp.configure puts
KWELSP_MESSAGES where the library reads it, a value already in the
environment stands, and the frames the module moves make the library print
nothing."""

import ctypes
import os
import unittest

from support import (HOST_LIBRARY, PACKAGE_DIR, TempDirTest, captured_stdout,
                     clean_environment, fresh_python, kwelsp)

_libc = ctypes.CDLL(None)
_libc.getenv.restype = ctypes.c_char_p
_libc.getenv.argtypes = [ctypes.c_char_p]

# A fresh interpreter: the library's own empty-pipe messages, provoked
# through its receive, on standard output and standard error.
PROVOKE = """
import ctypes, os, sys, tempfile
import kwelsp
{configure}
folder = tempfile.mkdtemp()
t = kwelsp.Transport(os.path.join(folder, "svc"))
header = kwelsp.Header()
buffer = ctypes.create_string_buffer(16385)
kwelsp._library.lib.ReceiveLSPDataAsyncRaw(t.fileno(), ctypes.byref(header), buffer, b"x")
ctypes.CDLL(None).fflush(None)
t.close()
os.rmdir(folder)
"""


def library_reads_the_switch():
    with open(HOST_LIBRARY, "rb") as f:
        return b"KWELSP_MESSAGES" in f.read()


class Configure(unittest.TestCase):
    def setUp(self):
        saved = os.environ.get("KWELSP_MESSAGES")
        self.addCleanup(lambda: os.environ.__setitem__("KWELSP_MESSAGES", saved)
                        if saved is not None else os.environ.pop("KWELSP_MESSAGES", None))

    def test_configure_sets_what_the_library_reads(self):
        os.environ.pop("KWELSP_MESSAGES", None)
        self.assertIsNone(kwelsp.configure())  # nothing asked: nothing changes
        self.assertIsNone(_libc.getenv(b"KWELSP_MESSAGES"))
        self.assertIsNone(kwelsp.configure(messages="stderr"))
        self.assertEqual(_libc.getenv(b"KWELSP_MESSAGES"), b"stderr")
        self.assertEqual(kwelsp.configure(messages="off"), "stderr")
        self.assertEqual(_libc.getenv(b"KWELSP_MESSAGES"), b"off")
        for bad in ("none", "STDOUT", "", 1):
            with self.subTest(bad=bad):
                with self.assertRaises(ValueError):
                    kwelsp.configure(messages=bad)
        self.assertEqual(_libc.getenv(b"KWELSP_MESSAGES"), b"off")

    def test_the_help_says_how(self):
        self.assertIn("KWELSP_MESSAGES", kwelsp.__doc__)
        self.assertIn('configure(messages="off")', kwelsp.__doc__)
        self.assertIn("first message", kwelsp.configure.__doc__)


class ModuleFramesPrintNothing(TempDirTest):
    def test_frames_of_every_kind_print_nothing(self):
        name = self.path("svc")
        with captured_stdout() as out:
            with kwelsp.Transport(name) as t, kwelsp.Peer(name) as p:
                self.assertIsNone(t.receive(0))
                with self.assertRaises(kwelsp.Timeout):
                    t.receive(0.05)
                p.send(kwelsp.Header(), b"x" * 10)
                t.receive(1)
                os.write(p.fileno(), bytes(kwelsp.Header(DataLength=100)) + b"short")
                with self.assertRaises(kwelsp.BadData):
                    t.receive(1)
        self.assertEqual(out[0], b"")


@unittest.skipUnless(library_reads_the_switch(),
                     "this build of the library does not read KWELSP_MESSAGES")
class TheLibraryFollows(unittest.TestCase):
    def test_messages_go_where_configured(self):
        rows = [
            ("", {}, "stdout"),
            ("kwelsp.configure(messages='off')", {}, None),
            ("kwelsp.configure(messages='stderr')", {}, "stderr"),
            ("", {"KWELSP_MESSAGES": "off"}, None),
            ("", {"KWELSP_MESSAGES": "stderr"}, "stderr"),
        ]
        for configure, extra, where in rows:
            with self.subTest(configure=configure, env=extra):
                env = clean_environment(PYTHONPATH=PACKAGE_DIR, KWELSP_LIBRARY=HOST_LIBRARY)
                env.pop("KWELSP_MESSAGES", None)
                env.update(extra)
                run = fresh_python(PROVOKE.format(configure=configure), env)
                self.assertEqual(run.returncode, 0, run.stderr)
                streams = {"stdout": run.stdout, "stderr": run.stderr}
                for stream, text in streams.items():
                    if stream == where:
                        self.assertIn("Error reading header", text)
                    else:
                        self.assertNotIn("Error reading header", text)

    def test_an_unknown_setting_warns_once_and_uses_standard_output(self):
        # The values configure() refuses: one line on standard error, then
        # the messages on standard output, as the library sends them.
        for value in ("STDERR", "bogus", ""):
            with self.subTest(value=value):
                env = clean_environment(PYTHONPATH=PACKAGE_DIR, KWELSP_LIBRARY=HOST_LIBRARY)
                env["KWELSP_MESSAGES"] = value
                run = fresh_python(PROVOKE.format(configure="import kwelsp"), env)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.stderr, f"kwelsp: KWELSP_MESSAGES={value!r} is not one of "
                                 "stdout, stderr, off: the library's messages go to standard "
                                 "output\n")
                self.assertIn("Error reading header", run.stdout)


if __name__ == "__main__":
    unittest.main()

"""The Python side of the rules mirrored in C++: the tables in tests/cases/
(frame length, room, FIFO checks, waits, the request convention, outcomes), which
tests/test_cases.cpp reads as well, so a change to one language that the
other does not follow fails a test."""

import builtins
import errno
import fcntl
import json
import os
import unittest

from support import ROOT, TempDirTest, kwelsp

from kwelsp import _fifo, _frame, _request, _wait

CASES = os.path.join(ROOT, "tests", "cases")
# The user the tables give files to when run as root.
OTHER_UID = 65534


def load(leaf):
    with open(os.path.join(CASES, leaf), encoding="utf-8") as f:
        return json.load(f)


OUTCOMES = load("outcomes.json")["conditions"]


def python_class(condition):
    """The exception class outcomes.json names for a condition: one of
    kwelsp's, or a built-in."""
    name = OUTCOMES[condition]["python"]
    return getattr(kwelsp, name, None) or getattr(builtins, name)


def text(value):
    """A text of the tables as bytes: a string, or a list of pieces, each a
    string or [string, count] (the string count times)."""
    if isinstance(value, str):
        return value.encode("latin-1")
    return b"".join(text(p) if isinstance(p, str) else text(p[0]) * p[1] for p in value)


class CaseTest(TempDirTest):
    def assert_outcome(self, condition, call):
        """call() raises what outcomes.json calls condition in Python."""
        self.assertIn(condition, OUTCOMES, "no such condition in outcomes.json")
        cls = python_class(condition)
        with self.assertRaises(Exception) as raised:
            call()
        self.assertIsInstance(raised.exception, cls,
                              f"{condition}: expected {cls.__name__}, got "
                              f"{type(raised.exception).__name__}: {raised.exception}")


class Outcomes(unittest.TestCase):
    def test_every_condition_names_a_class_of_the_package_or_a_builtin(self):
        for condition, row in OUTCOMES.items():
            with self.subTest(condition=condition):
                if row["python"] is None:
                    self.assertIn("why", row, "a condition Python lacks says why")
                    continue
                cls = python_class(condition)
                self.assertTrue(issubclass(cls, Exception))
                # Where both languages carry a system error number, it is
                # the same.
                if "errno" in row:
                    number = getattr(errno, row["errno"])
                    if issubclass(cls, kwelsp.Error):
                        self.assertEqual(cls().errno, number)
                    else:  # a built-in: the class Python gives that errno
                        self.assertIsInstance(OSError(number, "x"), cls)
                # A result code of the library: the class carries its name.
                if row["cxx"].startswith("LSP_"):
                    self.assertEqual(cls().name, row["cxx"])


class FrameLength(unittest.TestCase):
    def test_frame_length(self):
        cases = load("frame_length.json")["cases"]
        self.assertTrue(cases)
        for row in cases:
            with self.subTest(**row):
                header = _frame.HEADER.pack(0, 0, 0, 0, 0, 0, row["DataLength"], 0)
                if "outcome" in row:
                    cls = python_class(row["outcome"])
                    with self.assertRaises(cls):
                        _frame.payload_length(header)
                    with self.assertRaises(cls):
                        _frame.cut(header)
                    continue
                self.assertEqual(_frame.HEADER_SIZE + _frame.payload_length(header),
                                 row["frame"])
                frame = header + b"p" * (row["frame"] - len(header))
                runs, end = _frame.cut(frame)
                self.assertEqual(end, row["frame"])
                self.assertEqual([size for _, size, _, _ in runs], [row["frame"]])


class Room(unittest.TestCase):
    def test_room_in_a_pipe(self):
        table = load("room.json")
        if os.sysconf("SC_PAGE_SIZE") != table["page"]:
            self.skipTest(f"the table is for pages of {table['page']} bytes")
        checked = 0
        for row in table["cases"]:
            with self.subTest(**row):
                r, w = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
                try:
                    try:
                        fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, row["capacity"])
                    except OSError:
                        continue  # the user's pipe limits; the other rows count
                    if fcntl.fcntl(w, fcntl.F_GETPIPE_SZ) != row["capacity"]:
                        continue
                    left = row["queued"]
                    while left:
                        n = min(left, 4096)
                        self.assertEqual(os.write(w, b"q" * n), n)
                        left -= n
                    self.assertEqual(_frame.has_room(w, row["size"]), row["room"])
                    if row["room"]:
                        self.assertEqual(os.write(w, b"f" * row["size"]), row["size"],
                                         "room was said, the kernel took less")
                    checked += 1
                finally:
                    os.close(r)
                    os.close(w)
        if not checked:
            self.skipTest("no pipe could be given the capacities of the table")


class Waits(unittest.TestCase):
    def test_waits_in_milliseconds(self):
        cases = load("waits.json")["cases"]
        self.assertTrue(cases)
        for row in cases:
            with self.subTest(**row):
                left = row["left_ns"]
                want = None if row["ms"] == -1 else row["ms"]
                self.assertEqual(_wait.poll_ms(None if left is None else left / 1e9), want)


class FifoChecks(CaseTest):
    def build(self, row, sub):
        """Puts what row says at a name; returns (name, inode of a FIFO
        there or None). Readers it opens are closed at the end of the
        test."""
        directory = self.path(sub)
        how = row["dir"]
        if how != "missing":
            os.mkdir(directory, 0o700)
            os.chmod(directory, {"group_writable": 0o770, "sticky": 0o1770,
                                 "foreign_owned": 0o755}.get(how, 0o700))
            if how == "foreign_owned":
                os.chown(directory, OTHER_UID, OTHER_UID)
        leaf = "x" * row["leaf_bytes"] if "leaf_bytes" in row else "svc"
        name = os.path.join(directory, leaf)
        at = row["at"]

        def reader(path):
            fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
            self.addCleanup(os.close, fd)
        inode = None
        if at in ("stale_fifo", "live_fifo", "foreign_fifo"):
            os.mkfifo(name, 0o600)
            if at == "foreign_fifo":
                os.chown(name, OTHER_UID, OTHER_UID)
            if at != "stale_fifo":
                reader(name)
            inode = os.lstat(name).st_ino
        elif at == "symlink_to_fifo":
            os.mkfifo(os.path.join(directory, "target"), 0o600)
            reader(os.path.join(directory, "target"))
            os.symlink("target", name)
        elif at == "dangling_symlink":
            os.symlink("nowhere", name)
        elif at == "file":
            open(name, "wb").close()
        elif at == "directory":
            os.mkdir(name, 0o700)
        else:
            self.assertEqual(at, "nothing", "the test knows no such thing to put at a name")
        return os.fsencode(name), inode

    def test_publish_and_open(self):
        cases = load("fifo.json")["cases"]
        self.assertTrue(cases)
        for n, row in enumerate(cases):
            if row.get("root") and os.geteuid() != 0:
                continue
            with self.subTest(**row):
                name, inode = self.build(row, f"publish{n}")
                want = row["publish"]
                if want in ("made", "replaced"):
                    made = _fifo.publish(name, 0o600, name)
                    st = os.lstat(name)
                    self.assertEqual(st.st_ino, made.ino)
                    if want == "replaced":
                        self.assertNotEqual(made.ino, inode, "the stale FIFO was kept")
                    self.assertTrue(_fifo.still_ours(name, made))
                else:
                    self.assert_outcome(want, lambda: _fifo.publish(name, 0o600, name))

                name, _ = self.build(row, f"open{n}")
                if row["open"] == "opened":
                    os.close(_fifo.open_for_writing(name, name))
                else:
                    self.assert_outcome(row["open"], lambda: _fifo.open_for_writing(name, name))
            if "look" not in row:
                continue
            with self.subTest(what="look", **row):
                name, _ = self.build(row, f"look{n}")
                want = row["look"]
                if want in ("ours", "not_ours"):
                    st = _fifo.look(name, name, "it is left alone")
                    self.assertIsNotNone(st)
                    self.assertEqual(_fifo.ours(st), want == "ours")
                    self.assertEqual((st.st_dev, st.st_ino),
                                     (os.lstat(name).st_dev, os.lstat(name).st_ino))
                elif want == "not_found":
                    self.assertIsNone(_fifo.look(name, name, "it is left alone"))
                else:
                    self.assert_outcome(want, lambda: _fifo.look(name, name, "it is left alone"))


class RequestConvention(CaseTest):
    def test_request_payloads(self):
        cases = load("request.json")["parse"]
        self.assertTrue(cases)
        for row in cases:
            payload = text(row["payload"])
            with self.subTest(payload=payload[:60], size=len(payload)):
                parsed = _request.parse_request(payload)
                if row["reply"] is None:
                    self.assertIsNone(parsed)
                else:
                    self.assertEqual(parsed, (os.fsdecode(text(row["reply"])),
                                              text(row["fields"])))

    def test_request_numbers(self):
        cases = load("request.json")["next_number"]
        self.assertTrue(cases)
        for row in cases:
            with self.subTest(**row):
                self.assertEqual(_request.next_request_number(row["number"]), row["next"])
                if row["number"] > 0:
                    numbers = _request.RequestNumbers(row["number"])
                    self.assertEqual((numbers.take(), numbers.take()),
                                     (row["number"], row["next"]))

    def test_reply_directory(self):
        for n, row in enumerate(load("request.json")["reply_directory"]):
            if row.get("root") and os.geteuid() != 0:
                continue
            with self.subTest(**row):
                base = self.path(f"case{n}")
                os.mkdir(base, 0o700)
                directory = os.path.join(base, "replies")
                at = row["at"]
                if at in ("private_directory", "open_directory", "foreign_directory"):
                    os.mkdir(directory, 0o700)
                    os.chmod(directory, 0o750 if at == "open_directory" else 0o700)
                    if at == "foreign_directory":
                        os.chown(directory, OTHER_UID, OTHER_UID)
                elif at == "symlink_to_private_directory":
                    os.mkdir(os.path.join(base, "real"), 0o700)
                    os.symlink("real", directory)
                elif at == "file":
                    open(directory, "wb").close()
                else:
                    self.assertEqual(at, "nothing")
                if row["outcome"] == "used":
                    _request._private(directory)
                    st = os.lstat(directory)
                    self.assertTrue(os.path.isdir(directory) and not os.path.islink(directory))
                    self.assertEqual(st.st_mode & 0o7777, 0o700)
                else:
                    self.assert_outcome(row["outcome"], lambda: _request._private(directory))


if __name__ == "__main__":
    unittest.main()

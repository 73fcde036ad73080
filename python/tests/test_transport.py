"""Transports and peers over real FIFOs in a temporary directory: names
published and removed, frames sent and received field for field, timeouts
that wait and stop, the failures as the right exceptions, and no library
message for an empty pipe."""

import asyncio
import ctypes
import errno
import fcntl
import gc
import os
import selectors
import stat
import struct
import termios
import threading
import time
import unittest

from support import TempDirTest, captured_stdout, kwelsp

_lib = kwelsp._library.lib


def raw_frame(header, payload=b""):
    return bytes(header) + payload


class HeaderRecord(unittest.TestCase):
    def test_layout_is_the_c_record(self):
        self.assertEqual(ctypes.sizeof(kwelsp.Header), 32)
        names = [name for name, _ in kwelsp.Header._fields_]
        self.assertEqual(names, ["SrcHandle", "DestHandle", "LocalSequenceNumber",
                                 "RemoteSequenceNumber", "opCode", "ReturnCode",
                                 "DataLength", "Data"])
        h = kwelsp.Header(1, -2, 3, -4, 0xFFFFFFFF, -105, 6, 0xDEADBEEF)
        self.assertEqual(bytes(h), struct.pack("=iiiiIiiI", 1, -2, 3, -4, 0xFFFFFFFF,
                                               -105, 6, 0xDEADBEEF))
        self.assertEqual(kwelsp.Header.from_buffer_copy(bytes(h)), h)

    def test_a_header_holds_only_what_it_is_given(self):
        # Every field at both ends of its range, by keyword and by position.
        for name, low, high in [("SrcHandle", -2**31, 2**31 - 1), ("opCode", 0, 2**32 - 1),
                                ("DataLength", -2**31, 2**31 - 1), ("Data", 0, 2**32 - 1)]:
            for value in (low, high):
                with self.subTest(name=name, value=value):
                    self.assertEqual(getattr(kwelsp.Header(**{name: value}), name), value)
        self.assertEqual(kwelsp.Header(1, 2, 3, 4, 5, 6, 7, 8).Data, 8)
        rows = [
            (dict(opcode=2), TypeError, "opcode"),
            (dict(OpCode=2), TypeError, "OpCode"),
            (dict(opCode=2**32), OverflowError, "opCode"),
            (dict(opCode=-1), OverflowError, "opCode"),
            (dict(SrcHandle=2**31), OverflowError, "SrcHandle"),
            (dict(ReturnCode=-2**31 - 1), OverflowError, "ReturnCode"),
            (dict(Data=2**32), OverflowError, "Data"),
            (dict(opCode=1.5), TypeError, "opCode"),
            (dict(opCode="2"), TypeError, "opCode"),
        ]
        for fields, error, text in rows:
            with self.subTest(fields=fields):
                with self.assertRaises(error) as caught:
                    kwelsp.Header(**fields)
                self.assertIn(text, str(caught.exception))
        with self.assertRaises(TypeError):
            kwelsp.Header(*range(9))
        with self.assertRaises(OverflowError):
            kwelsp.Header(0, 0, 0, 0, -5)
        h = kwelsp.Header(opCode=7)
        with self.assertRaises(OverflowError):
            h.opCode = 2**32 + 7
        with self.assertRaises(AttributeError):
            h.opcode = 1
        self.assertEqual(bytes(h), bytes(kwelsp.Header(opCode=7)))  # unchanged by either


class TransportNames(TempDirTest):
    def test_a_transport_publishes_a_fifo_and_removes_it_when_closed(self):
        name = self.path("svc")
        before = kwelsp.open_transports()
        with kwelsp.Transport(name) as t:
            self.assertTrue(stat.S_ISFIFO(os.lstat(name).st_mode))
            self.assertEqual(stat.S_IMODE(os.lstat(name).st_mode) & 0o077, 0)
            self.assertEqual(kwelsp.open_transports(), before + 1)
            self.assertFalse(t.closed)
            fd = t.fileno()
            os.fstat(fd)
        self.assertFalse(os.path.lexists(name))
        self.assertTrue(t.closed)
        self.assertEqual(kwelsp.open_transports(), before)
        with self.assertRaises(OSError):
            os.fstat(fd)
        t.close()  # again: nothing happens
        self.assertEqual(kwelsp.open_transports(), before)
        with self.assertRaises(ValueError):
            t.fileno()
        with self.assertRaises(ValueError):
            t.receive(0)

    def test_an_exception_in_the_block_still_removes_the_name(self):
        name = self.path("svc")
        with self.assertRaises(KeyError):
            with kwelsp.Transport(name):
                raise KeyError("boom")
        self.assertFalse(os.path.lexists(name))

    def test_a_transport_dropped_open_is_closed_with_a_warning(self):
        name = self.path("svc")
        t = kwelsp.Transport(name)
        with self.assertWarns(ResourceWarning):
            del t
            gc.collect()
        self.assertFalse(os.path.lexists(name))

    def test_an_existing_fifo_is_taken_over_and_removed(self):
        name = self.path("svc")
        os.mkfifo(name, 0o600)
        with kwelsp.Transport(name):
            pass
        self.assertFalse(os.path.lexists(name))

class PeerNames(TempDirTest):
    def test_a_peer_never_creates_or_removes_a_file(self):
        with self.assertRaises(FileNotFoundError):
            kwelsp.Peer(self.path("none"))
        self.assertFalse(os.path.lexists(self.path("none")))
        with kwelsp.Transport(self.path("svc")):
            with kwelsp.Peer(self.path("svc")) as p:
                self.assertGreaterEqual(p.fileno(), 0)
            self.assertTrue(p.closed)
            p.close()
            self.assertTrue(os.path.lexists(self.path("svc")))

    def test_a_fifo_without_reader_is_connection_refused(self):
        os.mkfifo(self.path("nobody"))
        with self.assertRaises(ConnectionRefusedError) as caught:
            kwelsp.Peer(self.path("nobody"))
        self.assertIsInstance(caught.exception, kwelsp.NoReader)
        self.assertEqual(caught.exception.code, -3003)
        self.assertIn("start the service first", str(caught.exception))

    def test_anything_but_a_fifo_is_refused_untouched(self):
        with open(self.path("file"), "wb") as f:
            f.write(b"keep")
        os.mkdir(self.path("dir"))
        for name in ("file", "dir"):
            with self.subTest(name=name):
                with self.assertRaises(OSError) as caught:
                    kwelsp.Peer(self.path(name))
                self.assertIn("not a FIFO", str(caught.exception))
        with open(self.path("file"), "rb") as f:
            self.assertEqual(f.read(), b"keep")


class Frames(TempDirTest):
    def setUp(self):
        super().setUp()
        self.name = self.path("svc")
        self.service = kwelsp.Transport(self.name)
        self.addCleanup(self.service.close)
        self.peer = kwelsp.Peer(self.name)
        self.addCleanup(self.peer.close)

    def test_every_field_and_payload_byte_arrives(self):
        rows = [b"", b"x", bytes(range(256)) * 4, b"\0" * 16384, bytearray(b"abc"),
                memoryview(b"--view--")[2:6]]
        for i, payload in enumerate(rows):
            with self.subTest(length=len(payload)):
                sent = kwelsp.Header(SrcHandle=-7, DestHandle=999, LocalSequenceNumber=i,
                                     RemoteSequenceNumber=-i, opCode=0x90000003,
                                     ReturnCode=-2, DataLength=12345, Data=0xCAFEF00D)
                self.peer.send(sent, payload)
                got = self.service.receive(timeout=5)
                self.assertEqual(got.payload, bytes(payload))
                self.assertIsInstance(got.payload, bytes)
                want = kwelsp.Header.from_buffer_copy(bytes(sent))
                want.DestHandle = self.peer.fileno()
                want.DataLength = len(payload)
                self.assertEqual(got.header, want)
                self.assertEqual(sent.DestHandle, 999)  # the caller's header is left alone

    def test_a_decoded_message(self):
        self.peer.send(kwelsp.Header(opCode=7), kwelsp.encode("%L%S%B", 42, "hello", True))
        self.assertEqual(self.service.receive(5).decode("%L%S%B"), (42, "hello", True))

    def test_a_payload_over_the_limit_is_refused_before_anything_is_written(self):
        with self.assertRaises(ValueError):
            self.peer.send(kwelsp.Header(), b"x" * 16385)
        with self.assertRaises(TypeError):
            self.peer.send(b"\0" * 32)
        self.assertIsNone(self.service.receive(0))

    def test_an_empty_pipe_prints_nothing(self):
        # The capture works: the library itself does print on an empty pipe.
        header = kwelsp.Header()
        buffer = ctypes.create_string_buffer(16385)
        with captured_stdout() as direct:
            _lib.ReceiveLSPDataAsyncRaw(self.service.fileno(), ctypes.byref(header), buffer,
                                        b"test")
        self.assertIn(b"Error reading header", direct[0])
        with captured_stdout() as out:
            self.assertIsNone(self.service.receive(0))
            with self.assertRaises(kwelsp.Timeout):
                self.service.receive(0.05)
        self.assertEqual(out[0], b"")

    def test_frames_that_arrive_short_or_too_long_are_bad_data(self):
        writer = self.peer.fileno()
        rows = [
            (bytes(kwelsp.Header(DataLength=0))[:20], "only 20 of 32 header bytes"),
            (raw_frame(kwelsp.Header(DataLength=100), b"x" * 10), "only 10 of 100 payload"),
            (raw_frame(kwelsp.Header(DataLength=20000)), "announces 20000 payload bytes"),
        ]
        for data, text in rows:
            with self.subTest(text=text):
                os.write(writer, data)
                with captured_stdout():  # the library reports the failing reads
                    with self.assertRaises(kwelsp.BadData) as caught:
                        self.service.receive(5)
                self.assertIsInstance(caught.exception, ValueError)
                self.assertEqual(caught.exception.code, -105)
                self.assertIn(text, str(caught.exception))
                self.drain()

    def drain(self):
        flags = os.get_blocking(self.service.fileno())
        try:
            while True:
                os.read(self.service.fileno(), 65536)
        except BlockingIOError:
            pass
        self.assertFalse(flags)

    def queued(self):
        return struct.unpack("i", fcntl.ioctl(self.service.fileno(), termios.FIONREAD,
                                              b"\0" * 4))[0]

    def test_a_full_pipe_waits_or_refuses_without_writing_part_of_a_frame(self):
        # Frames of at most half the pipe, however large the system made it.
        capacity = fcntl.fcntl(self.service.fileno(), fcntl.F_GETPIPE_SZ)
        big = min(kwelsp.MAX_PAYLOAD, capacity // 2 - 32)
        frames = 0
        with self.assertRaises(BlockingIOError) as caught:
            for _ in range(100):  # a pipe holds 64 KiB: a few frames fill it
                self.peer.send(kwelsp.Header(LocalSequenceNumber=frames), b"f" * big, timeout=0)
                frames += 1
        self.assertIsInstance(caught.exception, kwelsp.PipeFull)
        self.assertEqual(caught.exception.code, -114)
        self.assertEqual(caught.exception.errno, errno.EAGAIN)
        self.assertGreater(frames, 0)
        full = self.queued()
        self.assertEqual(full, frames * (32 + big))  # whole frames only

        start = time.monotonic()
        with self.assertRaises(TimeoutError):
            self.peer.send(kwelsp.Header(), b"t" * big, timeout=0.2)
        self.assertGreaterEqual(time.monotonic() - start, 0.2)
        self.assertEqual(self.queued(), full)

        # Without a timeout the send waits until the service takes a frame.
        taken = []
        def take_one_later():
            time.sleep(0.2)
            taken.append(self.service.receive(5))
        reader = threading.Thread(target=take_one_later)
        reader.start()
        self.peer.send(kwelsp.Header(LocalSequenceNumber=frames), b"w" * big)
        reader.join()
        self.assertEqual(taken[0].header.LocalSequenceNumber, 0)
        for i in range(1, frames + 1):
            m = self.service.receive(5)
            self.assertEqual((m.header.LocalSequenceNumber, len(m.payload)), (i, big))
        self.assertIsNone(self.service.receive(0))

    def test_send_refuses_a_negative_timeout(self):
        with self.assertRaises(ValueError):
            self.peer.send(kwelsp.Header(), timeout=-1)

    def test_traces_follow_the_switch(self):
        was = kwelsp.set_trace(True)
        try:
            with captured_stdout() as out:
                self.peer.send(kwelsp.Header(opCode=77))
                self.service.receive(5)
        finally:
            self.assertTrue(kwelsp.set_trace(was))
        self.assertIn(b"Sending opCode 77 by request of kwelsp.py", out[0])
        with captured_stdout() as quiet:
            self.peer.send(kwelsp.Header(opCode=78))
            self.service.receive(5)
        self.assertEqual(quiet[0], b"")

    def test_a_reader_gone_is_a_broken_pipe(self):
        name = self.path("gone")
        os.mkfifo(name)
        reader = os.open(name, os.O_RDONLY | os.O_NONBLOCK)
        with kwelsp.Peer(name) as p:
            os.close(reader)
            with self.assertRaises(BrokenPipeError) as caught:
                p.send(kwelsp.Header(), b"lost")
        self.assertIsInstance(caught.exception, kwelsp.ReaderGone)
        self.assertEqual(caught.exception.code, -114)

    def test_selectors_see_the_transport(self):
        with selectors.DefaultSelector() as sel:
            sel.register(self.service, selectors.EVENT_READ)
            self.assertEqual(sel.select(0), [])
            self.peer.send(kwelsp.Header(opCode=1))
            self.assertEqual(len(sel.select(5)), 1)
        self.assertEqual(self.service.receive(0).header.opCode, 1)


class Timeouts(TempDirTest):
    def setUp(self):
        super().setUp()
        self.service = kwelsp.Transport(self.path("svc"))
        self.addCleanup(self.service.close)

    def send_later(self, delay, opcode):
        def send():
            time.sleep(delay)
            with kwelsp.Peer(self.path("svc")) as p:
                p.send(kwelsp.Header(opCode=opcode))
        thread = threading.Thread(target=send)
        thread.start()
        self.addCleanup(thread.join)

    def test_zero_looks_once(self):
        start = time.monotonic()
        self.assertIsNone(self.service.receive(0))
        self.assertLess(time.monotonic() - start, 1.0)

    def test_a_positive_timeout_waits_then_raises(self):
        start = time.monotonic()
        with self.assertRaises(TimeoutError) as caught:
            self.service.receive(0.3)
        waited = time.monotonic() - start
        self.assertGreaterEqual(waited, 0.3)
        self.assertLess(waited, 3.0)
        self.assertIsInstance(caught.exception, kwelsp.Timeout)
        self.assertIsInstance(caught.exception, kwelsp.Error)

    def test_a_message_within_the_timeout_ends_the_wait(self):
        self.send_later(0.2, 5)
        start = time.monotonic()
        self.assertEqual(self.service.receive(10).header.opCode, 5)
        self.assertLess(time.monotonic() - start, 5.0)

    def test_a_timeout_longer_than_poll_takes_waits_like_any_other(self):
        # 10**7 s is more milliseconds than poll(2) takes at once.
        self.send_later(0.2, 7)
        self.assertEqual(self.service.receive(10**7).header.opCode, 7)

    def test_none_waits_for_the_message(self):
        self.send_later(0.3, 6)
        start = time.monotonic()
        self.assertEqual(self.service.receive().header.opCode, 6)
        self.assertGreaterEqual(time.monotonic() - start, 0.25)

    def test_a_negative_timeout_is_refused(self):
        with self.assertRaises(ValueError):
            self.service.receive(-1)

class Async(TempDirTest):
    def test_receive_async(self):
        async def scenario(service, peer):
            loop = asyncio.get_running_loop()
            self.assertIsNone(await service.receive_async(0))
            with self.assertRaises(kwelsp.Timeout):
                await service.receive_async(0.1)
            loop.call_later(0.1, peer.send, kwelsp.Header(opCode=3), b"later")
            first = await service.receive_async()
            loop.call_later(0.1, peer.send, kwelsp.Header(opCode=4))
            second = await service.receive_async(5)
            return first, second

        with kwelsp.Transport(self.path("svc")) as service, kwelsp.Peer(self.path("svc")) as peer:
            first, second = asyncio.run(scenario(service, peer))
        self.assertEqual((first.header.opCode, first.payload), (3, b"later"))
        self.assertEqual(second.header.opCode, 4)


if __name__ == "__main__":
    unittest.main()

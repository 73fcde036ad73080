"""The frame rules over real pipes: the room test against what the kernel
takes, streams that fill the pipe and lose nothing, frames whole or not at
all at timeout 0, the lock that keeps large frames of several writers apart,
and the batched Reader and Writer."""

import fcntl
import os
import random
import struct
import termios
import threading
import time
import unittest

from support import TempDirTest, kwelsp

SIZES = (16, 1000, 4096, 16384)


def queued(fd):
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]


def payload_for(seq, size):
    """A payload that says which frame it belongs to in every byte."""
    return bytes([seq % 251]) * size


def check_frame(message, seq, size):
    """None, or what is wrong with message as frame seq of size bytes."""
    h = message.header
    if h.LocalSequenceNumber != seq:
        return f"frame {seq}: got sequence number {h.LocalSequenceNumber}"
    if message.payload != payload_for(seq, size):
        return f"frame {seq}: payload of {len(message.payload)} bytes is not the one sent"
    return None


def drain_in_child(transport, count, size, pause):
    """Forks a reader that takes count frames of size off transport, pausing
    `pause` seconds after every 16, and checks each. Returns a function that
    waits for it and returns its verdict ("ok" or what went wrong)."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        verdict = "ok"
        try:
            for seq in range(count):
                m = transport.receive(timeout=20)
                wrong = check_frame(m, seq, size)
                if wrong:
                    verdict = wrong
                    break
                if seq % 16 == 15:
                    time.sleep(pause)
            else:
                if transport.receive(0) is not None:
                    verdict = "a frame more than was sent"
        except BaseException as e:  # reported to the parent
            verdict = f"{type(e).__name__}: {e}"
        os.write(w, verdict.encode())
        os._exit(0)
    os.close(w)

    def verdict():
        os.waitpid(pid, 0)
        with os.fdopen(r, "rb") as f:
            return f.read().decode()
    return verdict


class RoomTest(unittest.TestCase):
    def test_room_means_the_kernel_takes_the_write_whole(self):
        # Random writes and reads on a pipe: whenever the test says there is
        # room for a write, the kernel must take all of it in one call.
        rng = random.Random(7)
        for capacity in (65536, 16384):
            r, w = os.pipe2(os.O_NONBLOCK)
            self.addCleanup(os.close, r)
            self.addCleanup(os.close, w)
            fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, capacity)
            said_room = 0
            for step in range(3000):
                size = rng.choice([48, 1032, 4128, 5000, 9000, 16416])
                if rng.random() < 0.6:
                    if kwelsp._frame.has_room(w, size):
                        said_room += 1
                        try:
                            n = os.write(w, b"r" * size)
                        except BlockingIOError:
                            n = 0
                        self.assertEqual(n, size, f"room for {size} said, {n} taken, step "
                                         f"{step}, capacity {capacity}")
                    else:
                        # No room is said only where the bytes would not fit
                        # or slots could run out; a pipe of capacity minus
                        # queued free bytes below size never has room.
                        pass
                else:
                    try:
                        os.read(r, rng.choice([48, 1000, 4096, 20000]))
                    except BlockingIOError:
                        pass
            self.assertGreater(said_room, 100)

    def test_an_empty_pipe_has_room_for_the_largest_frame(self):
        r, w = os.pipe2(os.O_NONBLOCK)
        self.addCleanup(os.close, r)
        self.addCleanup(os.close, w)
        self.assertTrue(kwelsp._frame.has_room(w, 32 + 16384))
        os.write(w, b"x" * 100)
        self.assertTrue(kwelsp._frame.has_room(w, 32 + 16384))
        os.write(w, b"x" * 60000)
        self.assertFalse(kwelsp._frame.has_room(w, 48))


def reference_cut(data):
    """Frames cut one by one, the plain way: (fields..., payload) tuples and
    the offset where whole frames end."""
    out, at = [], 0
    while len(data) - at >= 32:
        fields = struct.unpack_from("=iiiiIiiI", data, at)
        size = 32 + max(fields[6], 0)
        if at + size > len(data):
            break
        out.append((*fields, data[at + 32:at + size]))
        at += size
    return out, at


class Cutter(unittest.TestCase):
    def test_runs_of_one_size_cut_exactly_as_one_by_one(self):
        # Runs of equal frames broken by others, payloads that hold fake
        # headers at every stride, lengths of 0 and below, cut frames at the
        # end: the cutter must agree with the plain one every time.
        rng = random.Random(11)
        for case in range(400):
            data = bytearray()
            for _ in range(rng.randint(0, 60)):
                length = rng.choice([0, -3, 16, 16, 16, 40, 100])
                payload = bytearray(rng.getrandbits(8) for _ in range(max(length, 0)))
                if length >= 32 and rng.random() < 0.5:
                    # a header announcing 16 inside the payload
                    payload[:32] = struct.pack("=iiiiIiiI", 0, 0, 0, 0, 0, 0, 16, 0)
                seq = rng.randint(0, 1000)
                data += struct.pack("=iiiiIiiI", 1, 2, seq, 3, 4, 5, length, 6) + payload
            data += bytes(rng.randint(0, 40))  # perhaps part of a frame
            data = bytes(data)
            want, want_end = reference_cut(data)
            runs, end = kwelsp._frame.cut(data)
            self.assertEqual(end, want_end, case)
            got = []
            kwelsp._frame.fields_of(data, runs, got)
            self.assertEqual(got, want, case)
            views = []
            kwelsp._frame.views_of(data, runs, views)
            self.assertEqual([bytes(v[32:]) for v in views], [w[8] for w in want], case)


class Streams(TempDirTest):
    def stream(self, size, send):
        """count frames of size through the default send against a slower
        reader in another process; returns the reader's verdict."""
        count = max(120, 400000 // (size + 32))
        with kwelsp.Transport(self.path("svc")) as t:
            verdict = drain_in_child(t, count, size, pause=0.002)
            with kwelsp.Peer(self.path("svc")) as p:
                send(p, count, size)
            return verdict()

    def test_the_default_send_loses_nothing_on_a_full_pipe(self):
        def send(peer, count, size):
            for seq in range(count):
                peer.send(kwelsp.Header(LocalSequenceNumber=seq), payload_for(seq, size))
        for size in SIZES:
            with self.subTest(size=size):
                self.assertEqual(self.stream(size, send), "ok")

    def test_a_batched_writer_loses_nothing_on_a_full_pipe(self):
        def send(peer, count, size):
            with kwelsp.Writer(peer) as writer:
                for seq in range(count):
                    writer.send(kwelsp.Header(LocalSequenceNumber=seq), payload_for(seq, size))
        for size in SIZES:
            with self.subTest(size=size):
                self.assertEqual(self.stream(size, send), "ok")

    def test_timeout_zero_writes_whole_frames_or_nothing(self):
        for size in (16, 1000, 4096, 8000, 16384):
            with self.subTest(size=size):
                with kwelsp.Transport(self.path("svc")) as t, kwelsp.Peer(self.path("svc")) as p:
                    sent = 0
                    refused = 0
                    # Keep offering frames at timeout 0 while the pipe is
                    # full, taking one off now and then.
                    while refused < 20:
                        try:
                            p.send(kwelsp.Header(LocalSequenceNumber=sent),
                                   payload_for(sent, size), timeout=0)
                            sent += 1
                        except kwelsp.PipeFull as e:
                            self.assertIsInstance(e, BlockingIOError)
                            self.assertIn("the pipe is full", str(e))
                            self.assertEqual(queued(t.fileno()) % (32 + size), 0)
                            refused += 1
                            if refused % 4 == 0:
                                received = t.receive(0)
                                self.assertIsNotNone(received)
                    got = 0
                    while (m := t.receive(0)) is not None:
                        seq = m.header.LocalSequenceNumber
                        self.assertIsNone(check_frame(m, seq, size))
                        got += 1
                    self.assertEqual(got + refused // 4, sent)

    def test_large_frames_of_several_writers_never_mix(self):
        # Two processes write 16 KiB frames, a third small ones, all at once
        # on one FIFO; every frame must arrive whole.
        name = self.path("svc")
        writers = [(1, 16384, 60), (2, 9000, 80), (3, 16, 3000)]
        with kwelsp.Transport(name) as t:
            pids = []
            for writer, size, count in writers:
                pid = os.fork()
                if pid == 0:
                    status = 0
                    try:
                        with kwelsp.Peer(name) as p:
                            for seq in range(count):
                                p.send(kwelsp.Header(SrcHandle=writer, LocalSequenceNumber=seq),
                                       payload_for(seq + writer, size))
                    except BaseException:
                        status = 1
                    os._exit(status)
                pids.append(pid)
            seen = {writer: 0 for writer, _, _ in writers}
            sizes = {writer: size for writer, size, _ in writers}
            total = sum(count for _, _, count in writers)
            for _ in range(total):
                m = t.receive(timeout=20)
                writer = m.header.SrcHandle
                self.assertIn(writer, seen)
                self.assertEqual(m.header.LocalSequenceNumber, seen[writer])
                self.assertEqual(m.payload, payload_for(seen[writer] + writer, sizes[writer]))
                seen[writer] += 1
            for pid in pids:
                self.assertEqual(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), 0)
            self.assertIsNone(t.receive(0))

    def test_a_large_frame_waits_for_the_lock_small_ones_do_not(self):
        name = self.path("svc")
        with kwelsp.Transport(name) as t, kwelsp.Peer(name) as p:
            holder = os.open(name, os.O_WRONLY | os.O_NONBLOCK)
            self.addCleanup(os.close, holder)
            fcntl.flock(holder, fcntl.LOCK_EX)
            start = time.monotonic()
            with self.assertRaises(kwelsp.Timeout):
                p.send(kwelsp.Header(), b"L" * 5000, timeout=0.2)
            self.assertGreaterEqual(time.monotonic() - start, 0.2)
            with self.assertRaises(kwelsp.PipeFull):
                p.send(kwelsp.Header(), b"L" * 5000, timeout=0)
            self.assertEqual(queued(t.fileno()), 0)
            p.send(kwelsp.Header(opCode=1), b"s" * 100, timeout=0)  # not held up
            # Let go a little later: the waiting large frame goes then.
            threading.Timer(0.2, fcntl.flock, (holder, fcntl.LOCK_UN)).start()
            p.send(kwelsp.Header(opCode=2), b"L" * 5000, timeout=10)
            self.assertEqual(t.receive(5).header.opCode, 1)
            self.assertEqual(t.receive(5).payload, b"L" * 5000)


class LargeFrames(TempDirTest):
    def test_a_large_frame_waits_for_a_child_sharing_the_descriptor(self):
        # A forked child shares the peer's open file description, and with
        # it the flock: only the record lock keeps the two processes apart.
        name = self.path("svc")
        with kwelsp.Transport(name) as t, kwelsp.Peer(name) as p:
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:
                try:
                    fcntl.lockf(p.fileno(), fcntl.LOCK_EX)
                    fcntl.flock(p.fileno(), fcntl.LOCK_EX)
                    os.write(w, b"held")
                    time.sleep(0.5)
                finally:
                    os._exit(0)
            self.assertEqual(os.read(r, 4), b"held")
            with self.assertRaises(kwelsp.Timeout):
                p.send(kwelsp.Header(), b"L" * 5000, timeout=0.1)
            self.assertEqual(queued(t.fileno()), 0)
            p.send(kwelsp.Header(opCode=3), b"L" * 5000, timeout=10)  # once the child let go
            os.waitpid(pid, 0)
            os.close(r)
            os.close(w)
            self.assertEqual(t.receive(5).header.opCode, 3)

    def test_an_own_descriptor_takes_the_flock_alone_until_a_fork(self):
        # Another process holds a record lock on the FIFO through an open
        # file of its own. A peer this process opened, with no fork since,
        # shares its open file with nobody: its large frames take the flock
        # alone and go. Once a fork has shared that open file they take the
        # record lock as well, and wait.
        name = self.path("svc")
        with kwelsp.Transport(name) as t:
            held_r, held_w = os.pipe()
            done_r, done_w = os.pipe()
            pid = os.fork()
            if pid == 0:
                try:
                    fd = os.open(name, os.O_WRONLY | os.O_NONBLOCK)
                    fcntl.lockf(fd, fcntl.LOCK_EX)
                    os.write(held_w, b"held")
                    os.read(done_r, 1)
                finally:
                    os._exit(0)
            self.addCleanup(os.waitpid, pid, 0)
            self.addCleanup(os.write, done_w, b"x")
            self.assertEqual(os.read(held_r, 4), b"held")
            with kwelsp.Peer(name) as p:
                p.send(kwelsp.Header(opCode=1), b"L" * 5000, timeout=2)
                with kwelsp.Writer(p, timeout=2) as w:
                    w.send(kwelsp.Header(opCode=2), b"L" * 16384)
                self.assertEqual([t.receive(5).header.opCode for _ in range(2)], [1, 2])
                child = os.fork()
                if child == 0:
                    os._exit(0)
                os.waitpid(child, 0)
                with self.assertRaises(kwelsp.Timeout):
                    p.send(kwelsp.Header(opCode=3), b"L" * 5000, timeout=0.2)
                w = kwelsp.Writer(p, timeout=0.2)
                w.send(kwelsp.Header(opCode=4), b"L" * 16384)
                with self.assertRaises(kwelsp.Timeout):
                    w.flush()
                self.assertEqual(queued(t.fileno()), 0)
            for fd in (held_r, held_w, done_r):
                os.close(fd)

    def test_a_writer_and_its_forked_child_keep_their_large_frames_whole(self):
        # The Writer's peer is opened, then the process forks: parent and
        # child write large frames through one open file, whose flock both
        # hold. Only the record lock, which the fork made both take, keeps
        # their batches apart while a slow reader keeps the pipe full.
        name = self.path("svc")
        sizes = (5000, 16384, 9000, 16384)
        count = 240
        with kwelsp.Transport(name) as t, kwelsp.Peer(name) as p, \
                kwelsp.Writer(p, timeout=10) as w:
            # The pipe is left at 64 KiB (its capacity taken as known, so
            # the first large write does not raise it): a batch of three
            # 16 KiB frames then has room only in an empty pipe, and two
            # writers that both held the lock would both find it so.
            p._capacity = fcntl.fcntl(p.fileno(), fcntl.F_GETPIPE_SZ)
            pid = os.fork()
            src = 2 if pid == 0 else 1
            if pid == 0:
                status = 1
                try:
                    for seq in range(count):
                        w.send(kwelsp.Header(SrcHandle=src, LocalSequenceNumber=seq),
                               payload_for(seq * 2 + src, sizes[seq % 4]))
                    w.flush()
                    status = 0
                finally:
                    os._exit(status)
            problems = []

            def read():
                reader = kwelsp.Reader(t)
                seen = {1: 0, 2: 0}
                try:
                    while sum(seen.values()) < 2 * count:
                        for frame in reader.read(10):
                            who, _, seq = kwelsp.unpack_header(frame)[:3]
                            if seen.get(who) != seq:
                                problems.append(f"frame {seq} of writer {who} out of place")
                                return
                            if bytes(frame[32:]) != payload_for(seq * 2 + who, sizes[seq % 4]):
                                problems.append(f"frame {seq} of writer {who} torn")
                                return
                            seen[who] += 1
                        time.sleep(0.002)  # a slow reader: the pipe stays full
                except kwelsp.Error as e:
                    problems.append(repr(e))

            reading = threading.Thread(target=read)
            reading.start()
            for seq in range(count):
                w.send(kwelsp.Header(SrcHandle=src, LocalSequenceNumber=seq),
                       payload_for(seq * 2 + src, sizes[seq % 4]))
            w.flush()
            reading.join(60)
            self.assertEqual(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), 0)
            self.assertEqual(problems, [])
            self.assertIsNone(t.receive(0))

    def test_a_large_frame_raises_the_pipe(self):
        name = self.path("svc")
        with kwelsp.Transport(name) as t, kwelsp.Peer(name) as p:
            self.assertEqual(fcntl.fcntl(t.fileno(), fcntl.F_GETPIPE_SZ), 65536)
            p.send(kwelsp.Header(), b"s" * 100)
            self.assertEqual(fcntl.fcntl(t.fileno(), fcntl.F_GETPIPE_SZ), 65536)
            p.send(kwelsp.Header(), b"L" * 5000)
            self.assertEqual(fcntl.fcntl(t.fileno(), fcntl.F_GETPIPE_SZ), 256 * 1024)
            # Now four 16 KiB frames wait in the pipe at once.
            for _ in range(4):
                p.send(kwelsp.Header(), b"x" * 16384, timeout=0)
            self.assertEqual(queued(t.fileno()), 132 + 5032 + 4 * 16416)


class ReaderAndWriter(TempDirTest):
    def setUp(self):
        super().setUp()
        self.t = kwelsp.Transport(self.path("svc"))
        self.addCleanup(self.t.close)
        self.p = kwelsp.Peer(self.path("svc"))
        self.addCleanup(self.p.close)

    def test_a_reader_hands_out_every_frame_whole_and_in_order(self):
        reader = kwelsp.Reader(self.t)
        self.assertEqual(reader.read(0), [])
        with self.assertRaises(kwelsp.Timeout):
            reader.read(0.05)
        for bad in (-1, -0.5):
            with self.assertRaises(ValueError):
                reader.read(bad)
        sizes = [0, 1, 16, 1000, 4064, 5000, 16384, 3]
        for seq, size in enumerate(sizes):
            self.p.send(kwelsp.Header(LocalSequenceNumber=seq, opCode=size),
                        payload_for(seq, size))
        frames = []
        while len(frames) < len(sizes):
            frames += reader.read(5)
        for seq, (frame, size) in enumerate(zip(frames, sizes)):
            self.assertIsInstance(frame, memoryview)
            fields = kwelsp.unpack_header(frame)
            self.assertEqual((fields[2], fields[4], fields[6]), (seq, size, size))
            self.assertEqual(bytes(frame[32:]), payload_for(seq, size))
            self.assertEqual(kwelsp.frame_header(frame).opCode, size)
        self.assertIsNone(self.t.receive(0))

    def test_a_frame_cut_by_the_read_size_is_completed(self):
        fcntl.fcntl(self.p.fileno(), fcntl.F_SETPIPE_SZ, 1 << 20)
        count = 300  # 300 frames of 1032 bytes: more than one 64 KiB read
        for seq in range(count):
            self.p.send(kwelsp.Header(LocalSequenceNumber=seq), payload_for(seq, 1000))
        reader = kwelsp.Reader(self.t)
        first = reader.read(0)
        self.assertEqual(len(first), 64)  # 63 whole ones in 65536 bytes, and the cut one
        self.assertEqual(bytes(first[-1][32:]), payload_for(63, 1000))
        # The next frame starts right after: receive() and the Reader agree.
        self.assertEqual(self.t.receive(0).header.LocalSequenceNumber, 64)
        rest = []
        while (batch := reader.read(0)):
            rest += batch
        self.assertEqual([kwelsp.unpack_header(f)[2] for f in rest], list(range(65, count)))

    def test_the_side_pipe_is_the_processes_own_and_closes_with_the_transport(self):
        # A Reader moves the FIFO's pages into a side pipe of the
        # transport's and reads them from there. A forked child must not
        # read the parent's (the two would take each other's bytes): it
        # makes its own; the transport's close closes it.
        def send(first, count):
            with kwelsp.Writer(self.p) as w:
                for seq in range(first, first + count):
                    w.send(kwelsp.Header(LocalSequenceNumber=seq), payload_for(seq, 16384))

        def take(reader, count):
            frames = []
            while len(frames) < count:
                frames += reader.read(5)
            return [(kwelsp.unpack_header(f)[2], bytes(f[32:])) for f in frames]

        def expected(first, count):
            return [(seq, payload_for(seq, 16384)) for seq in range(first, first + count)]

        reader = kwelsp.Reader(self.t)
        send(0, 5)
        self.assertEqual(take(reader, 5), expected(0, 5))
        side = self.t._side
        pipe = os.fstat(side[0]).st_ino  # the child's may reuse the numbers
        send(5, 3)  # what an unread pipe takes beside the room test's margin
        pid = os.fork()
        if pid == 0:
            try:
                fresh = self.t._side is None
                ok = fresh and take(kwelsp.Reader(self.t), 3) == expected(5, 3)
                ok = ok and os.fstat(self.t._side[0]).st_ino != pipe
            except BaseException:
                ok = False
            os._exit(0 if ok else 1)
        _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        self.assertEqual(self.t._side, side)
        send(8, 3)
        self.assertEqual(take(reader, 3), expected(8, 3))
        self.t.close()
        for fd in side or ():
            with self.assertRaises(OSError):
                os.fstat(fd)

    def test_bytes_left_in_the_side_pipe_come_first_and_do_not_wait(self):
        # An exception between the move into the side pipe and the read out
        # of it leaves bytes there: the next read gives them first, in
        # order, even when the FIFO itself is empty.
        reader = kwelsp.Reader(self.t)
        self.assertEqual(reader.read(0), [])
        side = self.t._side
        if not side:
            self.skipTest("no os.splice: the Reader reads the FIFO itself")
        frames = [bytes(kwelsp.Header(LocalSequenceNumber=seq, DataLength=len(payload_for(seq, 100))))
                  + payload_for(seq, 100) for seq in range(3)]
        os.write(side[1], frames[0] + frames[1][:50])
        os.write(self.p.fileno(), frames[1][50:] + frames[2])
        got = []
        for _ in range(4):
            got += [bytes(f) for f in reader.read(0)]
        self.assertEqual(got, frames)
        os.write(side[1], frames[0])  # and with nothing in the FIFO
        self.assertEqual([bytes(f) for f in reader.read(0)], frames[:1])

    def test_a_broken_stream_is_bad_data(self):
        os.write(self.p.fileno(), bytes(kwelsp.Header(DataLength=20000)))
        with self.assertRaises(kwelsp.BadData) as caught:
            kwelsp.Reader(self.t).read(1)
        self.assertIn("the stream is broken", str(caught.exception))

    def test_a_writer_batches_up_to_pipe_buf(self):
        # Small frames gather up to PIPE_BUF bytes; frames above it gather,
        # up to three of the largest, in a batch of their own; a frame of the
        # other kind writes the batches waiting first, so order is kept.
        w = kwelsp.Writer(self.p)
        frame = 32 + 16
        large = 32 + kwelsp.MAX_PAYLOAD
        per_batch = kwelsp.PIPE_BUF // frame
        for seq in range(per_batch):
            w.send(kwelsp.Header(LocalSequenceNumber=seq), payload_for(seq, 16))
        self.assertEqual(queued(self.t.fileno()), 0)  # all still in the batch
        self.assertEqual(w.pending, per_batch * frame)
        w.send(kwelsp.Header(LocalSequenceNumber=per_batch), payload_for(per_batch, 16))
        # The full batch waits beside the next one (see the burst test).
        self.assertEqual((queued(self.t.fileno()), w.pending), (0, (per_batch + 1) * frame))
        sizes = {per_batch + 1: 5000, per_batch + 2: kwelsp.MAX_PAYLOAD,
                 per_batch + 3: kwelsp.MAX_PAYLOAD}
        # The first large frame writes the small batch, then waits itself.
        w.send(kwelsp.Header(LocalSequenceNumber=per_batch + 1), payload_for(0, 5000))
        small = (per_batch + 1) * frame
        self.assertEqual((queued(self.t.fileno()), w.pending), (small, 5032))
        for seq in (per_batch + 2, per_batch + 3):
            w.send(kwelsp.Header(LocalSequenceNumber=seq), payload_for(seq, sizes[seq]))
        self.assertEqual((queued(self.t.fileno()), w.pending), (small, 5032 + 2 * large))
        # A fourth would not fit beside them: the three go, in one write.
        seq = per_batch + 4
        sizes[seq] = kwelsp.MAX_PAYLOAD
        w.send(kwelsp.Header(LocalSequenceNumber=seq), payload_for(seq, sizes[seq]))
        self.assertEqual((queued(self.t.fileno()), w.pending), (small + 5032 + 2 * large, large))
        # A small frame after it writes it first.
        w.send(kwelsp.Header(LocalSequenceNumber=per_batch + 5), payload_for(per_batch + 5, 16))
        self.assertEqual((queued(self.t.fileno()), w.pending),
                         (small + 5032 + 3 * large, frame))
        # Another large one writes the small frame first; flush() writes it.
        seq = per_batch + 6
        sizes[seq] = 6000
        w.send(kwelsp.Header(LocalSequenceNumber=seq), payload_for(seq, 6000))
        self.assertEqual((queued(self.t.fileno()), w.pending),
                         (small + 5032 + 3 * large + frame, 6032))
        w.flush()
        self.assertEqual((queued(self.t.fileno()), w.pending),
                         (small + 5032 + 3 * large + frame + 6032, 0))
        w.send(kwelsp.Header(LocalSequenceNumber=seq + 1), payload_for(seq + 1, 9000))
        w.close()  # writes the large frame still waiting
        w.close()
        sizes[seq + 1] = 9000
        count = seq + 2
        got = [self.t.receive(0) for _ in range(count)]
        self.assertEqual([m.header.LocalSequenceNumber for m in got], list(range(count)))
        self.assertEqual(got[per_batch + 1].payload, payload_for(0, 5000))
        for seq, size in sizes.items():
            if seq != per_batch + 1:
                self.assertEqual(got[seq].payload, payload_for(seq, size))
        self.assertTrue(all(m.header.DestHandle == self.p.fileno() for m in got))
        self.assertIsNone(self.t.receive(0))
        with self.assertRaises(ValueError):
            w.send(kwelsp.Header())
        with self.assertRaises(ValueError):
            w.send(kwelsp.Header(), b"x" * 5000)

    def test_full_batches_wait_and_go_out_together_in_order(self):
        # BURST full batches wait; the frame that would begin one more
        # writes them all, in order, and waits in a batch of its own.
        w = kwelsp.Writer(self.p)
        frame = 32 + 100
        per_batch = kwelsp.PIPE_BUF // frame
        count = kwelsp.stream.BURST * per_batch
        for seq in range(count):
            w.send(kwelsp.Header(LocalSequenceNumber=seq), payload_for(seq, 100))
        self.assertEqual((queued(self.t.fileno()), w.pending), (0, count * frame))
        w.send(kwelsp.Header(LocalSequenceNumber=count), payload_for(count, 100))
        self.assertEqual((queued(self.t.fileno()), w.pending), (count * frame, frame))
        got = [self.t.receive(0) for _ in range(count)]
        self.assertEqual([m.header.LocalSequenceNumber for m in got], list(range(count)))
        self.assertIsNone(self.t.receive(0))
        w.close()
        self.assertEqual(self.t.receive(5).header.LocalSequenceNumber, count)

    def test_a_writer_fills_in_dest_and_length_of_every_frame(self):
        # Runs of frames of one payload length get their DestHandle and
        # DataLength once the run ends: whatever the header said, every
        # frame must arrive with the peer's descriptor and its own length,
        # through runs that end by a frame of another length, a full batch,
        # a large frame and the final flush, payloads of every kind.
        rows = [
            ("one length", [16] * 300),
            ("alternating", [16, 0, 16, 0, 5, 5, 5, 7, 5] * 40),
            ("a run across full batches", [100] * 200),
            ("single frames", list(range(0, 200, 7))),
            ("around a large frame", [8] * 20 + [5000] + [8] * 20 + [16384, 16384, 0]),
            ("largest small frames", [4064, 4064, 0, 4064]),
        ]
        kinds = [bytes, bytearray, lambda b: memoryview(b)]
        for label, lengths in rows:
            with self.subTest(label):
                with kwelsp.Writer(self.p, timeout=5) as w:
                    for seq, length in enumerate(lengths):
                        make = kinds[seq % 3] if label != "one length" else bytes
                        # Junk in the fields the Writer owns.
                        w.send(kwelsp.Header(DestHandle=-7, LocalSequenceNumber=seq,
                                             DataLength=999999, Data=seq),
                               make(payload_for(seq, length)))
                        if seq % 50 == 49:
                            self.drain_into(got := [])
                            self.check_frames(got, lengths, seq - len(got) + 1)
                got = []
                self.drain_into(got)
                self.check_frames(got, lengths, len(lengths) - len(got))

    def drain_into(self, got):
        while (m := self.t.receive(0)) is not None:
            got.append(m)

    def check_frames(self, got, lengths, first):
        for seq, m in enumerate(got, first):
            h = m.header
            self.assertEqual((h.LocalSequenceNumber, h.DestHandle, h.DataLength, h.Data),
                             (seq, self.p.fileno(), lengths[seq], seq))
            self.assertEqual(m.payload, payload_for(seq, lengths[seq]))

    def test_large_batches_of_two_writer_processes_stay_whole_and_in_order(self):
        # Two processes send 10 000-byte frames through Writers (three to a
        # batch, each batch one locked write) while one Reader takes them.
        name = self.path("svc")
        count, size = 300, 10000
        pids = []
        for writer in (1, 2):
            pid = os.fork()
            if pid == 0:
                status = 0
                try:
                    with kwelsp.Peer(name) as p, kwelsp.Writer(p, timeout=20) as w:
                        for seq in range(count):
                            w.send(kwelsp.Header(SrcHandle=writer, LocalSequenceNumber=seq),
                                   payload_for(seq * 2 + writer, size))
                except BaseException:
                    status = 1
                os._exit(status)
            pids.append(pid)
        reader = kwelsp.Reader(self.t)
        seen = {1: 0, 2: 0}
        while sum(seen.values()) < 2 * count:
            for frame in reader.read(20):
                self.assertEqual(len(frame), 32 + size)
                src, _, seq = kwelsp.unpack_header(frame)[:3]
                self.assertIn(src, seen)
                self.assertEqual(seq, seen[src])
                self.assertEqual(bytes(frame[32:]), payload_for(seq * 2 + src, size))
                seen[src] += 1
        for pid in pids:
            self.assertEqual(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), 0)
        self.assertIsNone(self.t.receive(0))

    def test_a_writer_that_finds_no_room_keeps_its_batch(self):
        # Filled with 48-byte frames, each page slot keeps 16 bytes free: too
        # few for the 33 bytes of the batch below.
        for seq in range(5000):
            try:
                self.p.send(kwelsp.Header(), b"f" * 16, timeout=0)
            except kwelsp.PipeFull:
                break
        w = kwelsp.Writer(self.p, timeout=0)
        w.send(kwelsp.Header(opCode=77), b"k")
        full = queued(self.t.fileno())
        with self.assertRaises(kwelsp.PipeFull):
            w.flush()
        self.assertEqual((queued(self.t.fileno()), w.pending), (full, 33))
        while (m := self.t.receive(0)) is not None:
            self.assertEqual(m.payload, b"f" * 16)
        w.flush()
        self.assertEqual(self.t.receive(0).header.opCode, 77)


if __name__ == "__main__":
    unittest.main()

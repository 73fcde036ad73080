"""One object, several threads or asyncio tasks: frames read and written
whole, waiters served in turn, close() ending a wait in another thread or
task, and asynchronous sends that never block the loop."""

import asyncio
import fcntl
import os
import threading
import time
import unittest

from support import TempDirTest, kwelsp


def payload_for(seq, size):
    return bytes([seq % 251]) * size


def full_at_large_size(peer):
    """Gives the pipe the capacity a large frame raises it to, so that a
    pipe filled now stays full for a large frame too."""
    fcntl.fcntl(peer.fileno(), fcntl.F_SETPIPE_SZ, kwelsp._frame.LARGE_FRAME_PIPE)


class Threads(TempDirTest):
    def setUp(self):
        super().setUp()
        self.t = kwelsp.Transport(self.path("svc"))
        self.addCleanup(self.t.close)
        self.p = kwelsp.Peer(self.path("svc"))
        self.addCleanup(self.p.close)

    def test_two_threads_receiving_take_whole_frames(self):
        count, size = 4000, 16
        got = [[], []]
        errors = []

        def take(mine):
            try:
                while True:
                    m = self.t.receive(timeout=1)
                    mine.append(m)
            except kwelsp.Timeout:
                pass
            except Exception as e:
                errors.append(e)

        threads = [threading.Thread(target=take, args=(g,)) for g in got]
        for thread in threads:
            thread.start()
        # Another process writes, frame by frame: each frame wakes both
        # waiting threads at once.
        pid = os.fork()
        if pid == 0:
            try:
                for seq in range(count):
                    self.p.send(kwelsp.Header(LocalSequenceNumber=seq), payload_for(seq, size))
                    if seq % 8 == 0:
                        time.sleep(0.0002)
            finally:
                os._exit(0)
        os.waitpid(pid, 0)
        for thread in threads:
            thread.join(30)
        self.assertEqual(errors, [])
        frames = got[0] + got[1]
        self.assertEqual(sorted(m.header.LocalSequenceNumber for m in frames), list(range(count)))
        for m in frames:
            self.assertEqual(m.payload, payload_for(m.header.LocalSequenceNumber, size))
        for mine in got:  # each thread's frames in the order sent
            seqs = [m.header.LocalSequenceNumber for m in mine]
            self.assertEqual(seqs, sorted(seqs))

    def test_two_threads_sending_large_frames_on_one_peer(self):
        count, size = 150, 9000
        def send(first):
            for seq in range(first, count, 2):
                self.p.send(kwelsp.Header(LocalSequenceNumber=seq), payload_for(seq, size))
        threads = [threading.Thread(target=send, args=(i,)) for i in (0, 1)]
        for thread in threads:
            thread.start()
        seen = set()
        for _ in range(count):
            m = self.t.receive(timeout=10)
            self.assertEqual(m.payload, payload_for(m.header.LocalSequenceNumber, size))
            seen.add(m.header.LocalSequenceNumber)
        for thread in threads:
            thread.join(10)
        self.assertEqual(seen, set(range(count)))

    def test_close_from_another_thread_ends_a_wait(self):
        def receiving():
            t = kwelsp.Transport(self.path("a"))
            return t.receive, t.close

        def sending(size):
            def make():
                t = kwelsp.Transport(self.path(f"s{size}"))
                self.addCleanup(t.close)  # the reader stays: the pipe stays full
                p = kwelsp.Peer(self.path(f"s{size}"))
                full_at_large_size(p)
                while True:
                    try:
                        p.send(kwelsp.Header(), b"f" * 16, timeout=0)
                    except kwelsp.PipeFull:
                        break
                return lambda: p.send(kwelsp.Header(), b"x" * size), p.close
            return make

        def reading():
            t = kwelsp.Transport(self.path("r"))
            return kwelsp.Reader(t).read, t.close

        rows = [("receive", receiving), ("send", sending(100)), ("large send", sending(9000)),
                ("reader", reading)]
        for what, make in rows:
            with self.subTest(what=what):
                wait, close = make()
                outcome = []

                def run():
                    try:
                        wait()
                        outcome.append("returned")
                    except Exception as e:
                        outcome.append(e)
                thread = threading.Thread(target=run)
                thread.start()
                time.sleep(0.2)
                self.assertEqual(outcome, [])  # it waits
                start = time.monotonic()
                close()
                thread.join(5)
                self.assertLess(time.monotonic() - start, 2)
                self.assertEqual(len(outcome), 1)
                self.assertIsInstance(outcome[0], kwelsp.Closed)
                self.assertIsInstance(outcome[0], kwelsp.Error)
                self.assertIsInstance(outcome[0], ValueError)
        self.assertFalse(os.path.lexists(self.path("a")))
        self.assertFalse(os.path.lexists(self.path("r")))

    def test_a_closed_object_says_so(self):
        self.t.close()
        self.p.close()
        for call in (lambda: self.t.receive(0), lambda: self.t.fileno(),
                     lambda: self.p.send(kwelsp.Header()), lambda: self.p.fileno()):
            with self.assertRaises(kwelsp.Closed):
                call()


class Tasks(TempDirTest):
    def test_several_tasks_awaiting_one_transport_each_get_a_frame(self):
        async def scenario(t, p):
            loop = asyncio.get_running_loop()
            tasks = [asyncio.create_task(t.receive_async(timeout=5)) for _ in range(3)]
            await asyncio.sleep(0.1)
            for seq in range(3):
                loop.call_later(0.05 * seq, p.send, kwelsp.Header(LocalSequenceNumber=seq))
            return await asyncio.gather(*tasks)

        with kwelsp.Transport(self.path("svc")) as t, kwelsp.Peer(self.path("svc")) as p:
            got = asyncio.run(asyncio.wait_for(scenario(t, p), 10))
        self.assertEqual(sorted(m.header.LocalSequenceNumber for m in got), [0, 1, 2])

    def test_close_ends_the_waits_of_tasks(self):
        async def scenario(t):
            tasks = [asyncio.create_task(t.receive_async()) for _ in range(2)]
            await asyncio.sleep(0.1)
            t.close()
            return await asyncio.gather(*tasks, return_exceptions=True)

        t = kwelsp.Transport(self.path("svc"))
        outcomes = asyncio.run(asyncio.wait_for(scenario(t), 5))
        self.assertEqual([type(o) for o in outcomes], [kwelsp.Closed, kwelsp.Closed])
        self.assertFalse(os.path.lexists(self.path("svc")))

    def test_close_ends_the_wait_of_a_sending_task(self):
        async def scenario(p):
            full_at_large_size(p)
            while True:
                try:
                    await p.send_async(kwelsp.Header(), b"f" * 16, timeout=0)
                except kwelsp.PipeFull:
                    break
            tasks = [asyncio.create_task(p.send_async(kwelsp.Header(), b"x" * size))
                     for size in (100, 9000)]
            await asyncio.sleep(0.1)
            self.assertFalse(any(task.done() for task in tasks))  # they wait
            p.close()
            return await asyncio.gather(*tasks, return_exceptions=True)

        with kwelsp.Transport(self.path("svc")):
            p = kwelsp.Peer(self.path("svc"))
            outcomes = asyncio.run(asyncio.wait_for(scenario(p), 5))
        self.assertEqual([type(o) for o in outcomes], [kwelsp.Closed, kwelsp.Closed])

    def test_close_from_another_thread_ends_a_tasks_wait(self):
        t = kwelsp.Transport(self.path("svc"))

        async def scenario():
            threading.Timer(0.2, t.close).start()
            with self.assertRaises(kwelsp.Closed):
                await t.receive_async()
        asyncio.run(asyncio.wait_for(scenario(), 5))

    def test_send_async_waits_for_room_without_blocking_the_loop(self):
        for size in (16, 1000, 4096, 16384):
            with self.subTest(size=size):
                self.async_stream(size)

    def async_stream(self, size):
        count = max(100, 300000 // (size + 32))
        name = self.path("svc")

        async def scenario(t, p):
            ticks = 0
            done = False

            async def ticker():
                nonlocal ticks
                while not done:
                    ticks += 1
                    await asyncio.sleep(0.001)

            async def slow_reader():
                got = []
                while len(got) < count:
                    m = await t.receive_async(timeout=10)
                    got.append(m)
                    if len(got) % 32 == 0:
                        await asyncio.sleep(0.002)
                return got

            tick = asyncio.create_task(ticker())
            reading = asyncio.create_task(slow_reader())
            for seq in range(count):
                await p.send_async(kwelsp.Header(LocalSequenceNumber=seq),
                                   payload_for(seq, size), timeout=10)
            got = await reading
            done = True
            await tick
            return got, ticks

        with kwelsp.Transport(name) as t, kwelsp.Peer(name) as p:
            got, ticks = asyncio.run(scenario(t, p))
        self.assertEqual([m.header.LocalSequenceNumber for m in got], list(range(count)))
        self.assertTrue(all(m.payload == payload_for(i, size) for i, m in enumerate(got)))
        self.assertGreater(ticks, 5)  # the loop ran while sends waited

    def test_send_async_timeouts(self):
        name = self.path("svc")

        async def scenario(p):
            full_at_large_size(p)
            while True:
                try:
                    await p.send_async(kwelsp.Header(), b"f" * 16, timeout=0)
                except kwelsp.PipeFull:
                    break
            for size in (100, 9000):
                with self.assertRaises(kwelsp.PipeFull):
                    await p.send_async(kwelsp.Header(), b"x" * size, timeout=0)
                start = time.monotonic()
                with self.assertRaises(kwelsp.Timeout):
                    await p.send_async(kwelsp.Header(), b"x" * size, timeout=0.1)
                self.assertGreaterEqual(time.monotonic() - start, 0.1)

        with kwelsp.Transport(name) as t, kwelsp.Peer(name) as p:
            asyncio.run(scenario(p))
            while (m := t.receive(0)) is not None:
                self.assertEqual(m.payload, b"f" * 16)


if __name__ == "__main__":
    unittest.main()

"""kwelsp.Client in a loop that must never stall (try_send_request,
take_reply, max_pending), Service handlers that return the wrong thing or
are async def, and a reply's ReturnCode kept apart from local failures."""

import asyncio
import math
import os
import selectors
import subprocess
import sys
import threading
import time
import unittest

from support import PACKAGE_DIR, HOST_LIBRARY, TempDirTest, clean_environment

import kwelsp


class LoopTest(TempDirTest):
    """Reply FIFOs in the test's own directory."""

    def setUp(self):
        super().setUp()
        os.chmod(self.dir, 0o700)
        old = os.environ.get("XDG_RUNTIME_DIR")
        os.environ["XDG_RUNTIME_DIR"] = self.dir
        self.addCleanup(lambda: os.environ.__setitem__("XDG_RUNTIME_DIR", old)
                        if old is not None else os.environ.pop("XDG_RUNTIME_DIR", None))
        self.name = self.path("svc")


def tenfold(request):
    (n,) = request.decode("%L")
    return request.reply("%L", n * 10)


class OneLoopClient(LoopTest):
    def test_one_selector_serves_and_collects_every_reply(self):
        # The service and the client share one thread and one selector;
        # every request goes out without waiting, every reply comes out of
        # take_reply under its own number.
        with kwelsp.Service(self.name, tenfold) as service, kwelsp.Client(self.name) as client:
            fd = client.fileno()
            sel = selectors.DefaultSelector()
            sel.register(service.fileno(), selectors.EVENT_READ, "service")
            sel.register(client.fileno(), selectors.EVENT_READ, "client")
            sent, got, value = {}, {}, 0
            end = time.monotonic() + 20
            while (value < 1000 or sent) and time.monotonic() < end:
                for _ in range(40):
                    if value >= 1000:
                        break
                    try:
                        number = client.try_send_request(kwelsp.encode("%L", value))
                    except kwelsp.PipeFull:
                        break
                    sent[number] = value
                    value += 1
                for key, _ in sel.select(0.1):
                    if key.data == "service":
                        service.process_ready()
                    else:
                        while (taken := client.take_reply()) is not None:
                            number, message = taken
                            self.assertEqual(message.header.RemoteSequenceNumber, number)
                            got[number] = message.decode("%L")[0]
                            self.assertEqual(got[number], sent.pop(number) * 10)
                self.assertEqual(client.fileno(), fd)
            sel.close()
            self.assertEqual(len(got), 1000)
            self.assertEqual(sent, {})
            self.assertEqual(client.pending, 0)
            self.assertIsNone(client.take_reply())
            self.assertEqual(client.late_replies, 0)

    def test_try_send_request_never_waits(self):
        with kwelsp.Client(self.name) as client:
            start = time.monotonic()
            with self.assertRaises(kwelsp.NoReader):  # nothing at the name yet
                client.try_send_request(b"")
            unread = self.path("unread")
            os.mkfifo(unread)
            with kwelsp.Client(unread) as c2, self.assertRaises(kwelsp.NoReader):
                c2.try_send_request(b"")
            with kwelsp.Client(self.path("no-dir/svc")) as c3, \
                    self.assertRaises(kwelsp.NotFound):
                c3.try_send_request(b"")
            self.assertLess(time.monotonic() - start, 0.5)
            self.assertEqual(client.pending, 0)
        # A reader that never reads: the pipe fills, then nothing more goes
        # in, not a part of a request either.
        with kwelsp.Transport(self.name) as reader, kwelsp.Client(self.name) as client:
            big = b"x" * 3000
            numbers = []
            with self.assertRaises(kwelsp.PipeFull):
                while True:
                    numbers.append(client.try_send_request(big, kwelsp.Header(opCode=5)))
            self.assertGreater(len(numbers), 0)
            self.assertEqual(client.pending, len(numbers))
            frames = []
            while (m := reader.receive(0)) is not None:
                frames.append(m)
            self.assertEqual([m.header.opCode for m in frames], [5] * len(numbers))
            self.assertEqual([m.header.LocalSequenceNumber for m in frames], numbers)
            self.assertTrue(all(m.payload.endswith(big) for m in frames))

    def test_failures_come_out_of_take_reply_with_their_number(self):
        with kwelsp.Client(self.name) as client:
            service = kwelsp.Service(self.name, tenfold)
            numbers = [client.try_send_request(kwelsp.encode("%L", i)) for i in range(5)]
            service.process_ready()  # all five answered
            unanswered = [client.try_send_request(kwelsp.encode("%L", i)) for i in range(3)]
            service.close()  # gone with three requests in its pipe
            replies, failures = {}, {}
            end = time.monotonic() + 10
            while len(replies) + len(failures) < 8 and time.monotonic() < end:
                try:
                    taken = client.take_reply()
                except kwelsp.ReaderGone as e:
                    failures[e.request] = e
                    continue
                if taken is None:
                    time.sleep(0.002)
                    continue
                replies[taken[0]] = taken[1].decode("%L")[0]
            self.assertEqual(replies, {n: i * 10 for i, n in enumerate(numbers)})
            self.assertEqual(sorted(failures), unanswered)
            self.assertEqual(client.pending, 0)

    def test_take_reply_raises_passed_deadlines_after_the_replies(self):
        def mute(request):
            return None if request.op == 1 else kwelsp.Reply(b"answered", request.op)

        with kwelsp.Service(self.name, mute) as service, kwelsp.Client(self.name) as client:
            late = client.send_request(op=1, timeout=0.1)
            early = client.send_request(op=1, timeout=0.05)
            forever = client.try_send_request(b"", kwelsp.Header(opCode=1))
            answered = client.send_request(timeout=0.05)
            collected = client.send_request(op=1, timeout=0.05)
            client.cancel(collected)
            self.assertIsNone(client.take_reply())  # nothing yet, no deadline passed
            service.run(0.02)
            time.sleep(0.15)
            out = []
            while True:
                try:
                    taken = client.take_reply()
                except kwelsp.Timeout as e:
                    out.append((e.request, "timed out"))
                    continue
                if taken is None:
                    break
                out.append((taken[0], taken[1].payload))
            self.assertEqual(out, [(answered, b"answered"), (early, "timed out"),
                                   (late, "timed out")])
            self.assertEqual(client.pending, 1)  # the one without a deadline
            client.cancel(forever)

    def test_max_pending_bounds_every_way_of_sending(self):
        def mute(request):
            return None if request.op == 1 else request.reply()

        with kwelsp.Service(self.name, mute) as service, \
                kwelsp.Client(self.name, max_pending=2) as client:
            first = client.try_send_request(b"", kwelsp.Header(opCode=1))
            client.send_request(op=1, timeout=5)
            self.assertEqual(client.pending, 2)
            with self.assertRaises(kwelsp.TooManyPending):
                client.try_send_request(b"")
            with self.assertRaises(kwelsp.TooManyPending):
                client.send_request(timeout=1)
            with self.assertRaises(kwelsp.TooManyPending):
                client.call(timeout=1)
            with self.assertRaises(kwelsp.TooManyPending):
                asyncio.run(client.call_async(timeout=1))
            self.assertEqual(client.pending, 2)
            client.cancel(first)
            loop = threading.Thread(target=service.run, args=(2,))
            loop.start()
            try:
                self.assertEqual(client.call(timeout=5), ())
            finally:
                service.stop()
                loop.join()
        for bad in (0, -1, 1.5, True):
            with self.subTest(max_pending=bad), self.assertRaises(ValueError):
                kwelsp.Client(self.name, max_pending=bad)

    def test_a_return_code_of_the_service_is_not_a_local_failure(self):
        def answer(request):
            (code,) = request.decode("%L")
            return request.reply(return_code=code)

        with kwelsp.Service(self.name, answer) as service, kwelsp.Client(self.name) as client:
            loop = threading.Thread(target=service.run)
            loop.start()
            try:
                with self.assertRaises(kwelsp.RemoteError) as caught:
                    client.call("%L", -3001, timeout=5)  # LSP_ERROR_NOT_FOUND, from the service
                self.assertNotIsInstance(caught.exception, OSError)
                self.assertEqual(caught.exception.code, -3001)
                self.assertIn("the service answered ReturnCode -3001", str(caught.exception))
                self.assertNotIn(self.name, str(caught.exception))
                with self.assertRaises(kwelsp.BadData):
                    client.call("%L", -105, timeout=5)
                self.assertEqual(client.call("%L", 0, timeout=5), ())
            finally:
                service.stop()
                loop.join()


class MissingDirectory(LoopTest):
    def test_a_service_in_a_directory_that_does_not_exist_fails_at_once(self):
        missing = self.path("no-such-dir")
        with kwelsp.Client(os.path.join(missing, "svc")) as client:
            start = time.monotonic()
            for call in (lambda: client.call(timeout=5),
                         lambda: asyncio.run(client.call_async(timeout=5)),
                         lambda: client.try_send_request(b"")):
                with self.assertRaises(kwelsp.NotFound) as caught:
                    call()
                self.assertEqual(caught.exception.filename, missing)
                self.assertIn("directory", str(caught.exception))
            self.assertLess(time.monotonic() - start, 2)
            os.mkdir(missing)
            with self.assertRaises(kwelsp.Timeout):  # there now: waited for as before
                client.call(timeout=0.05)


class Handlers(LoopTest):
    def serve_in_thread(self, service, runner="run"):
        if runner == "run":
            thread = threading.Thread(target=service.run)
        else:
            thread = threading.Thread(target=lambda: asyncio.run(service.run_async()))
        thread.start()

        def stop():
            service.stop()
            thread.join()
        self.addCleanup(stop)

    def test_a_handler_returning_something_else_gets_bad_data_and_the_service_goes_on(self):
        # The typical slip: `return a + b`. The caller gets -105 at once, one
        # line on standard error names what came back, the next call works.
        code = f"""
import asyncio, os, sys, threading
sys.path.insert(0, {PACKAGE_DIR!r})
import kwelsp
os.environ["XDG_RUNTIME_DIR"] = {self.dir!r}
def add(request):
    a, b = request.decode("%L%L")
    return a + b if a else request.reply("%L", b)
async def add_async(request):
    return add(request)
for runner, handler in (("run", add), ("run_async", add), ("run_async", add_async),
                        ("run", add_async)):
    name = os.path.join({self.dir!r}, "svc-" + runner + handler.__name__)
    service = kwelsp.Service(name, handler)
    if runner == "run":
        thread = threading.Thread(target=service.run)
    else:
        thread = threading.Thread(target=lambda: asyncio.run(service.run_async()))
    thread.start()
    with kwelsp.Client(name) as client:
        try:
            client.call("%L%L", 2, 3, reply="%L", timeout=5)
        except kwelsp.BadData as e:
            print(runner, handler.__name__, "BadData", e.code, flush=True)
        try:
            print(runner, handler.__name__, "next",
                  client.call("%L%L", 0, 7, reply="%L", timeout=5), flush=True)
        except kwelsp.BadData as e:
            print(runner, handler.__name__, "next BadData", e.code, flush=True)
    service.stop()
    thread.join()
    print(runner, handler.__name__, "failed", service.stats["failed_handlers"], flush=True)
    service.close()
"""
        env = clean_environment(KWELSP_LIBRARY=HOST_LIBRARY)
        run = subprocess.run([sys.executable, "-W", "error", "-c", code], env=env,
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        out = run.stdout.splitlines()
        for runner, handler in (("run", "add"), ("run_async", "add"),
                                ("run_async", "add_async")):
            with self.subTest(runner=runner, handler=handler):
                self.assertIn(f"{runner} {handler} BadData -105", out)
                self.assertIn(f"{runner} {handler} next (7,)", out)
                self.assertIn(f"{runner} {handler} failed 1", out)
        # An async def under run() returns a coroutine every time: each call
        # is answered -105, and the coroutine is closed, never left pending.
        self.assertIn("run add_async BadData -105", out)
        self.assertIn("run add_async next BadData -105", out)
        self.assertIn("run add_async failed 2", out)
        lines = run.stderr.splitlines()
        self.assertEqual(len(lines), 5, run.stderr)
        for line in lines[:3]:
            self.assertRegex(line, r"^kwelsp.Service .*: the handler returned 5 \(int\), not a "
                             r"Reply or None: request \d+ answered with ReturnCode -105$")
        for line in lines[3:]:
            self.assertRegex(line, r"the handler returned <coroutine object .*\(coroutine\), "
                             r"not a Reply or None \(an async def handler needs run_async\): "
                             r"request \d+ answered")

    def test_async_handlers_are_awaited_several_at_once_within_the_bound(self):
        running = {"now": 0, "most": 0}

        async def slow(request):
            running["now"] += 1
            running["most"] = max(running["most"], running["now"])
            await asyncio.sleep(0.05)
            running["now"] -= 1
            (n,) = request.decode("%L")
            return request.reply("%L", n + 1)

        async def main():
            service = kwelsp.Service(self.name, slow, max_concurrent=8)
            serving = asyncio.ensure_future(service.run_async())
            with kwelsp.Client(self.name) as client:
                start = time.monotonic()
                results = await asyncio.gather(*(client.call_async("%L", i, reply="%L", timeout=20)
                                                 for i in range(40)))
                took = time.monotonic() - start
            service.stop()
            await serving
            service.close()
            return results, took

        results, took = asyncio.run(main())
        self.assertEqual(results, [(i + 1,) for i in range(40)])
        self.assertEqual(running["most"], 8)
        # 40 handlers of 50 ms, 8 at a time: five rounds, not forty.
        self.assertLess(took, 40 * 0.05)
        with self.assertRaises(ValueError):
            kwelsp.Service(self.path("other"), slow, max_concurrent=0)


class Waits(LoopTest):
    def test_receive_takes_infinity_as_no_timeout(self):
        with kwelsp.Transport(self.name) as t, kwelsp.Peer(self.name) as p:
            timer = threading.Timer(0.05, lambda: p.send(kwelsp.Header(opCode=3), b"late"))
            timer.start()
            try:
                message = t.receive(math.inf)
            finally:
                timer.join()
            self.assertEqual((message.header.opCode, message.payload), (3, b"late"))
            p.send(kwelsp.Header(), b"x", math.inf)
            self.assertEqual(t.receive(math.inf).payload, b"x")


if __name__ == "__main__":
    unittest.main()

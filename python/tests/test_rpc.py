"""kwelsp.Client and kwelsp.Service: against the C++ service and clients
of the host and i386 builds (rpc_peer, rpc_c_client) and against each
other, with services killed and restarted and clients that stop reading."""

import asyncio
import os
import signal
import stat
import subprocess
import threading
import time
import unittest

from support import HOST_BUILD, I386_BUILD, TempDirTest, require_file

import kwelsp
from kwelsp import rpc

HOST_PEER = os.path.join(HOST_BUILD, "tests", "rpc_peer")
I386_PEER = os.path.join(I386_BUILD, "tests", "rpc_peer")
HOST_C_CLIENT = os.path.join(HOST_BUILD, "tests", "rpc_c_client")


class RpcTest(TempDirTest):
    """Reply FIFOs in the test's own directory."""

    def setUp(self):
        super().setUp()
        os.chmod(self.dir, 0o700)
        old = os.environ.get("XDG_RUNTIME_DIR")
        os.environ["XDG_RUNTIME_DIR"] = self.dir
        self.addCleanup(self._restore, old)
        self.replies = os.path.join(self.dir, "kwelsp")
        self.name = self.path("svc")
        self.services = []

    @staticmethod
    def _restore(old):
        if old is None:
            os.environ.pop("XDG_RUNTIME_DIR", None)
        else:
            os.environ["XDG_RUNTIME_DIR"] = old

    def left(self):
        return sorted(f for f in os.listdir(self.replies) if f.startswith("reply-")) \
            if os.path.isdir(self.replies) else []

    def start_cxx_service(self, peer=HOST_PEER):
        require_file(peer, "the service")
        p = subprocess.Popen([peer, "serve", self.name], stdout=subprocess.PIPE)
        self.addCleanup(self._end, p)
        self.services.append(p)
        self.assertEqual(p.stdout.readline(), b"ready\n")
        return p

    def end_services(self):
        for p in self.services:
            self._end(p)
        self.services = []

    services = []

    @staticmethod
    def _end(p):
        if p.poll() is None:
            p.kill()
        p.wait()
        if p.stdout:
            p.stdout.close()


class ClientAgainstCxxService(RpcTest):

    def test_calls_of_both_architectures_are_answered(self):
        for peer in (HOST_PEER, I386_PEER):
            with self.subTest(peer=peer):
                service = self.start_cxx_service(peer)
                with kwelsp.Client(self.name) as client:
                    for i in range(300):
                        self.assertEqual(client.call("%L%S", i, f"t{i}", reply="%L%S"),
                                         (3 * i + 1, f"t{i}!"))
                    number = client.send_request(kwelsp.encode("%L%S", 1, "raw"), op=9)
                    message = client.wait_reply(number)
                    self.assertEqual(message.header.opCode, 9)
                    self.assertEqual(message.header.RemoteSequenceNumber, number)
                self.assertEqual(self.left(), [])
                service.terminate()
                self.assertEqual(service.wait(), 0)

    def test_calls_in_flight_on_asyncio_are_matched_by_number(self):
        self.start_cxx_service()

        async def main(client):
            got = await asyncio.gather(*[client.call_async("%L%S", i, "a", reply="%L%S")
                                         for i in range(100)])
            self.assertEqual([g[0] for g in got], [3 * i + 1 for i in range(100)])

        with kwelsp.Client(self.name) as client:
            asyncio.run(main(client))
            self.assertEqual(client.pending, 0)

    def test_killed_service_fails_the_call_at_once_and_a_restart_answers(self):
        for resend in (False, True):
            with self.subTest(resend=resend):
                mute = self.start_cxx_service()
                mute.send_signal(signal.SIGSTOP)  # takes no request
                client = kwelsp.Client(self.name, resend_after_restart=resend)
                self.addCleanup(client.close)
                number = client.send_request(kwelsp.encode("%L%S", 5, "five"), timeout=20)
                threading.Timer(0.2, mute.kill).start()
                start = time.monotonic()
                if resend:
                    def restart():
                        mute.wait()
                        self.start_cxx_service()
                    threading.Timer(0.4, restart).start()
                    reply = client.wait_reply(number)
                    self.assertEqual(reply.decode("%L%S"), (16, "five!"))
                    self.assertEqual(client.resent, 1)
                else:
                    with self.assertRaises(kwelsp.ReaderGone):
                        client.wait_reply(number)
                    self.assertLess(time.monotonic() - start, 10)
                    mute.wait()
                    self.start_cxx_service()
                self.assertEqual(client.call("%L%S", 1, "one", reply="%L%S", timeout=20),
                                 (4, "one!"))
                client.close()
                self.end_services()

    def test_client_started_before_its_service_waits_for_it(self):
        with kwelsp.Client(self.name) as client:
            threading.Timer(1.0, self.start_cxx_service).start()
            self.assertEqual(client.call("%L%S", 2, "x", reply="%L%S", timeout=10), (7, "x!"))
            with kwelsp.Client(self.path("nobody")) as lonely, \
                    self.assertRaises(kwelsp.Timeout):
                lonely.call("%L", 1, timeout=0.1)


class ServiceAgainstCxxClients(RpcTest):

    def test_cxx_and_c_clients_of_both_architectures_are_answered(self):
        def answer(request):
            n, text = request.decode("%L%S")
            return request.reply("%L%S", 3 * n + 1, text + "!")

        service = kwelsp.Service(self.name, answer)
        self.addCleanup(service.close)
        loop = threading.Thread(target=service.run)
        loop.start()
        try:
            for peer in (HOST_PEER, I386_PEER):
                require_file(peer, "the client")
            os.makedirs(self.replies, mode=0o700, exist_ok=True)
            clients = [subprocess.Popen([peer, "client", self.name, "300", "5000"],
                                        stdout=subprocess.PIPE)
                       for peer in (HOST_PEER, I386_PEER, HOST_PEER)]
            clients.append(subprocess.Popen([HOST_C_CLIENT, self.name, "300", "5000",
                                             self.replies], stdout=subprocess.PIPE))
            for c in clients:
                out, _ = c.communicate(timeout=120)
                self.assertEqual(c.returncode, 0, out)
                self.assertIn(b"ok=300 gone=0 timedout=0 bad=0", out)
        finally:
            service.stop()
            loop.join()
        self.assertEqual(service.stats["replies"], 1200)
        self.assertEqual(self.left(), [])

    def test_frames_outside_the_convention_and_failing_handlers(self):
        def strict(request):
            (n,) = request.decode("%L")
            return request.reply("%L", n)

        with kwelsp.Service(self.name, strict) as service, \
                kwelsp.Client(self.name) as client:
            with kwelsp.Peer(self.name) as plain:
                plain.send(kwelsp.Header(), b"no reply name")
                plain.send(kwelsp.Header(), b"/run/other-service\0" + kwelsp.encode("%L", 1))
            loop = threading.Thread(target=service.run)
            loop.start()
            try:
                with self.assertRaises(kwelsp.BadData):
                    client.call(reply="%L", timeout=5)  # no field to decode
                self.assertEqual(client.call("%L", 8, reply="%L", timeout=5), (8,))
            finally:
                service.stop()
                loop.join()
            self.assertEqual(service.stats["malformed"], 2)
            self.assertEqual(service.stats["failed_handlers"], 1)


class ClientAndService(RpcTest):

    def test_a_reply_directory_open_to_others_is_left_for_a_private_one(self):
        os.makedirs(self.replies, mode=0o700)
        os.chmod(self.replies, 0o770)
        with self.assertRaises(PermissionError):
            rpc.user_directory()
        for bad in ("open to the group", "a link"):
            with self.subTest(bad):
                if bad == "a link":
                    os.rmdir(self.replies)
                    os.symlink(self.dir, self.replies)
                with kwelsp.Client(self.name) as client:
                    private = os.path.dirname(client.reply_name)
                    self.assertNotEqual(private, self.replies)
                    st = os.lstat(private)
                    self.assertTrue(stat.S_ISDIR(st.st_mode))
                    self.assertEqual(stat.S_IMODE(st.st_mode), 0o700)
                    self.assertEqual(st.st_uid, os.geteuid())
                    self.assertFalse([f for f in os.listdir(self.dir) if f.startswith("reply-")])
                self.assertFalse(os.path.exists(private), "the private directory was left")

    def test_stale_reply_fifos_go_at_the_next_start(self):
        child = os.fork()
        if child == 0:
            os._exit(0)
        os.waitpid(child, 0)
        os.makedirs(self.replies, mode=0o700)
        stale = os.path.join(self.replies, f"reply-{child}-1-1")
        reused = os.path.join(self.replies, f"reply-{os.getpid()}-1-2")
        other = os.path.join(self.replies, f"other-{child}-1-1")
        for path in (stale, reused, other):
            os.mkfifo(path, 0o600)
        with kwelsp.Client(self.name) as client:
            self.assertFalse(os.path.exists(stale))
            self.assertFalse(os.path.exists(reused))
            self.assertTrue(os.path.exists(other))
            st = os.lstat(client.reply_name)
            self.assertTrue(stat.S_ISFIFO(st.st_mode))
            self.assertEqual(st.st_mode & 0o777, 0o600)
        self.assertEqual(self.left(), [])

    def test_service_on_asyncio_with_a_silent_client(self):
        """A client that stops reading gets queued, then dropped replies; the
        others are answered; the service's queue stays bounded."""
        def big(request):
            return rpc.Reply(b"r" * 1000, request.op)

        service = kwelsp.Service(self.name, big, max_queued=8, unread_after=0.3)

        async def main():
            runner = asyncio.ensure_future(service.run_async())
            # A C++ client that sends 400 requests and reads nothing.
            silent = await asyncio.create_subprocess_exec(HOST_PEER, "silent", self.name, "400",
                                                          stdout=subprocess.PIPE)
            self.assertTrue((await silent.stdout.readline()).startswith(b"sent="))
            busy = kwelsp.Client(self.name)
            for _ in range(100):
                message = await busy.request_async(b"x", timeout=5)
                self.assertEqual(len(message.payload), 1000)
            await asyncio.sleep(0.6)
            service.stop()
            await runner
            busy.close()
            silent.kill()
            await silent.wait()

        asyncio.run(main())
        self.assertGreater(service.stats["dropped"], 0)
        self.assertLessEqual(service.stats["queued"], 400)
        self.assertGreaterEqual(service.stats["evicted"], 1)
        self.assertEqual(service.stats["requests"], 500)
        service.close()

    def test_late_replies_are_dropped_and_counted(self):
        held = []

        def slow(request):
            if request.op == 1:
                held.append(request.defer())
                return None
            for token in held:
                service.reply(token, rpc.Reply())
            held.clear()
            return request.reply("%L", 5)

        service = kwelsp.Service(self.name, slow)
        self.addCleanup(service.close)
        loop = threading.Thread(target=service.run)
        loop.start()
        try:
            with kwelsp.Client(self.name) as client:
                with self.assertRaises(kwelsp.Timeout):
                    client.request(op=1, timeout=0.2)
                self.assertEqual(client.call(reply="%L"), (5,))
                self.assertEqual(client.late_replies, 1)
        finally:
            service.stop()
            loop.join()


if __name__ == "__main__":
    unittest.main()

"""The module against programs of the C library: a Python service answering a
C client (built here as a 64-bit and a 32-bit program), and a Python client
talking to the 32-bit build's `kwelsp echo` service."""

import os
import stat
import subprocess
import threading
import time
import unittest

from support import (HOST_BUILD, I386_BUILD, ROOT, TempDirTest, elf_class, kwelsp,
                     require_file)

HERE = os.path.dirname(os.path.abspath(__file__))
REQUESTS = 5


def serve(name, replies_name, count, ready, failures):
    """A Python service on the published transport `name`: answers each
    %L%S%B request on the client's FIFO with the number negated, the text in
    capitals and the flag inverted, opCode 2, the request's sequence
    number."""
    try:
        with kwelsp.Transport(name) as service:
            ready.set()
            peer = None
            for _ in range(count):
                request = service.receive(timeout=20)
                number, text, flag = request.decode("%L%S%B")
                if peer is None:
                    peer = kwelsp.Peer(replies_name)
                reply = kwelsp.Header(SrcHandle=service.fileno(), opCode=2,
                                      LocalSequenceNumber=request.header.LocalSequenceNumber)
                peer.send(reply, kwelsp.encode("%L%S%B", -number, text.upper(), not flag))
            if peer is not None:
                peer.close()
    except Exception as e:  # reported by the test, which runs in another thread
        failures.append(e)
        ready.set()


class PythonServiceCClient(TempDirTest):
    def build_client(self, bits, build):
        library_dir = os.path.join(build, "transport")
        require_file(os.path.join(library_dir, "libkwelsptransport.so.0"), "the library")
        out = self.path(f"c_requester{bits}")
        flags = ["-m32"] if bits == 32 else []
        subprocess.run([os.environ.get("CC", "cc"), *flags, "-std=c99", "-pedantic", "-Wall",
                        "-Wextra", "-Werror", "-I", os.path.join(ROOT, "include"),
                        os.path.join(HERE, "c_requester.c"), "-L", library_dir,
                        "-lkwelsptransport", f"-Wl,-rpath,{library_dir}", "-o", out],
                       check=True)
        self.assertEqual(elf_class(out), bits)
        return out

    def exchange(self, bits, build):
        client = self.build_client(bits, build)
        service_name, replies_name = self.path("service"), self.path("replies")
        failures = []
        ready = threading.Event()
        thread = threading.Thread(target=serve, args=(service_name, replies_name, REQUESTS,
                                                      ready, failures))
        thread.start()
        self.assertTrue(ready.wait(10))
        try:
            run = subprocess.run([client, service_name, replies_name, str(REQUESTS)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 timeout=60)
        finally:
            thread.join(30)
        self.assertEqual(failures, [])
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        lines = run.stdout.splitlines()
        self.assertEqual(lines[0], '#1 lsn=1 op=2 L=1500 S="REQUEST 1" B=0')
        self.assertEqual(lines[-1], f"{REQUESTS} of {REQUESTS} replies matched ({bits}-bit client)")
        # Both names went with their owners.
        self.assertEqual(os.listdir(self.dir), [os.path.basename(client)])

    def test_a_64_bit_c_client(self):
        self.exchange(64, HOST_BUILD)

    def test_a_32_bit_c_client(self):
        self.exchange(32, I386_BUILD)


class PythonClient32BitService(TempDirTest):
    def test_the_32_bit_echo_service_answers(self):
        tool = os.path.join(I386_BUILD, "tools", "kwelsp")
        require_file(tool, "the 32-bit tool")
        self.assertEqual(elf_class(tool), 32)
        requests, replies = self.path("requests"), self.path("replies")
        payloads = [b"", kwelsp.encode("%L%S%B", 42, "abc", True), bytes(range(256)) * 64,
                    b"\xff" * 16384]
        with kwelsp.Transport(replies) as inbox:
            # The service publishes its request FIFO and removes it on exit;
            # the reply FIFO is ours and stays until we close it.
            echo = subprocess.Popen([tool, "echo", requests, replies, "--mkfifo",
                                     "--count", str(len(payloads))],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.addCleanup(lambda: echo.poll() is None and echo.kill())
            deadline = time.monotonic() + 10
            while not (os.path.exists(requests) and stat.S_ISFIFO(os.stat(requests).st_mode)):
                self.assertLess(time.monotonic(), deadline, "the service did not start")
                time.sleep(0.01)
            with kwelsp.Peer(requests) as service:
                for i, payload in enumerate(payloads):
                    sent = kwelsp.Header(SrcHandle=inbox.fileno(), LocalSequenceNumber=i,
                                         RemoteSequenceNumber=-i, opCode=0x80000000 + i,
                                         ReturnCode=-3, Data=0x12345678)
                    service.send(sent, payload)
                    reply = inbox.receive(timeout=10)
                    self.assertEqual(reply.payload, payload)
                    for field in ("SrcHandle", "LocalSequenceNumber", "RemoteSequenceNumber",
                                  "opCode", "ReturnCode", "Data"):
                        self.assertEqual(getattr(reply.header, field), getattr(sent, field),
                                         field)
                    self.assertEqual(reply.header.DataLength, len(payload))
            out, err = echo.communicate(timeout=10)
        self.assertEqual(echo.returncode, 0, err)
        self.assertEqual(os.listdir(self.dir), [])


if __name__ == "__main__":
    unittest.main()

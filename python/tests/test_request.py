"""The request convention between users: first request numbers (how they
count on is tests/cases/request.json, read by test_cases.py), reply names
that cannot be guessed, a forged reply and a squatted reply directory
carried out as throwaway users, and a Service that notices its name was
taken."""

import os
import re
import stat
import threading
import time
import unittest

from support import TempDirTest, kwelsp, become_and_run, run_as, users_or_skip

from kwelsp import _request


class RequestNumbers(unittest.TestCase):
    def test_a_first_number_is_random_and_positive(self):
        firsts = {_request.first_request_number() for _ in range(64)}
        self.assertTrue(all(0 < n <= 0x7FFFFFFF for n in firsts))
        self.assertGreater(len(firsts), 60)

    def test_threads_never_get_the_same_number(self):
        numbers = _request.RequestNumbers(0x7FFFFFFF - 5000)
        taken = []

        def take():
            mine = [numbers.take() for _ in range(2500)]
            taken.extend(mine)
        threads = [threading.Thread(target=take) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(len(set(taken)), 10000)
        self.assertTrue(all(n > 0 for n in taken), "a number left the positive range")


class RequestTest(TempDirTest):
    def setUp(self):
        super().setUp()
        os.chmod(self.dir, 0o700)
        old = os.environ.get("XDG_RUNTIME_DIR")
        os.environ["XDG_RUNTIME_DIR"] = self.dir
        self.addCleanup(self._restore, "XDG_RUNTIME_DIR", old)
        self.name = self.path("svc")

    @staticmethod
    def _restore(variable, old):
        if old is None:
            os.environ.pop(variable, None)
        else:
            os.environ[variable] = old

    def serve_in_thread(self, service):
        thread = threading.Thread(target=service.run)
        thread.start()

        def stop():
            service.stop()
            thread.join()
            service.close()
        self.addCleanup(stop)

    def shared_tmp(self):
        """A directory as /tmp (root's, 1777) inside the test's own, which
        other users may reach."""
        os.chmod(self.dir, 0o711)
        shared = self.path("tmp")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        return shared


class ReplyNames(RequestTest):
    def test_reply_names_carry_128_random_bits(self):
        shape = re.compile(r"reply-(\d+)-(\d+)-([0-9a-f]{32})")
        randoms = set()
        for _ in range(8):
            with kwelsp.Client(self.name) as client:
                match = shape.fullmatch(os.path.basename(client.reply_name))
                self.assertIsNotNone(match, client.reply_name)
                self.assertEqual(int(match.group(1)), os.getpid())
                self.assertEqual(int(match.group(2)), _request.start_time(os.getpid()))
                randoms.add(match.group(3))
        self.assertEqual(len(randoms), 8)

    def test_another_user_cannot_forge_the_reply_to_a_pending_call(self):
        users = users_or_skip(self, 2)
        victim, attacker = users[0], users[1]
        shared = self.shared_tmp()
        waiting = []
        service = None

        def handler(request):
            if request.op == 1:
                waiting.append(request.defer())
                return None
            # The attacker's request is answered first, then the balances.
            service.reply(request.defer(), kwelsp.Reply(request.payload, request.op))
            for token in waiting:
                service.reply(token, kwelsp.Reply(kwelsp.encode("%S", "balance=100"), token.op))
            waiting.clear()
            return None
        service = kwelsp.Service(self.name, handler, mode=0o666)
        self.serve_in_thread(service)
        ready_r, ready_w = os.pipe()

        def victim_calls():
            os.close(ready_r)
            os.environ.pop("XDG_RUNTIME_DIR", None)
            os.environ["TMPDIR"] = shared
            import tempfile
            tempfile.tempdir = None
            with kwelsp.Client(self.name) as client:
                number = client.send_request(op=1, timeout=10)
                os.write(ready_w, b"x")
                (balance,) = kwelsp.decode("%S", client.wait_reply(number).payload)
                print("victim got", balance)
                return 0 if balance == "balance=100" else 1
        pid = os.fork()
        if pid == 0:
            os._exit(become_and_run(victim, victim_calls))
        os.close(ready_w)
        self.assertEqual(os.read(ready_r, 1), b"x")
        os.close(ready_r)

        def attacker_forges():
            # What the attacker learns from /proc, and the numbering a fixed
            # one would start with.
            guess = os.path.join(shared, f"kwelsp-{victim[1]}",
                                 f"reply-{pid}-{_request.start_time(pid)}-1")
            with kwelsp.Peer(self.name) as peer:
                payload = guess.encode() + b"\0" + kwelsp.encode("%S", "balance=999999")
                peer.send(kwelsp.Header(opCode=2, LocalSequenceNumber=1), payload, 5)
        self.assertEqual(run_as(attacker, attacker_forges), 0, "the attacker could not send")
        _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, "the victim took a forged reply")

    def test_a_squatted_reply_directory_is_left_for_a_private_one(self):
        users = users_or_skip(self, 2)
        victim, attacker = users[0], users[1]
        shared = self.shared_tmp()
        self.serve_in_thread(kwelsp.Service(
            self.name, lambda r: r.reply("%L", sum(r.decode("%L%L"))), mode=0o666))
        fixed = os.path.join(shared, f"kwelsp-{victim[1]}")
        theirs = os.path.join(shared, "theirs")
        for squat in ("a directory made first", "a link planted"):
            with self.subTest(squat):
                if os.path.islink(fixed):
                    os.unlink(fixed)
                elif os.path.isdir(fixed):
                    os.rmdir(fixed)

                def take_the_name():
                    if squat == "a link planted":
                        os.makedirs(theirs, exist_ok=True)
                        os.chmod(theirs, 0o777)
                        os.symlink(theirs, fixed)
                    else:
                        os.mkdir(fixed)
                        os.chmod(fixed, 0o777)
                self.assertEqual(run_as(attacker, take_the_name), 0)

                def call():
                    os.environ.pop("XDG_RUNTIME_DIR", None)
                    os.environ["TMPDIR"] = shared
                    import tempfile
                    tempfile.tempdir = None
                    with kwelsp.Client(self.name) as client:
                        private = os.path.dirname(client.reply_name)
                        st = os.lstat(private)
                        if private == fixed or private.startswith(fixed + "/") or \
                                not stat.S_ISDIR(st.st_mode) or st.st_uid != os.geteuid() or \
                                stat.S_IMODE(st.st_mode) != 0o700:
                            return 1
                        if client.call("%L%L", 40, 2, reply="%L") != (42,):
                            return 1
                    return 3 if os.path.exists(private) else 0
                self.assertEqual(run_as(victim, call), 0)
                self.assertFalse(os.path.isdir(theirs) and os.listdir(theirs))

    def test_a_client_refuses_a_service_fifo_another_user_planted(self):
        users = users_or_skip(self, 1)
        attacker = users[0]
        shared = self.shared_tmp()
        planted = os.path.join(shared, "svc")
        go_r, go_w = os.pipe()

        def plant_and_read():
            os.close(go_w)
            os.mkfifo(planted, 0o622)
            os.chmod(planted, 0o622)
            fd = os.open(planted, os.O_RDWR | os.O_NONBLOCK)
            os.read(go_r, 1)
            os.close(fd)
        pid = os.fork()
        if pid == 0:
            os._exit(become_and_run(attacker, plant_and_read))
        os.close(go_r)
        try:
            for _ in range(500):
                if os.path.exists(planted):
                    break
                time.sleep(0.01)
            with kwelsp.Client(planted) as client:
                with self.assertRaises(kwelsp.ForeignOwner) as caught:
                    client.call("%S", "password=hunter2", timeout=2)
                self.assertEqual(caught.exception.owner, attacker[1])
                self.assertIn(f"uid {attacker[1]} ({attacker[0]})", str(caught.exception))
            # Named its owner, the request goes; that user's service cannot
            # open the caller's private reply FIFO, so no reply comes.
            for owner in (attacker[0], attacker[1]):
                with kwelsp.Client(planted, service_owner=owner) as client:
                    with self.assertRaises(kwelsp.Timeout):
                        client.call("%S", "meant", timeout=0.3)
        finally:
            os.write(go_w, b"x")
            os.close(go_w)
            os.waitpid(pid, 0)


class NameWatch(RequestTest):
    def test_run_raises_name_lost_once_the_name_is_taken(self):
        for runner in ("run", "run_async"):
            with self.subTest(runner):
                service = kwelsp.Service(self.name, lambda r: r.reply("%S", "up"))
                outcome = {}

                def work():
                    try:
                        if runner == "run":
                            service.run()
                        else:
                            import asyncio
                            asyncio.run(service.run_async())
                    except kwelsp.NameLost as e:
                        outcome["lost"] = time.monotonic()
                        outcome["error"] = e
                thread = threading.Thread(target=work)
                thread.start()
                with kwelsp.Client(self.name) as client:
                    self.assertEqual(client.call(reply="%S"), ("up",))
                self.assertTrue(service.name_held())
                taken = time.monotonic()
                os.rename(self.name, self.path("aside"))
                os.mkfifo(self.name, 0o600)  # someone else's now
                thread.join(5)
                if thread.is_alive():
                    service.stop()
                    thread.join()
                    self.fail("run did not notice the name was taken")
                self.assertIn("lost", outcome)
                self.assertLess(outcome["lost"] - taken, 2.0)
                self.assertIn("no longer names", str(outcome["error"]))
                self.assertFalse(service.name_held())
                service.close()
                self.assertTrue(stat.S_ISFIFO(os.lstat(self.name).st_mode),
                                "the FIFO now at the name was removed")
                os.unlink(self.name)
                os.unlink(self.path("aside"))


if __name__ == "__main__":
    unittest.main()

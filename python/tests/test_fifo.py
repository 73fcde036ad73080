"""Publishing and removing names: what a Transport finds at its name and
what it does with it, that only the process that made a name removes it
(never a forked child), directories others may swap names in, stale
temporaries, and how a Peer fails on a name that is no FIFO or a FIFO
another user planted (carried out as throwaway users)."""

import fcntl
import os
import stat
import struct
import subprocess
import sys
import threading
import time
import unittest
import warnings

from support import ROOT, TempDirTest, kwelsp, become_and_run, run_as, users_or_skip


def fork_and(action):
    """Runs action() in a forked child that then ends with os._exit (0 on
    success, 1 if action raised); returns the child's exit status."""
    pid = os.fork()
    if pid == 0:
        try:
            action()
        except BaseException:
            os._exit(1)
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def drop_quietly(endpoint):
    """What the garbage collector does to an endpoint dropped open, without
    its ResourceWarning."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ResourceWarning)
        endpoint.__del__()


class Publish(TempDirTest):
    def test_what_is_at_the_name_is_refused_and_left_alone(self):
        name = self.path("svc")
        os.symlink(self.path("elsewhere"), self.path("link"))
        os.mkfifo(self.path("target"), 0o600)
        os.symlink(self.path("target"), self.path("link-to-fifo"))
        with open(self.path("file"), "wb") as f:
            f.write(b"keep me")
        os.mkdir(self.path("dir"))
        os.mkfifo(self.path("foreign"), 0o666)
        os.chown(self.path("foreign"), 65534, 65534)
        rows = [
            ("link", kwelsp.NotFifo, OSError, "symbolic link"),
            ("link-to-fifo", kwelsp.NotFifo, OSError, "symbolic link"),
            ("file", kwelsp.NotFifo, OSError, "other than a FIFO"),
            ("dir", kwelsp.IsDirectory, IsADirectoryError, "directory"),
            ("foreign", kwelsp.Denied, PermissionError, "belongs to user 65534"),
        ]
        before = {entry: os.lstat(self.path(entry)) for entry in os.listdir(self.dir)}
        for entry, cls, builtin, text in rows:
            with self.subTest(entry=entry):
                with self.assertRaises(cls) as caught:
                    kwelsp.Transport(self.path(entry))
                self.assertIsInstance(caught.exception, builtin)
                self.assertIsInstance(caught.exception, kwelsp.Error)
                self.assertIn(text, str(caught.exception))
        after = {entry: os.lstat(self.path(entry)) for entry in os.listdir(self.dir)}
        self.assertEqual(sorted(after), sorted(before))
        for entry, st in after.items():
            self.assertEqual((st.st_ino, st.st_mode, st.st_uid), (before[entry].st_ino,
                             before[entry].st_mode, before[entry].st_uid), entry)
        with open(self.path("file"), "rb") as f:
            self.assertEqual(f.read(), b"keep me")
        self.assertFalse(os.path.lexists(name))

    def test_a_name_in_use_is_refused_while_its_service_runs(self):
        name = self.path("svc")
        with kwelsp.Transport(name) as first:
            with self.assertRaises(kwelsp.InUse) as caught:
                kwelsp.Transport(name)
            self.assertIsInstance(caught.exception, FileExistsError)
            # The first service still owns and reads its name.
            with kwelsp.Peer(name) as p:
                p.send(kwelsp.Header(opCode=5))
            self.assertEqual(first.receive(5).header.opCode, 5)
        self.assertFalse(os.path.lexists(name))

    def test_a_stale_fifo_is_replaced_so_no_half_frame_is_read(self):
        # A killed service left its FIFO, and a writer left half a frame in
        # it: both go with the pipe when the FIFO is replaced.
        name = self.path("svc")
        os.mkfifo(name, 0o600)
        reader = os.open(name, os.O_RDONLY | os.O_NONBLOCK)
        writer = os.open(name, os.O_WRONLY | os.O_NONBLOCK)
        os.write(writer, bytes(kwelsp.Header(DataLength=100)) + b"half")
        os.close(reader)  # the service dies; the writer holds the pipe's bytes
        stale = os.lstat(name).st_ino
        try:
            with kwelsp.Transport(name) as t:
                self.assertNotEqual(os.lstat(name).st_ino, stale)
                self.assertTrue(stat.S_ISFIFO(os.lstat(name).st_mode))
                with kwelsp.Peer(name) as p:
                    p.send(kwelsp.Header(opCode=9), b"whole")
                m = t.receive(5)
                self.assertEqual((m.header.opCode, m.payload), (9, b"whole"))
                self.assertEqual(os.listdir(self.dir), ["svc"])  # no temporary left
        finally:
            os.close(writer)
        self.assertFalse(os.path.lexists(name))

    def test_the_mode_is_exactly_the_one_asked_for(self):
        old = os.umask(0o077)
        try:
            for mode in (0o600, 0o660, 0o640):
                with self.subTest(mode=oct(mode)):
                    with kwelsp.Transport(self.path("svc"), mode=mode):
                        self.assertEqual(stat.S_IMODE(os.lstat(self.path("svc")).st_mode), mode)
        finally:
            os.umask(old)
        for bad in (0o400, 0o1000, -1):
            with self.subTest(mode=bad):
                with self.assertRaises(ValueError):
                    kwelsp.Transport(self.path("svc"), mode=bad)
        self.assertEqual(os.listdir(self.dir), [])

    def test_name_failures_have_their_classes(self):
        rows = [
            (self.path("none/svc"), kwelsp.NotFound, FileNotFoundError, -3001),
            (self.path("x" * 300), kwelsp.NameTooLong, OSError, -3004),
        ]
        for name, cls, builtin, code in rows:
            with self.subTest(name=name[-20:]):
                with self.assertRaises(cls) as caught:
                    kwelsp.Transport(name)
                self.assertIsInstance(caught.exception, builtin)
                self.assertEqual(caught.exception.code, code)
                self.assertEqual(caught.exception.filename, name)


class OnlyTheMakerRemoves(TempDirTest):
    def test_a_forked_child_never_removes_its_parents_name(self):
        name = self.path("svc")
        with kwelsp.Transport(name) as t:
            made = os.lstat(name).st_ino
            rows = [
                ("close", lambda: t.close()),
                ("with block", lambda: t.__exit__(None, None, None)),
                ("dropped", lambda: drop_quietly(t)),
            ]
            for how, action in rows:
                with self.subTest(how=how):
                    self.assertEqual(fork_and(action), 0)
                    self.assertEqual(os.lstat(name).st_ino, made)
            # The parent's transport still works and still removes its name.
            with kwelsp.Peer(name) as p:
                p.send(kwelsp.Header(opCode=1))
            self.assertEqual(t.receive(5).header.opCode, 1)
        self.assertFalse(os.path.lexists(name))

    def test_a_child_closing_its_copy_leaves_the_parents_waits(self):
        name = self.path("svc")
        with kwelsp.Transport(name) as t:
            outcome = []
            waiting = threading.Thread(target=lambda: outcome.append(t.receive(timeout=10)))
            waiting.start()
            time.sleep(0.1)
            self.assertEqual(fork_and(t.close), 0)
            time.sleep(0.1)
            self.assertTrue(waiting.is_alive())  # still waiting, not Closed
            with kwelsp.Peer(name) as p:
                p.send(kwelsp.Header(opCode=4))
            waiting.join(10)
            self.assertEqual(outcome[0].header.opCode, 4)

    def test_a_script_child_of_a_fork_leaves_the_name(self):
        # The whole of a forking service's child: it ends by returning from
        # its script, with the transport still open, as multiprocessing's
        # fork start does.
        code = f"""
import os, sys
sys.path.insert(0, {os.path.dirname(os.path.dirname(kwelsp.__file__))!r})
import kwelsp
t = kwelsp.Transport({self.path("svc")!r})
pid = os.fork()
if pid == 0:
    sys.exit(0)  # the child's interpreter shuts down with t open
os.waitpid(pid, 0)
print(os.path.exists({self.path("svc")!r}))
t.close()
print(os.path.exists({self.path("svc")!r}))
"""
        run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                             timeout=30)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.split(), ["True", "False"])

    def test_a_name_replaced_meanwhile_is_not_removed(self):
        name = self.path("svc")
        before = kwelsp.open_transports()
        t = kwelsp.Transport(name)
        os.unlink(name)
        with open(name, "wb") as f:
            f.write(b"someone else's")
        t.close()
        with open(name, "rb") as f:
            self.assertEqual(f.read(), b"someone else's")
        self.assertEqual(kwelsp.open_transports(), before)  # the library let go all the same

    def test_a_name_replaced_between_making_and_opening_is_left_alone(self):
        # The FIFO made is swapped for someone else's file before the open:
        # the transport opens that file, sees it is not what it made, and
        # lets go of it without reading, keeping or removing it.
        name = self.path("svc")
        real = kwelsp._fifo.publish

        def publish_then_swap(path, mode, shown):
            made = real(path, mode, shown)
            # Moved aside, not removed, so its inode number is not reused.
            os.rename(path, path + b".aside")
            os.mkfifo(path, 0o600)  # another FIFO: same kind, other inode
            return made

        before = kwelsp.open_transports()
        kwelsp._fifo.publish = publish_then_swap
        try:
            with self.assertRaises(kwelsp.Error) as caught:
                kwelsp.Transport(name)
        finally:
            kwelsp._fifo.publish = real
        self.assertIn("replaced while it was being published", str(caught.exception))
        self.assertTrue(stat.S_ISFIFO(os.lstat(name).st_mode))  # theirs stays
        self.assertEqual(kwelsp.open_transports(), before)

    def test_closing_without_removing_closes_the_descriptor(self):
        name = self.path("svc")
        t = kwelsp.Transport(name)
        fd = t.fileno()
        os.rename(name, self.path("moved"))
        t.close()
        with self.assertRaises(OSError):
            os.fstat(fd)
        self.assertTrue(os.path.lexists(self.path("moved")))


class PeerNames(TempDirTest):
    def test_peer_failures_are_kwelsp_errors(self):
        with open(self.path("file"), "wb") as f:
            f.write(b"keep")
        os.mkdir(self.path("dir"))
        os.mkfifo(self.path("nobody"))
        os.mkfifo(self.path("fifo"))
        os.symlink(self.path("fifo"), self.path("link"))
        rows = [
            ("none", kwelsp.NotFound, FileNotFoundError, "No such file"),
            ("file", kwelsp.NotFifo, OSError, "not a FIFO"),
            ("dir", kwelsp.IsDirectory, IsADirectoryError, "directory"),
            ("link", kwelsp.NotFifo, OSError, "not a FIFO"),
            ("nobody", kwelsp.NoReader, ConnectionRefusedError, "start the service first"),
            ("x" * 300, kwelsp.NameTooLong, OSError, "too long"),
        ]
        for entry, cls, builtin, text in rows:
            with self.subTest(entry=entry[:10]):
                with self.assertRaises(cls) as caught:
                    kwelsp.Peer(self.path(entry))
                self.assertIsInstance(caught.exception, builtin)
                self.assertIsInstance(caught.exception, kwelsp.Error)
                self.assertIn(text, str(caught.exception))
        with open(self.path("file"), "rb") as f:
            self.assertEqual(f.read(), b"keep")
        self.assertEqual(sorted(os.listdir(self.dir)), ["dir", "fifo", "file", "link", "nobody"])

    def test_a_peer_of_a_closed_service_is_reader_gone(self):
        for size in (10, 5000, 16384):
            with self.subTest(size=size):
                name = self.path("svc")
                t = kwelsp.Transport(name)
                with kwelsp.Peer(name) as p:
                    t.close()
                    with self.assertRaises(kwelsp.ReaderGone) as caught:
                        p.send(kwelsp.Header(), b"x" * size, timeout=5)
                    self.assertIsInstance(caught.exception, BrokenPipeError)


class BetweenUsers(TempDirTest):
    def test_a_directory_others_may_swap_names_in_is_refused(self):
        # The cases, shared with the C++ tests.
        rows = []
        with open(os.path.join(ROOT, "tests", "cases", "publish_directories.txt"),
                  encoding="utf-8") as f:
            for line in f:
                if line.strip() and not line.startswith("#"):
                    mode, outcome = line.split()
                    self.assertIn(outcome, ("refused", "published"), line)
                    rows.append((int(mode, 8), outcome == "refused"))
        self.assertTrue(rows)
        for mode, refused in rows:
            with self.subTest(mode=oct(mode)):
                sub = self.path(f"dir-{mode:o}")
                os.mkdir(sub)
                os.chmod(sub, mode)
                name = os.path.join(sub, "svc")
                if refused:
                    with self.assertRaises(kwelsp.UnsafeDirectory) as caught:
                        kwelsp.Transport(name)
                    self.assertIsInstance(caught.exception, PermissionError)
                    self.assertIn(f"directory {sub} is writable by other users and not sticky",
                                  str(caught.exception))
                    self.assertEqual(os.listdir(sub), [])
                    with self.assertRaises(kwelsp.UnsafeDirectory):
                        kwelsp.Service(name, lambda r: None)
                else:
                    kwelsp.Transport(name).close()

    def test_a_group_member_cannot_hijack_a_services_name(self):
        users = users_or_skip(self, 2)
        service_user, attacker = users[0], users[1]
        os.chmod(self.dir, 0o711)
        for mode in (0o770, 0o1770):
            with self.subTest(mode=oct(mode)):
                shared = self.path(f"run-{mode:o}")
                os.mkdir(shared)
                os.chown(shared, 0, users.gid)
                os.chmod(shared, mode)
                name = os.path.join(shared, "svc")
                said_r, said_w = os.pipe()
                go_r, go_w = os.pipe()

                def serve():
                    os.close(said_r)
                    os.close(go_w)
                    try:
                        t = kwelsp.Transport(name, mode=0o660)
                    except kwelsp.UnsafeDirectory:
                        os.write(said_w, b"U")
                        return 2
                    os.write(said_w, b"P")
                    os.read(go_r, 1)
                    held = t.fileno() >= 0 and os.path.samestat(os.fstat(t.fileno()),
                                                                os.lstat(name))
                    t.close()
                    return 0 if held else 1
                pid = os.fork()
                if pid == 0:
                    os._exit(become_and_run(service_user, serve))
                os.close(said_w)
                os.close(go_r)
                status = os.read(said_r, 1)
                os.close(said_r)
                if mode == 0o770:
                    self.assertEqual(status, b"U")
                    os.close(go_w)
                    os.waitpid(pid, 0)
                    continue
                self.assertEqual(status, b"P")

                def hijack():
                    try:
                        os.rename(name, os.path.join(shared, "aside"))
                        return 1
                    except OSError:
                        pass
                    try:
                        os.mkfifo(name, 0o666)
                        return 1
                    except OSError:
                        return 0
                self.assertEqual(run_as(attacker, hijack), 0, "the attacker swapped the name")
                os.write(go_w, b"x")
                os.close(go_w)
                _, st = os.waitpid(pid, 0)
                self.assertEqual(os.waitstatus_to_exitcode(st), 0, "the service lost its name")

    def test_a_planted_fifo_is_refused_unless_its_owner_is_trusted(self):
        users = users_or_skip(self, 3)
        victim, attacker, service_user = users[0], users[1], users[2]
        os.chmod(self.dir, 0o711)
        shared = self.path("tmp")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        own = self.path("svc-dir")
        os.mkdir(own, 0o755)
        os.chown(own, service_user[1], service_user[2])

        def make(path):
            os.mkfifo(path, 0o666)
            os.chmod(path, 0o666)
        rows = [
            ("planted by another user", attacker, os.path.join(shared, "planted"), None, False),
            ("the same, its owner named", attacker, os.path.join(shared, "planted"),
             attacker[0], True),
            ("the same, its owner named by uid", attacker, os.path.join(shared, "planted"),
             attacker[1], True),
            ("root's in a shared directory", None, os.path.join(shared, "roots"), None, True),
            ("the caller's own", victim, os.path.join(shared, "mine"), None, True),
            ("the service user's in its own directory", service_user,
             os.path.join(own, "svc"), None, True),
            ("the same, another owner named", service_user, os.path.join(own, "svc"),
             attacker[1], False),
        ]
        readers = []
        for _, owner, path, _, _ in rows:
            if not os.path.exists(path):
                if owner is None:
                    make(path)
                else:
                    self.assertEqual(run_as(owner, lambda p=path: make(p)), 0)
            readers.append(os.open(path, os.O_RDWR | os.O_NONBLOCK))
        self.addCleanup(lambda: [os.close(fd) for fd in readers])

        def send_secrets():
            wrong = 0
            for what, _, path, expected, opens in rows:
                try:
                    with kwelsp.Peer(path, owner=expected) as peer:
                        peer.send(kwelsp.Header(), b"password=hunter2", 1)
                    opened = True
                except kwelsp.ForeignOwner as e:
                    opened = False
                    if what == "planted by another user" and (
                            attacker[0] not in str(e) or f"uid {attacker[1]}" not in str(e)
                            or e.owner != attacker[1]):
                        print("the owner is not named:", e)
                        wrong += 1
                if opened != opens:
                    print(what, "opened" if opened else "refused")
                    wrong += 1
            return wrong
        self.assertEqual(run_as(victim, send_secrets), 0)
        queued = struct.unpack("i", fcntl.ioctl(readers[0], 0x541B, b"\0" * 4))[0]  # FIONREAD
        self.assertEqual(queued, 2 * (kwelsp.HEADER_SIZE + len(b"password=hunter2")),
                         "only the sends naming the owner reach the planted FIFO")

    def test_stale_temporaries_go_at_the_next_publish(self):
        child = os.fork()
        if child == 0:
            os._exit(0)
        os.waitpid(child, 0)
        rows = [
            (f".kwelsp-new-{child}-0123456789abcdef", "fifo", False),
            (f".kwelsp-new-{os.getpid()}-0123456789abcdef", "fifo", True),
            (f".kwelsp-new-{child}-fedcba9876543210", "file", True),
            (f".kwelsp-new-{child}-00000000000000aa", "foreign", True),
            (f".kwelsp-new-x{child}-1", "fifo", True),
            (f".kwelsp-other-{child}-1", "fifo", True),
        ]
        for leaf, kind, _ in rows:
            path = self.path(leaf)
            if kind == "file":
                with open(path, "wb") as f:
                    f.write(b"keep")
            else:
                os.mkfifo(path, 0o600)
            if kind == "foreign":
                if os.geteuid() != 0:
                    os.unlink(path)
                    continue
                os.chown(path, 65534, 65534)
        kwelsp.Transport(self.path("svc")).close()
        for leaf, kind, stays in rows:
            if kind == "foreign" and os.geteuid() != 0:
                continue
            with self.subTest(leaf=leaf):
                self.assertEqual(os.path.lexists(self.path(leaf)), stays)


if __name__ == "__main__":
    unittest.main()

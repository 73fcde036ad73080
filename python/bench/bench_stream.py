#!/usr/bin/env python3
"""Streams of frames into and out of Python, side by side in one run:
kwelsp's per-frame calls and its batched Reader and Writer beside
hand-written framing over os.read/os.write, multiprocessing's Pipe and
Queue, a SOCK_SEQPACKET socketpair and pyzmq (where installed), at payloads
of 16 and 1024 bytes by default.

    /usr/bin/python3 python/bench/bench_stream.py [--quick] [--sizes 16,1024]

Imports kwelsp from the build tree named by $KWELSP_BUILD, else from this
checkout's python/ (which loads build/host's library). Prints a Markdown
table: frames per second (median of the rounds) and microseconds per frame.

Three kinds of rows:
- waiting: frames already in a pipe (1 MiB, filled before the clock
  starts), taken off one by one or in batches in one process: the cost of a
  receive itself, without any wait for the writer.
- room: as many frames written into that pipe while it is empty, nobody
  reading meanwhile: the cost of a send itself.
- receive: a writer process (whole batches of frames, one write each) and a
  reader in another process, timed from the reader's first frame to its
  last.
- send: a writer process timed from its first frame until a reader in
  another process (a plain read loop, 64 KiB at a time; for the row
  "-> kwelsp.Reader", a kwelsp.Reader) has taken all.
"""

import argparse
import multiprocessing
import os
import socket
import statistics
import struct
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ.get("KWELSP_BUILD")
sys.path.insert(0, os.path.join(BUILD, "python") if BUILD else os.path.join(ROOT, "python"))

import kwelsp  # noqa: E402
from kwelsp import _fifo  # noqa: E402

try:
    import zmq
except ImportError:  # Debian's python3-zmq
    zmq = None

HEADER = struct.Struct("=iiiiIiiI")
PIPE_SIZE = 1 << 20
fork = multiprocessing.get_context("fork")


def frame(seq, payload):
    return HEADER.pack(0, 0, seq, 0, 1, 0, len(payload), 0) + payload


def batches(count, payload):
    """The frames 0..count-1 packed into writes of at most PIPE_BUF bytes."""
    out, batch = [], bytearray()
    for seq in range(count):
        f = frame(seq, payload)
        if len(batch) + len(f) > kwelsp.PIPE_BUF:
            out.append(bytes(batch))
            batch = bytearray()
        batch += f
    if batch:
        out.append(bytes(batch))
    return out


def make_fifo(path):
    """A FIFO at path, made by the module's one owner of FIFOs."""
    _fifo.publish(os.fsencode(path), 0o600, path)


def blocking_fifo(folder, name):
    """A FIFO with a 1 MiB pipe and blocking ends: (path, reader, writer)."""
    path = os.path.join(folder, name)
    make_fifo(path)
    reader = os.open(path, os.O_RDWR)
    fcntl_setsize(reader)
    writer = os.open(path, os.O_WRONLY)
    return path, reader, writer


def fcntl_setsize(fd):
    import fcntl
    fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, PIPE_SIZE)


# --- waiting frames: the cost of one receive -----------------------------

def waiting_rows(folder, size, rounds):
    payload = b"p" * size
    # Frames above PIPE_BUF fill a quarter: the room test of a large frame
    # counts page slots at their worst and keeps a margin, so half the pipe
    # queued with nobody reading would leave no room for the next one.
    per_fill = (PIPE_SIZE // (2 if 32 + size <= kwelsp.PIPE_BUF else 4)) // (32 + size)
    data = batches(per_fill, payload)

    def fill(fd):
        for b in data:
            os.write(fd, b)

    rows = {}
    t = kwelsp.Transport(os.path.join(folder, f"wait{size}"))
    fcntl_setsize(t.fileno())
    p = kwelsp.Peer(t.name)
    fd = t.fileno()
    unpack_length = struct.Struct("=i").unpack_from

    def two_reads():
        read = os.read
        for _ in range(per_fill):
            h = read(fd, 32)
            n = unpack_length(h, 24)[0]
            if n > 0:
                read(fd, n)

    def receive0():
        receive = t.receive
        for _ in range(per_fill):
            receive(0)

    def reader():
        r = kwelsp.Reader(t)
        got = 0
        while got < per_fill:
            for f in r.read(0):
                kwelsp.unpack_header(f)
                f[32:]
                got += 1

    def reader_fields():
        r = kwelsp.Reader(t)
        got = 0
        while got < per_fill:
            for fields in r.read_fields(0):
                got += 1

    def buffered():
        f = open(fd, "rb", buffering=65536, closefd=False)
        read, unpack = f.read, HEADER.unpack_from
        for _ in range(per_fill):
            fields = unpack(read(32))
            if fields[6] > 0:
                read(fields[6])

    for label, take in [("os.read x2 (header, payload)", two_reads),
                        ("struct framing, io.BufferedReader", buffered),
                        ("kwelsp receive(0)", receive0),
                        ("kwelsp.Reader.read(0), unpack_header", reader),
                        ("kwelsp.Reader.read_fields(0)", reader_fields)]:
        times = []
        for _ in range(rounds):
            fill(p.fileno())
            start = time.perf_counter()
            take()
            times.append(time.perf_counter() - start)
            assert t.receive(0) is None
        rows[("waiting", label)] = per_fill / statistics.median(times)

    # room: the same number of frames written into the empty 1 MiB pipe,
    # nobody reading meanwhile: the cost of a send itself.
    def drain():
        while t.receive(0) is not None:
            pass

    def plain_writes():
        f = open(p.fileno(), "wb", buffering=65536, closefd=False)
        write, pack = f.write, HEADER.pack
        for seq in range(per_fill):
            write(pack(0, 0, seq, 0, 1, 0, size, 0))
            write(payload)
        f.flush()

    def per_frame():
        h = kwelsp.Header(opCode=1)
        send = p.send
        for seq in range(per_fill):
            h.LocalSequenceNumber = seq
            send(h, payload)

    def batched():
        with kwelsp.Writer(p) as w:
            h = kwelsp.Header(opCode=1)
            send = w.send
            for seq in range(per_fill):
                h.LocalSequenceNumber = seq
                send(h, payload)

    def batched_fresh():
        with kwelsp.Writer(p) as w:
            send, header = w.send, kwelsp.Header
            for seq in range(per_fill):
                send(header(opCode=1, LocalSequenceNumber=seq), payload)

    for label, give in [("struct framing, io.BufferedWriter", plain_writes),
                        ("kwelsp Peer.send()", per_frame),
                        ("kwelsp.Writer.send()", batched),
                        ("kwelsp.Writer.send(), a new Header per frame", batched_fresh)]:
        times = []
        for _ in range(rounds):
            start = time.perf_counter()
            give()
            times.append(time.perf_counter() - start)
            drain()
        rows[("room", label)] = per_fill / statistics.median(times)
    p.close()
    t.close()
    return rows


# --- receive: a fast writer process, the reader timed ----------------------

def timed_reader(count, read_all):
    """Runs read_all(count) -> (first, last) perf_counter times in this
    process; returns frames per second over first..last."""
    first, last = read_all(count)
    return (count - 1) / (last - first)


def fifo_writer_process(path, count, payload):
    data = batches(count, payload)

    def write():
        fd = os.open(path, os.O_WRONLY)
        for b in data:
            os.write(fd, b)
        os.close(fd)
    proc = fork.Process(target=write)
    proc.start()
    return proc


def receive_rows(folder, size, count, rounds):
    payload = b"p" * size
    rows = {}

    def run(label, setup, read_all):
        rates = []
        for r in range(rounds):
            path, cleanup = setup(r)
            proc = fifo_writer_process(path, count, payload)
            rates.append(timed_reader(count, read_all))
            proc.join()
            cleanup()
        rows[("receive", label)] = statistics.median(rates)

    state = {}

    def plain_setup(r):
        path, reader, writer = blocking_fifo(folder, f"plain{size}-{r}")
        os.close(writer)
        state["fd"] = reader
        return path, lambda: (os.close(reader), os.unlink(path))

    def buffered(count):
        f = open(state["fd"], "rb", buffering=65536, closefd=False)
        read, unpack = f.read, HEADER.unpack_from
        h = read(32)
        first = time.perf_counter()
        fields = unpack(h)
        read(fields[6])
        for _ in range(count - 1):
            fields = unpack(read(32))
            read(fields[6]) if fields[6] > 0 else b""
        return first, time.perf_counter()

    def two_reads(count):
        # A frame above PIPE_BUF that met the full pipe went in in parts: a
        # read can end inside it, and only reading on until it is whole
        # keeps the stream in step (else a payload byte is taken for a
        # header, and the reader waits for frames that never come).
        fd, read, unpack = state["fd"], os.read, HEADER.unpack_from
        first = None
        for _ in range(count):
            h = read(fd, 32)
            while len(h) < 32:
                h += read(fd, 32 - len(h))
            fields = unpack(h)
            if first is None:
                first = time.perf_counter()
            n = fields[6]
            if n > 0:
                got = len(read(fd, n))
                while got < n:
                    got += len(read(fd, n - got))
        return first, time.perf_counter()

    def transport_setup(r):
        t = kwelsp.Transport(os.path.join(folder, f"kw{size}-{r}"))
        fcntl_setsize(t.fileno())
        state["t"] = t
        return t.name, t.close

    def receive(count):
        t = state["t"]
        m = t.receive()
        first = time.perf_counter()
        for _ in range(count - 1):
            m = t.receive()
        assert m.header.LocalSequenceNumber == count - 1
        return first, time.perf_counter()

    def reader(count):
        r = kwelsp.Reader(state["t"])
        got, first = 0, None
        unpack = kwelsp.unpack_header
        while got < count:
            frames = r.read()
            if first is None:
                first = time.perf_counter()
            for f in frames:
                fields = unpack(f)
                f[32:]
            got += len(frames)
        assert fields[2] == count - 1
        return first, time.perf_counter()

    def reader_fields(count):
        r = kwelsp.Reader(state["t"])
        got, first = 0, None
        while got < count:
            frames = r.read_fields()
            if first is None:
                first = time.perf_counter()
            for fields in frames:
                pass
            got += len(frames)
        assert fields[2] == count - 1
        return first, time.perf_counter()

    run("struct framing, io.BufferedReader", plain_setup, buffered)
    run("struct framing, os.read x2", plain_setup, two_reads)
    run("kwelsp Transport.receive()", transport_setup, receive)
    run("kwelsp.Reader.read(), unpack_header", transport_setup, reader)
    run("kwelsp.Reader.read_fields()", transport_setup, reader_fields)
    rows.update(mp_receive_rows(size, count, rounds))
    rows.update(zmq_receive_rows(folder, size, count, rounds))
    return rows


def mp_receive_rows(size, count, rounds):
    payload = b"p" * size
    rows = {}

    def pipe_writer(conn):
        send = conn.send_bytes
        for seq in range(count):
            send(frame(seq, payload))
        conn.close()

    def queue_writer(q):
        for seq in range(count):
            q.put(frame(seq, payload))

    for label, make, writer, get in [
            ("multiprocessing.Pipe", lambda: fork.Pipe(duplex=False), pipe_writer,
             lambda ends: ends[0].recv_bytes),
            ("multiprocessing.Queue", lambda: (fork.Queue(),) * 2, queue_writer,
             lambda ends: ends[0].get)]:
        rates = []
        for _ in range(rounds):
            ends = make()
            proc = fork.Process(target=writer, args=(ends[1],))
            proc.start()
            take, unpack = get(ends), HEADER.unpack_from
            data = take()
            first = time.perf_counter()
            for _ in range(count - 1):
                data = take()
                unpack(data)
            rates.append((count - 1) / (time.perf_counter() - first))
            assert unpack(data)[2] == count - 1
            proc.join()
        rows[("receive", label)] = statistics.median(rates)
    return rows


def zmq_receive_rows(folder, size, count, rounds):
    if zmq is None:
        return {("receive", "pyzmq PUSH/PULL over ipc"): None}
    payload = b"p" * size
    rates = []
    for r in range(rounds):
        address = f"ipc://{folder}/zmq-r{size}-{r}"
        context = zmq.Context()
        pull = context.socket(zmq.PULL)
        pull.bind(address)

        def writer():
            c = zmq.Context()
            push = c.socket(zmq.PUSH)
            push.connect(address)
            send = push.send
            for seq in range(count):
                send(frame(seq, payload))
            push.close(linger=-1)
            c.term()
        proc = fork.Process(target=writer)
        proc.start()
        recv, unpack = pull.recv, HEADER.unpack_from
        data = recv()
        first = time.perf_counter()
        for _ in range(count - 1):
            data = recv()
            unpack(data)
        rates.append((count - 1) / (time.perf_counter() - first))
        proc.join()
        pull.close()
        context.term()
    return {("receive", "pyzmq PUSH/PULL over ipc"): statistics.median(rates)}


# --- send: the writer timed until a plain reader took all ------------------

def drain_process(path, total):
    def drain():
        fd = os.open(path, os.O_RDONLY)
        got = 0
        while got < total:
            got += len(os.read(fd, 65536))
        os._exit(0)
    proc = fork.Process(target=drain)
    proc.start()
    return proc


def reader_drain_process(transport, count):
    """A kwelsp.Reader in another process that takes count frames."""
    def drain():
        reader = kwelsp.Reader(transport)
        got = 0
        while got < count:
            got += len(reader.read(20))
        os._exit(0)
    proc = fork.Process(target=drain)
    proc.start()
    return proc


def send_rows(folder, size, count, rounds):
    payload = b"p" * size
    total = count * (32 + size)
    rows = {}

    def run(label, send_all, use_transport, reader=False):
        rates = []
        for r in range(rounds):
            path = os.path.join(folder, f"send{size}-{r}-{len(rows)}")
            if use_transport:
                t = kwelsp.Transport(path)  # holds the FIFO open; never reads
                make_fifo(path + ".drain")
                proc = (reader_drain_process(t, count) if reader
                        else drain_process(path, total))
            else:
                make_fifo(path)
                t = None
                proc = drain_process(path, total)
            while True:  # the drain has the FIFO open once a writer can open it
                try:
                    fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
                    break
                except OSError:
                    time.sleep(0.001)
            start = time.perf_counter()
            send_all(path, fd)
            proc.join()
            rates.append(count / (time.perf_counter() - start))
            os.close(fd)
            if t is not None:
                t.close()
            else:
                os.unlink(path)
        rows[("send", label)] = statistics.median(rates)

    def buffered(path, fd):
        os.set_blocking(fd, True)
        with open(fd, "wb", buffering=65536, closefd=False) as f:
            write, pack = f.write, HEADER.pack
            for seq in range(count):
                write(pack(0, 0, seq, 0, 1, 0, size, 0))
                write(payload)

    def per_frame(path, fd):
        with kwelsp.Peer(path) as p:
            h = kwelsp.Header(opCode=1)
            send = p.send
            for seq in range(count):
                h.LocalSequenceNumber = seq
                send(h, payload)

    def batched(path, fd):
        with kwelsp.Peer(path) as p, kwelsp.Writer(p) as w:
            h = kwelsp.Header(opCode=1)
            send = w.send
            for seq in range(count):
                h.LocalSequenceNumber = seq
                send(h, payload)

    def batched_fresh(path, fd):
        # As the docs write it: a new Header for every frame.
        with kwelsp.Peer(path) as p, kwelsp.Writer(p) as w:
            send, header = w.send, kwelsp.Header
            for seq in range(count):
                send(header(opCode=1, LocalSequenceNumber=seq), payload)

    run("struct framing, io.BufferedWriter", buffered, False)
    run("kwelsp Peer.send()", per_frame, True)
    run("kwelsp.Writer.send()", batched, True)
    run("kwelsp.Writer.send(), a new Header per frame", batched_fresh, True)
    run("kwelsp.Writer.send(), a new Header per frame -> kwelsp.Reader", batched_fresh, True,
        reader=True)
    rows.update(mp_send_rows(size, count, rounds))
    rows.update(seqpacket_send_rows(size, count, rounds))
    rows.update(zmq_send_rows(folder, size, count, rounds))
    return rows


def seqpacket_send_rows(size, count, rounds):
    """A SOCK_SEQPACKET socketpair, one send per frame: the kernel keeps
    each one whole, as the FIFO's whole-frame write does."""
    payload = b"p" * size
    rates = []
    for _ in range(rounds):
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)

        def drain():
            ours.close()
            recv = theirs.recv
            for _ in range(count):
                recv(65536)
            os._exit(0)
        proc = fork.Process(target=drain)
        proc.start()
        theirs.close()
        send, pack = ours.send, HEADER.pack
        start = time.perf_counter()
        for seq in range(count):
            send(pack(0, 0, seq, 0, 1, 0, size, 0) + payload)
        proc.join()
        rates.append(count / (time.perf_counter() - start))
        ours.close()
    return {("send", "socketpair SOCK_SEQPACKET"): statistics.median(rates)}


def mp_send_rows(size, count, rounds):
    payload = b"p" * size
    rates = []
    for _ in range(rounds):
        reader, writer = fork.Pipe(duplex=False)

        def drain():
            for _ in range(count):
                reader.recv_bytes()
            os._exit(0)
        proc = fork.Process(target=drain)
        proc.start()
        send, pack = writer.send_bytes, HEADER.pack
        start = time.perf_counter()
        for seq in range(count):
            send(pack(0, 0, seq, 0, 1, 0, size, 0) + payload)
        proc.join()
        rates.append(count / (time.perf_counter() - start))
    return {("send", "multiprocessing.Pipe"): statistics.median(rates)}


def zmq_send_rows(folder, size, count, rounds):
    if zmq is None:
        return {("send", "pyzmq PUSH/PULL over ipc"): None}
    payload = b"p" * size
    rates = []
    for r in range(rounds):
        address = f"ipc://{folder}/zmq-s{size}-{r}"

        def drain():
            c = zmq.Context()
            pull = c.socket(zmq.PULL)
            pull.bind(address)
            ready.set()
            for _ in range(count):
                pull.recv()
            os._exit(0)
        ready = fork.Event()
        proc = fork.Process(target=drain)
        proc.start()
        ready.wait()
        context = zmq.Context()
        push = context.socket(zmq.PUSH)
        push.connect(address)
        send, pack = push.send, HEADER.pack
        start = time.perf_counter()
        for seq in range(count):
            send(pack(0, 0, seq, 0, 1, 0, size, 0) + payload)
        proc.join()
        rates.append(count / (time.perf_counter() - start))
        push.close(linger=0)
        context.term()
    return {("send", "pyzmq PUSH/PULL over ipc"): statistics.median(rates)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="16,1024", help="payload sizes (default 16,1024)")
    parser.add_argument("--rounds", type=int, default=5, help="rounds per row (median)")
    parser.add_argument("--quick", action="store_true", help="few frames, one round: a smoke run")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    rounds = 1 if args.quick else args.rounds
    results = {}
    with tempfile.TemporaryDirectory(prefix="kwelsp-bench-") as folder:
        for size in sizes:
            count = 2000 if args.quick else (200000 if size <= 64 else 60000)
            for rows in (waiting_rows(folder, size, rounds),
                         receive_rows(folder, size, count, rounds),
                         send_rows(folder, size, count, rounds)):
                for key, rate in rows.items():
                    results.setdefault(key, {})[size] = rate
    library = kwelsp.LIBRARY
    if library.startswith(ROOT + os.sep):
        library = os.path.relpath(library, ROOT)
    print(f"Python {sys.version.split()[0]}, kwelsp {library}, "
          f"pyzmq {zmq.__version__ + ' (libzmq ' + zmq.zmq_version() + ')' if zmq else 'missing'}, "
          f"median of {rounds} round(s)\n")
    print("| kind | way | " + " | ".join(f"{s} B frames/s (us/frame)" for s in sizes) + " |")
    print("|---|---|" + "---|" * len(sizes))
    for (kind, label), by_size in results.items():
        cells = []
        for s in sizes:
            rate = by_size.get(s)
            cells.append("skipped: pyzmq (python3-zmq) is not installed" if rate is None
                         else f"{rate / 1000:,.0f} k ({1e6 / rate:.2f})")
        print(f"| {kind} | {label} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()

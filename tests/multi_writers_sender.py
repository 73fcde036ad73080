"""multi_writers_sender.py - one Python writer process of multi_writers: sends
its frames through kwelsp.Peer.send into the FIFO the C++ program reads, so
that Python's large frames meet the C and C++ writers' in one stream.

usage: multi_writers_sender.py FIFO WRITER FRAMES PAYLOAD POOL

Frame Seq of writer WRITER carries PAYLOAD bytes of the pool file POOL (the
writer's own random bytes, made by multi_writers) from offset
(Seq * 4099) % 16384 on, and a header with SrcHandle WRITER,
LocalSequenceNumber Seq, RemoteSequenceNumber PAYLOAD, opCode the offset and
ReturnCode ~Seq: the reader rebuilds all of it. A send that times out wrote
nothing and is sent again. Exit status 0 when every frame went out, 1 when a
send failed otherwise, 2 on bad usage."""

import sys

import kwelsp

POOL_STRIDE = 4099
POOL_SPAN = 16384
SEND_TIMEOUT = 10.0


def main(argv: list) -> int:
    if len(argv) != 6:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    fifo, writer, frames, length, pool_file = argv[1], int(argv[2]), int(argv[3]), int(argv[4]), argv[5]
    with open(pool_file, "rb") as f:
        pool = memoryview(f.read())
    if len(pool) < POOL_SPAN + length:
        print(f"multi_writers_sender: the pool holds {len(pool)} bytes, too few", file=sys.stderr)
        return 2
    with kwelsp.Peer(fifo) as peer:
        for seq in range(frames):
            offset = (seq * POOL_STRIDE) % POOL_SPAN
            header = kwelsp.Header(SrcHandle=writer, LocalSequenceNumber=seq,
                                   RemoteSequenceNumber=length, opCode=offset, ReturnCode=~seq)
            while True:
                try:
                    peer.send(header, pool[offset:offset + length], SEND_TIMEOUT)
                    break
                except kwelsp.Timeout:
                    continue  # nothing was written: send it again
                except OSError as e:
                    print(f"multi_writers_sender: writer {writer} frame {seq}: {e}", file=sys.stderr)
                    return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

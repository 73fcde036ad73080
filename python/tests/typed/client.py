"""A small client written against the package's annotations: mypy --strict
must accept it as it stands (see test_types.py)."""

import asyncio
import os
import tempfile
from typing import List, Optional, Tuple

import kwelsp


def round_trip(folder: str) -> Tuple[int, str]:
    name = os.path.join(folder, "svc")
    with kwelsp.Transport(name, mode=0o600) as service, kwelsp.Peer(name) as peer:
        header = kwelsp.Header(opCode=2, LocalSequenceNumber=7)
        peer.send(header, kwelsp.encode("%L%S", 21, "typed"), timeout=1.5)
        message: Optional[kwelsp.Message] = service.receive(timeout=5)
        assert message is not None
        number, text = message.decode("%L%S")
        return int(number), str(text)


def loop_turn(client: kwelsp.Client) -> List[int]:
    """One turn of a loop that never waits (checked, not run)."""
    numbers = [client.try_send_request(b"", kwelsp.Header(opCode=1))]
    try:
        taken = client.take_reply()
    except kwelsp.ReaderGone as e:
        return numbers + [e.request or 0]
    return numbers + ([taken[0]] if taken is not None else [])


def batched(folder: str) -> List[int]:
    name = os.path.join(folder, "batch")
    with kwelsp.Transport(name) as service, kwelsp.Peer(name) as peer:
        with kwelsp.Writer(peer, timeout=None) as writer:
            for seq in range(10):
                writer.send(kwelsp.Header(LocalSequenceNumber=seq), b"x" * seq)
        frames: List[memoryview] = kwelsp.Reader(service).read(timeout=5)
        return [kwelsp.unpack_header(frame)[2] for frame in frames]


async def asynchronous(folder: str) -> bytes:
    name = os.path.join(folder, "async")
    with kwelsp.Transport(name) as service, kwelsp.Peer(name) as peer:
        await peer.send_async(kwelsp.Header(), b"async", timeout=1)
        message = await service.receive_async(timeout=5)
        return b"" if message is None else message.payload


def main() -> None:
    previous: Optional[str] = kwelsp.configure(messages="off")
    del previous
    with tempfile.TemporaryDirectory() as folder:
        print(round_trip(folder), batched(folder), asyncio.run(asynchronous(folder)))
    try:
        kwelsp.Peer("/nonexistent/kwelsp")
    except kwelsp.NotFound as e:
        code: int = e.code
        print(code)


if __name__ == "__main__":
    main()

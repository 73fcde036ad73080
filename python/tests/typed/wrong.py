"""What mypy --strict must refuse: each line marked "refused" misuses the
package's annotations (see test_types.py, which checks that exactly these
lines are reported)."""

import kwelsp


def misuse(peer: kwelsp.Peer, service: kwelsp.Transport) -> None:
    peer.send(b"\0" * 32)  # refused: a header is a kwelsp.Header
    peer.send(kwelsp.Header(), "text")  # refused: a payload is bytes
    message: kwelsp.Message = service.receive(0)  # refused: it may be None
    size: str = kwelsp.HEADER_SIZE  # refused: an int
    kwelsp.Transport("name", mode="0600")  # refused: a mode is an int
    kwelsp.Header(opcode=1)  # refused: the field is opCode
    print(message, size)

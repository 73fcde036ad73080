"""The 32-byte header of every frame, and a received frame (Message)."""

import ctypes
import struct
from typing import Any, Dict, NamedTuple, Tuple

from ._tables import DATA_OFFSET, HEADER_SIZE
from .codec import decode

_INT32 = (-(1 << 31), (1 << 31) - 1)
_UINT32 = (0, (1 << 32) - 1)

# Every field with the values it holds, in field order.
_RANGES: Dict[str, Tuple[int, int]] = {
    "SrcHandle": _INT32,
    "DestHandle": _INT32,
    "LocalSequenceNumber": _INT32,
    "RemoteSequenceNumber": _INT32,
    "opCode": _UINT32,
    "ReturnCode": _INT32,
    "DataLength": _INT32,
    "Data": _UINT32,
}


def _checked(name: str, value: Any) -> int:
    """value as the field name holds it; TypeError for a non-int (bool is
    an int, as everywhere in Python), OverflowError outside the field's
    range: a header never holds a value other than the one given."""
    if not isinstance(value, int):
        raise TypeError(f"Header.{name} must be an int, not {type(value).__name__}")
    low, high = _RANGES[name]
    if not low <= value <= high:
        raise OverflowError(f"Header.{name} is {value}, outside {low}..{high}")
    return value


class Header(ctypes.Structure):
    """The 32-byte header of every frame, field for field as in the C
    record: Header(SrcHandle=0, DestHandle=0, LocalSequenceNumber=0,
    RemoteSequenceNumber=0, opCode=0, ReturnCode=0, DataLength=0, Data=0),
    by position or by keyword. opCode and Data are unsigned 32-bit, the rest
    signed 32-bit. A name that is not a field is TypeError (in the
    constructor) or AttributeError (when set), a value outside its field's
    range is OverflowError, a value that is not an int TypeError: a typo or
    a value that would wrap never goes out silently.

    Data is a 32-bit word on every host: on the 32-bit target it is the
    sender's pointer, which means nothing to the receiver."""
    _fields_ = [
        ("SrcHandle", ctypes.c_int32),
        ("DestHandle", ctypes.c_int32),
        ("LocalSequenceNumber", ctypes.c_int32),
        ("RemoteSequenceNumber", ctypes.c_int32),
        ("opCode", ctypes.c_uint32),
        ("ReturnCode", ctypes.c_int32),
        ("DataLength", ctypes.c_int32),
        ("Data", ctypes.c_uint32),
    ]

    # For type checkers: ctypes makes these from _fields_.
    SrcHandle: int
    DestHandle: int
    LocalSequenceNumber: int
    RemoteSequenceNumber: int
    opCode: int
    ReturnCode: int
    DataLength: int
    Data: int

    def __init__(self, SrcHandle: int = 0, DestHandle: int = 0, LocalSequenceNumber: int = 0,
                 RemoteSequenceNumber: int = 0, opCode: int = 0, ReturnCode: int = 0,
                 DataLength: int = 0, Data: int = 0) -> None:
        # One C call writes and range-checks all eight fields: a Header is
        # made per frame, so its making must cost little more than the
        # record's allocation. The named parameters refuse a misspelt field,
        # here and under a type checker. (struct takes any integer, such as
        # numpy's, by its exact value, and refuses floats and the rest.)
        try:
            _pack_fields(self, 0, SrcHandle, DestHandle, LocalSequenceNumber, RemoteSequenceNumber,
                         opCode, ReturnCode, DataLength, Data)
        except struct.error:
            # Say which field and why, as a set of that field would.
            given = (SrcHandle, DestHandle, LocalSequenceNumber, RemoteSequenceNumber, opCode,
                     ReturnCode, DataLength, Data)
            for name, value in zip(_RANGES, given):
                _checked(name, value)
            raise

    def __setattr__(self, name: str, value: Any) -> None:
        limits = _RANGES.get(name)
        # Checked inline: a field set per frame in a loop must stay cheap.
        if limits is None or type(value) is not int or not limits[0] <= value <= limits[1]:
            if limits is None:
                raise AttributeError(f"Header has no field {name!r}")
            _checked(name, value)  # raises, or passes an int subclass such as bool
        _set_field(self, name, value)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Header):
            return NotImplemented
        return bytes(self) == bytes(other)

    __hash__ = None  # type: ignore[assignment]  # mutable, as a list is

    def __repr__(self) -> str:
        fields = ", ".join(f"{name}={getattr(self, name)}" for name in _RANGES)
        return f"Header({fields})"


_set_field = ctypes.Structure.__setattr__
# The eight fields in field order, host byte order, each checked against
# its type's range by struct.
_pack_fields = struct.Struct("=iiiiIiiI").pack_into

if (ctypes.sizeof(Header) != HEADER_SIZE
        or getattr(Header, "Data").offset != DATA_OFFSET):  # the field's descriptor
    raise ImportError("kwelsp: the header record is not 32 bytes with Data at offset 28")


class Message(NamedTuple):
    """One received frame: its header and its payload."""
    header: Header
    payload: bytes

    def decode(self, fmt: str) -> Tuple[Any, ...]:
        """The payload's values under fmt (see kwelsp.decode)."""
        return decode(fmt, self.payload)

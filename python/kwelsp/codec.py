"""The field codec in pure Python: the same bytes the library's Tokenize
writes, and the same values its decoders read back.

A field string is a run of zero-terminated fields written under a format of
directives, one per value:

  %B  bool          the byte 0 or 1, then a zero byte
  %C  str of one character (its byte as Latin-1), or bytes of length 1
  %X  int 0..255    the byte, then a zero byte
  %L  int, signed 32-bit     its decimal text as "%8d" makes it, then a zero
  %U  int, unsigned 32-bit   its hexadecimal text as "%8x" makes it, then a zero
  %S  str (UTF-8, surrogateescape) or bytes: the text, then a zero byte

Field strings carry no types or lengths: the reader uses the writer's format.
"""

import functools
import re
from typing import Any, List, Optional, Tuple, Union

from ._tables import BYTE_LETTERS, DIRECTIVE_LETTERS, MAX_PAYLOAD, NUMBER_LETTERS
from .errors import BadData

__all__ = ["MAX_PAYLOAD", "MAX_TEXT", "decode", "decode_from", "encode"]

#: Bytes-like data the decoders read.
Buffer = Union[bytes, bytearray, memoryview]
#: The longest text field: the decoders' window is one payload, zero included.
MAX_TEXT = MAX_PAYLOAD - 1

# The letters of the header's directive table (%B %C %X %L %U %S), and
# those whose field is one byte, and a number as text.
_DIRECTIVES = DIRECTIVE_LETTERS
_BYTES = BYTE_LETTERS
_NUMBERS = NUMBER_LETTERS
_KNOWN = " ".join(f"%{letter}" for letter in _DIRECTIVES)
_INT32_MIN, _INT32_MAX = -(1 << 31), (1 << 31) - 1
_UINT32_MAX = (1 << 32) - 1
# The digits of the largest int32 magnitude, 2147483648.
_INT32_DIGITS = 10


@functools.lru_cache(maxsize=256)
def _directives(fmt: str) -> Tuple[str, ...]:
    """The directive letters of fmt, or ValueError saying what is wrong.

    Stricter than the C walk, which skips an unlisted letter after '%': here
    every directive must be one of the six, so a typo cannot silently drop a
    value."""
    if not isinstance(fmt, str):
        raise TypeError(f"a format is a str, not {type(fmt).__name__}")
    letters = []
    i = 0
    while i < len(fmt):
        if fmt[i] != "%":
            raise ValueError(f"bad format {fmt!r}: {fmt[i]!r} at index {i} where a "
                             f"directive must start")
        if i + 1 == len(fmt):
            raise ValueError(f"bad format {fmt!r}: a lone '%' at its end")
        letter = fmt[i + 1]
        if letter not in _DIRECTIVES:
            raise ValueError(f"bad format {fmt!r}: unknown directive %{letter} "
                             f"(known: {_KNOWN})")
        letters.append(letter)
        i += 2
    return tuple(letters)


def _field(letter: str, value: Any, index: int) -> bytes:
    """The bytes of one field, after checking value's type and range."""
    where = f"value {index + 1} for %{letter}"
    if letter in "LUX":
        if not isinstance(value, int):
            raise TypeError(f"{where} must be an int, not {type(value).__name__}")
        if letter == "L":
            if not _INT32_MIN <= value <= _INT32_MAX:
                raise ValueError(f"{where} is {value}, outside -2147483648..2147483647")
            return b"%8d\0" % value
        if letter == "U":
            if not 0 <= value <= _UINT32_MAX:
                raise ValueError(f"{where} is {value}, outside 0..4294967295")
            return b"%8x\0" % value
        if not 0 <= value <= 255:
            raise ValueError(f"{where} is {value}, outside 0..255")
        return bytes((value, 0))
    if letter == "B":
        if not isinstance(value, int) or value not in (0, 1):
            raise ValueError(f"{where} must be True or False (or 0 or 1), not {value!r}")
        return bytes((int(value), 0))
    if letter == "C":
        if isinstance(value, str):
            if len(value) != 1 or ord(value) > 255:
                raise ValueError(f"{where} must be one Latin-1 character, not {value!r}")
            return bytes((ord(value), 0))
        if isinstance(value, (bytes, bytearray)):
            if len(value) != 1:
                raise ValueError(f"{where} must be one byte, not {len(value)}")
            return bytes((value[0], 0))
        raise TypeError(f"{where} must be a str or bytes, not {type(value).__name__}")
    # S
    if isinstance(value, str):
        text = value.encode("utf-8", "surrogateescape")
    elif isinstance(value, (bytes, bytearray, memoryview)):
        text = bytes(value)
    else:
        raise TypeError(f"{where} must be a str or bytes, not {type(value).__name__}")
    if b"\0" in text:
        raise ValueError(f"{where} holds a zero byte, which would end the field early")
    if len(text) > MAX_TEXT:
        raise ValueError(f"{where} is {len(text)} bytes long, over {MAX_TEXT}")
    return text + b"\0"


def encode(fmt: str, *values: Any) -> bytes:
    """Returns the field string of values under fmt, byte for byte as the
    library's Tokenize writes it. Every value is checked before anything is
    built: a wrong type is TypeError; a value out of range for its directive,
    a text over 16383 bytes or with a zero byte in it, an unknown directive or
    a lone '%' is ValueError; so is a count of values that differs from the
    format's (TypeError, as for a call with the wrong arguments)."""
    letters = _directives(fmt)
    if len(values) != len(letters):
        raise TypeError(f"format {fmt!r} takes {len(letters)} value(s), got {len(values)}")
    return b"".join([_field(letter, value, i)
                     for i, (letter, value) in enumerate(zip(letters, values))])


_NUMBER_RE = {
    # After the blanks "%8d" and "%8x" pad with: an optional sign ('-' for
    # %L only) and digits to the field's end.
    "L": re.compile(rb" *([+-]?)([0-9]+)"),
    "U": re.compile(rb" *(\+?)([0-9a-fA-F]+)"),
}


def _parse_number(letter: str, text: bytes) -> Optional[int]:
    """The value of a %L or %U field's text, or None when it is not a number
    of its type (the empty text included): see decode_from."""
    match = _NUMBER_RE[letter].fullmatch(text)
    if match is None:
        return None
    sign, digits = match.groups()
    digits = digits.lstrip(b"0") or b"0"
    if letter == "L":
        # More digits than an int32 can have is out of range before int()
        # would spend time on them.
        if len(digits) > _INT32_DIGITS:
            return None
        value = -int(digits) if sign == b"-" else int(digits)
        return value if _INT32_MIN <= value <= _INT32_MAX else None
    # "%8x" reads at most 8 characters after the blanks, sign included: a
    # longer text would be read in part by a C receiver of the same bytes.
    if len(text.lstrip(b" ")) > 8:
        return None
    return int(digits, 16)


def decode_from(fmt: str, data: Buffer, offset: int = 0) -> Tuple[Tuple[Any, ...], int]:
    """Reads one value per directive of fmt from data, starting at offset.
    Returns (values, end), end being the offset just past the last field, as
    the library's DeTokenizeWithOffset returns it.

    Never reads past data: a text field (%L, %U, %S) without its zero byte
    inside data, or longer than 16383 bytes, and a byte field (%B, %C, %X)
    whose two bytes are not both inside data, raise BadData (a kwelsp.Error
    and a ValueError, code LSP_ERROR_BAD_DATA). So does a %L or %U field
    whose text is not a number of its type: after the blanks the encoder pads
    with, an optional sign ('-' for %L only) and digits (decimal for %L;
    hexadecimal in either case for %U, at most 8 characters with the sign,
    as "%8x" reads) to the field's end, within the type's range; the empty
    text is no number either. (The library's DeTokenize reads such texts as
    0, or as a part of them.) A number decodes to the value DeTokenize
    gives. As in the library, the
    second byte of a byte field is not examined, and bytes after the last
    field are left alone."""
    letters = _directives(fmt)
    view = bytes(data) if not isinstance(data, bytes) else data
    if not isinstance(offset, int) or offset < 0:
        raise ValueError(f"offset must be an int of 0 or more, not {offset!r}")
    values: List[Any] = []
    for index, letter in enumerate(letters):
        if letter in _BYTES:
            if offset + 2 > len(view):
                raise BadData(message=f"field {index + 1} (%{letter}) at offset {offset} "
                              f"runs past the {len(view)} bytes of data")
            byte = view[offset]
            values.append(byte != 0 if letter == "B" else
                          chr(byte) if letter == "C" else byte)
            offset += 2
            continue
        end = view.find(b"\0", offset, offset + MAX_TEXT + 1)
        if end < 0:
            raise BadData(message=f"field {index + 1} (%{letter}) at offset {offset} has "
                          f"no zero byte within the data or within {MAX_TEXT} bytes")
        text = view[offset:end]
        if letter in _NUMBERS:
            number = _parse_number(letter, text)
            if number is None:
                raise BadData(message=f"field {index + 1} (%{letter}) at offset {offset} is "
                              f"not a number: {text[:40]!r}")
            values.append(number)
        else:
            values.append(text.decode("utf-8", "surrogateescape"))
        offset = end + 1
    return tuple(values), offset


def decode(fmt: str, data: Buffer) -> Tuple[Any, ...]:
    """Reads one value per directive of fmt from the start of data and
    returns them as a tuple (see decode_from for the failures)."""
    return decode_from(fmt, data)[0]

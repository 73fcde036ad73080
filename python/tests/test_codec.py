"""The codec: known encodings, checks before anything is built, decoding that
stops at the end of the data, and agreement with the library's Tokenize and
DeTokenize byte for byte over many random values."""

import ctypes
import os
import random
import unittest

from support import ROOT, kwelsp

_lib = kwelsp._library.lib
_BAD_DATA = -105


def c_encode(fmt, values):
    """The library's Tokenize of values under fmt."""
    args = []
    for letter, value in zip(fmt[1::2], values):
        if letter == "L":
            args.append(ctypes.c_int32(value))
        elif letter == "U":
            args.append(ctypes.c_uint32(value))
        elif letter == "B":
            args.append(ctypes.c_int(int(value)))
        elif letter == "X":
            args.append(ctypes.c_int(value))
        elif letter == "C":
            args.append(ctypes.c_int(ord(value)))
        else:
            args.append(ctypes.c_char_p(value.encode("utf-8", "surrogateescape")))
    out = ctypes.create_string_buffer(kwelsp.MAX_PAYLOAD * 8)
    n = _lib.Tokenize(out, fmt.encode(), *args)
    if n < 0:
        raise AssertionError(f"Tokenize({fmt!r}) gave {n}")
    return out.raw[:n]


def c_decode(fmt, data):
    """The library's DeTokenize of data (in a zeroed buffer one payload
    longer, as a receiver gives it): (values, bytes consumed)."""
    types = {"B": ctypes.c_int8, "C": ctypes.c_char, "X": ctypes.c_uint8,
             "L": ctypes.c_int32, "U": ctypes.c_uint32}
    holders = [types[letter]() if letter in types else
               ctypes.create_string_buffer(kwelsp.MAX_PAYLOAD) for letter in fmt[1::2]]
    buffer = ctypes.create_string_buffer(data, len(data) + kwelsp.MAX_PAYLOAD + 1)
    n = _lib.DeTokenize(buffer, fmt.encode(), *[ctypes.byref(h) for h in holders])
    values = []
    for letter, h in zip(fmt[1::2], holders):
        if letter == "B":
            values.append(h.value != 0)
        elif letter == "C":
            values.append(h.value.decode("latin-1"))
        elif letter == "S":
            values.append(h.value.decode("utf-8", "surrogateescape"))
        else:
            values.append(h.value)
    return tuple(values), n


def random_value(rng, letter):
    if letter == "L":
        return rng.choice([rng.randint(-(1 << 31), (1 << 31) - 1), rng.randint(-99, 99),
                           rng.choice([-(1 << 31), (1 << 31) - 1, -9999999, -10000000,
                                       99999999, 100000000, 0])])
    if letter == "U":
        return rng.choice([rng.randint(0, (1 << 32) - 1), rng.randint(0, 255),
                           rng.choice([0, 0xffffffff, 0x10000000, 0x0fffffff])])
    if letter == "B":
        return rng.random() < 0.5
    if letter == "X":
        return rng.randint(0, 255)
    if letter == "C":
        return chr(rng.randint(0, 255))
    # S: any bytes but zero, so texts that are not UTF-8 come through the
    # surrogateescape path; sometimes empty.
    raw = bytes(rng.randint(1, 255) for _ in range(rng.choice([0, 1, 5, 40, 300])))
    return raw.decode("utf-8", "surrogateescape")


class KnownEncodings(unittest.TestCase):
    ROWS = [
        ("%L%S%B", (42, "abc", True), b"      42\0abc\0\x01\0"),
        ("%U", (255,), b"      ff\0"),
        ("%L", (-5,), b"      -5\0"),
        ("%L", (123456789,), b"123456789\0"),
        ("%L", (-2147483648,), b"-2147483648\0"),
        ("%U", (0xDEADBEEF,), b"deadbeef\0"),
        ("%X", (200,), b"\xc8\0"),
        ("%B%C%X", (False, "\0", 0), b"\0\0\0\0\0\0"),
        ("%C", ("\xe9",), b"\xe9\0"),
        ("%C", (b"z",), b"z\0"),
        ("%S", ("",), b"\0"),
        ("%S", ("h\u00e9",), b"h\xc3\xa9\0"),
        ("%S", (b"\xff\xfe",), b"\xff\xfe\0"),
        ("%S", ("\udcff",), b"\xff\0"),
        ("", (), b""),
    ]

    def test_encode_and_decode_known_rows(self):
        for fmt, values, data in self.ROWS:
            with self.subTest(fmt=fmt, values=values):
                self.assertEqual(kwelsp.encode(fmt, *values), data)
                self.assertEqual(kwelsp.encode(fmt, *values), c_encode(fmt, [
                    v.decode("latin-1") if isinstance(v, bytes) and fmt == "%C" else
                    v.decode("utf-8", "surrogateescape") if isinstance(v, bytes) else v
                    for v in values]))
                decoded = kwelsp.decode(fmt, data)
                expect = tuple(v.decode("utf-8", "surrogateescape") if isinstance(v, bytes)
                               else v for v in values)
                self.assertEqual(decoded, expect)

    def test_every_byte_of_a_text_survives_a_round_trip(self):
        raw = bytes(range(1, 256))
        (text,) = kwelsp.decode("%S", kwelsp.encode("%S", raw))
        self.assertEqual(text.encode("utf-8", "surrogateescape"), raw)
        self.assertEqual(kwelsp.encode("%S", text), raw + b"\0")

    def test_decode_from_an_offset_returns_where_it_ended(self):
        data = kwelsp.encode("%L%S%B", 42, "abc", True)
        self.assertEqual(kwelsp.decode_from("%S%B", data, 9), (("abc", True), 15))
        self.assertEqual(kwelsp.decode_from("", data, 4), ((), 4))


class Checks(unittest.TestCase):
    def test_bad_values_are_refused_before_anything_is_built(self):
        rows = [
            ("%L", 2147483648, ValueError), ("%L", -2147483649, ValueError),
            ("%U", -1, ValueError), ("%U", 1 << 32, ValueError),
            ("%X", 256, ValueError), ("%X", -1, ValueError), ("%B", 2, ValueError),
            ("%C", "ab", ValueError), ("%C", "\u0100", ValueError), ("%C", b"", ValueError),
            ("%S", "x" * 16384, ValueError), ("%S", "a\0b", ValueError),
            ("%L", 1.0, TypeError), ("%L", "1", TypeError), ("%S", 5, TypeError),
            ("%C", 65, TypeError), ("%X", None, TypeError),
        ]
        for fmt, value, error in rows:
            with self.subTest(fmt=fmt, value=repr(value)[:20]):
                with self.assertRaises(error):
                    kwelsp.encode("%L" + fmt, 1, value)

    def test_the_longest_text_is_accepted(self):
        self.assertEqual(len(kwelsp.encode("%S", "x" * 16383)), 16384)
        self.assertEqual(kwelsp.decode("%S", b"y" * 16383 + b"\0"), ("y" * 16383,))

    def test_bad_formats_are_refused(self):
        for fmt in ["%", "%L%", "L", "%L %S", "%D", "%%L", "%l", " "]:
            with self.subTest(fmt=fmt):
                with self.assertRaises(ValueError):
                    kwelsp.encode(fmt, 1)
                with self.assertRaises(ValueError):
                    kwelsp.decode(fmt, b"       1\0")

    def test_the_count_of_values_must_match_the_format(self):
        with self.assertRaises(TypeError):
            kwelsp.encode("%L%S", 1)
        with self.assertRaises(TypeError):
            kwelsp.encode("%L", 1, 2)

    def test_decode_never_reads_past_the_data(self):
        rows = [
            ("%L", b"      42"),           # no zero byte
            ("%S", b"abc"),
            ("%L%S", b"      42\0abc"),
            ("%B", b"\x01"),               # the byte field's second byte missing
            ("%X", b""),
            ("%S", b"z" * 16384 + b"\0"),  # longer than the decoders' window
        ]
        for fmt, data in rows:
            with self.subTest(fmt=fmt, data=data[:12]):
                with self.assertRaises(kwelsp.BadData) as caught:
                    kwelsp.decode(fmt, data)
                self.assertIsInstance(caught.exception, ValueError)
                self.assertEqual(caught.exception.code, _BAD_DATA)
                self.assertEqual(caught.exception.name, "LSP_ERROR_BAD_DATA")


class AgreementWithTheLibrary(unittest.TestCase):
    def test_random_field_strings_match_the_library_byte_for_byte(self):
        rng = random.Random(20261223)
        for _ in range(3000):
            fmt = "".join("%" + rng.choice("BCXLUS") for _ in range(rng.randint(1, 6)))
            values = tuple(random_value(rng, letter) for letter in fmt[1::2])
            data = kwelsp.encode(fmt, *values)
            self.assertEqual(data, c_encode(fmt, values), (fmt, values))
            c_values, consumed = c_decode(fmt, data)
            self.assertEqual(consumed, len(data), (fmt, values))
            self.assertEqual(c_values, values, (fmt, values))
            self.assertEqual(kwelsp.decode_from(fmt, data), (values, len(data)), (fmt, values))

    def test_number_texts_are_numbers_or_bad_data(self):
        # Whatever a sender put in a number field: a number (after the
        # encoder's blanks, an optional sign, '-' for %L only, and digits to
        # the end, within range) decodes as the library decodes it; anything
        # else is BadData, where the library's DeTokenize gives 0 or a part.
        rng = random.Random(7)
        alphabet = b" \t\n+-0123456789abcdefABCDEFxXg"
        edges = [b"2147483647", b"2147483648", b"-2147483648", b"-2147483649",
                 b"99999999999999999999", b"-99999999999999999999", b"   +12", b"0x1F",
                 b"-0xff", b"-1", b"fffffffff", b"+", b"-", b"", b"  ", b" \t42", b"42 ",
                 b"ffffffff", b"-0", b"12abc",
                 # Past the digits Python makes an int of by default.
                 b"9" * 5000, b"-" + b"9" * 5000, b"0" * 6000 + b"42",
                 b"-" + b"0" * 6000 + b"2147483648", b" " * 100 + b"1" * 16000]
        randoms = (bytes(rng.choice(alphabet) for _ in range(rng.randint(0, 16)))
                   for _ in range(4000))

        def number(fmt, text):
            # The rule, written out once more, independently of the codec
            # (leading zeros dropped first: int() refuses 4300 digits).
            body = text.lstrip(b" ")
            sign = body[:1] if body[:1] in (b"+", b"-") else b""
            digits = body[len(sign):]
            if digits:
                digits = digits.lstrip(b"0") or b"0"
            if len(digits) > 12:
                return None
            if fmt == "%L":
                if not digits or not digits.isdigit() or not digits.isascii():
                    return None
                value = int(digits) * (-1 if sign == b"-" else 1)
                return value if -2 ** 31 <= value < 2 ** 31 else None
            if sign == b"-" or not digits or digits.strip(b"0123456789abcdefABCDEF"):
                return None
            if len(body) > 8:  # more than "%8x" reads
                return None
            value = int(digits, 16)
            return value if value < 2 ** 32 else None

        # The cases shared with the C++ tests first.
        with open(os.path.join(ROOT, "tests", "cases", "number_fields.txt"), encoding="utf-8") as f:
            cases = [line.rstrip("\n") for line in f if line.strip() and not line.startswith("#")]
        self.assertGreaterEqual(len(cases), 10)
        for line in cases:
            quoted, rest = line[:line.rindex('"') + 1], line[line.rindex('"') + 1:]
            text = quoted[1:-1].replace("\\t", "\t").replace("\\\\", "\\").encode()
            for fmt, want in zip(("%L", "%U"), rest.split()):
                with self.subTest(fmt=fmt, text=text):
                    self.assertEqual(number(fmt, text), None if want == "bad" else int(want))
                    if want == "bad":
                        with self.assertRaises(kwelsp.BadData):
                            kwelsp.decode(fmt, text + b"\0")
                    else:
                        self.assertEqual(kwelsp.decode(fmt, text + b"\0"), (int(want),))

        seen = {True: 0, False: 0}
        for text in [*edges, *randoms]:
            data = text + b"\0"
            for fmt in ("%L", "%U"):
                expected = number(fmt, text)
                seen[expected is not None] += 1
                if expected is None:
                    with self.assertRaises(kwelsp.BadData, msg=(fmt, text)):
                        kwelsp.decode(fmt, data)
                    continue
                self.assertEqual(kwelsp.decode(fmt, data), (expected,), (fmt, text))
                c_values, consumed = c_decode(fmt, data)
                self.assertEqual(consumed, len(data))
                self.assertEqual(c_values, (expected,), (fmt, text))  # a number reads as in C
        self.assertGreater(min(seen.values()), 100)

if __name__ == "__main__":
    unittest.main()

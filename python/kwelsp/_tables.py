"""The result codes, frame sizes and field directives of include/kwelsp.h,
as the package uses them.

A build or an install carries _codes.py, generated from the header when the
build is configured. A checkout's python/kwelsp has none: imported from
there for development, the package reads the checkout's include/kwelsp.h
itself, with the same rules as the generator (python/CMakeLists.txt): the
X(NAME, VALUE, "TEXT") rows of KWELSP_RESULT_CODES, the #defines of the
sizes, and the X('LETTER', KIND, ...) rows of KWELSP_FIELD_DIRECTIVES.

The package names a result code by its name in the header
(LSP_ERROR_BAD_DATA below), never by its value: the values are the
header's alone."""

import ast
import os
import re
from typing import Dict, Optional, Tuple

_SIZE_NAMES = ("LSP_HEADER_SIZE", "LSP_MAX_PAYLOAD", "LSP_HEADER_DATA_OFFSET",
               "LSP_MAX_NAME_LENGTH")


def _macro(text: str, name: str, path: str) -> str:
    """The body of the table macro `name` (#define NAME(X) ...), its lines
    joined; ImportError when the header lacks it."""
    start = text.find(f"#define {name}(X)")
    if start < 0:
        raise ImportError(f"kwelsp: {path} has no {name}(X) table")
    # The macro ends at the first line that does not end with a backslash.
    table = re.match(r"([^\n]*\\\n)*[^\n]*", text[start:])
    assert table is not None  # the pattern matches the empty string too
    return table.group(0).replace("\\\n", " ")


Tables = Tuple[Dict[int, Tuple[Optional[str], str]], Dict[str, int], Dict[str, str]]


def read_header(path: str) -> Tables:
    """(CODES, SIZES, DIRECTIVES) from the header at path; ImportError when
    it lacks a table or a size."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    body = _macro(text, "KWELSP_RESULT_CODES", path)
    codes: Dict[int, Tuple[Optional[str], str]] = {}
    for name, value, literal in re.findall(
            r'X\(([A-Z0-9_]+), *(-?[0-9]+), *"((?:[^"\\]|\\.)*)" *\)', body):
        # As the generated module's literal would read it.
        codes[int(value)] = (name, ast.literal_eval(f'"{literal}"'))
    if not codes:
        raise ImportError(f"kwelsp: no rows found in KWELSP_RESULT_CODES of {path}")
    sizes: Dict[str, int] = {}
    for size in _SIZE_NAMES:
        found = re.search(rf"#define {size} +([0-9]+)", text)
        if found is None:
            raise ImportError(f"kwelsp: {path} has no #define {size}")
        sizes[size] = int(found.group(1))
    directives = dict(re.findall(r"X\('(.)', *(LSP_FIELD_[A-Z]+)",
                                 _macro(text, "KWELSP_FIELD_DIRECTIVES", path)))
    if not directives:
        raise ImportError(f"kwelsp: no rows found in KWELSP_FIELD_DIRECTIVES of {path}")
    return codes, sizes, directives


#: Where a checkout keeps the header, seen from this package's directory.
CHECKOUT_HEADER = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "include", "kwelsp.h")

try:
    from ._codes import CODES, DIRECTIVES, SIZES
except ImportError:
    CODES, SIZES, DIRECTIVES = read_header(CHECKOUT_HEADER)

__all__ = ["BYTE_LETTERS", "CODES", "DATA_OFFSET", "DIRECTIVES", "DIRECTIVE_LETTERS",
           "HEADER_SIZE", "LSP_ERROR_BAD_DATA", "LSP_ERROR_BUSY", "LSP_ERROR_INVALID_HANDLE",
           "LSP_ERROR_NAME_TOO_LONG", "LSP_ERROR_NOT_FOUND", "LSP_ERROR_NO_DEVICE",
           "LSP_ERROR_NO_MEMORY", "LSP_ERROR_OPEN_FAILED", "LSP_ERROR_SEND_RETRIES",
           "MAX_NAME_LENGTH", "MAX_PAYLOAD", "NUMBER_LETTERS", "SIZES", "VALUES", "read_header"]

HEADER_SIZE = SIZES["LSP_HEADER_SIZE"]
MAX_PAYLOAD = SIZES["LSP_MAX_PAYLOAD"]
DATA_OFFSET = SIZES["LSP_HEADER_DATA_OFFSET"]
MAX_NAME_LENGTH = SIZES["LSP_MAX_NAME_LENGTH"]

#: The value of each named result code.
VALUES: Dict[str, int] = {name: value for value, (name, _) in CODES.items() if name}

# The codes the package raises or answers with, by their names in the
# header (KeyError at import for a name the header no longer has).
LSP_ERROR_BAD_DATA = VALUES["LSP_ERROR_BAD_DATA"]
LSP_ERROR_SEND_RETRIES = VALUES["LSP_ERROR_SEND_RETRIES"]
LSP_ERROR_INVALID_HANDLE = VALUES["LSP_ERROR_INVALID_HANDLE"]
LSP_ERROR_OPEN_FAILED = VALUES["LSP_ERROR_OPEN_FAILED"]
LSP_ERROR_BUSY = VALUES["LSP_ERROR_BUSY"]
LSP_ERROR_NO_MEMORY = VALUES["LSP_ERROR_NO_MEMORY"]
LSP_ERROR_NOT_FOUND = VALUES["LSP_ERROR_NOT_FOUND"]
LSP_ERROR_NO_DEVICE = VALUES["LSP_ERROR_NO_DEVICE"]
LSP_ERROR_NAME_TOO_LONG = VALUES["LSP_ERROR_NAME_TOO_LONG"]

#: The directive letters of a format, in the header's order.
DIRECTIVE_LETTERS = "".join(DIRECTIVES)
#: The letters whose field is one byte and a zero byte (%B %C %X).
BYTE_LETTERS = "".join(k for k, kind in DIRECTIVES.items() if kind == "LSP_FIELD_BYTE")
#: The letters whose field is a number as text (%L decimal, %U hexadecimal).
NUMBER_LETTERS = "".join(k for k, kind in DIRECTIVES.items()
                         if kind in ("LSP_FIELD_DECIMAL", "LSP_FIELD_HEX"))

"""The result codes and frame sizes of include/kwelsp.h, as the package uses
them.

A build or an install carries _codes.py, generated from the header when the
build is configured. A checkout's python/kwelsp has none: imported from
there for development, the package reads the checkout's include/kwelsp.h
itself, with the same rules as the generator (python/CMakeLists.txt): the
X(NAME, VALUE, "TEXT") rows of KWELSP_RESULT_CODES, and the #defines of the
sizes."""

import ast
import os
import re
from typing import Dict, Optional, Tuple

_SIZE_NAMES = ("LSP_HEADER_SIZE", "LSP_MAX_PAYLOAD", "LSP_HEADER_DATA_OFFSET",
               "LSP_MAX_NAME_LENGTH")


def read_header(path: str) -> Tuple[Dict[int, Tuple[Optional[str], str]], Dict[str, int]]:
    """(CODES, SIZES) from the header at path; ImportError when it lacks the
    table or a size."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    start = text.find("#define KWELSP_RESULT_CODES(X)")
    if start < 0:
        raise ImportError(f"kwelsp: {path} has no KWELSP_RESULT_CODES(X) table")
    # The macro ends at the first line that does not end with a backslash.
    table = re.match(r"([^\n]*\\\n)*[^\n]*", text[start:])
    assert table is not None  # the pattern matches the empty string too
    body = table.group(0).replace("\\\n", " ")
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
    return codes, sizes


#: Where a checkout keeps the header, seen from this package's directory.
CHECKOUT_HEADER = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "include", "kwelsp.h")

try:
    from ._codes import CODES, SIZES
except ImportError:
    CODES, SIZES = read_header(CHECKOUT_HEADER)

__all__ = ["CODES", "DATA_OFFSET", "HEADER_SIZE", "MAX_NAME_LENGTH", "MAX_PAYLOAD", "SIZES",
           "read_header"]

HEADER_SIZE = SIZES["LSP_HEADER_SIZE"]
MAX_PAYLOAD = SIZES["LSP_MAX_PAYLOAD"]
DATA_OFFSET = SIZES["LSP_HEADER_DATA_OFFSET"]
MAX_NAME_LENGTH = SIZES["LSP_MAX_NAME_LENGTH"]

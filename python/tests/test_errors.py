"""Result codes as exceptions, and the module's tables of codes and directives
against those in include/kwelsp.h, read here by a parser of its own."""

import ast
import errno
import os
import re
import unittest

from support import ROOT, kwelsp

from kwelsp import _tables
from kwelsp._codes import CODES, DIRECTIVES


def header_table(path):
    """{value: (name, text)} from KWELSP_RESULT_CODES, and {name: value}
    from the #define of each code."""
    with open(path, encoding="utf-8") as f:
        source = f.read()
    start = source.index("#define KWELSP_RESULT_CODES(X)")
    lines = []
    for line in source[start:].splitlines():
        lines.append(line.rstrip().rstrip("\\"))
        if not line.rstrip().endswith("\\"):
            break
    body = " ".join(lines)
    rows = {}
    for name, value, literals in re.findall(
            r'X\(\s*(\w+)\s*,\s*\(?(-?\d+)\)?\s*,\s*((?:"(?:[^"\\]|\\.)*"\s*)+)\)', body):
        text = "".join(ast.literal_eval(part) for part in re.findall(r'"(?:[^"\\]|\\.)*"',
                                                                      literals))
        rows[int(value)] = (name, text)
    macros = {name: int(value) for name, value in
              re.findall(r"^#define\s+((?:NP|LSP)_ERROR_\w+)\s+\((-?\d+)\)", source, re.M)}
    return rows, macros


class CodeTable(unittest.TestCase):
    def test_the_module_table_is_the_header_table(self):
        rows, macros = header_table(os.path.join(ROOT, "include", "kwelsp.h"))
        self.assertEqual(CODES, rows)
        self.assertEqual({name: value for value, (name, _) in rows.items()}, macros)
        self.assertGreaterEqual(len(rows), 21)

    def test_the_names_the_package_uses_are_the_headers(self):
        _, macros = header_table(os.path.join(ROOT, "include", "kwelsp.h"))
        for name, value in macros.items():
            if hasattr(_tables, name):
                self.assertEqual(getattr(_tables, name), value, name)
        self.assertEqual(kwelsp.BadData().code, macros["LSP_ERROR_BAD_DATA"])

    def test_the_directives_are_the_headers(self):
        with open(os.path.join(ROOT, "include", "kwelsp.h"), encoding="utf-8") as f:
            source = f.read()
        rows = re.findall(r"^\s*X\('(.)',\s*(LSP_FIELD_\w+),", source, re.M)
        self.assertEqual(list(DIRECTIVES.items()), rows)
        self.assertEqual(_tables.DIRECTIVE_LETTERS, "BCXLUS")
        self.assertEqual((_tables.BYTE_LETTERS, _tables.NUMBER_LETTERS), ("BCX", "LU"))
        # A checkout without _codes.py reads the same from the header.
        self.assertEqual(_tables.read_header(os.path.join(ROOT, "include", "kwelsp.h")),
                         (CODES, _tables.SIZES, DIRECTIVES))


    def test_no_code_is_written_as_a_number_in_the_package(self):
        # A code the package writes as its value would not follow a change
        # of the header: every use goes through the names of _tables.
        package = os.path.join(ROOT, "python", "kwelsp")
        codes = {value for value in CODES if value < 0}
        found = []
        for leaf in sorted(os.listdir(package)):
            if not leaf.endswith(".py") or leaf == "_codes.py":
                continue
            with open(os.path.join(package, leaf), encoding="utf-8") as f:
                tree = ast.parse(f.read(), leaf)
            for node in ast.walk(tree):
                if (isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.USub)
                        and isinstance(node.operand, ast.Constant)
                        and -node.operand.value in codes):
                    found.append(f"{leaf}:{node.lineno}: -{node.operand.value}")
        self.assertEqual(found, [])


class Exceptions(unittest.TestCase):
    def test_each_code_maps_to_its_class(self):
        rows = [
            (-105, 0, kwelsp.BadData, ValueError),
            (-114, errno.EAGAIN, kwelsp.PipeFull, BlockingIOError),
            (-114, errno.EPIPE, kwelsp.ReaderGone, BrokenPipeError),
            (-114, 0, kwelsp.Error, kwelsp.Error),
            (-3001, errno.ENOENT, kwelsp.NotFound, FileNotFoundError),
            (-3001, errno.EISDIR, kwelsp.IsDirectory, IsADirectoryError),
            (-3004, errno.ENAMETOOLONG, kwelsp.NameTooLong, OSError),
            (-3003, errno.ENXIO, kwelsp.NoReader, ConnectionRefusedError),
            (-2614, errno.ETXTBSY, kwelsp.InUse, FileExistsError),
            (-2609, errno.EACCES, kwelsp.Denied, PermissionError),
            (-2609, errno.ENODEV, kwelsp.Error, kwelsp.Error),
            (-2618, 0, kwelsp.NoMemory, MemoryError),
            (-2005, 0, kwelsp.Error, kwelsp.Error),
            (-3013, 0, kwelsp.Error, kwelsp.Error),
        ]
        for code, os_errno, cls, builtin in rows:
            with self.subTest(code=code, errno=os_errno):
                e = kwelsp.errors.error_for(code, os_errno, "name")
                self.assertIs(type(e), cls)
                self.assertIsInstance(e, builtin)
                self.assertIsInstance(e, kwelsp.Error)
                self.assertEqual(e.code, code)
                self.assertEqual(e.name, CODES[code][0])
                # A full pipe is said as such, not as the library's retries.
                text = ("the pipe is full: the frame was not sent" if cls is kwelsp.PipeFull
                        else CODES[code][1])
                self.assertEqual(e.message, text)
                self.assertIn(f"{CODES[code][0]} {code}", str(e))
                self.assertIn("'name'", str(e))

    def test_an_error_carries_code_name_and_message(self):
        e = kwelsp.Error(-2005)
        self.assertEqual(e.args, (-2005, "LSP_ERROR_INVALID_HANDLE", CODES[-2005][1]))
        self.assertEqual(str(e), f"{CODES[-2005][1]} (LSP_ERROR_INVALID_HANDLE -2005)")
        unknown = kwelsp.Error(-77, "odd")
        self.assertEqual((unknown.code, unknown.name, unknown.message), (-77, None, "odd"))
        timeout = kwelsp.Timeout(message="late")
        self.assertEqual((timeout.code, timeout.name, timeout.errno), (-1, None, errno.ETIMEDOUT))


if __name__ == "__main__":
    unittest.main()

"""The Python examples of the README's "From Python" section and of
docs/python.md, each run as it is written, in a fresh interpreter: each
must print what the comments on its print calls say, write nothing to
standard error, and leave nothing behind."""

import os
import re
import tempfile
import unittest

from support import HOST_LIBRARY, PACKAGE_DIR, ROOT, clean_environment, fresh_python

_BLOCK = re.compile(r"^```python\n(.*?)^```$", re.S | re.M)


def readme_examples():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    section = readme.split("\n## From Python\n", 1)[1].split("\n## ", 1)[0]
    return _BLOCK.findall(section)


def docs_examples():
    with open(os.path.join(ROOT, "docs", "python.md"), encoding="utf-8") as f:
        return _BLOCK.findall(f.read())


def promised(code):
    """The lines the example promises: the comment on each print, in order."""
    return [m.strip() + "\n" for m in re.findall(r"^\s*print\(.*\)\s*#\s*(.+)$", code, re.M)]


class Examples(unittest.TestCase):
    def run_example(self, code):
        env = clean_environment(PYTHONPATH=PACKAGE_DIR, KWELSP_LIBRARY=HOST_LIBRARY)
        env.pop("KWELSP_MESSAGES", None)
        with tempfile.TemporaryDirectory() as tmp:
            env["TMPDIR"] = tmp
            run = fresh_python(code, env, cwd=tmp, timeout=60)
            left = os.listdir(tmp)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, "".join(promised(code)))
        self.assertEqual(run.stderr, "")
        self.assertEqual(left, [])  # its folder and every name are gone

    def test_the_readme_examples_run_as_written(self):
        blocks = readme_examples()
        self.assertGreaterEqual(len(blocks), 1, "the From Python section has no python block")
        for i, code in enumerate(blocks):
            with self.subTest(block=i):
                self.assertTrue(promised(code), "an example promises no output")
                self.run_example(code)

    def test_the_docs_examples_run_as_written(self):
        blocks = docs_examples()
        self.assertGreaterEqual(len(blocks), 4)
        for i, code in enumerate(blocks):
            with self.subTest(block=i, first=code.splitlines()[0]):
                self.assertTrue(promised(code), "an example promises no output")
                self.run_example(code)


if __name__ == "__main__":
    unittest.main()

"""The request/reply example of the README's "From Python" section, run as
it is written, in a fresh interpreter; it must print what its comment says."""

import os
import re
import tempfile
import unittest

from support import HOST_LIBRARY, PACKAGE_DIR, ROOT, clean_environment, fresh_python


def readme_example():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    section = readme.split("\n## From Python\n", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"^```python\n(.*?)^```$", section, re.S | re.M)
    if len(blocks) != 1:
        raise AssertionError(f"the From Python section has {len(blocks)} python blocks, not 1")
    return blocks[0]


class ReadmeExample(unittest.TestCase):
    def test_the_example_runs_as_written(self):
        code = readme_example()
        # The output the example promises, from the comment on its print.
        promised = re.search(r"print\(.*\)\s*#\s*(.+)$", code, re.M).group(1).strip()
        env = clean_environment(PYTHONPATH=PACKAGE_DIR, KWELSP_LIBRARY=HOST_LIBRARY)
        with tempfile.TemporaryDirectory() as tmp:
            env["TMPDIR"] = tmp
            run = fresh_python(code, env, cwd=tmp)
            left = os.listdir(tmp)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, promised + "\n")
        self.assertEqual(run.stderr, "")
        self.assertEqual(left, [])  # its folder and both names are gone


if __name__ == "__main__":
    unittest.main()

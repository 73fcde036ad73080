"""The package's annotations under mypy --strict (Debian's python3-mypy):
the package itself, a small typed client that must pass and run, and
misuses that must be reported line by line (so a package whose annotations
said nothing, all Any, could not pass)."""

import os
import re
import subprocess
import sys
import unittest

from support import HOST_LIBRARY, PACKAGE_DIR, clean_environment, fresh_python

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "typed")


def mypy(*targets):
    """mypy --strict on targets with the built package on its path."""
    env = clean_environment(MYPYPATH=PACKAGE_DIR)
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                           "--cache-dir", os.devnull, *targets], env=env, cwd=PACKAGE_DIR,
                          capture_output=True, text=True, timeout=300)


class StrictTypes(unittest.TestCase):
    def setUp(self):
        check = subprocess.run([sys.executable, "-m", "mypy", "--version"],
                               capture_output=True, text=True)
        if check.returncode != 0:
            raise AssertionError("mypy is missing: Debian package python3-mypy, in "
                                 "scripts/packages-test.txt")

    def test_the_package_carries_its_types(self):
        self.assertTrue(os.path.isfile(os.path.join(PACKAGE_DIR, "kwelsp", "py.typed")))
        run = mypy(os.path.join(PACKAGE_DIR, "kwelsp"))
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    def test_a_typed_client_passes_and_runs(self):
        client = os.path.join(HERE, "client.py")
        run = mypy(client)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        with open(client, encoding="utf-8") as f:
            code = f.read()
        ran = fresh_python(code, clean_environment(PYTHONPATH=PACKAGE_DIR,
                                                   KWELSP_LIBRARY=HOST_LIBRARY))
        self.assertEqual(ran.returncode, 0, ran.stderr)
        self.assertEqual(ran.stdout.splitlines(),
                         ["(21, 'typed') [0, 1, 2, 3, 4, 5, 6, 7, 8, 9] b'async'", "-3001"])

    def test_misuses_are_reported_where_they_are(self):
        wrong = os.path.join(HERE, "wrong.py")
        with open(wrong, encoding="utf-8") as f:
            marked = {i for i, line in enumerate(f, 1) if "# refused" in line}
        run = mypy(wrong)
        self.assertNotEqual(run.returncode, 0)
        reported = {int(n) for n in re.findall(r"wrong\.py:(\d+): error", run.stdout)}
        self.assertEqual(reported, marked, run.stdout)
        self.assertGreaterEqual(len(marked), 5)


if __name__ == "__main__":
    unittest.main()

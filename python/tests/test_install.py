"""The package as installed by cmake --install, imported in a fresh process
with only PYTHONPATH pointing at it; and the lookup of the library, with a
clear ImportError when no candidate is usable."""

import os
import shutil
import subprocess
import tempfile
import unittest

from support import (HOST_BUILD, HOST_LIBRARY, I386_LIBRARY, PACKAGE_DIR, ROOT, TempDirTest,
                     clean_environment, fresh_python, require_file)

ROUND_TRIP = """
import os, sys, kwelsp
name = os.path.join(sys.argv[1] if len(sys.argv) > 1 else os.getcwd(), "svc")
with kwelsp.Transport(name) as t, kwelsp.Peer(name) as p:
    p.send(kwelsp.Header(opCode=9), kwelsp.encode("%L%S", 7, "installed"))
    m = t.receive(5)
print(kwelsp.LIBRARY)
print(m.header.opCode, m.decode("%L%S"), os.path.exists(name))
"""


class Installed(TempDirTest):
    def test_an_installed_prefix_imports_in_a_fresh_process(self):
        prefix = self.path("prefix")
        subprocess.run(["cmake", "--install", HOST_BUILD, "--prefix", prefix], check=True,
                       stdout=subprocess.DEVNULL)
        package = os.path.join(prefix, "lib", "python3", "dist-packages")
        self.assertTrue(os.path.isfile(os.path.join(package, "kwelsp", "__init__.py")))
        work = self.path("work")
        os.mkdir(work)
        run = fresh_python(ROUND_TRIP, clean_environment(PYTHONPATH=package), cwd=work)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.splitlines(), [
            os.path.join(prefix, "lib", "libkwelsptransport.so.0"),
            "9 (7, 'installed') False",
        ])
        self.assertEqual(run.stderr, "")
        self.assertEqual(os.listdir(work), [])


class LibraryLookup(unittest.TestCase):
    def test_kwelsp_library_wins_over_the_installed_library(self):
        with tempfile.TemporaryDirectory() as prefix:
            subprocess.run(["cmake", "--install", HOST_BUILD, "--prefix", prefix], check=True,
                           stdout=subprocess.DEVNULL)
            package = os.path.join(prefix, "lib", "python3", "dist-packages")
            chosen = os.path.join(prefix, "chosen.so")
            shutil.copy(HOST_LIBRARY, chosen)
            code = "import kwelsp; print(kwelsp.LIBRARY)"
            rows = [
                ({}, os.path.join(prefix, "lib", "libkwelsptransport.so.0")),
                ({"KWELSP_LIBRARY": chosen}, chosen),
            ]
            for extra, loaded in rows:
                with self.subTest(env=extra):
                    run = fresh_python(code, clean_environment(PYTHONPATH=package, **extra),
                                       cwd=prefix)
                    self.assertEqual(run.returncode, 0, run.stderr)
                    self.assertEqual(run.stdout.strip(), loaded)

    def test_a_checkout_imports_without_installing(self):
        # python/ of the checkout on the path, nothing generated there: the
        # package reads the header itself and loads the checkout's build.
        require_file(HOST_LIBRARY, "the host library")
        env = clean_environment(PYTHONPATH=os.path.join(ROOT, "python"))
        with tempfile.TemporaryDirectory() as work:
            run = fresh_python(ROUND_TRIP + "print(kwelsp.__file__)\n"
                               "print(kwelsp.errors.describe(-3003))\n", env, cwd=work)
        self.assertEqual(run.returncode, 0, run.stderr)
        lines = run.stdout.splitlines()
        self.assertEqual(lines[0], os.path.join(ROOT, "build", "host", "transport",
                                                "libkwelsptransport.so.0"))
        self.assertEqual(lines[1], "9 (7, 'installed') False")
        self.assertEqual(lines[2], os.path.join(ROOT, "python", "kwelsp", "__init__.py"))
        self.assertEqual(lines[3], "('LSP_ERROR_NO_DEVICE', 'no such device or address')")

    def import_with(self, library):
        env = clean_environment(PYTHONPATH=PACKAGE_DIR)
        if library is not None:
            env["KWELSP_LIBRARY"] = library
        with tempfile.TemporaryDirectory() as work:
            return fresh_python(ROUND_TRIP + "\n", env, cwd=work)

    def test_kwelsp_library_names_the_build_library(self):
        run = self.import_with(HOST_LIBRARY)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.splitlines()[0], HOST_LIBRARY)

    def test_an_unusable_library_is_an_import_error_naming_every_try(self):
        require_file(I386_LIBRARY, "the 32-bit library")
        rows = [
            (I386_LIBRARY, "wrong ELF class"),
            ("/no/such/libkwelsptransport.so.0", "No such file"),
            ("libc.so.6", "it lacks OpenLSPTransport"),
        ]
        for library, why in rows:
            with self.subTest(library=library):
                run = self.import_with(library)
                self.assertNotEqual(run.returncode, 0)
                self.assertIn("ImportError: kwelsp: no usable libkwelsptransport.so.0", run.stderr)
                self.assertIn(f"{library} (KWELSP_LIBRARY): ", run.stderr)
                self.assertIn(why, run.stderr)
                # The user's choice is the only one tried: no quiet fall-back
                # to the build's library or the loader's.
                self.assertNotIn("the build's library", run.stderr)
                self.assertNotIn("the loader's search path", run.stderr)


if __name__ == "__main__":
    unittest.main()

"""`pip install ./python` into a virtual environment: the package lands with
its generated result codes, its py.typed marker and its metadata, and,
imported by the environment's interpreter, loads the library named by
KWELSP_LIBRARY or the one the loader finds (LD_LIBRARY_PATH). Offline: pip
builds with the interpreter's own setuptools (--no-build-isolation)."""

import importlib.util
import os
import subprocess
import sys
import unittest

from support import HOST_LIBRARY, ROOT, TempDirTest, clean_environment, require_file

CHECK = """
import importlib.metadata as m, os, sys, kwelsp
folder = os.path.dirname(kwelsp.__file__)
print(m.version("kwelsp"))
print(folder.startswith(sys.prefix), os.path.isfile(os.path.join(folder, "py.typed")))
print(kwelsp.LIBRARY)
print(kwelsp.decode("%L%S", kwelsp.encode("%L%S", 5, "pip")))
print(os.path.isfile(os.path.join(folder, "_codes.py")), kwelsp.HEADER_SIZE)
"""


def cmake_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("project(kwelsptransport VERSION "):
                return line.split()[2]
    raise AssertionError("CMakeLists.txt names no project version")


@unittest.skipUnless(importlib.util.find_spec("pip") and importlib.util.find_spec("setuptools")
                     and importlib.util.find_spec("wheel") and importlib.util.find_spec("venv"),
                     "needs pip, setuptools, wheel and venv (Debian: python3-pip python3-setuptools "
                     "python3-wheel python3-venv)")
class PipInstall(TempDirTest):
    def test_a_virtual_environment_gets_the_package_and_finds_the_library(self):
        require_file(HOST_LIBRARY, "the host build's library")
        venv = self.path("venv")
        subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip",
                        venv], check=True)
        python = os.path.join(venv, "bin", "python")
        env = clean_environment(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
        # The environment's interpreter runs the system's pip (system site
        # packages), which installs into the environment.
        install = subprocess.run([python, "-m", "pip", "install", "-q", "--no-build-isolation",
                                  "--no-index", os.path.join(ROOT, "python")],
                                 env=env, cwd=self.dir, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True, timeout=300)
        self.assertEqual(install.returncode, 0, install.stdout)

        rows = [
            ({"KWELSP_LIBRARY": HOST_LIBRARY}, HOST_LIBRARY),
            ({"LD_LIBRARY_PATH": os.path.dirname(HOST_LIBRARY)}, "libkwelsptransport.so.0"),
        ]
        for extra, loaded in rows:
            with self.subTest(env=extra):
                run = subprocess.run([python, "-c", CHECK], env=clean_environment(**extra),
                                     cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, timeout=60)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.stdout.splitlines(), [
                    cmake_version(), "True True", loaded, "(5, 'pip')", "True 32"])
        # The checkout is left as it was: no build or egg-info directory.
        for left in ("build", "kwelsp.egg-info"):
            self.assertFalse(os.path.exists(os.path.join(ROOT, "python", left)), left)


if __name__ == "__main__":
    unittest.main()

"""Build step of `pip install ./python`: the package as in the checkout,
plus the _codes.py that a CMake build generates (the result codes, frame
sizes and directives of include/kwelsp.h), read from the checkout's header by the same
rules (kwelsp/_tables.py). The metadata is in pyproject.toml."""

import atexit
import importlib.util
import os
import shutil
import tempfile

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))
HEADER = os.path.join(os.path.dirname(HERE), "include", "kwelsp.h")


def read_header():
    """(CODES, SIZES, DIRECTIVES) of the checkout's header, through kwelsp/_tables.py
    loaded on its own (importing the package would load the library)."""
    if not os.path.isfile(HEADER):
        raise SystemExit(f"kwelsp: {HEADER} is missing: build from a checkout of the project")
    spec = importlib.util.spec_from_file_location("kwelsp_tables",
                                                  os.path.join(HERE, "kwelsp", "_tables.py"))
    assert spec is not None and spec.loader is not None
    tables = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(tables)
    return tables.read_header(HEADER)


class BuildWithCodes(build_py):
    def run(self):
        super().run()
        codes, sizes, directives = read_header()
        target = os.path.join(self.build_lib, "kwelsp", "_codes.py")
        with open(target, "w", encoding="utf-8") as f:
            f.write('"""Generated from include/kwelsp.h when the package was built: do not edit."""\n\n')
            f.write("from typing import Dict, Optional, Tuple\n\n")
            f.write(f"CODES: Dict[int, Tuple[Optional[str], str]] = {codes!r}\n\n")
            f.write(f"SIZES: Dict[str, int] = {sizes!r}\n\n")
            f.write(f"DIRECTIVES: Dict[str, str] = {directives!r}\n")


# Built in a scratch directory, so that the checkout gets no build/ or
# egg-info/ and no module removed since lingers in a later build.
SCRATCH = tempfile.mkdtemp(prefix="kwelsp-pip-")
atexit.register(shutil.rmtree, SCRATCH, True)

setup(cmdclass={"build_py": BuildWithCodes},
      options={"build": {"build_base": SCRATCH}, "egg_info": {"egg_base": SCRATCH}})

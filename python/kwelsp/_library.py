"""Finds and loads libkwelsptransport.so.0 and declares the calls used.

Lookup order: the library this package was installed with (its path is
written into _libpath.py at install), then the path in the environment
variable KWELSP_LIBRARY, then the dynamic loader's search path. A candidate
that is missing, cannot be loaded (another architecture, say) or lacks a
symbol is skipped; when none is usable, ImportError names every one tried and
why it failed."""

import ctypes
import os

from ._libpath import LIBRARY_PATH

SONAME = "libkwelsptransport.so.0"
ENVIRONMENT = "KWELSP_LIBRARY"

# name: (result type, argument types); None for the variadic codec calls,
# whose arguments are given a ctypes type at each call.
_FUNCTIONS = {
    "OpenLSPTransport": (ctypes.c_int32, [ctypes.c_char_p]),
    "CloseLSPTransport": (ctypes.c_int32, [ctypes.c_int32]),
    "SendLSPDataRaw": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p]),
    "ReceiveLSPDataAsyncRaw": (ctypes.c_int32, [ctypes.c_int32, ctypes.c_void_p,
                                                ctypes.c_void_p, ctypes.c_char_p]),
    "Tokenize": (ctypes.c_int32, None),
    "DeTokenize": (ctypes.c_int32, None),
    "DeTokenizeWithOffset": (ctypes.c_int32, None),
}
_VARIABLES = ("DEBUG_FLAG", "NumberOfLibraryUsers")


def _candidates():
    if LIBRARY_PATH:
        yield LIBRARY_PATH, "the installed library"
    if os.environ.get(ENVIRONMENT):
        yield os.environ[ENVIRONMENT], ENVIRONMENT
    yield SONAME, "the loader's search path"


def _try(path):
    """The loaded library, or a text saying why path is not usable."""
    try:
        lib = ctypes.CDLL(path, use_errno=True)
    except OSError as e:
        return None, str(e)
    missing = [name for name in (*_FUNCTIONS, *_VARIABLES) if not hasattr(lib, name)]
    if missing:
        return None, "it lacks " + ", ".join(missing)
    for name, (restype, argtypes) in _FUNCTIONS.items():
        function = getattr(lib, name)
        function.restype = restype
        if argtypes is not None:
            function.argtypes = argtypes
    return lib, None


def load():
    """(library, path it was loaded from); ImportError when none is usable."""
    tried = []
    for path, origin in _candidates():
        lib, why = _try(path)
        if lib is not None:
            return lib, path
        tried.append(f"{path} ({origin}): {why}")
    raise ImportError(f"kwelsp: no usable {SONAME}; tried:\n  " + "\n  ".join(tried),
                      name="kwelsp")


lib, path = load()
DEBUG_FLAG = ctypes.c_int32.in_dll(lib, "DEBUG_FLAG")
NumberOfLibraryUsers = ctypes.c_int32.in_dll(lib, "NumberOfLibraryUsers")

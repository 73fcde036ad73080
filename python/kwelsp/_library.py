"""Finds and loads libkwelsptransport.so.0 and declares the calls used.

Lookup: the path in the environment variable KWELSP_LIBRARY, when it is set,
and then nothing else: it is the user's explicit choice, so an unusable one
is an ImportError rather than a quiet fall-back to another library. Without
it: the library written into _libpath.py (the installed library for an
installed package, the build's own in a build tree), then, for a package
imported straight from a checkout's python/, the checkout's build
(build/host, or the first other build/*/transport that holds one), then the
dynamic loader's search path. A candidate that is missing, cannot be loaded
(another architecture, say) or lacks a symbol is skipped; when none is
usable, ImportError names every one tried and why it failed."""

import ctypes
import glob
import os
from typing import Any, Dict, Iterator, List, Optional, Sequence, Tuple

try:
    from ._libpath import LIBRARY_PATH, ORIGIN
except ImportError:  # a checkout's python/: nothing generated there
    LIBRARY_PATH, ORIGIN = None, ""

SONAME = "libkwelsptransport.so.0"
ENVIRONMENT = "KWELSP_LIBRARY"

# name: (result type, argument types); None for the variadic codec calls,
# whose arguments are given a ctypes type at each call.
_FUNCTIONS: Dict[str, Tuple[Any, Optional[Sequence[Any]]]] = {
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

# A checkout: <root>/python/kwelsp/_library.py.
_CHECKOUT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _checkout_builds() -> List[str]:
    """The libraries built in the checkout this package lies in, build/host
    first; none when the package is not in a checkout."""
    if not os.path.isfile(os.path.join(_CHECKOUT, "include", "kwelsp.h")):
        return []
    host = os.path.join(_CHECKOUT, "build", "host", "transport", SONAME)
    others = sorted(glob.glob(os.path.join(_CHECKOUT, "build", "*", "transport", SONAME)))
    return [host] + [path for path in others if path != host]


def _candidates() -> Iterator[Tuple[str, str]]:
    chosen = os.environ.get(ENVIRONMENT)
    if chosen:
        yield chosen, ENVIRONMENT
        return
    if LIBRARY_PATH:
        yield LIBRARY_PATH, ORIGIN
    else:
        for path in _checkout_builds():
            yield path, "the checkout's build"
    yield SONAME, "the loader's search path"


def _try(path: str) -> Tuple[Optional[ctypes.CDLL], str]:
    """The loaded library, or None and a text saying why path is not
    usable."""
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
    return lib, ""


def load() -> Tuple[ctypes.CDLL, str]:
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


def call(function: Any, *args: Any) -> Tuple[int, int]:
    """function(*args); (result, errno right after it). ctypes keeps errno
    per thread, and the library guards its registry itself, so threads may
    call it at once on different transports and peers."""
    ctypes.set_errno(0)
    result = function(*args)
    return int(result), ctypes.get_errno()

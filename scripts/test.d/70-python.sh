#!/usr/bin/env bash
# Stage: the Python package's unittest suite (python/tests) with Debian's
# /usr/bin/python3: the codec against the C library, publishing and removing
# names, the frame rules over full pipes with several writers, threads and
# asyncio tasks, a Python service for a 64- and a 32-bit C client, a Python
# client of the 32-bit kwelsp echo, the package installed into a temporary
# prefix and imported from the checkout, mypy --strict on its annotations,
# and the examples of README.md and docs/python.md; then a smoke run of the
# stream benchmark. Builds the host and i386 presets first when they are not
# built.
set -euo pipefail
root="${KWELSP_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
python=/usr/bin/python3
cd "$root"

if [ ! -x "$python" ]; then
  echo "python: FAILED: $python is missing (Debian package python3, in scripts/packages-test.txt)"
  exit 1
fi
for preset in host i386; do
  if [ ! -e "build/$preset/transport/libkwelsptransport.so.0" ] ||
     [ ! -e "build/$preset/tools/kwelsp" ] || [ ! -d "build/$preset/python/kwelsp" ]; then
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "${KWELSP_JOBS:-8}" >/dev/null
  fi
done

export KWELSP_BUILD="$root/build/host" KWELSP_I386_BUILD="$root/build/i386"
export KWELSP_LIBRARY="$KWELSP_BUILD/transport/libkwelsptransport.so.0"
"$python" --version
status=0
"$python" -m unittest discover -s python/tests -t python/tests || status=1
# The stream benchmark, as a smoke run: it must run through; its figures
# mean nothing at this size.
if ! "$python" python/bench/bench_stream.py --quick >/dev/null; then
  echo "python: python/bench/bench_stream.py --quick failed"
  status=1
fi
if [ "$status" = 0 ]; then
  echo "python: OK"
else
  echo "python: FAILED"
  exit 1
fi

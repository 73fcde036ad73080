#!/usr/bin/env bash
# A short round of the many-writers load program: 8 writer processes x 2000
# frames into one FIFO, one reader checking every frame (nothing lost,
# duplicated or corrupted), in the host build and, when it is there, the
# AddressSanitizer build. Then the reader's checks themselves are checked:
# a writer made to drop, repeat or damage one frame must make the run fail.
# The full round is `stress_writers` with no options (8 x 20000).
set -euo pipefail
root="${KWELSP_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
build="${KWELSP_STRESS_BUILD:-$root/build/host}"
asan_build="${KWELSP_STRESS_ASAN_BUILD:-$root/build/asan}"
writers="${KWELSP_STRESS_WRITERS:-8}"
frames="${KWELSP_STRESS_FRAMES:-2000}"

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target stress_writers >/dev/null
program="$build/tests/stress_writers"

"$program" --writers "$writers" --frames "$frames"
if [ -f "$asan_build/CMakeCache.txt" ]; then
  cmake --build "$asan_build" -j "$(nproc)" --target stress_writers >/dev/null
  echo "under AddressSanitizer and UndefinedBehaviorSanitizer:"
  "$asan_build/tests/stress_writers" --writers "$writers" --frames "$frames"
fi

for fault in lose duplicate corrupt; do
  set +e
  "$program" --writers 2 --frames 100 --inject "$fault" >/dev/null 2>&1
  rc=$?
  set -e
  if [ "$rc" -ne 1 ]; then
    echo "50-stress: a writer that does '$fault' went unnoticed (exit $rc)" >&2
    exit 1
  fi
done
echo "50-stress: injected loss, duplicate and corruption each detected"

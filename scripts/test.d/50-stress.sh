#!/usr/bin/env bash
# A short round of the many-writers load program: 8 writer processes x 2000
# frames into one FIFO, one reader checking every frame (nothing lost,
# duplicated or corrupted), in the host build and, when it is there, the
# AddressSanitizer build. Then frames above PIPE_BUF (10000 and 16384 bytes
# of payload), 4 writers x 20000 frames, which arrive whole only because
# each send holds the FIFO's lock while it writes. Then the reader's checks
# themselves are checked: a writer made to drop, repeat or damage one frame
# must make the run fail. The full round is `stress_writers` with no
# options (8 x 20000).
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

large_frames="${KWELSP_STRESS_LARGE_FRAMES:-20000}"

"$program" --writers "$writers" --frames "$frames"
echo "frames above PIPE_BUF:"
# The reader's receives wait for payloads that come in parts; their
# messages would only fill the log.
KWELSP_MESSAGES=off "$program" --writers 4 --frames "$large_frames" --payloads 10000,16384
if [ -f "$asan_build/CMakeCache.txt" ]; then
  cmake --build "$asan_build" -j "$(nproc)" --target stress_writers >/dev/null
  echo "under AddressSanitizer and UndefinedBehaviorSanitizer:"
  "$asan_build/tests/stress_writers" --writers "$writers" --frames "$frames"
  KWELSP_MESSAGES=off "$asan_build/tests/stress_writers" --writers 4 --frames 2000 \
    --payloads 10000,16384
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

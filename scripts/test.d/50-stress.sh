#!/usr/bin/env bash
# A short round of the many-writers load program: 8 writer processes x 2000
# frames into one FIFO, one reader checking every frame (nothing lost,
# duplicated or corrupted), in the host build and, when it is there, the
# AddressSanitizer build. Then frames above PIPE_BUF (10000 and 16384 bytes
# of payload), 4 writers x 20000 frames through SendLSPDataRaw into
# ReceiveLSPDataAsyncRaw, with a reader that drains as fast as it can and
# with one that pauses now and then: they arrive whole only because each
# send holds the FIFO's frame lock while it writes and finishes a frame it
# has begun, and no send may give up after part of its frame. Then the
# reader's checks themselves are checked: a writer made to drop, repeat or
# damage one frame must make the run fail. The full round is
# `stress_writers` with no options (8 x 20000).
#
# Then frames above PIPE_BUF into one reader with multi_writers: 4 writer
# processes x 20000 frames of 10000 and of 16384 payload bytes, through
# SendLSPDataRaw, Peer::send_for and kwelsp::Writer (each writer with a
# descriptor of its own, and all sharing one opened before the fork), into a
# kwelsp::Reader and into ReceiveLSPDataAsyncRaw, draining and pausing; C,
# C++ and Python writers mixed into one reader; in the host build, the i386
# build and the AddressSanitizer build when they are there (the Python
# writers load the host build's library). A writer made to lose, repeat or
# tear one frame must make it fail.
set -euo pipefail
root="${KWELSP_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
build="${KWELSP_STRESS_BUILD:-$root/build/host}"
asan_build="${KWELSP_STRESS_ASAN_BUILD:-$root/build/asan}"
writers="${KWELSP_STRESS_WRITERS:-8}"
frames="${KWELSP_STRESS_FRAMES:-2000}"
i386_build="${KWELSP_STRESS_I386_BUILD:-$root/build/i386}"
large_writers="${KWELSP_STRESS_LARGE_WRITERS:-4}"
large_frames="${KWELSP_STRESS_LARGE_FRAMES:-20000}"

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target stress_writers >/dev/null
program="$build/tests/stress_writers"

"$program" --writers "$writers" --frames "$frames"
echo "frames above PIPE_BUF:"
# The reader's receives wait for payloads that come in parts; their
# messages would only fill the log.
KWELSP_MESSAGES=off "$program" --writers 4 --frames "$large_frames" --payloads 10000,16384
KWELSP_MESSAGES=off "$program" --writers 4 --frames "$large_frames" --payloads 10000,16384 --pausing
if [ -f "$asan_build/CMakeCache.txt" ]; then
  cmake --build "$asan_build" -j "$(nproc)" --target stress_writers >/dev/null
  echo "under AddressSanitizer and UndefinedBehaviorSanitizer:"
  "$asan_build/tests/stress_writers" --writers "$writers" --frames "$frames"
  KWELSP_MESSAGES=off "$asan_build/tests/stress_writers" --writers 4 --frames 2000 \
    --payloads 10000,16384
  KWELSP_MESSAGES=off "$asan_build/tests/stress_writers" --writers 4 --frames 2000 \
    --payloads 10000,16384 --pausing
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

# Every frame above PIPE_BUF whole, with several writers: every way of
# writing, both sizes, both readers, draining and pausing, in each build
# there is. The C receive's messages (a payload waited for) would only fill
# the log.
export KWELSP_MESSAGES=off
mixed=c,peer,writer
if command -v python3 >/dev/null && [ -e "$build/transport/libkwelsptransport.so.0" ]; then
  export KWELSP_PYTHON_SOURCE="$root" KWELSP_LIBRARY="$build/transport/libkwelsptransport.so.0"
  mixed=c,peer,writer,python
fi
large_rounds() { # large_rounds PROGRAM
  local via payload reader
  for via in peer writer c; do
    for payload in 10000 16384; do
      "$1" --writers "$large_writers" --frames "$large_frames" --payload "$payload" --via "$via"
    done
    # One descriptor opened before the fork, shared by all writers.
    "$1" --writers "$large_writers" --frames "$large_frames" --payload 16384 --via "$via" --shared-peer
  done
  # C sends into both readers, one that pauses now and then included, so
  # that sends meet a full pipe in the middle of their frames.
  for reader in binding c; do
    for payload in 10000 16384; do
      "$1" --writers "$large_writers" --frames "$large_frames" --payload "$payload" --via c \
        --reader "$reader" --pausing
    done
    "$1" --writers "$large_writers" --frames "$large_frames" --payload 16384 --via c --reader "$reader"
  done
  # C, C++ and Python writers into one reader.
  for reader in binding c; do
    "$1" --writers "$large_writers" --frames "$large_frames" --payload 16384 --via "$mixed" --reader "$reader"
    "$1" --writers "$large_writers" --frames "$large_frames" --payload 10000 --via "$mixed" --reader "$reader" \
      --pausing
  done
  # Writers of PIPE_BUF-sized frames beside the large ones: they take no
  # lock, and the room test's margin keeps them out of a large frame.
  "$1" --writers 8 --small-writers 4 --frames "$large_frames" --payload 16384
}
cmake --build "$build" -j "$(nproc)" --target multi_writers >/dev/null
large="$build/tests/multi_writers"
large_rounds "$large"
if [ -f "$i386_build/CMakeCache.txt" ]; then
  cmake --build "$i386_build" -j "$(nproc)" --target multi_writers >/dev/null
  echo "i386:"
  large_rounds "$i386_build/tests/multi_writers"
fi
if [ -f "$asan_build/CMakeCache.txt" ]; then
  cmake --build "$asan_build" -j "$(nproc)" --target multi_writers >/dev/null
  echo "under AddressSanitizer and UndefinedBehaviorSanitizer:"
  large_rounds "$asan_build/tests/multi_writers"
fi

for fault in lose duplicate tear; do
  for via in peer writer c; do
    set +e
    "$large" --writers 2 --frames 100 --via "$via" --inject "$fault" >/dev/null 2>&1
    rc=$?
    set -e
    if [ "$rc" -ne 1 ]; then
      echo "50-stress: a large-frame writer ($via) that does '$fault' went unnoticed (exit $rc)" >&2
      exit 1
    fi
  done
done
echo "50-stress: injected loss, duplicate and tear of a large frame each detected"

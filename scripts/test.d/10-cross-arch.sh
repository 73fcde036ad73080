#!/usr/bin/env bash
# Stage: a 64-bit and a 32-bit process exchange framed messages over one
# FIFO, 64 -> 32 and 32 -> 64, with every header field and payload byte
# checked on arrival. Uses the peers of the host and i386 builds.
set -uo pipefail
root="${KWELSP_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
wide="$root/build/host/tests/xarch_peer"
narrow="$root/build/i386/tests/xarch_peer"

for peer in "$wide" "$narrow"; do
  if [ ! -x "$peer" ]; then
    echo "cross-arch: FAILED: $peer is missing (build the host and i386 presets)"
    exit 1
  fi
done
if [ "$("$wide" bits)" != 64 ] || [ "$("$narrow" bits)" != 32 ]; then
  echo "cross-arch: FAILED: the peers are not a 64-bit and a 32-bit program"
  exit 1
fi

if bash "$root/tests/xarch_exchange.sh" "$wide" "$narrow"; then
  echo "cross-arch: OK"
else
  echo "cross-arch: FAILED"
  exit 1
fi

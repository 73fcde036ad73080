#!/usr/bin/env bash
# Stage: the relay's long end-to-end cases on the host build: a client of
# the i386 build through two host relays to a 64-bit echo, 100000 frames of
# 0..16384 bytes through two relays, the receiving relay killed and
# restarted mid-stream, slow receivers, a partition (nftables dropping
# the relays' traffic in a network namespace of their own) where root and
# nftables are at hand, a refused relay giving up, and the service unit (systemd's verify, and its
# security score at most 2.5). The short cases run in ctest. A build without ZeroMQ has no relay to test.
set -uo pipefail
root="${KWELSP_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
build="${KWELSP_RELAY_BUILD:-$root/build/host}"
if ! grep -q '^KWELSP_HAVE_RELAY:INTERNAL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  echo "relay: FAILED: $build has no relay (install libzmq3-dev and cppzmq-dev)"
  exit 1
fi
status=0
bash "$root/tests/relay/relay_tests.sh" "$build" xarch stream restart slow partition giveup || status=1
# The service unit installs with the tool, names the installed tool, and
# passes systemd's own check where systemd-analyze is at hand.
echo "relay: the service unit"
prefix="$(mktemp -d)"
if cmake --install "$build" --prefix "$prefix" >/dev/null; then
  unit="$prefix/lib/systemd/system/kwelsp-relay@.service"
  if [ ! -f "$unit" ] || ! grep -q "^ExecStart=$prefix/bin/kwelsp relay " "$unit"; then
    echo "relay: FAILED: $unit missing or not naming $prefix/bin/kwelsp"
    status=1
  elif command -v systemd-analyze >/dev/null; then
    # An instance of the template, as systemd would load it.
    cp "$unit" "$prefix/kwelsp-relay@check.service"
    if ! out="$(systemd-analyze verify --man=no "$prefix/kwelsp-relay@check.service" 2>&1)" || [ -n "$out" ]; then
      echo "relay: FAILED: systemd-analyze verify: $out"
      status=1
    fi
    # Hardened: systemd's own score of what the service may do, at most 2.5,
    # and a runtime directory whose names only their makers can move.
    score="$(systemd-analyze security --offline=true "$prefix/kwelsp-relay@check.service" 2>&1 |
      sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')"
    echo "relay: the unit's exposure level: ${score:-none}"
    if [ -z "$score" ] || ! awk -v s="$score" 'BEGIN { exit !(s <= 2.5) }'; then
      echo "relay: FAILED: systemd-analyze security scores the unit ${score:-?}, above 2.5"
      status=1
    fi
    if ! grep -qx 'RuntimeDirectoryMode=1770' "$unit"; then
      echo "relay: FAILED: the unit's runtime directory is not 1770"
      status=1
    fi
  fi
else
  echo "relay: FAILED: cmake --install"
  status=1
fi
rm -rf "$prefix"
# The benchmark's short run: both paths carry their frames in order.
echo "relay: benchmark smoke run"
if ! TMPDIR="${TMPDIR:-/tmp}" "$build/bench/kwelsp-bench-relay" --smoke --sizes 16,16384; then
  echo "relay: FAILED: kwelsp-bench-relay --smoke"
  status=1
fi
exit $status

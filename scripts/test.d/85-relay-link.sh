#!/usr/bin/env bash
# Stage: a short run of the relay benchmark across a link with 20 ms of
# delay each way (bench/relay_link.sh: two network namespaces joined
# through a VDE hub and a wirefilter), relay and plain ZeroMQ pair side by
# side, every frame checked on arrival by the benchmark itself: a lost or
# reordered frame fails the stage. The figures are printed, never judged.
# Needs root, network namespaces and /dev/net/tun (a container often has
# neither): without them the stage skips, saying what is missing. It also
# needs the Debian packages vde-switch, vde-wirefilter and iputils-ping:
# without them it fails where CI=true (CI runs as root with
# scripts/packages-test.txt installed) and is skipped elsewhere.
set -uo pipefail
root="${KWELSP_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
build="${KWELSP_RELAY_BUILD:-$root/build/host}"

cannot=()
if [ "$(id -u)" -ne 0 ]; then
  cannot+=("root")
else
  if ! command -v unshare >/dev/null; then
    cannot+=("unshare (util-linux)")
  elif ! unshare --net true 2>/dev/null; then
    cannot+=("network namespaces (unshare --net is refused here)")
  fi
  [ -c /dev/net/tun ] || cannot+=("/dev/net/tun (no tap devices here)")
fi
if [ ${#cannot[@]} -gt 0 ]; then
  echo "85-relay-link: SKIPPED: needs $(printf '%s, ' "${cannot[@]}" | sed 's/, $//')"
  exit 0
fi
missing=()
for tool in ip vde_switch wirefilter ping timeout; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  why="needs ${missing[*]} (Debian: vde-switch vde-wirefilter iputils-ping iproute2)"
  if [ "${CI:-}" = true ]; then
    echo "85-relay-link: FAILED: $why"
    exit 1
  fi
  echo "85-relay-link: SKIPPED: $why"
  exit 0
fi
# Named namespaces need more than unshare: "ip netns exec" remounts / and
# /sys for the namespace, which a chroot (a fresh root made by debootstrap,
# say) or a restricted container refuses.
probe="kwelsp-probe-$$"
if ! why="$(ip netns add "$probe" 2>&1 && ip netns exec "$probe" true 2>&1)"; then
  ip netns delete "$probe" 2>/dev/null
  echo "85-relay-link: SKIPPED: needs named network namespaces (ip netns exec cannot run here: $(echo "$why" | head -n 1))"
  exit 0
fi
ip netns delete "$probe" 2>/dev/null
if ! grep -q '^KWELSP_HAVE_RELAY:INTERNAL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  echo "85-relay-link: FAILED: $build has no relay (install libzmq3-dev and cppzmq-dev)"
  exit 1
fi

# About 15 s: enough frames to cross the link many windows over, few round
# trips (each is 40 ms and more). timeout ends the whole run, benchmark and
# relays included, should the link hang; relay_link.sh cleans up either way.
if ! timeout -k 10 60 bash "$root/bench/relay_link.sh" --delay 20 \
     --bench "$build/bench/kwelsp-bench-relay" -- \
     --frames 3000 --round-trips 10 --sizes 16,1024,16384; then
  echo "85-relay-link: FAILED: kwelsp-bench-relay across the delayed link"
  exit 1
fi
echo "85-relay-link: every frame arrived, in order, on both paths"

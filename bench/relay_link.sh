#!/usr/bin/env bash
# relay_link.sh - runs kwelsp-bench-relay across a link with added delay:
# two network namespaces made for the run, joined by a tap device in each
# and a VDE hub with a wirefilter between them that holds every packet for
# the delay (and drops a share of them with --loss), in both directions. Prints the link's round trip (ping) idle
# and under the benchmark's load, then the benchmark's table; removes the
# namespaces, the VDE processes and its files on every exit, Ctrl-C too.
#
#   near namespace                              far namespace
#   tap A 198.18.0.1 -- vde_switch --hub --- wirefilter -d MS -- tap B 198.18.0.2
#
# The addresses are from the range set aside for benchmarks; they exist
# only inside the two namespaces, which have no route anywhere else. Needs
# root, iproute2, ping (iputils-ping) and Debian's vde-switch and
# vde-wirefilter (this kernel may lack netem, so the delay is made in user
# space).
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: bench/relay_link.sh [--delay MS] [--jitter MS] [--loss PERCENT] [--bench PATH] [--] [BENCH-ARGS...]
Runs kwelsp-bench-relay with its sending ends in one network namespace and
its receiving ends in another, across a link that delays every packet by MS
milliseconds each way (the round trip grows by twice that).

  --delay MS    added delay each way (default 20)
  --jitter MS   the delay varies at random by up to MS either way
                (MS at most the delay; default 0)
  --loss PERCENT  drop that share of the packets at random, each way
                (0 to 100, decimals allowed; default 0)
  --bench PATH  the benchmark (default: build/host/bench/kwelsp-bench-relay)
  -h, --help    this text

BENCH-ARGS go to kwelsp-bench-relay as they are (e.g. --frames 20000
--sizes 16,1024,16384 --relay-arg=--window=256); this script adds
--near-netns, --far-netns and --far-address. Needs root, iproute2, ping and
the Debian packages vde-switch and vde-wirefilter.
EOF
}

root="$(cd "$(dirname "$0")/.." && pwd)"
delay=20
jitter=0
loss=0
bench="${KWELSP_BENCH_RELAY:-$root/build/host/bench/kwelsp-bench-relay}"
while [ $# -gt 0 ]; do
  case "$1" in
    --delay) delay="${2:?--delay needs MS}"; shift 2 ;;
    --delay=*) delay="${1#*=}"; shift ;;
    --jitter) jitter="${2:?--jitter needs MS}"; shift 2 ;;
    --jitter=*) jitter="${1#*=}"; shift ;;
    --loss) loss="${2:?--loss needs PERCENT}"; shift 2 ;;
    --loss=*) loss="${1#*=}"; shift ;;
    --bench) bench="${2:?--bench needs PATH}"; shift 2 ;;
    --bench=*) bench="${1#*=}"; shift ;;
    -h|--help) usage; exit 0 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
for ms in "$delay" "$jitter"; do
  case "$ms" in *[!0-9]*|'') echo "relay_link: --delay and --jitter take whole milliseconds" >&2; exit 2 ;; esac
done
[ "$jitter" -le "$delay" ] || { echo "relay_link: --jitter is at most --delay" >&2; exit 2; }
if ! [[ "$loss" =~ ^[0-9]+(\.[0-9]+)?$ ]] || ! awk -v l="$loss" 'BEGIN { exit !(l <= 100) }'; then
  echo "relay_link: --loss takes a percentage from 0 to 100" >&2
  exit 2
fi

# What is missing is said at once, with status 2, before anything is made.
missing=()
[ "$(id -u)" -eq 0 ] || missing+=("root (network namespaces and tap devices)")
for tool in ip vde_switch wirefilter ping; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
[ -x "$bench" ] || missing+=("$bench (build the host preset)")
if [ ${#missing[@]} -gt 0 ]; then
  echo "relay_link: missing: ${missing[*]}" >&2
  echo "relay_link: Debian: apt-get install iproute2 iputils-ping vde-switch vde-wirefilter" >&2
  exit 2
fi

near="kwnear$$"
far="kwfar$$"
tap_near="kwA$$"
tap_far="kwB$$"
near_ip=198.18.0.1
far_ip=198.18.0.2
dir=""
made=() # the namespaces made so far
ping_pid=""

# Everything this run started lives in its two namespaces: the wirefilter's
# process group first, gently, then any process still in them, by pid; then
# the namespaces (their tap devices go with them) and the files.
# shellcheck disable=SC2317 # reached through the trap
cleanup() {
  local status=$? ns pid
  trap - EXIT INT TERM HUP
  set +e
  [ -n "$ping_pid" ] && kill "$ping_pid" 2>/dev/null
  if [ -n "$dir" ] && [ -s "$dir/wf.pgid" ]; then
    kill -TERM -- "-$(cat "$dir/wf.pgid")" 2>/dev/null
  fi
  for ns in "${made[@]+"${made[@]}"}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -TERM "$pid" 2>/dev/null; done
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && break
      sleep 0.2
    done
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    ip netns delete "$ns" || { echo "relay_link: could not remove the namespace $ns" >&2; status=1; }
  done
  [ -n "$dir" ] && rm -rf "$dir"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

dir="$(mktemp -d "${TMPDIR:-/tmp}/kwelsp-relay-link.XXXXXX")"

ip netns add "$near"; made+=("$near")
ip netns add "$far"; made+=("$far")
setup_end() { # setup_end NAMESPACE TAP ADDRESS
  local ns="$1" tap="$2" addr="$3"
  # No IPv6 chatter (router solicitations, address probes) on the link:
  # only the benchmark's traffic and the pings cross it.
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  ip -n "$ns" link set lo up
  ip -n "$ns" tuntap add dev "$tap" mode tap
  ip -n "$ns" addr add "$addr/24" dev "$tap"
  ip -n "$ns" link set "$tap" up
}
setup_end "$near" "$tap_near" "$near_ip"
setup_end "$far" "$tap_far" "$far_ip"
mac() { ip -n "$1" link show dev "$2" | awk '/link\/ether/ { print $2 }'; }
# Static neighbours: no ARP exchange waits on the delay or times out.
ip -n "$near" neigh replace "$far_ip" lladdr "$(mac "$far" "$tap_far")" dev "$tap_near" nud permanent
ip -n "$far" neigh replace "$near_ip" lladdr "$(mac "$near" "$tap_near")" dev "$tap_far" nud permanent

# The hub holds tap A; the wirefilter plugs into the hub's socket and holds
# tap B, delaying what passes in both directions. A pathname socket is
# reached from either namespace. wirefilter reads commands from its standard
# input and stops at its end, hence the sleep feeding it.
ip netns exec "$near" vde_switch --daemon --hub --tap "$tap_near" --sock "$dir/sw" \
  --pidfile "$dir/sw.pid" </dev/null >"$dir/vde_switch.log" 2>&1
for _ in $(seq 50); do [ -S "$dir/sw/ctl" ] && break; sleep 0.1; done
[ -S "$dir/sw/ctl" ] || { echo "relay_link: vde_switch did not start:" >&2; cat "$dir/vde_switch.log" >&2; exit 1; }
filter="wirefilter -v $dir/sw:tap://$tap_far -d $delay"
[ "$jitter" -gt 0 ] && filter="$filter+$jitter"
# Loss in both directions: TCP then retransmits, and the round trip the
# relay measures swells with it.
[ "$loss" != 0 ] && filter="$filter -l $loss"
ip netns exec "$far" setsid -f sh -c "echo \$\$ >'$dir/wf.pgid'; sleep infinity | $filter" \
  </dev/null >"$dir/wirefilter.log" 2>&1
linked=0
for _ in $(seq 25); do
  if ip netns exec "$near" ping -c 1 -W 1 "$far_ip" >/dev/null 2>&1; then linked=1; break; fi
  sleep 0.2
done
if [ $linked = 0 ]; then
  echo "relay_link: no ping across the link:" >&2
  cat "$dir/vde_switch.log" "$dir/wirefilter.log" >&2
  exit 1
fi

rtt() { # the avg of ping's summary line, in ms
  awk -F/ '/^(rtt|round-trip)/ { print $5 }' "$1"
}
ip netns exec "$near" ping -q -c 10 -i 0.2 "$far_ip" >"$dir/ping-idle.txt" 2>&1 || true
spread=""
[ "$jitter" -gt 0 ] && spread=" (± up to $jitter ms)"
[ "$loss" != 0 ] && spread="$spread, $loss % of packets lost each way"
echo "link: $delay ms each way$spread, ping round trip idle $(rtt "$dir/ping-idle.txt") ms"

# The benchmark, with a ping beside it for the round trip under load.
ip netns exec "$near" ping -q -i 0.2 "$far_ip" >"$dir/ping-load.txt" 2>&1 &
ping_pid=$!
bench_status=0
TMPDIR="$dir" "$bench" --near-netns "$near" --far-netns "$far" --far-address "$far_ip" "$@" || bench_status=$?
kill -INT "$ping_pid" 2>/dev/null || true
wait "$ping_pid" 2>/dev/null || true
ping_pid=""
echo "link: ping round trip under load $(rtt "$dir/ping-load.txt") ms" \
     "($(grep -o '[0-9]* received' "$dir/ping-load.txt" || echo '0 received') pings," \
     "max $(awk -F/ '/^(rtt|round-trip)/ { print $6 }' "$dir/ping-load.txt") ms)"
exit "$bench_status"

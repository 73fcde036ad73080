#!/usr/bin/env bash
# A service and eight client processes of mixed builds, the service killed
# with SIGKILL mid-run and started again:
#
#   rpc_mixed.sh SERVICE_PEER PEER_A PEER_B C_CLIENT_A C_CLIENT_B CALLS [PYTHON_CLIENT]
#
# SERVICE_PEER serves; three clients of PEER_A and three of PEER_B (rpc_peer
# of two builds, e.g. 64- and 32-bit; every other one resends after the
# restart), and one plain C client of each build, make CALLS calls each.
# With PYTHON_CLIENT (python/tests/rpc_client.py, run by the python3 on
# PATH with the kwelsp package importable), it replaces the third client of
# PEER_B.
# Every client must check every reply and end in time with bad=0 and
# overdue=0; no reply FIFO may be left, and the restarted service must
# have answered.
set -uo pipefail
service_peer="$1"; peer_a="$2"; peer_b="$3"; c_a="$4"; c_b="$5"; calls="$6"; py="${7:-}"
dir="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$dir"' EXIT
chmod 700 "$dir"
export XDG_RUNTIME_DIR="$dir"
mkdir -m 700 "$dir/kwelsp"
name="$dir/svc"

start_service() { # start_service LOG
  "$service_peer" serve "$name" >"$1" &
  service=$!
  for _ in $(seq 1 2000); do
    grep -q ready "$1" 2>/dev/null && return 0
    sleep 0.005
  done
  echo "rpc-mixed: the service did not start" >&2
  return 1
}

start_service "$dir/service1.log" || exit 1
clients=()
n=0
for peer in "$peer_a" "$peer_b"; do
  for k in 1 2 3; do
    n=$((n + 1))
    extra=()
    [ $((k % 2)) -eq 0 ] && extra=(--resend)
    if [ -n "$py" ] && [ "$peer" = "$peer_b" ] && [ "$k" -eq 3 ]; then
      python3 "$py" "$name" "$calls" 2000 >"$dir/client$n.log" &
    else
      "$peer" client "$name" "$calls" 2000 "${extra[@]}" >"$dir/client$n.log" &
    fi
    clients+=($!)
  done
done
for c in "$c_a" "$c_b"; do
  n=$((n + 1))
  "$c" "$name" "$calls" 2000 "$dir/kwelsp" >"$dir/client$n.log" &
  clients+=($!)
done

# Early: on a quiet machine a client of this build makes 10 000 calls in
# well under a second, and the kill must come while all of them still call.
sleep 0.05
for pid in "${clients[@]}"; do
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "rpc-mixed: a client ended before the service was killed; give it more calls" >&2
    exit 1
  fi
done
kill -KILL "$service"
wait "$service" 2>/dev/null
sleep 0.2
start_service "$dir/service2.log" || exit 1

status=0
for i in "${!clients[@]}"; do
  # No client may hang: each gets two minutes at most.
  for _ in $(seq 1 1200); do kill -0 "${clients[$i]}" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "${clients[$i]}" 2>/dev/null; then
    echo "rpc-mixed: client $((i + 1)) hangs" >&2
    kill -KILL "${clients[$i]}"
    status=1
  fi
  wait "${clients[$i]}"
  rc=$?
  line="$(cat "$dir/client$((i + 1)).log")"
  echo "  client $((i + 1)): $line"
  ok="$(sed -n 's/.*ok=\([0-9]*\).*/\1/p' <<<"$line")"
  if [ "$rc" -ne 0 ] || ! grep -q ' bad=0 overdue=0 ' <<<"$line" || [ "${ok:-0}" -eq 0 ]; then
    echo "rpc-mixed: client $((i + 1)) failed (exit $rc)" >&2
    status=1
  fi
done
kill -TERM "$service"
wait "$service"
replies="$(sed -n 's/.*replies=\([0-9]*\).*/\1/p' "$dir/service2.log")"
if [ "${replies:-0}" -eq 0 ]; then
  echo "rpc-mixed: the restarted service answered nothing" >&2
  status=1
fi
left="$(ls "$dir/kwelsp")"
if [ -n "$left" ]; then
  echo "rpc-mixed: reply FIFOs left: $left" >&2
  status=1
fi
exit "$status"

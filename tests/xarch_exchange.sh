#!/usr/bin/env bash
# Sets two xarch_peer programs against each other over one FIFO, in both
# directions: PEER_A sends and PEER_B receives, then the other way round.
# The receivers check every header field and payload byte; the traces of the
# two senders, and of the two receivers, must be the same text.
# Usage: xarch_exchange.sh PEER_A PEER_B
set -uo pipefail

a="${1:?usage: xarch_exchange.sh PEER_A PEER_B}"
b="${2:?usage: xarch_exchange.sh PEER_A PEER_B}"
for peer in "$a" "$b"; do
  if [ ! -x "$peer" ]; then
    echo "exchange: FAILED: no peer program at $peer"
    exit 1
  fi
done
a_bits="$("$a" bits)" && b_bits="$("$b" bits)" || { echo "exchange: FAILED: a peer does not run"; exit 1; }

dir="$(mktemp -d "${TMPDIR:-/tmp}/kwelsp-xarch-XXXXXX")"
trap 'rm -rf "$dir"' EXIT
fifo="$dir/fifo"
mkfifo -m 600 "$fifo"
# Held open here for reading and writing, so that what a sender leaves in the
# FIFO stays there after it exits, until the receiver takes it.
exec 3<>"$fifo"

one_way() { # one_way SENDER RECEIVER TAG
  "$1" send -t "$fifo" >"$dir/send.$3" || return 1
  "$2" recv -t "$fifo" >"$dir/recv.$3" || return 1
}

fail() {
  echo "exchange: FAILED: $*"
  exit 1
}

one_way "$a" "$b" ab || fail "${a_bits}-bit -> ${b_bits}-bit"
one_way "$b" "$a" ba || fail "${b_bits}-bit -> ${a_bits}-bit"
# Same frames, same handles: any difference is a field printed differently
# by one architecture.
diff -u "$dir/send.ab" "$dir/send.ba" >&2 || fail "the senders' traces differ"
diff -u "$dir/recv.ab" "$dir/recv.ba" >&2 || fail "the receivers' traces differ"
[ -s "$dir/recv.ab" ] || fail "the receivers printed no traces"

echo "exchange: OK: ${a_bits}-bit -> ${b_bits}-bit and ${b_bits}-bit -> ${a_bits}-bit, all fields and payloads intact, traces identical"

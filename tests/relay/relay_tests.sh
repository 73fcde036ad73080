#!/usr/bin/env bash
# End-to-end tests of "kwelsp relay": two relays (and the test's own
# senders, receivers and a hostile peer) on loopback, in a temp dir.
#
#   relay_tests.sh BUILD_DIR CASE...
#
# Cases: usage keygen statsfile reqrep xarch auth duplicate many hostile
# again broken takeover bigmessage unfinished flood logflood connlimit journal fullbatch
# planted destinations handshakes takeback torn messages metrics windowstart stream
# loop squat restart slow partition giveup queueage names version. Every wait is
# bounded; every process started is ended by its pid. Exit 0 when every case passed.
set -uo pipefail
build="${1:?usage: relay_tests.sh BUILD_DIR CASE...}"
shift
kw="$build/tools/kwelsp"
frames="$build/tests/relay_frames"
hostile="$build/tests/relay_hostile"
flood="$build/tests/relay_flood"
listed="$build/tests/relay_listed"
T="$(mktemp -d)"
pids=()

cleanup() {
  local p
  for p in "${pids[@]+"${pids[@]}"}"; do kill -KILL "$p" 2>/dev/null; done
  for p in "${pids[@]+"${pids[@]}"}"; do wait "$p" 2>/dev/null; done
  pids=()
}
users=()
# The throwaway users go at the end, even with a process of theirs left.
trap 'cleanup; rm -rf "$T"; for u in "${users[@]+"${users[@]}"}"; do userdel -f "$u" 2>/dev/null; done' EXIT

fail() { echo "  FAIL: $*"; return 1; }

# other_user: a throwaway user (and its group) for a case that plays
# another local user, made when the test runs as root; its name in $other.
# Without root it says why the case skips and returns 77. $T is opened for it to pass
# through, and $T/shared is a sticky directory everyone may write (/tmp's
# mode), where that user plants its files.
other_user() {
  other=""
  if [ "$(id -u)" != 0 ] || ! command -v useradd >/dev/null || ! command -v setpriv >/dev/null; then
    echo "  skipped: playing another local user needs root, useradd and setpriv"
    return 77
  fi
  local name="kwr$$$RANDOM"
  local i
  # Others may be changing the user database at the same moment: its lock
  # is tried again for a while.
  for i in 1 2 3 4 5 6 7 8 9 10; do
    useradd --system --user-group --no-create-home --shell /usr/sbin/nologin "$name" 2>"$T/useradd.err" && break
    sleep 0.5
  done
  id "$name" >/dev/null 2>&1 || { cat "$T/useradd.err"; fail "useradd $name"; return 1; }
  users+=("$name")
  other="$name"
  chmod 0711 "$T"
  mkdir -p "$T/shared" && chmod 1777 "$T/shared"
}

# as_other COMMAND...: runs COMMAND as $other, with no other groups.
as_other() { setpriv --reuid="$other" --regid="$other" --clear-groups -- "$@"; }

# A TCP port on 127.0.0.1 that nothing listens on, below the kernel's
# ephemeral range (32768 and up): a port picked there can be taken as the
# source port of a connection, of the flood cases above all, between the
# look and the relay's bind.
port() {
  local p i
  for i in $(seq 1 50); do
    p=$((20000 + RANDOM % 12000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return 0; fi
  done
  return 1
}

# wait_for SECONDS COMMAND...: until COMMAND succeeds, checked every 50 ms.
wait_for() {
  local limit=$(( $1 * 20 )) i
  shift
  for ((i = 0; i < limit; i++)); do
    "$@" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

has() { grep -q -- "$2" "$1" 2>/dev/null; }

# keyline FILE: the key in a key file (keygen opens each with a comment).
keyline() { grep -v '^#' "$1" | head -n 1; }

# relay NAME ARGS...: starts "kwelsp relay ARGS" with its standard error in
# $T/NAME.err and its pid in the variable NAME.
relay() {
  local name="$1"; shift
  "$kw" relay "$@" 2>>"$T/$name.err" &
  local pid=$!
  pids+=("$pid")
  printf -v "$name" '%s' "$pid"
  wait_for 5 grep -q -e "bound to" -e "connecting to" "$T/$name.err" ||
    { cat "$T/$name.err"; fail "relay $name did not start"; }
}

# stop PID [SIGNAL]: SIGTERM (or SIGNAL), and the relay must be gone within
# 5 s with status 0.
stop() {
  kill "-${2:-TERM}" "$1" 2>/dev/null
  wait_for 5 bash -c "! kill -0 $1 2>/dev/null" || { kill -KILL "$1"; fail "pid $1 ignored SIGTERM"; return 1; }
  wait "$1"
}

# counter FILE KEY: KEY from the last JSON line of a stats file.
counter() { tail -n 1 "$1" | jq -r ".$2"; }

# expect_nothing FIFO SECONDS: a receiver on FIFO gets no frame at all.
expect_nothing() {
  local out
  out="$("$frames" recv "$1" 1 1 "$2" 2>&1)" && { fail "$1 received a frame"; return 1; }
  [[ "$out" == *"after 0 frames"* ]] || fail "$1: $out"
}

keys() {
  [ -f "$T/keys/a.key" ] && return 0
  mkdir -p "$T/keys"
  local k
  for k in a b c; do "$kw" relay keygen "$T/keys/$k" >/dev/null || return 1; done
}

# No secret key appears in anything the relays or tools printed.
no_secrets() {
  local k f
  for k in "$T"/keys/*.key; do
    for f in "$T"/*.err "$T"/*.out "$T"/*.stats; do
      [ -f "$f" ] || continue
      if grep -qF -- "$(keyline "$k")" "$f"; then fail "$f shows the secret key in $k"; return 1; fi
    done
  done
}

# ---------------------------------------------------------------------------

case_usage() {
  local out rc
  out="$("$kw" relay --connect tcp://10.0.0.1:5555 --insecure --forward "$T/x" 2>&1)"; rc=$?
  [ "$rc" -eq 2 ] && [[ "$out" == *"loopback"* ]] || fail "--insecure off loopback: $rc $out" || return 1
  # A host name is not an address: binding it would fail after the check.
  out="$("$kw" relay --bind tcp://localhost:5555 --insecure --deliver "$T/x" 2>&1)"; rc=$?
  [ "$rc" -eq 2 ] && [[ "$out" == *"loopback"* ]] || fail "--insecure on localhost: $rc $out" || return 1
  out="$("$kw" relay --connect tcp://127.0.0.1:5555 --insecure --max-age 0 --forward "$T/x" 2>&1)"; rc=$?
  [ "$rc" -eq 2 ] || fail "max-age 0: $rc $out" || return 1
  # A name on the command line is shown escaped, never raw.
  out="$("$kw" relay --connect tcp://127.0.0.1:5555 --insecure --forward "$(printf 'a\nFORGED')=$(head -c 300 /dev/zero | tr '\0' x)" 2>&1)"; rc=$?
  [ "$rc" -eq 2 ] && [[ "$out" == *'a\x0aFORGED'* ]] || fail "name not escaped: $rc $out" || return 1
  out="$("$kw" relay --bind tcp://127.0.0.1:5555 --deliver "$T/x" 2>&1)"; rc=$?
  [ "$rc" -eq 2 ] && [[ "$out" == *"--key"* ]] || fail "no key: $rc $out" || return 1
  out="$("$kw" relay --bind tcp://127.0.0.1:5555 --connect tcp://127.0.0.1:5555 --insecure --deliver "$T/x" 2>&1)"; rc=$?
  [ "$rc" -eq 2 ] || fail "both sides: $rc $out" || return 1
  local w
  for w in "--window 0" "--window 1048577" "--window-bytes 63K" "--window-bytes 257M" \
    "--window-bytes 1G" "--window-bytes 16MB" "--window-bytes -1M" "--window-bytes 99999999999999999999" \
    "--window-start 63K" "--window-start 257M" "--window-start 4X" "--window-start 8M --window-bytes 4M" \
    "--max-age 4294968"; do
    # shellcheck disable=SC2086
    out="$("$kw" relay --connect tcp://127.0.0.1:5555 --insecure $w --forward "$T/x" 2>&1)"; rc=$?
    [ "$rc" -eq 2 ] && [[ "$out" == *"bad"* || "$out" == *"above --window-bytes"* ]] || fail "$w: $rc $out" || return 1
  done
  out="$("$kw" relay --connect tcp://127.0.0.1:5555 --insecure 2>&1)"; rc=$?
  [ "$rc" -eq 2 ] || fail "no names: $rc $out" || return 1
  # Captured whole: under pipefail a "grep -q" that stops reading early
  # leaves the tool's later lines to a closed pipe.
  out="$("$kw" relay --help 2>&1)"; rc=$?
  [ "$rc" -eq 0 ] && [[ "$out" == *"--forward NAME"* ]] || fail "--help: $rc" || return 1
  [ ! -e "$T/x" ] || fail "a refused command line made $T/x"
}

case_keygen() {
  local out rc mode
  out="$("$kw" relay keygen "$T/k1" 2>&1)" || fail "keygen: $out" || return 1
  mode="$(stat -c %a "$T/k1.key")"
  [ "$mode" = 600 ] || fail "key mode $mode" || return 1
  [ "$(keyline "$T/k1.key" | tr -d '\n' | wc -c)" -eq 40 ] && [ "$(keyline "$T/k1.pub" | tr -d '\n' | wc -c)" -eq 40 ] ||
    fail "key lengths" || return 1
  [[ "$out" != *"$(keyline "$T/k1.key")"* ]] || fail "keygen printed the secret" || return 1
  out="$("$kw" relay keygen "$T/k1" 2>&1)"; rc=$?
  [ "$rc" -eq 1 ] || fail "keygen replaced a key ($rc)" || return 1
  chmod 640 "$T/k1.key"
  out="$("$kw" relay --connect tcp://127.0.0.1:5555 --key "$T/k1.key" --server-key "$T/k1.pub" --forward "$T/x" 2>&1)"; rc=$?
  [ "$rc" -eq 1 ] && [[ "$out" == *"owner only"* ]] || fail "group-readable key taken: $rc $out" || return 1
  [[ "$out" != *"$(keyline "$T/k1.key")"* ]] || fail "the secret was printed" || return 1
  chmod 600 "$T/k1.key"
  # Each file given to the option it is not for: refused, and said plainly.
  out="$("$kw" relay --connect tcp://127.0.0.1:5555 --key "$T/k1.pub" --server-key "$T/k1.pub" --forward "$T/x" 2>&1)"; rc=$?
  [ "$rc" -eq 1 ] && [[ "$out" == *"public key file"* ]] || fail "a .pub taken as --key: $rc $out" || return 1
  cp "$T/k1.pub" "$T/renamed"; chmod 600 "$T/renamed"
  out="$("$kw" relay --connect tcp://127.0.0.1:5555 --key "$T/renamed" --server-key "$T/k1.pub" --forward "$T/x" 2>&1)"; rc=$?
  [ "$rc" -eq 1 ] && [[ "$out" == *"public key file"* ]] || fail "a renamed public key taken as --key: $rc $out" || return 1
  out="$("$kw" relay --bind tcp://127.0.0.1:5555 --key "$T/k1.key" --allow "$T/k1.key" --deliver "$T/x" 2>&1)"; rc=$?
  [ "$rc" -eq 1 ] && [[ "$out" == *"secret key file"* ]] && [[ "$out" != *chmod* ]] ||
    fail "a secret key taken as --allow: $rc $out" || return 1
  out="$("$kw" relay --connect tcp://127.0.0.1:5555 --key "$T/k1.key" --server-key "$T/k1.key" --forward "$T/x" 2>&1)"; rc=$?
  [ "$rc" -eq 1 ] && [[ "$out" == *"secret key file"* ]] || fail "a secret key taken as --server-key: $rc $out" || return 1
  [[ "$out" != *"$(keyline "$T/k1.key")"* ]] || fail "the secret was printed" || return 1
  # keygen --help is help, not a prefix; nor is any other option.
  (cd "$T" && "$kw" relay keygen --help >"$T/kh.out" 2>&1); rc=$?
  [ "$rc" -eq 0 ] && has "$T/kh.out" "Usage: kwelsp relay keygen PREFIX" || fail "keygen --help: $rc" || return 1
  (cd "$T" && "$kw" relay keygen -x >/dev/null 2>&1); rc=$?
  [ "$rc" -eq 2 ] || fail "keygen -x: $rc" || return 1
  [ -z "$(find "$T" -name '-*')" ] || fail "keygen wrote $(find "$T" -name '-*')"
}

# --stats: a symbolic link at the name is refused (nothing written through
# it); a new file is made 0600; stand-ins are 0600, or 0660 with --group.
case_statsfile() {
  local p out rc
  p="$(port)"
  echo "victim" >"$T/victim"
  ln -s "$T/victim" "$T/link.stats"
  out="$(timeout 5 "$kw" relay --bind "tcp://127.0.0.1:$p" --insecure --deliver "$T/d" --stats "$T/link.stats" 2>&1)"; rc=$?
  [ "$rc" -eq 1 ] && [[ "$out" == *"symbolic link"* ]] || fail "a linked --stats was taken: $rc $out" || return 1
  [ "$(cat "$T/victim")" = victim ] || fail "written through the link" || return 1
  local mask
  mask="$(umask)"; umask 000
  relay RA --connect "tcp://127.0.0.1:$p" --insecure --forward "$T/s" --stats "$T/new.stats" || { umask "$mask"; return 1; }
  umask "$mask"
  relay RG --connect "tcp://127.0.0.1:$p" --insecure --group --forward "$T/g" || return 1
  wait_for 5 test -p "$T/s" && wait_for 5 test -p "$T/g" || fail "stand-ins" || return 1
  [ "$(stat -c %a "$T/new.stats")" = 600 ] || fail "stats mode $(stat -c %a "$T/new.stats")" || return 1
  [ "$(stat -c %a "$T/s")" = 600 ] || fail "stand-in mode $(stat -c %a "$T/s") under umask 000" || return 1
  [ "$(stat -c %a "$T/g")" = 660 ] || fail "--group stand-in mode $(stat -c %a "$T/g")" || return 1
  stop "$RA" && stop "$RG"
}

# A client on one side, the echo service on the other, through two relays.
# The client's commands are those of $client (this build's tool, or the
# i386 one for the xarch case).
client="$kw"
case_reqrep() {
  keys || return 1
  local p i line
  p="$(port)"
  relay RB --bind "tcp://127.0.0.1:$p" --key "$T/keys/b.key" --allow "$T/keys/a.pub" \
    --deliver "$T/b.req" --forward "$T/b.rep=$T/a.rep" || return 1
  relay RA --connect "tcp://127.0.0.1:$p" --key "$T/keys/a.key" --server-key "$T/keys/b.pub" \
    --forward "$T/a.req=$T/b.req" --deliver "$T/a.rep" || return 1
  "$kw" echo "$T/b.req" "$T/b.rep" --mkfifo 2>"$T/echo.err" & pids+=($!)
  local echo_pid=$!
  "$client" recv "$T/a.rep" --mkfifo --count 5 --timeout 10000 --format %L%S%B --json >"$T/replies.out" 2>"$T/client.err" &
  local recv_pid=$!; pids+=($recv_pid)
  wait_for 5 test -p "$T/a.rep" && wait_for 5 test -p "$T/b.req" && wait_for 5 test -p "$T/a.req" ||
    fail "FIFOs not made" || return 1
  wait_for 5 has "$T/RA.err" "it delivers 1" && wait_for 5 has "$T/RB.err" "it delivers 1" ||
    fail "relays did not meet" || return 1
  for i in 1 2 3 4 5; do
    "$client" send "$T/a.req" --lsn "$i" %L%S%B "$((i * 100))" "request $i" true >/dev/null 2>>"$T/client.err" ||
      fail "send $i" || return 1
  done
  wait "$recv_pid" || { cat "$T/client.err"; fail "replies missing"; return 1; }
  [ "$(wc -l <"$T/replies.out")" -eq 5 ] || fail "$(wc -l <"$T/replies.out") replies" || return 1
  i=0
  while read -r line; do
    i=$((i + 1))
    [ "$(jq -r '.LocalSequenceNumber' <<<"$line")" = "$i" ] &&
      [ "$(jq -c '.values' <<<"$line")" = "[$((i * 100)),\"request $i\",true]" ] ||
      fail "reply $i: $line" || return 1
  done <"$T/replies.out"
  kill -TERM "$echo_pid"
  stop "$RA" && stop "$RB" || return 1
  [ ! -e "$T/a.req" ] && [ ! -e "$T/b.rep" ] || fail "stand-in FIFOs left behind" || return 1
  no_secrets
}

# A 32-bit client (the i386 build's tool) and a 64-bit echo service talk
# through two relays as they do on one machine: frames travel unchanged.
case_xarch() {
  local i386_kw="${RELAY_I386_KWELSP:-$build/../i386/tools/kwelsp}"
  # EI_CLASS, the fifth byte of an ELF file: 01 for 32-bit.
  if [ ! -x "$i386_kw" ] || [ "$(od -An -tx1 -j4 -N1 "$i386_kw" | tr -d ' ')" != 01 ]; then
    echo "  skipped: no i386 build of the tool at $i386_kw"
    return 0
  fi
  echo "  client: $i386_kw"
  client="$i386_kw" case_reqrep
}

# An unlisted client key and a wrong server key get nothing in.
case_auth() {
  keys || return 1
  local p
  p="$(port)"
  relay RB --bind "tcp://127.0.0.1:$p" --key "$T/keys/b.key" --allow "$T/keys/a.pub" \
    --deliver "$T/d" --stats "$T/RB.stats" || return 1
  relay RC --connect "tcp://127.0.0.1:$p" --key "$T/keys/c.key" --server-key "$T/keys/b.pub" \
    --forward "$T/s=$T/d" || return 1
  relay RW --connect "tcp://127.0.0.1:$p" --key "$T/keys/a.key" --server-key "$T/keys/c.pub" \
    --forward "$T/w=$T/d" || return 1
  wait_for 5 test -p "$T/s" && wait_for 5 test -p "$T/w" || fail "stand-ins" || return 1
  "$frames" send "$T/s" 0 3 >/dev/null && "$frames" send "$T/w" 0 3 >/dev/null || fail "send" || return 1
  wait_for 5 has "$T/RB.err" "refused a relay from" ||
    fail "no refusal of the unlisted key: $(cat "$T/RB.err")" || return 1
  [[ "$(grep "refused a relay from" "$T/RB.err")" == *"$(keyline "$T/keys/c.pub")"* ]] ||
    fail "the refusal does not name the key" || return 1
  wait_for 5 has "$T/RC.err" "refused" || fail "the unlisted relay was not told: $(cat "$T/RC.err")" || return 1
  wait_for 5 has "$T/RW.err" "refused" || fail "wrong server key not reported: $(cat "$T/RW.err")" || return 1
  wait_for 5 has "$T/RB.err" "refused a connection from 127.0.0.1: the handshake failed" ||
    fail "server did not report the bad handshake with the peer's address: $(cat "$T/RB.err")" || return 1
  expect_nothing "$T/d" 3 || return 1
  stop "$RC" && stop "$RW" && stop "$RB" || return 1
  [ "$(counter "$T/RB.stats" frames_in)" = 0 ] && [ "$(counter "$T/RB.stats" peers)" = 0 ] &&
    [ "$(counter "$T/RB.stats" peers_refused)" -ge 2 ] || fail "stats: $(tail -n 1 "$T/RB.stats")" || return 1
  no_secrets
}

# Two connecting relays announce the same name: the second is refused and
# the frames go to the first only.
case_duplicate() {
  local p
  p="$(port)"
  "$frames" recv "$T/d" 1 20 10 >"$T/d.out" 2>"$T/d.err" & local recv_pid=$!; pids+=($recv_pid)
  relay RB --bind "tcp://127.0.0.1:$p" --insecure --forward "$T/s=$T/d" --stats "$T/RB.stats" || return 1
  relay R1 --connect "tcp://127.0.0.1:$p" --insecure --deliver "$T/d" --stats "$T/R1.stats" || return 1
  wait_for 5 has "$T/RB.err" "it delivers 1" || fail "the first relay was not taken" || return 1
  relay R2 --connect "tcp://127.0.0.1:$p" --insecure --deliver "$T/d" --stats "$T/R2.stats" || return 1
  wait_for 5 has "$T/RB.err" "refused relay" || fail "no refusal on the binding side" || return 1
  wait_for 5 has "$T/R2.err" "refused by the peer: $T/d is delivered there by another relay" ||
    fail "the second relay was not told: $(cat "$T/R2.err")" || return 1
  wait_for 5 test -p "$T/s" || fail "stand-in" || return 1
  "$frames" send "$T/s" 0 20 >/dev/null || fail "send" || return 1
  wait "$recv_pid" || { cat "$T/d.err"; fail "frames did not arrive"; return 1; }
  stop "$R1" && stop "$R2" && stop "$RB" || return 1
  [ "$(counter "$T/R1.stats" frames_in)" = 20 ] && [ "$(counter "$T/R2.stats" frames_in)" = 0 ] ||
    fail "frames went to the refused relay: $(tail -n 1 "$T/R2.stats")" || return 1
  [ "$(counter "$T/RB.stats" peers_refused)" -ge 1 ] || fail "refusal not counted"
}

# Malformed messages and frames for names not delivered: refused, counted,
# nothing written; the relay keeps serving.
case_hostile() {
  local p out m r
  p="$(port)"
  relay RB --bind "tcp://127.0.0.1:$p" --insecure --deliver "$T/d" --stats "$T/RB.stats" || return 1
  mkfifo "$T/other"
  "$frames" recv "$T/other" 1 1 8 >/dev/null 2>"$T/other.err" & local other_pid=$!; pids+=($other_pid)
  out="$("$hostile" "tcp://127.0.0.1:$p" "$T/d" "$T/other")" || fail "hostile peer: $out" || return 1
  m="${out#malformed=}"; m="${m%% *}"; r="${out##*refused=}"
  "$frames" recv "$T/d" 1 200 10 >"$T/d.out" 2>"$T/d.err" & local recv_pid=$!; pids+=($recv_pid)
  relay RA --connect "tcp://127.0.0.1:$p" --insecure --forward "$T/s=$T/d" \
    --forward "$T/s2=$T/other" --stats "$T/RA.stats" || return 1
  wait_for 5 test -p "$T/s" && wait_for 5 test -p "$T/s2" || fail "stand-ins" || return 1
  "$frames" send "$T/s" 0 200 >/dev/null && "$frames" send "$T/s2" 0 3 >/dev/null || fail "send" || return 1
  wait "$recv_pid" || { cat "$T/d.err"; fail "the relay stopped serving"; return 1; }
  grep -q "frames=200 duplicates=0" "$T/d.out" || fail "$(cat "$T/d.out")" || return 1
  wait "$other_pid" && { fail "a frame reached $T/other"; return 1; }
  grep -q "after 0 frames" "$T/other.err" || fail "$(cat "$T/other.err")" || return 1
  kill -0 "$RB" || fail "the relay died" || return 1
  stop "$RA" && stop "$RB" || return 1
  [ "$(counter "$T/RB.stats" malformed)" = "$m" ] || fail "malformed $(counter "$T/RB.stats" malformed), sent $m" || return 1
  [ "$(counter "$T/RB.stats" refused)" = "$r" ] || fail "refused $(counter "$T/RB.stats" refused), sent $r" || return 1
  # The honest relay holds the frames for the name nobody delivers.
  [ "$(counter "$T/RA.stats" held)" = 3 ] || fail "held: $(tail -n 1 "$T/RA.stats")" || return 1
  has "$T/RB.err" "refused frames for $T/other" || fail "no refusal line" || return 1
}

# Frames the receiving relay already wrote come again (as after a lost
# acknowledgement): dropped by sequence number and counted, each frame
# written once, in order, and the last acknowledged.
case_again() {
  local p out
  p="$(port)"
  mkfifo "$T/d"
  "$kw" recv "$T/d" --count 3 --timeout 10000 --json >"$T/d.out" 2>"$T/d.err" & local recv_pid=$!; pids+=($recv_pid)
  relay RB --bind "tcp://127.0.0.1:$p" --insecure --deliver "$T/d" --stats "$T/RB.stats" || return 1
  out="$("$hostile" --again "tcp://127.0.0.1:$p" "$T/d")" || fail "peer: $out" || return 1
  [ "$out" = "acked=4" ] || fail "last acknowledgement: $out" || return 1
  wait "$recv_pid" || { cat "$T/d.err"; fail "frames missing"; return 1; }
  [ "$(jq -r .LocalSequenceNumber "$T/d.out" | tr '\n' ' ')" = "1 2 3 " ] || fail "written: $(cat "$T/d.out")" || return 1
  "$kw" recv "$T/d" --timeout 500 >/dev/null 2>&1 && { fail "a duplicate was written"; return 1; }
  stop "$RB" || return 1
  [ "$(counter "$T/RB.stats" duplicates)" = 3 ] && [ "$(counter "$T/RB.stats" frames_in)" = 3 ] ||
    fail "stats: $(tail -n 1 "$T/RB.stats")"
}

# A header announcing more than 16384 bytes: reported, counted, nothing of
# it forwarded, and the stream goes on with the next frames.
case_broken() {
  local p
  p="$(port)"
  "$frames" recv "$T/d" 1 50 10 >"$T/d.out" 2>"$T/d.err" & local recv_pid=$!; pids+=($recv_pid)
  "$kw" relay --bind "tcp://127.0.0.1:$p" --insecure --deliver "$T/d" --stats - >"$T/RB.stats" 2>"$T/RB.err" &
  RB=$!; pids+=($RB)
  relay RA --connect "tcp://127.0.0.1:$p" --insecure --forward "$T/s=$T/d" --stats "$T/RA.stats" || return 1
  wait_for 5 test -p "$T/s" || fail "stand-in" || return 1
  # One write, so the relay finds the whole of it when it empties the FIFO.
  { head -c 24 /dev/zero; printf '\x20\x4e\x00\x00'; head -c 4 /dev/zero; head -c 3000 /dev/urandom; } >"$T/bad"
  dd if="$T/bad" of="$T/s" bs=4096 count=1 status=none
  wait_for 5 has "$T/RA.err" "broken stream" || fail "not reported" || return 1
  "$frames" send "$T/s" 0 50 >/dev/null || fail "send" || return 1
  wait "$recv_pid" || { cat "$T/d.err"; fail "frames after the break missing"; return 1; }
  # SIGINT stops a relay as SIGTERM does, removing its stand-in.
  stop "$RA" INT && stop "$RB" || return 1
  [ ! -e "$T/s" ] || fail "SIGINT left the stand-in behind" || return 1
  # --stats -: the JSON lines on standard output, the last one at exit.
  [ "$(counter "$T/RB.stats" final)" = true ] || fail "no final stats line on standard output" || return 1
  [ "$(counter "$T/RA.stats" broken)" = 1 ] && [ "$(counter "$T/RB.stats" frames_in)" = 50 ] ||
    fail "stats: $(tail -n 1 "$T/RA.stats") $(tail -n 1 "$T/RB.stats")"
}

# A peer holding a listed key (M) announces a name bound to another key (A)
# and one of its own: the bound name is refused, its own still stands, and
# frames for the bound name reach only the relay with key A. A second run
# with key A, while the first still holds its connection, takes the name
# back at once.
case_takeover() {
  keys || return 1
  local p out
  p="$(port)"
  { echo "$(keyline "$T/keys/a.pub") $T/d"; keyline "$T/keys/c.pub"; } >"$T/allow"
  relay RB --bind "tcp://127.0.0.1:$p" --key "$T/keys/b.key" --allow "$T/allow" \
    --forward "$T/s=$T/d" --forward "$T/sm=$T/m" --stats "$T/RB.stats" || return 1
  wait_for 5 test -p "$T/s" && wait_for 5 test -p "$T/sm" || fail "stand-ins" || return 1
  "$listed" --curve "$T/keys/b.pub" "$T/keys/c.key" announce "tcp://127.0.0.1:$p" 5 "$T/d" "$T/m" >"$T/m.out" &
  local m_pid=$!; pids+=($m_pid)
  wait_for 5 has "$T/RB.err" "its key is not bound to that name" || fail "the bound name was not refused" || return 1
  "$frames" send "$T/s" 0 20 >/dev/null && "$frames" send "$T/sm" 1 7 >/dev/null || fail "send" || return 1
  wait "$m_pid" || fail "listed peer failed" || return 1
  grep -qx "$T/d=0" "$T/m.out" || fail "the listed key got the bound name's frames: $(cat "$T/m.out")" || return 1
  grep -qx "$T/m=7" "$T/m.out" || fail "its own name did not stand: $(cat "$T/m.out")" || return 1
  grep -q "^notbound=[1-9]" "$T/m.out" || fail "the peer was not told: $(cat "$T/m.out")" || return 1
  # The owner comes; the 20 held frames go to it.
  "$frames" recv "$T/d" 2 20 20 >"$T/d.out" 2>"$T/d.err" & local recv_pid=$!; pids+=($recv_pid)
  relay RA --connect "tcp://127.0.0.1:$p" --key "$T/keys/a.key" --server-key "$T/keys/b.pub" --deliver "$T/d" || return 1
  wait_for 10 bash -c "[ \"\$(tail -n 1 '$T/RB.stats' | jq -r .frames_out)\" -ge 27 ]" ||
    fail "the owner did not get its frames: $(tail -n 1 "$T/RB.stats")" || return 1
  # The first run stops answering (its connection stays); a second run
  # with the same key takes the name at once, long before a timeout.
  kill -STOP "$RA"
  relay RA2 --connect "tcp://127.0.0.1:$p" --key "$T/keys/a.key" --server-key "$T/keys/b.pub" --deliver "$T/d" || return 1
  wait_for 4 has "$T/RB.err" "takes $T/d back" || fail "no take-back: $(tail -n 5 "$T/RB.err")" || return 1
  "$frames" send "$T/s" 1 20 >/dev/null || fail "send" || return 1
  kill -KILL "$RA"
  wait "$recv_pid" || { cat "$T/d.err"; fail "frames after the take-back missing"; return 1; }
  stop "$RA2" && stop "$RB" || return 1
  [ "$(counter "$T/RB.stats" names_refused)" -ge 1 ] || fail "stats: $(tail -n 1 "$T/RB.stats")"
}

# The scene of the cases with a hostile peer: relay RB binds port $1 with
# keys a (relay RA, forwarding $T/s to $T/d) and c (the peer) listed; a
# receiver ($scene_recv) waits for 30 frames on $T/d.
listed_scene() {
  local p="$1"
  { keyline "$T/keys/a.pub"; keyline "$T/keys/c.pub"; } >"$T/allow"
  "$frames" recv "$T/d" 1 30 30 >"$T/d.out" 2>"$T/d.err" & scene_recv=$!; pids+=($scene_recv)
  relay RB --bind "tcp://127.0.0.1:$p" --key "$T/keys/b.key" --allow "$T/allow" \
    --deliver "$T/d" --stats "$T/RB.stats" || return 1
  relay RA --connect "tcp://127.0.0.1:$p" --key "$T/keys/a.key" --server-key "$T/keys/b.pub" \
    --forward "$T/s=$T/d" || return 1
  wait_for 5 test -p "$T/s" || fail "stand-in"
}

# One message larger than the protocol's, in parts within the part limit:
# the relay drops the connection, refuses the key for a while (the second
# try is not answered), gives the memory back, and serves the others
# throughout. A single part above the limit is closed by ZeroMQ itself.
# (A message much larger still is cut off before it ends: see unfinished.)
case_bigmessage() {
  keys || return 1
  local p out rss
  p="$(port)"
  listed_scene "$p" || return 1
  out="$("$listed" --curve "$T/keys/b.pub" "$T/keys/c.key" part "tcp://127.0.0.1:$p" 300000)" || fail "part: $out" || return 1
  [ "$out" = "closed=1" ] || fail "a part above the limit was kept: $out" || return 1
  out="$("$listed" --curve "$T/keys/b.pub" "$T/keys/c.key" big "tcp://127.0.0.1:$p" 2 180000)" || fail "big: $out" || return 1
  [ "$out" = "answered=0" ] || fail "the key was not refused after its message: $out" || return 1
  has "$T/RB.err" "dropped the peer" && has "$T/RB.err" "refused for 60 s" || fail "not reported" || return 1
  kill -0 "$RB" || fail "the relay died" || return 1
  "$frames" send "$T/s" 0 30 >/dev/null || fail "send" || return 1
  wait "$scene_recv" || { cat "$T/d.err"; fail "the relay stopped serving"; return 1; }
  sleep 2.5 # the sweep that gives memory back runs every 2 s
  rss="$(awk '/^VmRSS/ {print $2}' "/proc/$RB/status")"
  echo "  after a message of 360 kB: the relay's RSS is $rss kB"
  if [ "${RELAY_SANITIZED:-0}" = 0 ]; then
    [ "$rss" -lt 40000 ] || fail "RSS $rss kB after the message was dropped" || return 1
  fi
  stop "$RA" && stop "$RB" || return 1
  [ "$(counter "$T/RB.stats" peers_dropped)" -ge 1 ] || fail "stats: $(tail -n 1 "$T/RB.stats")"
}

# A peer with a listed key sends one message of 2 400 parts and 600 MB,
# which libzmq keeps from the relay until its last part: the relay closes
# the connection once it has taken more than one message may be, its peak
# memory stays low, the key is refused, and another relay's frames still
# flow.
case_unfinished() {
  keys || return 1
  local p out hwm0 hwm
  p="$(port)"
  listed_scene "$p" || return 1
  hwm0="$(awk '/^VmHWM/ {print $2}' "/proc/$RB/status")"
  out="$("$listed" --curve "$T/keys/b.pub" "$T/keys/c.key" huge "tcp://127.0.0.1:$p" 2400 250000)" ||
    fail "huge: $out" || return 1
  [ "$out" = "closed=1" ] || fail "the connection stayed open: $out" || return 1
  has "$T/RB.err" "without ending it" && has "$T/RB.err" "refused for 60 s" || fail "not reported" || return 1
  hwm="$(awk '/^VmHWM/ {print $2}' "/proc/$RB/status")"
  echo "  a message of 600 MB: the relay's peak RSS went from $hwm0 kB to $hwm kB"
  if [ "${RELAY_SANITIZED:-0}" = 0 ]; then
    [ $((hwm - hwm0)) -lt 50000 ] || fail "peak RSS $hwm kB (from $hwm0 kB)" || return 1
  fi
  "$frames" send "$T/s" 0 30 >/dev/null || fail "send" || return 1
  wait "$scene_recv" || { cat "$T/d.err"; fail "the relay stopped serving"; return 1; }
  stop "$RA" && stop "$RB" || return 1
  [ "$(counter "$T/RB.stats" peers_dropped)" -ge 1 ] || fail "stats: $(tail -n 1 "$T/RB.stats")"
}

# A peer floods a destination that has no reader: 80 MiB in a few streams,
# then 4200 streams of one frame each. Another relay's frames for another
# name still arrive, all of them.
case_flood() {
  local p out
  p="$(port)"
  mkfifo "$T/dead"
  "$frames" recv "$T/live" 1 300 30 >"$T/live.out" 2>"$T/live.err" & local recv_pid=$!; pids+=($recv_pid)
  relay RB --bind "tcp://127.0.0.1:$p" --insecure --deliver "$T/dead" --deliver "$T/live" --stats "$T/RB.stats" || return 1
  out="$("$listed" flood "tcp://127.0.0.1:$p" "$T/dead" 5 1024 16384)" || fail "flood: $out" || return 1
  out="$("$listed" flood "tcp://127.0.0.1:$p" "$T/dead" 4200 1 0)" || fail "flood: $out" || return 1
  relay RA --connect "tcp://127.0.0.1:$p" --insecure --forward "$T/s=$T/live" --stats "$T/RA.stats" || return 1
  wait_for 5 test -p "$T/s" || fail "stand-in" || return 1
  # In the background: where the live frames are stuck, the sender waits
  # for room, and the receiver's time limit tells.
  "$frames" send "$T/s" 0 300 >/dev/null & pids+=($!)
  wait "$recv_pid" || { cat "$T/live.err"; tail -n 1 "$T/RB.stats"; fail "the dead destination stopped the live one"; return 1; }
  kill -0 "$RB" || fail "the relay died" || return 1
  stop "$RA" && stop "$RB" || return 1
  [ "$(counter "$T/RB.stats" pushed_back)" -gt 0 ] || fail "nothing pushed back: $(tail -n 1 "$T/RB.stats")" || return 1
  [ "$(counter "$T/RB.stats" queued_bytes)" -le 17000000 ] || fail "queued: $(tail -n 1 "$T/RB.stats")"
}

# 20000 malformed messages and 20000 HELLOs from ever new relay ids, with a
# newline and a forged log line in the name: the log stays short, every
# name in it escaped, no forged line.
case_logflood() {
  local p out lines started took
  p="$(port)"
  started=$SECONDS
  relay RB --bind "tcp://127.0.0.1:$p" --insecure --deliver "$T/d" --stats "$T/RB.stats" || return 1
  out="$("$listed" noise "tcp://127.0.0.1:$p" 20000)" || fail "noise: $out" || return 1
  # Until the relay has read all of it (slow under the sanitizers).
  wait_for 30 bash -c "[ \"\$(tail -n 1 '$T/RB.stats' | jq -r .malformed)\" = 20000 ]" ||
    fail "not all read: $(tail -n 1 "$T/RB.stats")" || return 1
  kill -0 "$RB" || fail "the relay died" || return 1
  stop "$RB" || return 1
  took=$((SECONDS - started + 1))
  lines="$(wc -l <"$T/RB.err")"
  echo "  40000 bad messages in about $took s: $lines log line(s)"
  # The limiter lets each kind of event through a few times per 10 s, with
  # a summary line: a loaded machine that takes longer to read the flood
  # may see a few more lines, never one per message.
  [ "$lines" -le $((40 + 2 * took)) ] || fail "$lines log lines in $took s" || return 1
  ! grep -q '^2026-12-24T00:00:00.000Z kwelsp relay: FORGED' "$T/RB.err" || fail "a forged line" || return 1
  ! grep -q 'FORGED' "$T/RB.err" || grep -q '\\x0a2026-12-24T00:00:00.000Z kwelsp relay: FORGED' "$T/RB.err" ||
    fail "the name was not escaped" || return 1
  [ "$(counter "$T/RB.stats" names_refused)" = 0 ] || fail "stats: $(tail -n 1 "$T/RB.stats")" || return 1
  grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z kwelsp relay: ' "$T/RB.err" || fail "no time stamps" || return 1
  [ "$(counter "$T/RB.stats" malformed)" = 20000 ] || fail "stats: $(tail -n 1 "$T/RB.stats")" || return 1
  [ "$(counter "$T/RB.stats" log_suppressed)" -gt 0 ] || fail "stats: $(tail -n 1 "$T/RB.stats")"
}

# One key opens 500 connections: 4 are let in; the relay with another key
# still gets in and its frames through, and what the connections took is
# given back once they are gone.
case_connlimit() {
  keys || return 1
  local p out n=500 rss0 rss
  p="$(port)"
  # Each connection is two descriptors here and one in the relay.
  [ "$(ulimit -n)" -ge 2048 ] || n=200
  { keyline "$T/keys/a.pub"; keyline "$T/keys/c.pub"; } >"$T/allow"
  "$frames" recv "$T/d" 1 20 20 >"$T/d.out" 2>"$T/d.err" & local recv_pid=$!; pids+=($recv_pid)
  relay RB --bind "tcp://127.0.0.1:$p" --key "$T/keys/b.key" --allow "$T/allow" \
    --deliver "$T/d" --stats "$T/RB.stats" || return 1
  rss0="$(awk '/^VmRSS/ {print $2}' "/proc/$RB/status")"
  "$listed" --curve "$T/keys/b.pub" "$T/keys/c.key" connections "tcp://127.0.0.1:$p" "$n" 6 >"$T/c.out" &
  local c_pid=$!; pids+=($c_pid)
  wait_for 10 test -s "$T/c.out" || fail "no answer count" || return 1
  relay RA --connect "tcp://127.0.0.1:$p" --key "$T/keys/a.key" --server-key "$T/keys/b.pub" \
    --forward "$T/s=$T/d" || return 1
  wait_for 5 test -p "$T/s" || fail "stand-in" || return 1
  "$frames" send "$T/s" 0 20 >/dev/null || fail "send" || return 1
  wait "$recv_pid" || { cat "$T/d.err"; fail "the other key was kept out"; return 1; }
  wait "$c_pid"
  [ "$(cat "$T/c.out")" = "answered=4" ] || fail "$(cat "$T/c.out") of $n connections on one key" || return 1
  has "$T/RB.err" "has its 4 connections already" || fail "not reported" || return 1
  # The sweep that gives memory back runs every 2 s.
  sleep 2.5
  rss="$(awk '/^VmRSS/ {print $2}' "/proc/$RB/status")"
  echo "  $n connections came and went: the relay's RSS went from $rss0 kB to $rss kB"
  if [ "${RELAY_SANITIZED:-0}" = 0 ]; then
    [ $((rss - rss0)) -lt 8000 ] || fail "RSS $rss kB after the connections left (from $rss0 kB)" || return 1
  fi
  stop "$RA" && stop "$RB"
}

# A connecting relay whose key is refused gives up with status 1 (a
# service manager restarts it) instead of running as if connected.
case_giveup() {
  keys || return 1
  local p start
  p="$(port)"
  relay RB --bind "tcp://127.0.0.1:$p" --key "$T/keys/b.key" --allow "$T/keys/a.pub" --deliver "$T/d" || return 1
  start=$SECONDS
  "$kw" relay --connect "tcp://127.0.0.1:$p" --key "$T/keys/c.key" --server-key "$T/keys/b.pub" \
    --forward "$T/s=$T/d" --stats "$T/RC.stats" 2>"$T/RC.err" &
  local rc_pid=$!; pids+=($rc_pid)
  wait_for 5 has "$T/RC.err" "refused" || fail "no refusal" || return 1
  wait_for 30 bash -c "! kill -0 $rc_pid 2>/dev/null" || fail "still running after 30 s" || return 1
  wait "$rc_pid"; local rc=$?
  [ "$rc" -eq 1 ] || fail "exit status $rc" || return 1
  echo "  gave up after $((SECONDS - start)) s"
  has "$T/RC.err" "giving up" || fail "no line says why" || return 1
  [ "$(counter "$T/RC.stats" accepted)" = false ] || fail "stats: $(tail -n 1 "$T/RC.stats")" || return 1
  stop "$RB"
}

# A sending relay with --journal killed while it holds frames nobody has
# acknowledged (the far relay is not up yet), and started again: every frame
# arrives, none twice; acknowledged frames are not sent again after a
# second restart. Without the journal the kill loses them all. (100 of
# these frames, 786 011 bytes, fit the window a relay starts with.)
case_journal() {
  local p n=100
  p="$(port)"
  mkdir -p "$T/journal"
  relay RA --connect "tcp://127.0.0.1:$p" --insecure --journal "$T/journal" --forward "$T/s=$T/d" \
    --stats "$T/RA.stats" || return 1
  wait_for 5 test -p "$T/s" || fail "stand-in" || return 1
  "$frames" send "$T/s" 0 "$n" >/dev/null || fail "send" || return 1
  wait_for 5 bash -c "[ \"\$(tail -n 1 '$T/RA.stats' | jq -r .held)\" = $n ]" ||
    fail "not all held: $(tail -n 1 "$T/RA.stats")" || return 1
  kill -KILL "$RA"; wait "$RA" 2>/dev/null
  "$frames" recv "$T/d" 1 "$n" 20 >"$T/d.out" 2>"$T/d.err" & local recv_pid=$!; pids+=($recv_pid)
  relay RB --bind "tcp://127.0.0.1:$p" --insecure --deliver "$T/d" --stats "$T/RB.stats" || return 1
  relay RA2 --connect "tcp://127.0.0.1:$p" --insecure --journal "$T/journal" --forward "$T/s=$T/d" \
    --stats "$T/RA2.stats" || return 1
  has "$T/RA2.err" "$n frame(s) from the journal" || fail "not read back: $(cat "$T/RA2.err")" || return 1
  wait "$recv_pid" || { cat "$T/d.err"; fail "frames lost with the kill"; return 1; }
  grep -q "frames=$n duplicates=0" "$T/d.out" || fail "$(cat "$T/d.out")" || return 1
  wait_for 5 bash -c "[ \"\$(tail -n 1 '$T/RA2.stats' | jq -r .held)\" = 0 ]" ||
    fail "not acknowledged: $(tail -n 1 "$T/RA2.stats")" || return 1
  stop "$RA2" || return 1
  relay RA3 --connect "tcp://127.0.0.1:$p" --insecure --journal "$T/journal" --forward "$T/s=$T/d" \
    --stats "$T/RA3.stats" || return 1
  ! has "$T/RA3.err" "from the journal" || fail "acknowledged frames read back: $(cat "$T/RA3.err")" || return 1
  stop "$RA3" && stop "$RB" || return 1
  [ "$(counter "$T/RB.stats" frames_in)" = "$n" ] && [ "$(counter "$T/RB.stats" duplicates)" = 0 ] ||
    fail "stats: $(tail -n 1 "$T/RB.stats")" || return 1
  [ "$(stat -c %a "$T/journal"/forward-*.journal)" = 600 ] || fail "journal mode"
}

# Batches as large as the protocol allows (16 frames of 16384 bytes, held
# while the far relay is down and then sent at once) pass the part limit
# with CURVE's envelope around them.
case_fullbatch() {
  keys || return 1
  local p i
  p="$(port)"
  relay RA --connect "tcp://127.0.0.1:$p" --key "$T/keys/a.key" --server-key "$T/keys/b.pub" \
    --forward "$T/s=$T/d" --stats "$T/RA.stats" || return 1
  wait_for 5 test -p "$T/s" || fail "stand-in" || return 1
  # A frame of 16384 bytes: DataLength 16352 at offset 24.
  { head -c 24 /dev/zero; printf '\xe0\x3f\x00\x00'; head -c 4 /dev/zero; head -c 16352 /dev/zero | tr '\0' f; } >"$T/frame"
  for i in $(seq 1 48); do cat "$T/frame"; done >"$T/frames"
  dd if="$T/frames" of="$T/s" bs=16384 status=none || fail "write" || return 1
  wait_for 5 bash -c "[ \"\$(tail -n 1 '$T/RA.stats' | jq -r .held)\" = 48 ]" ||
    fail "not held: $(tail -n 1 "$T/RA.stats")" || return 1
  "$kw" recv "$T/d" --mkfifo --count 48 --timeout 10000 >"$T/d.out" 2>"$T/d.err" & local recv_pid=$!; pids+=($recv_pid)
  wait_for 5 test -p "$T/d" || fail "receiver" || return 1
  relay RB --bind "tcp://127.0.0.1:$p" --key "$T/keys/b.key" --allow "$T/keys/a.pub" \
    --deliver "$T/d" --stats "$T/RB.stats" || return 1
  wait "$recv_pid" || { cat "$T/d.err"; fail "full batches did not pass"; return 1; }
  stop "$RA" && stop "$RB" || return 1
  [ "$(counter "$T/RB.stats" frames_in)" = 48 ] || fail "stats: $(tail -n 1 "$T/RB.stats")"
}

# A C producer keeps its descriptor of the stand-in while the sending relay
# is killed and started again, retrying -114 (errno EPIPE while nobody
# reads) on the same descriptor: the new relay takes its own stale stand-in
# back instead of making a fresh one, so the producer gets through and its
# later frames arrive, whole and in order (those the kill took are missing).
case_takeback() {
  local p n=3000
  p="$(port)"
  "$frames" recvgaps "$T/d" "$n" 30 >"$T/d.out" 2>"$T/d.err" & local recv_pid=$!; pids+=($recv_pid)
  relay RB --bind "tcp://127.0.0.1:$p" --insecure --deliver "$T/d" --stats "$T/RB.stats" || return 1
  relay RA --connect "tcp://127.0.0.1:$p" --insecure --forward "$T/s=$T/d" || return 1
  wait_for 5 test -p "$T/s" || fail "stand-in" || return 1
  "$frames" persist "$T/s" 0 "$n" 2000 40 >"$T/s.out" 2>"$T/s.err" & local s_pid=$!; pids+=($s_pid)
  sleep 1.5
  kill -KILL "$RA"; wait "$RA" 2>/dev/null
  sleep 1
  kill -0 "$s_pid" || fail "the producer ended before the restart: $(cat "$T/s.err")" || return 1
  relay RA2 --connect "tcp://127.0.0.1:$p" --insecure --forward "$T/s=$T/d" --stats "$T/RA2.stats" || return 1
  wait "$s_pid" || { cat "$T/s.err"; fail "the producer did not get through after the restart"; return 1; }
  grep -q 'epipe=[1-9]' "$T/s.out" || fail "the producer never met the missing reader: $(cat "$T/s.out")" || return 1
  wait "$recv_pid" || { cat "$T/d.err"; fail "the producer's later frames did not arrive"; return 1; }
  has "$T/RA2.err" "took back the stand-in" || fail "not told: $(cat "$T/RA2.err")" || return 1
  echo "  $(cat "$T/s.out"); received $(cat "$T/d.out")"
  stop "$RA2" && stop "$RB" || return 1
  [ "$(counter "$T/RA2.stats" standin_dropped_bytes)" -ge 0 ] || fail "stats: $(tail -n 1 "$T/RA2.stats")"
}

# A producer killed in the middle of an 8000-byte frame, holding the frame
# lock: what it wrote of the frame is dropped (counted in torn, logged),
# not completed with the next producer's bytes, and the next producer's 50
# frames arrive whole and in order.
case_torn() {
  local p
  p="$(port)"
  "$frames" recv "$T/d" 1 50 20 >"$T/d.out" 2>"$T/d.err" & local recv_pid=$!; pids+=($recv_pid)
  relay RB --bind "tcp://127.0.0.1:$p" --insecure --deliver "$T/d" --stats "$T/RB.stats" || return 1
  relay RA --connect "tcp://127.0.0.1:$p" --insecure --forward "$T/s=$T/d" --stats "$T/RA.stats" || return 1
  wait_for 5 test -p "$T/s" || fail "stand-in" || return 1
  # A frame of 8000 payload bytes (DataLength at offset 24), of which the
  # producer writes 4032 under the lock before it is killed.
  { head -c 24 /dev/zero; printf '\x40\x1f\x00\x00'; head -c 4 /dev/zero; head -c 8000 /dev/zero | tr '\0' z; } >"$T/big"
  flock "$T/s" bash -c 'head -c 4032 "$1" >"$2"; kill -KILL $$' _ "$T/big" "$T/s"
  sleep 0.3
  "$frames" send "$T/s" 0 50 >/dev/null || fail "send" || return 1
  wait "$recv_pid" || { cat "$T/d.err"; fail "the next producer's frames were spliced or lost"; return 1; }
  grep -q "frames=50 duplicates=0" "$T/d.out" || fail "$(cat "$T/d.out")" || return 1
  has "$T/RA.err" "dropped a frame whose writer went away before its end (4032 byte(s)" ||
    fail "not logged: $(cat "$T/RA.err")" || return 1
  stop "$RA" && stop "$RB" || return 1
  [ "$(counter "$T/RA.stats" torn)" = 1 ] && [ "$(counter "$T/RB.stats" frames_in)" = 50 ] ||
    fail "stats: $(tail -n 1 "$T/RA.stats") $(tail -n 1 "$T/RB.stats")"
}

# What an operator meets: a start-up error carries the time stamp later
# lines carry; --bind on a host name says what binding needs; one relay
# given a name to both --forward and --deliver refuses it; a connecting
# relay with nothing at its address says so after 10 s; a destination
# whose reader takes nothing for 5 s is logged by its name, and again once
# what waited is written.
stamp='^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z kwelsp relay: '
case_messages() {
  keys || return 1
  local p out rc
  p="$(port)"
  out="$("$kw" relay --bind tcp://nosuchhost:7401 --key "$T/keys/b.key" --allow "$T/keys/a.pub" --deliver "$T/d" 2>&1)"; rc=$?
  [ "$rc" -eq 1 ] && grep -Eq "${stamp}cannot bind tcp://nosuchhost:7401: binding needs a local address or interface" <<<"$out" &&
    [[ "$out" != *"No such device"* ]] || fail "--bind on a host name: $rc $out" || return 1
  chmod 640 "$T/keys/b.key"
  out="$("$kw" relay --bind "tcp://127.0.0.1:$p" --key "$T/keys/b.key" --allow "$T/keys/a.pub" --deliver "$T/d" 2>&1)"; rc=$?
  chmod 600 "$T/keys/b.key"
  [ "$rc" -eq 1 ] && grep -Eq "${stamp}.*owner only" <<<"$out" || fail "start-up error without a time stamp: $rc $out" || return 1
  out="$("$kw" relay --connect "tcp://127.0.0.1:$p" --insecure --forward "$T/loop" --deliver "$T/loop" 2>&1)"; rc=$?
  [ "$rc" -eq 2 ] && [[ "$out" == *"'$T/loop' is given to both --forward and --deliver"* ]] ||
    fail "a loop in one relay: $rc $out" || return 1
  [ ! -e "$T/loop" ] || fail "the refused loop made $T/loop" || return 1
  # Nothing at the address.
  relay RN --connect "tcp://127.0.0.1:$p" --insecure --forward "$T/n" || return 1
  wait_for 13 has "$T/RN.err" "no peer at tcp://127.0.0.1:$p: nothing has answered there for 1[0-9] s" ||
    fail "no line about the missing peer: $(cat "$T/RN.err")" || return 1
  stop "$RN" || return 1
  # A reader that holds the destination open and reads nothing for 7 s.
  mkfifo "$T/d"
  bash -c 'exec 3<>"$1"; sleep 7; timeout 5 cat <&3 >/dev/null' _ "$T/d" & local holder=$!; pids+=($holder)
  relay RB --bind "tcp://127.0.0.1:$p" --insecure --deliver "$T/d" || return 1
  relay RA --connect "tcp://127.0.0.1:$p" --insecure --forward "$T/s=$T/d" || return 1
  wait_for 5 test -p "$T/s" || fail "stand-in" || return 1
  "$frames" send "$T/s" 0 400 >/dev/null & pids+=($!)
  wait_for 10 has "$T/RB.err" "$T/d: its reader has taken nothing for 5 s" ||
    fail "no line about the stalled destination: $(cat "$T/RB.err")" || return 1
  wait_for 15 has "$T/RB.err" "$T/d: its reader takes frames again" ||
    fail "no line once it drained: $(cat "$T/RB.err")" || return 1
  [ "$(grep -c "its reader has taken nothing" "$T/RB.err")" = 1 ] || fail "told more than once" || return 1
  stop "$RA" && stop "$RB"
}

# Each name's figures: the --stats lines carry an object "names" keyed by
# the names as given on each relay's command line, and --metrics FILE the
# same figures in the Prometheus text format with name and peer labels,
# replaced whole at each interval (a new file each time, nothing left
# beside it) and readable by a collector.
case_metrics() {
  keys || return 1
  local p ino1 ino2 key_a
  p="$(port)"
  key_a="$(keyline "$T/keys/a.pub")"
  "$frames" recv "$T/d1" 1 30 20 >"$T/d1.out" 2>"$T/d1.err" & local r1=$!; pids+=($r1)
  relay RB --bind "tcp://127.0.0.1:$p" --key "$T/keys/b.key" --allow "$T/keys/a.pub" \
    --deliver "$T/d1" --deliver "$T/d2" --stats "$T/RB.stats" --metrics "$T/RB.prom" || return 1
  relay RA --connect "tcp://127.0.0.1:$p" --key "$T/keys/a.key" --server-key "$T/keys/b.pub" \
    --forward "$T/s1=$T/d1" --forward "$T/s2=$T/d2" --stats "$T/RA.stats" --metrics "$T/RA.prom" || return 1
  wait_for 5 test -p "$T/s1" && wait_for 5 test -p "$T/s2" || fail "stand-ins" || return 1
  "$frames" send "$T/s1" 0 30 >/dev/null && "$frames" send "$T/s2" 0 4 >/dev/null || fail "send" || return 1
  wait "$r1" || { cat "$T/d1.err"; fail "frames missing"; return 1; }
  # $T/d2 has no reader: its 4 frames wait there.
  wait_for 6 bash -c "[ \"\$(tail -n 1 '$T/RB.stats' | jq -r '.names[\"$T/d2\"].queued')\" = 4 ]" ||
    fail "per-name figures: $(tail -n 1 "$T/RB.stats")" || return 1
  wait_for 6 bash -c "[ \"\$(tail -n 1 '$T/RA.stats' | jq -r '.names[\"$T/s2\"].held')\" = 4 ]" ||
    fail "per-name figures: $(tail -n 1 "$T/RA.stats")" || return 1
  local b a
  b="$(tail -n 1 "$T/RB.stats")"; a="$(tail -n 1 "$T/RA.stats")"
  [ "$(jq -r ".names[\"$T/d1\"].frames_in" <<<"$b")" = 30 ] && [ "$(jq -r ".names[\"$T/d1\"].reader" <<<"$b")" = writing ] &&
    [ "$(jq -r ".names[\"$T/d2\"].reader" <<<"$b")" = none ] && [ "$(jq -r ".names[\"$T/d1\"].peer" <<<"$b")" = "$key_a" ] ||
    fail "receiving side's names: $b" || return 1
  [ "$(jq -r ".names[\"$T/s1\"].frames_out" <<<"$a")" = 30 ] && [ "$(jq -r ".names[\"$T/s2\"].held" <<<"$a")" = 4 ] &&
    [ "$(jq -r ".names[\"$T/s1\"].peer" <<<"$a")" = "$(keyline "$T/keys/b.pub")" ] ||
    fail "sending side's names: $a" || return 1
  grep -qxF "kwelsp_relay_frames_in_total{name=\"$T/d1\",peer=\"$key_a\"} 30" "$T/RB.prom" &&
    grep -qxF "kwelsp_relay_queued{name=\"$T/d2\",peer=\"$key_a\"} 4" "$T/RB.prom" &&
    grep -qxF "kwelsp_relay_reader_present{name=\"$T/d2\",peer=\"$key_a\"} 0" "$T/RB.prom" &&
    grep -qxF "# TYPE kwelsp_relay_frames_in_total counter" "$T/RB.prom" &&
    grep -qxF "kwelsp_relay_held{name=\"$T/s2\",peer=\"$(keyline "$T/keys/b.pub")\"} 4" "$T/RA.prom" ||
    fail "metrics: $(cat "$T/RB.prom" "$T/RA.prom")" || return 1
  # Every line a comment or a sample; no time stamps (two fields a sample).
  ! grep -Ev '^(# (HELP|TYPE) kwelsp_relay_[a-z_]+ .*|kwelsp_relay_[a-z_]+\{name="[^"]*",peer="[^"]*"\} [0-9.e+]+)$' "$T/RB.prom" ||
    fail "not the text format: $(cat "$T/RB.prom")" || return 1
  [ "$(stat -c %a "$T/RB.prom")" = 644 ] || fail "metrics mode $(stat -c %a "$T/RB.prom")" || return 1
  ino1="$(stat -c %i "$T/RB.prom")"
  sleep 2.2
  ino2="$(stat -c %i "$T/RB.prom")"
  [ "$ino1" != "$ino2" ] || fail "the metrics file was not replaced" || return 1
  stop "$RA" && stop "$RB" || return 1
  [ -z "$(find "$T" -maxdepth 1 -name '*.prom.tmp-*')" ] || fail "temporaries left: $(ls "$T")"
}

# --window-start: each window starts there and does not shrink below it,
# whatever the stream needs (the default start is 1 MiB).
case_windowstart() {
  local p
  p="$(port)"
  relay RA --connect "tcp://127.0.0.1:$p" --insecure --window-start 4M --forward "$T/s1" --forward "$T/s2" \
    --stats "$T/RA.stats" || return 1
  relay RD --connect "tcp://127.0.0.1:$p" --insecure --forward "$T/s3" --stats "$T/RD.stats" || return 1
  sleep 2.5
  [ "$(counter "$T/RA.stats" window_bytes)" = $((2 * 4194304)) ] || fail "stats: $(tail -n 1 "$T/RA.stats")" || return 1
  [ "$(counter "$T/RD.stats" window_bytes)" = 1048576 ] || fail "default: $(tail -n 1 "$T/RD.stats")" || return 1
  stop "$RA" && stop "$RD"
}

# Another local user plants what the relay (root here) is told to use in a
# shared directory: a FIFO at the --stats path, held open without being
# read (it would stop the relay's one thread at the first line that does
# not fit), and a journal of its own at the journal's name (its frames would
# be sent under the relay's key, and the relay's traffic appended to a file
# its planter reads). Each is refused at once, with status 1 and a message
# naming the file; nothing is written into what was planted.
case_planted() {
  other_user || { [ $? = 77 ] && return 0; return 1; }
  local p out rc holder jname
  p="$(port)"
  as_other mkfifo -m 0666 "$T/shared/relay.stats" || fail "mkfifo as $other" || return 1
  # setpriv becomes the sleep: its pid is the holder's, ended below.
  setpriv --reuid="$other" --regid="$other" --clear-groups -- sleep 30 <>"$T/shared/relay.stats" &
  holder=$!; pids+=($holder)
  out="$(timeout 5 "$kw" relay --bind "tcp://127.0.0.1:$p" --insecure --deliver "$T/d" --stats "$T/shared/relay.stats" 2>&1)"; rc=$?
  [ "$rc" -eq 1 ] && [[ "$out" == *"$T/shared/relay.stats: not a regular file"* ]] ||
    fail "a planted FIFO taken as --stats: $rc $out" || return 1
  kill "$holder"; wait "$holder" 2>/dev/null
  # A journal with 3 frames held, made by the relay in a directory of its
  # own: the planter copies one like it into the shared directory.
  mkdir -m 0700 "$T/jr"
  relay RJ --connect "tcp://127.0.0.1:$p" --insecure --journal "$T/jr" --forward "$T/s=$T/d" --stats "$T/RJ.stats" || return 1
  wait_for 5 test -p "$T/s" || fail "stand-in" || return 1
  "$frames" send "$T/s" 0 3 >/dev/null || fail "send" || return 1
  wait_for 5 bash -c "[ \"\$(tail -n 1 '$T/RJ.stats' | jq -r .held)\" = 3 ]" || fail "not held" || return 1
  kill -KILL "$RJ"; wait "$RJ" 2>/dev/null
  rm -f "$T/s"
  jname="$(basename "$T"/jr/forward-*.journal)"
  chmod 0755 "$T/jr"; chmod 0644 "$T/jr/$jname"
  as_other cp "$T/jr/$jname" "$T/shared/$jname" || fail "cp as $other" || return 1
  as_other mkdir -m 0700 "$T/shared/theirs" || return 1
  mkdir -m 0777 "$T/open"
  local row dir want
  for row in "shared|belongs to uid $(id -u "$other")" "open|writable by group or others and not sticky" \
             "shared/theirs|belongs to uid $(id -u "$other")"; do
    dir="$T/${row%%|*}"; want="${row#*|}"
    out="$(timeout 5 "$kw" relay --connect "tcp://127.0.0.1:$p" --insecure --journal "$dir" --forward "$T/s=$T/d" 2>&1)"; rc=$?
    [ "$rc" -eq 1 ] && [[ "$out" == *"$want"* ]] || fail "--journal $dir: $rc $out" || return 1
    [[ "$row" != shared\|* ]] || [[ "$out" == *"$T/shared/$jname"* ]] || fail "the file is not named: $out" || return 1
  done
  # A link at the journal's name, to a file the planter reads.
  rm -f "$T/shared/$jname"
  as_other touch "$T/shared/loot" && as_other ln -s "$T/shared/loot" "$T/shared/$jname" || return 1
  out="$(timeout 5 "$kw" relay --connect "tcp://127.0.0.1:$p" --insecure --journal "$T/shared" --forward "$T/s=$T/d" 2>&1)"; rc=$?
  [ "$rc" -eq 1 ] && [[ "$out" == *"symbolic link"* ]] || fail "a linked journal: $rc $out" || return 1
  [ ! -s "$T/shared/loot" ] || fail "written through the link" || return 1
  # The sticky directory with nothing planted: the relay's own journal.
  rm -f "$T/shared/$jname"
  relay RK --connect "tcp://127.0.0.1:$p" --insecure --journal "$T/shared" --forward "$T/s=$T/d" || return 1
  [ "$(stat -c '%u %a' "$T/shared/$jname")" = "$(id -u) 600" ] || fail "journal $(stat -c '%u %a' "$T/shared/$jname")" || return 1
  stop "$RK"
}

# A peer with a listed key (c) whose allow line lists one destination
# (deliver=$T/d2) sends frames into another one ($T/d, listed for key a):
# nothing of them is written, they are counted in frames_refused and logged
# once; its frames for its own destination and a's frames for $T/d arrive.
# Without deliver= tokens the relay warns at start.
case_destinations() {
  keys || return 1
  local p out
  p="$(port)"
  { echo "$(keyline "$T/keys/a.pub") deliver=$T/d"; echo "$(keyline "$T/keys/c.pub") deliver=$T/d2"; } >"$T/allow"
  "$frames" recv "$T/d" 1 20 20 >"$T/d.out" 2>"$T/d.err" & local recv_pid=$!; pids+=($recv_pid)
  "$kw" recv "$T/d2" --mkfifo --count 5 --timeout 20000 >"$T/d2.out" 2>"$T/d2.err" & local recv2_pid=$!; pids+=($recv2_pid)
  wait_for 5 test -p "$T/d2" || fail "receiver" || return 1
  relay RB --bind "tcp://127.0.0.1:$p" --key "$T/keys/b.key" --allow "$T/allow" \
    --deliver "$T/d" --deliver "$T/d2" --stats "$T/RB.stats" || return 1
  ! has "$T/RB.err" "lists destinations" || fail "warned with destinations listed" || return 1
  out="$("$listed" --curve "$T/keys/b.pub" "$T/keys/c.key" flood "tcp://127.0.0.1:$p" "$T/d" 2 7 16)" || fail "flood: $out" || return 1
  out="$("$listed" --curve "$T/keys/b.pub" "$T/keys/c.key" flood "tcp://127.0.0.1:$p" "$T/d2" 1 5 16)" || fail "flood: $out" || return 1
  wait "$recv2_pid" || { cat "$T/d2.err"; fail "the key's own destination got nothing"; return 1; }
  relay RA --connect "tcp://127.0.0.1:$p" --key "$T/keys/a.key" --server-key "$T/keys/b.pub" --forward "$T/s=$T/d" || return 1
  wait_for 5 test -p "$T/s" || fail "stand-in" || return 1
  "$frames" send "$T/s" 0 20 >/dev/null || fail "send" || return 1
  wait "$recv_pid" || { cat "$T/d.err"; fail "a's frames missing"; return 1; }
  grep -q "frames=20 duplicates=0" "$T/d.out" || fail "$T/d got another key's frames: $(cat "$T/d.out")" || return 1
  wait_for 5 bash -c "[ \"\$(tail -n 1 '$T/RB.stats' | jq -r .frames_refused)\" -ge 14 ]" ||
    fail "not counted: $(tail -n 1 "$T/RB.stats")" || return 1
  [ "$(grep -c "refused frames for $T/d from" "$T/RB.err")" = 1 ] || fail "not logged once: $(cat "$T/RB.err")" || return 1
  grep "refused frames for $T/d from" "$T/RB.err" | grep -qF -- "$(keyline "$T/keys/c.pub")" || fail "the key is not named" || return 1
  stop "$RA" && stop "$RB" || return 1
  [ "$(counter "$T/RB.stats" frames_in)" = 25 ] || fail "stats: $(tail -n 1 "$T/RB.stats")" || return 1
  # No line lists destinations: every key reaches every one, said at start.
  keyline "$T/keys/a.pub" >"$T/allow"
  relay RB2 --bind "tcp://127.0.0.1:$p" --key "$T/keys/b.key" --allow "$T/allow" --deliver "$T/d" || return 1
  has "$T/RB2.err" "warning: no line of $T/allow lists destinations" || fail "no warning: $(cat "$T/RB2.err")" || return 1
  stop "$RB2"
}

# Connections that never say a word, from addresses without a key. At most
# 64 from one address and 512 in all are kept in their handshake, the rest
# closed at once, and none kept past 3 s. The relay runs with a soft
# descriptor limit of 1024 (raised to the hard one at start); while 3000
# connections from one address keep coming back, a listed relay still
# connects and its 100 frames arrive within 10 s.
case_handshakes() {
  keys || return 1
  local p out row n
  p="$(port)"
  "$frames" recv "$T/d" 1 100 10 >"$T/d.out" 2>"$T/d.err" & local recv_pid=$!
  pids+=($recv_pid)
  # The receiver waits 10 s from now: started once the flood runs.
  kill -STOP "$recv_pid"
  # A hard limit above the flood (root may raise it; anyone may lower it),
  # and the soft one at the usual 1024.
  local hard
  hard="$(ulimit -Hn)"
  [ "$hard" = unlimited ] || [ "$(id -u)" = 0 ] || [ "$hard" -ge 8192 ] ||
    { echo "  skipped: the hard descriptor limit ($hard) is below the flood's 8192"; kill -KILL "$recv_pid"; return 0; }
  [ "$(id -u)" = 0 ] || hard=8192
  [ "$(id -u)" != 0 ] || hard=20000
  ( ulimit -Hn "$hard" && ulimit -Sn 1024 && exec "$kw" relay --bind "tcp://127.0.0.1:$p" --key "$T/keys/b.key" \
      --allow "$T/keys/a.pub" --deliver "$T/d" --stats "$T/RB.stats" ) 2>"$T/RB.err" &
  RB=$!; pids+=($RB)
  wait_for 5 has "$T/RB.err" "bound to" || fail "the relay did not start" || return 1
  [ "$(awk '/^Max open files/ {print $4}' "/proc/$RB/limits")" = "$hard" ] ||
    fail "soft descriptor limit $(awk '/^Max open files/ {print $4}' "/proc/$RB/limits")" || return 1
  # Source, sources, connections per source, seconds held; the most the
  # relay held at once (its descriptors, counted with ss every 0.1 s) may
  # be, and the most still open when the flood ends.
  local peak held
  for row in "127.0.0.2 1 300 2 64 64" "127.0.1.1 20 64 2.5 512 512" "127.0.0.3 1 40 4.5 40 0"; do
    read -r src k per secs n left <<<"$row"
    "$flood" hold 127.0.0.1 "$p" "$src" "$k" "$per" "$secs" >"$T/hold.out" & local hold_pid=$!; pids+=($hold_pid)
    # libzmq accepts on its own thread and the relay closes what is over
    # the bound once it reads the accept from the monitor, so for a moment
    # a busy relay (a sanitizer's, a loaded machine's) holds more than the
    # bound: the samples of the first second are not judged.
    peak=0
    local sample=0
    while kill -0 "$hold_pid" 2>/dev/null; do
      held="$(ss -Htnp state established "( sport = :$p )" | grep -c "pid=$RB,")"
      sample=$((sample + 1))
      [ "$sample" -le 10 ] || [ "$held" -le "$peak" ] || peak="$held"
      sleep 0.1
    done
    wait "$hold_pid" || fail "flood: $(cat "$T/hold.out")" || return 1
    out="$(cat "$T/hold.out")"
    [ "$peak" -le "$n" ] && [ "$peak" -ge $((n / 2)) ] ||
      fail "$k x $per connections from $src: the relay held $peak at once, not up to $n" || return 1
    # Seen from the flood, a connection the kernel has queued for the
    # relay's accept is open too, however soon the relay closes it once
    # taken; on a busy machine some still wait there. So what is still open
    # is judged only where the relay must have dropped them by time (the
    # handshake's 3 s); the bound while they last is the peak above, read
    # from the relay's own descriptors.
    [ "$left" -ge "$n" ] || [ "${out#open=}" -le "$left" ] ||
      fail "$k x $per connections from $src, after $secs s: $out, at most $left" || return 1
    echo "  $k address(es) x $per silent connections: at most $peak held at once; after $secs s $out"
  done
  "$flood" redial 127.0.0.1 "$p" 127.0.0.9 3000 14 >"$T/flood.out" & local flood_pid=$!; pids+=($flood_pid)
  sleep 1
  kill -CONT "$recv_pid"
  relay RA --connect "tcp://127.0.0.1:$p" --key "$T/keys/a.key" --server-key "$T/keys/b.pub" --forward "$T/s=$T/d" || return 1
  wait_for 5 test -p "$T/s" || fail "stand-in" || return 1
  "$frames" send "$T/s" 0 100 >/dev/null || fail "send" || return 1
  wait "$recv_pid" || { cat "$T/d.err"; fail "the listed relay's frames did not arrive during the flood"; return 1; }
  kill -0 "$flood_pid" || fail "the flood ended before the frames arrived" || return 1
  wait "$flood_pid"
  echo "  during the flood ($(cat "$T/flood.out") connections): 100 frames arrived"
  stop "$RA" && stop "$RB" || return 1
  [ "$(counter "$T/RB.stats" handshakes_dropped)" -gt 0 ] || fail "stats: $(tail -n 1 "$T/RB.stats")"
}

# 100000 frames of 0..16384 bytes, two senders, one receiver, CURVE.
case_stream() {
  keys || return 1
  local p n="${RELAY_STREAM_FRAMES:-50000}"
  p="$(port)"
  "$frames" recv "$T/d" 2 "$n" 30 >"$T/d.out" 2>"$T/d.err" & local recv_pid=$!; pids+=($recv_pid)
  relay RB --bind "tcp://127.0.0.1:$p" --key "$T/keys/b.key" --allow "$T/keys/a.pub" \
    --deliver "$T/d" --stats "$T/RB.stats" || return 1
  relay RA --connect "tcp://127.0.0.1:$p" --key "$T/keys/a.key" --server-key "$T/keys/b.pub" \
    --forward "$T/s0=$T/d" --forward "$T/s1=$T/d" --stats "$T/RA.stats" || return 1
  wait_for 5 test -p "$T/s0" && wait_for 5 test -p "$T/s1" || fail "stand-ins" || return 1
  local start=$SECONDS
  "$frames" send "$T/s0" 0 "$n" >"$T/s0.out" & local s0=$!; pids+=($s0)
  "$frames" send "$T/s1" 1 "$n" >"$T/s1.out" & local s1=$!; pids+=($s1)
  wait "$s0" && wait "$s1" || fail "a sender failed" || return 1
  wait "$recv_pid" || { cat "$T/d.err"; fail "receiver"; return 1; }
  grep -q "frames=$((2 * n)) duplicates=0" "$T/d.out" || fail "$(cat "$T/d.out")" || return 1
  echo "  $((2 * n)) frames, $(sed -n 's/.*bytes=//p' "$T/d.out") payload bytes in $((SECONDS - start)) s"
  stop "$RA" && stop "$RB" || return 1
  [ ! -e "$T/s0" ] && [ ! -e "$T/s1" ] || fail "stand-ins left behind" || return 1
  [ "$(counter "$T/RA.stats" frames_out)" = $((2 * n)) ] && [ "$(counter "$T/RB.stats" frames_in)" = $((2 * n)) ] &&
    [ "$(counter "$T/RB.stats" duplicates)" = 0 ] && [ "$(counter "$T/RA.stats" final)" = true ] ||
    fail "stats: $(tail -n 1 "$T/RA.stats") $(tail -n 1 "$T/RB.stats")" || return 1
  no_secrets
}

# The receiving relay killed with SIGKILL mid-stream and started again:
# nothing missing; duplicates only of frames it wrote but had not
# acknowledged, at most one window, and the sender counted its resends.
case_restart() {
  keys || return 1
  local p n=15000 window=64 dups resent
  p="$(port)"
  "$frames" recv "$T/d" 2 "$n" 30 $((2 * window)) >"$T/d.out" 2>"$T/d.err" & local recv_pid=$!; pids+=($recv_pid)
  relay RB --bind "tcp://127.0.0.1:$p" --key "$T/keys/b.key" --allow "$T/keys/a.pub" --window "$window" \
    --forward "$T/s0=$T/d" --forward "$T/s1=$T/d" --stats "$T/RB.stats" || return 1
  relay RA --connect "tcp://127.0.0.1:$p" --key "$T/keys/a.key" --server-key "$T/keys/b.pub" \
    --deliver "$T/d" || return 1
  wait_for 5 test -p "$T/s0" && wait_for 5 test -p "$T/s1" || fail "stand-ins" || return 1
  "$frames" send "$T/s0" 0 "$n" 200 >/dev/null & local s0=$!; pids+=($s0)
  "$frames" send "$T/s1" 1 "$n" 200 >/dev/null & local s1=$!; pids+=($s1)
  sleep 1.5
  kill -0 "$s0" || fail "the stream ended before the kill; make it longer" || return 1
  kill -KILL "$RA"; wait "$RA" 2>/dev/null
  sleep 0.5
  relay RA2 --connect "tcp://127.0.0.1:$p" --key "$T/keys/a.key" --server-key "$T/keys/b.pub" \
    --deliver "$T/d" || return 1
  wait "$s0" && wait "$s1" || fail "a sender failed" || return 1
  wait "$recv_pid" || { cat "$T/d.err"; fail "frames missing after the restart"; return 1; }
  grep -q "frames=$((2 * n)) " "$T/d.out" || fail "$(cat "$T/d.out")" || return 1
  stop "$RA2" && stop "$RB" || return 1
  dups="$(sed -n 's/.*duplicates=\([0-9]*\).*/\1/p' "$T/d.out")"
  resent="$(counter "$T/RB.stats" resent)"
  echo "  restart: $dups duplicate(s) at the receiver, $resent frame(s) resent"
  [ "$resent" -ge "$dups" ] && [ "$resent" -gt 0 ] || fail "resent $resent, duplicates $dups" || return 1
  has "$T/RB.err" "peer disconnected" || fail "no disconnect line" || return 1
}

# A slow receiver. With a window of 4 the sending relay's window fills
# and the sender waits; with a window of 256 the destination pipe fills too
# and the receiving relay waits for room. Nothing is lost either way, and
# nothing is resent only because the receiver is slow.
slow_run() { # slow_run WINDOW FRAMES
  local p window="$1" n="$2"
  p="$(port)"
  "$frames" recv "$T/d" 1 "$n" 20 0 2000 >"$T/d.out" 2>"$T/d.err" & local recv_pid=$!; pids+=($recv_pid)
  relay RB --bind "tcp://127.0.0.1:$p" --insecure --deliver "$T/d" --stats "$T/RB.stats" || return 1
  relay RA --connect "tcp://127.0.0.1:$p" --insecure --window "$window" --forward "$T/s=$T/d" --stats "$T/RA.stats" || return 1
  wait_for 5 test -p "$T/s" || fail "stand-in" || return 1
  "$frames" send "$T/s" 0 "$n" >"$T/s.out" || fail "send" || return 1
  wait "$recv_pid" || { cat "$T/d.err"; fail "receiver"; return 1; }
  grep -q "frames=$n duplicates=0" "$T/d.out" || fail "$(cat "$T/d.out")" || return 1
  stop "$RA" && stop "$RB" || return 1
  local waits
  waits="$(sed -n 's/.*waits=//p' "$T/s.out")"
  [ "$waits" -gt 0 ] || fail "the sender never waited" || return 1
  [ "$(counter "$T/RA.stats" window_full)" -gt 0 ] && [ "$(counter "$T/RA.stats" resent)" = 0 ] ||
    fail "stats: $(tail -n 1 "$T/RA.stats")"
}

case_slow() {
  slow_run 4 600 || return 1
  rm -f "$T"/*.stats "$T"/*.err
  slow_run 256 1000 || return 1
  [ "$(counter "$T/RB.stats" destination_waits)" -gt 0 ] ||
    fail "the destination never filled: $(tail -n 1 "$T/RB.stats")"
}

# One binding relay, two connecting ones delivering different names: each
# frame goes to the relay that announced its name.
case_many() {
  local p
  p="$(port)"
  "$frames" recv "$T/d1" 1 100 10 >"$T/d1.out" 2>"$T/d1.err" & local r1=$!; pids+=($r1)
  "$frames" recv "$T/d2" 1 100 10 >"$T/d2.out" 2>"$T/d2.err" & local r2=$!; pids+=($r2)
  relay RB --bind "tcp://127.0.0.1:$p" --insecure --forward "$T/s1=$T/d1" --forward "$T/s2=$T/d2" || return 1
  relay R1 --connect "tcp://127.0.0.1:$p" --insecure --deliver "$T/d1" --stats "$T/R1.stats" || return 1
  relay R2 --connect "tcp://127.0.0.1:$p" --insecure --deliver "$T/d2" --stats "$T/R2.stats" || return 1
  wait_for 5 test -p "$T/s1" && wait_for 5 test -p "$T/s2" || fail "stand-ins" || return 1
  "$frames" send "$T/s1" 0 100 >/dev/null && "$frames" send "$T/s2" 0 100 >/dev/null || fail "send" || return 1
  wait "$r1" && wait "$r2" || { cat "$T/d1.err" "$T/d2.err"; fail "frames missing"; return 1; }
  stop "$R1" && stop "$R2" && stop "$RB" || return 1
  [ "$(counter "$T/R1.stats" frames_in)" = 100 ] && [ "$(counter "$T/R2.stats" frames_in)" = 100 ] ||
    fail "frames went astray: $(tail -n 1 "$T/R1.stats") $(tail -n 1 "$T/R2.stats")"
}

# A partition: nftables drops the relays' traffic for 5 s mid-stream; the
# connection times out, comes back, and no frame is lost or doubled. The
# relays run in a network namespace of their own, talking over its
# loopback, so the rules touch nothing else on the machine.
case_partition() {
  if [ "$(id -u)" != 0 ] || ! command -v nft >/dev/null || ! command -v unshare >/dev/null ||
     ! unshare --net true 2>/dev/null; then
    echo "  skipped: needs root, unshare and nft (Debian: nftables)"
    return 0
  fi
  unshare --net bash "$0" "$build" partition_inside
}

case_partition_inside() {
  keys || return 1
  ip link set lo up || fail "no loopback in the namespace" || return 1
  local p n=6000
  p="$(port)"
  "$frames" recv "$T/d" 1 "$n" 30 >"$T/d.out" 2>"$T/d.err" & local recv_pid=$!; pids+=($recv_pid)
  relay RB --bind "tcp://127.0.0.1:$p" --key "$T/keys/b.key" --allow "$T/keys/a.pub" \
    --deliver "$T/d" --stats "$T/RB.stats" || return 1
  relay RA --connect "tcp://127.0.0.1:$p" --key "$T/keys/a.key" --server-key "$T/keys/b.pub" \
    --forward "$T/s=$T/d" --stats "$T/RA.stats" || return 1
  wait_for 5 test -p "$T/s" || fail "stand-in" || return 1
  "$frames" send "$T/s" 0 "$n" 1000 >/dev/null & local s0=$!; pids+=($s0)
  sleep 1.5
  nft add table inet relay_partition &&
    nft add chain inet relay_partition input '{ type filter hook input priority 0; }' &&
    nft add rule inet relay_partition input tcp dport "$p" drop &&
    nft add rule inet relay_partition input tcp sport "$p" drop || fail "nft" || return 1
  sleep 5
  nft delete table inet relay_partition || fail "nft delete" || return 1
  wait "$s0" || fail "the sender failed" || return 1
  wait "$recv_pid" || { cat "$T/d.err"; fail "frames lost in the partition"; return 1; }
  grep -q "frames=$n duplicates=0" "$T/d.out" || fail "$(cat "$T/d.out")" || return 1
  has "$T/RA.err" "peer disconnected" || fail "the partition went unnoticed" || return 1
  stop "$RA" && stop "$RB" || return 1
  echo "  partition healed: $(counter "$T/RA.stats" resent) frame(s) resent"
}

# A loop: a relay delivers into a FIFO that is a relay's stand-in, whose
# frames lead back to it. Rows: one pair (RA forwards $T/p to RB, which
# delivers $T/p into RA's own stand-in) and two pairs (R1a forwards $T/p to
# $T/q, R1b delivers $T/q into R2a's stand-in, which R2a forwards to $T/p,
# which R2b would deliver into R1a's). One frame sent into $T/p: the relay
# that meets the loop logs it by the name on its command line and writes
# nothing, so nothing goes round (the forwarding relay's frames_out stays
# 1 over 2.5 s, the refusing relay's frames_in 0). Once RA stops, the
# frame waiting for $T/p reaches a real reader there, once. Then the
# reverse order: RB holds $T/r open from an earlier reader, and RA takes the
# FIFO back as its stand-in: RB notices before it writes again.
case_loop() {
  local row p1 p2 topo refuser name forwarder
  for row in "pair|RB|$T/p|RA" "pairs|R1b|$T/q|R1a"; do
    IFS='|' read -r topo refuser name forwarder <<<"$row"
    p1="$(port)"; p2="$(port)"
    if [ "$topo" = pair ]; then
      relay RB --bind "tcp://127.0.0.1:$p1" --insecure --deliver "$T/p" --stats "$T/RB.stats" || return 1
      relay RA --connect "tcp://127.0.0.1:$p1" --insecure --forward "$T/p" --stats "$T/RA.stats" || return 1
    else
      relay R1b --bind "tcp://127.0.0.1:$p1" --insecure --deliver "$T/q" --stats "$T/R1b.stats" || return 1
      relay R1a --connect "tcp://127.0.0.1:$p1" --insecure --forward "$T/p=$T/q" --stats "$T/R1a.stats" || return 1
      relay R2b --bind "tcp://127.0.0.1:$p2" --insecure --deliver "$T/p" --stats "$T/R2b.stats" || return 1
      relay R2a --connect "tcp://127.0.0.1:$p2" --insecure --forward "$T/q=$T/p" --stats "$T/R2a.stats" || return 1
      wait_for 5 test -p "$T/q" || fail "$topo: stand-in $T/q" || return 1
      wait_for 5 has "$T/R2a.err" "it delivers 1" || fail "$topo: R2a and R2b did not meet" || return 1
    fi
    wait_for 5 test -p "$T/p" || fail "$topo: stand-in $T/p" || return 1
    wait_for 5 has "$T/$forwarder.err" "it delivers 1" || fail "$topo: the relays did not meet" || return 1
    "$frames" send "$T/p" 0 1 >/dev/null || fail "$topo: send" || return 1
    wait_for 5 has "$T/$refuser.err" "$name: frames wait: it is another relay's stand-in" ||
      fail "$topo: no line names the loop at $name: $(cat "$T/$refuser.err")" || return 1
    sleep 2.5
    [ "$(counter "$T/$forwarder.stats" frames_out)" = 1 ] && [ "$(counter "$T/$refuser.stats" frames_in)" = 0 ] &&
      [ "$(counter "$T/$refuser.stats" loops)" -ge 1 ] &&
      [ "$(tail -n 1 "$T/$refuser.stats" | jq -r ".names[\"$name\"].reader")" = loop ] ||
      fail "$topo: the frame went round: $(tail -n 1 "$T/$forwarder.stats") $(tail -n 1 "$T/$refuser.stats")" || return 1
    [ "$topo" = pair ] || { cleanup; rm -f "$T"/*.err "$T"/*.stats; continue; }
    # The loop ends: the frame that waited goes to a real reader, once.
    stop "$RA" || return 1
    "$frames" recv "$T/p" 1 1 10 >"$T/p.out" 2>"$T/p.err" || fail "the waiting frame: $(cat "$T/p.err")" || return 1
    expect_nothing "$T/p" 1 || return 1
    stop "$RB" || return 1
    [ "$(counter "$T/RB.stats" frames_in)" = 1 ] || fail "stats: $(tail -n 1 "$T/RB.stats")" || return 1
    rm -f "$T"/*.err "$T"/*.stats
  done
  # The reverse order, with RB's descriptor of $T/r open from before.
  p1="$(port)"
  mkfifo -m 0600 "$T/r"
  relay RB --bind "tcp://127.0.0.1:$p1" --insecure --deliver "$T/r" --stats "$T/RB.stats" || return 1
  relay RS --connect "tcp://127.0.0.1:$p1" --insecure --forward "$T/s=$T/r" || return 1
  wait_for 5 test -p "$T/s" || fail "stand-in $T/s" || return 1
  "$frames" send "$T/s" 0 1 >/dev/null || fail "send" || return 1
  # A reader that leaves the FIFO in place when it goes.
  "$kw" recv "$T/r" --count 1 --timeout 10000 >"$T/r.out" 2>"$T/r.err" || fail "the first frame: $(cat "$T/r.err")" || return 1
  relay RA --connect "tcp://127.0.0.1:$p1" --insecure --forward "$T/r" --stats "$T/RA.stats" || return 1
  wait_for 5 has "$T/RA.err" "$T/r: took back the stand-in" || fail "RA did not take $T/r back: $(cat "$T/RA.err")" || return 1
  "$frames" send "$T/s" 0 1 >/dev/null || fail "send" || return 1
  wait_for 5 has "$T/RB.err" "$T/r: frames wait: it is another relay's stand-in" ||
    fail "no line names the loop at $T/r: $(cat "$T/RB.err")" || return 1
  sleep 2.5
  [ "$(counter "$T/RA.stats" frames_out)" = 0 ] && [ "$(counter "$T/RB.stats" frames_in)" = 1 ] ||
    fail "the frame went round: $(tail -n 1 "$T/RA.stats") $(tail -n 1 "$T/RB.stats")" || return 1
  stop "$RA" && stop "$RS" && stop "$RB"
}

# Another user (or, for a FIFO of another user, the relay's own user)
# listens at the name that would mark a destination as a stand-in: it is not
# believed, and the frames arrive. Only the FIFO's owner is believed: the
# last row, the owner itself listening, holds them. A relay whose stand-in's
# mark is held by another user reads it all the same, with a warning.
case_squat() {
  other_user || { [ $? = 77 ] && return 0; return 1; }
  local py=/usr/bin/python3 row dest squatter want p squat_pid mark
  [ -x "$py" ] || { echo "  skipped: no $py for the squatter"; return 0; }
  as_other mkdir -m 0755 "$T/shared/od" || return 1
  as_other mkfifo -m 0666 "$T/shared/od/g" || return 1
  mkfifo -m 0600 "$T/g"
  for row in "$T/g|other|arrive" "$T/shared/od/g|self|arrive" "$T/shared/od/g|other|wait"; do
    IFS='|' read -r dest squatter want <<<"$row"
    p="$(port)"
    mark="kwelsp-relay-standin/$(stat -c %d "$dest")/$(stat -c %i "$dest")"
    local listen='import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(b"\0" + sys.argv[1].encode())
s.listen(64)
print("ready", flush=True)
time.sleep(30)'
    if [ "$squatter" = other ]; then
      setpriv --reuid="$other" --regid="$other" --clear-groups -- "$py" -c "$listen" "$mark" >"$T/squat.out" &
    else
      "$py" -c "$listen" "$mark" >"$T/squat.out" &
    fi
    squat_pid=$!; pids+=($squat_pid)
    wait_for 5 has "$T/squat.out" ready || fail "$row: the squatter did not listen" || return 1
    # A reader that leaves the FIFO in place for the next row.
    "$kw" recv "$dest" --count 5 --timeout 6000 >"$T/g.out" 2>"$T/g.err" & local recv_pid=$!; pids+=($recv_pid)
    relay RB --bind "tcp://127.0.0.1:$p" --insecure --deliver "$dest" --stats "$T/RB.stats" || return 1
    relay RA --connect "tcp://127.0.0.1:$p" --insecure --forward "$T/s=$dest" || return 1
    wait_for 5 test -p "$T/s" || fail "$row: stand-in" || return 1
    "$frames" send "$T/s" 0 5 >/dev/null || fail "$row: send" || return 1
    if [ "$want" = arrive ]; then
      wait "$recv_pid" || fail "$row: a squatter stopped the delivery: $(cat "$T/g.err") $(tail -n 3 "$T/RB.err")" || return 1
      ! has "$T/RB.err" "stand-in" || fail "$row: $(cat "$T/RB.err")" || return 1
    else
      wait "$recv_pid" && { fail "$row: frames went into a FIFO its owner marks as a stand-in"; return 1; }
      has "$T/RB.err" "$dest: frames wait: it is another relay's stand-in (marked so by pid $squat_pid," ||
        fail "$row: $(cat "$T/RB.err")" || return 1
    fi
    cleanup
    rm -f "$T"/*.err "$T"/*.stats
  done
  # Another user holds the mark's name of a stale stand-in before the relay
  # takes it back: the relay reads it all the same, and warns that it could
  # not mark it.
  mkfifo -m 0600 "$T/w"
  mark="kwelsp-relay-standin/$(stat -c %d "$T/w")/$(stat -c %i "$T/w")"
  setpriv --reuid="$other" --regid="$other" --clear-groups -- "$py" -c "$listen" "$mark" >"$T/squat.out" &
  pids+=($!)
  wait_for 5 has "$T/squat.out" ready || fail "the squatter did not listen" || return 1
  relay RW --connect "tcp://127.0.0.1:$(port)" --insecure --forward "$T/w" || return 1
  has "$T/RW.err" "warning: $T/w: cannot mark it as this relay's stand-in (another process holds the name @$mark)" ||
    fail "no warning: $(cat "$T/RW.err")" || return 1
  wait_for 5 has "$T/RW.err" "$T/w: took back the stand-in" || fail "not taken back: $(cat "$T/RW.err")" || return 1
  stop "$RW"
}

# --max-age holds at the receiving relay too: frames that reached it for a
# destination nobody reads wait there no longer than the sender's
# --max-age (from when the sender read them), are dropped, acknowledged and
# counted there, and a reader that comes later gets none of them, only what
# is sent after.
case_queueage() {
  local p b
  p="$(port)"
  mkfifo "$T/d"
  relay RB --bind "tcp://127.0.0.1:$p" --insecure --deliver "$T/d" --stats "$T/RB.stats" --metrics "$T/RB.prom" ||
    return 1
  relay RA --connect "tcp://127.0.0.1:$p" --insecure --max-age 4 --forward "$T/s=$T/d" --stats "$T/RA.stats" ||
    return 1
  wait_for 5 test -p "$T/s" && wait_for 5 has "$T/RA.err" "it delivers 1" || fail "relays did not meet" || return 1
  "$frames" send "$T/s" 0 3 >/dev/null || fail "send" || return 1
  # At the receiving relay, waiting: the reply no client reads yet.
  wait_for 10 bash -c "[ \"\$(tail -n 1 '$T/RB.stats' | jq -r '.names[\"$T/d\"].queued')\" = 3 ]" ||
    fail "not queued at the receiver: $(tail -n 1 "$T/RB.stats")" || return 1
  wait_for 10 bash -c "[ \"\$(tail -n 1 '$T/RB.stats' | jq -r .delivery_expired)\" = 3 ]" ||
    fail "not dropped at the receiver: $(tail -n 1 "$T/RB.stats")" || return 1
  has "$T/RB.err" "$T/d: dropped 3 frame(s) that waited here longer than their sender's --max-age (no reader)" ||
    fail "no line: $(cat "$T/RB.err")" || return 1
  # The next reader of the name: none of the old frames, then the new ones.
  expect_nothing "$T/d" 2 || return 1
  "$frames" recv "$T/d" 1 2 10 >"$T/d.out" 2>"$T/d.err" & local recv_pid=$!; pids+=($recv_pid)
  "$frames" send "$T/s" 0 2 >/dev/null || fail "send" || return 1
  wait "$recv_pid" || { cat "$T/d.err"; fail "frames sent later missing"; return 1; }
  grep -q "frames=2 duplicates=0" "$T/d.out" || fail "$(cat "$T/d.out")" || return 1
  # Acknowledged: the sender holds nothing and has not sent them again.
  wait_for 5 bash -c "[ \"\$(tail -n 1 '$T/RA.stats' | jq -r .held)\" = 0 ]" ||
    fail "still held by the sender: $(tail -n 1 "$T/RA.stats")" || return 1
  stop "$RA" && stop "$RB" || return 1
  b="$(tail -n 1 "$T/RB.stats")"
  [ "$(jq -r .frames_in <<<"$b")" = 2 ] && [ "$(jq -r .delivery_expired <<<"$b")" = 3 ] &&
    [ "$(jq -r ".names[\"$T/d\"].expired" <<<"$b")" = 3 ] && [ "$(jq -r .queued <<<"$b")" = 0 ] ||
    fail "receiver's stats: $b" || return 1
  grep -qx "kwelsp_relay_delivery_expired_total{name=\"$T/d\",peer=\"\"} 3" "$T/RB.prom" ||
    fail "metrics: $(grep delivery_expired "$T/RB.prom")"
}

# 4096 names delivered by one relay and forwarded by its peer: they meet,
# frames written into a sample of the stand-ins (the first, the last and
# some between) reach their destinations, and all the others can be busy at
# the same time. One name more is refused at
# start, and so is a descriptor limit too low to hold the names.
case_names() {
  local p i n=4096 out rc args_b=() args_a=()
  mkdir -p "$T/n"
  for ((i = 1; i <= n; i++)); do
    args_b+=(--deliver "$T/n/d$i")
    args_a+=(--forward "$T/n/s$i=$T/n/d$i")
  done
  out="$("$kw" relay --bind tcp://127.0.0.1:5555 --insecure "${args_b[@]}" --deliver "$T/n/d$((n + 1))" 2>&1)"; rc=$?
  [ "$rc" -eq 2 ] && [[ "$out" == *"$((n + 1)) --deliver names given: a relay takes at most $n of each"* ]] ||
    fail "$((n + 1)) --deliver names: $rc $out" || return 1
  out="$("$kw" relay --bind tcp://127.0.0.1:5555 --insecure "${args_a[@]}" --forward "$T/n/x=$T/n/y" 2>&1)"; rc=$?
  [ "$rc" -eq 2 ] && [[ "$out" == *"$((n + 1)) --forward and 0 --deliver names given"* ]] ||
    fail "$((n + 1)) --forward names: $rc $out" || return 1
  # Names a HELLO cannot carry: 1100 of 250 bytes are 276100 bytes.
  local long=()
  for ((i = 1; i <= 1100; i++)); do long+=(--deliver "/$(printf '%0249d' "$i")"); done
  out="$("$kw" relay --bind tcp://127.0.0.1:5555 --insecure "${long[@]}" 2>&1)"; rc=$?
  [ "$rc" -eq 2 ] && [[ "$out" == *"the 1100 --deliver names take 276100 bytes to announce"* ]] ||
    fail "long names: $rc ${out:0:300}" || return 1
  # A hard limit that cannot hold them: said at start, nothing published.
  out="$(ulimit -Sn 1024 && ulimit -Hn 1024 && "$kw" relay --connect tcp://127.0.0.1:5555 --insecure "${args_a[@]}" 2>&1)"; rc=$?
  [ "$rc" -eq 1 ] && [[ "$out" == *"cannot start: the descriptor limit is 1024"* ]] &&
    [[ "$out" == *"raise the hard limit"* ]] || fail "limit 1024: $rc $out" || return 1
  [ ! -e "$T/n/s1" ] || fail "a refused start published $T/n/s1" || return 1
  # One that holds the names but not every connection a binding relay
  # admits: a warning, and the relay runs.
  p="$(port)"
  (ulimit -Sn 4200 && ulimit -Hn 4200 && exec "$kw" relay --bind "tcp://127.0.0.1:$p" --insecure "${args_b[@]}") \
    2>"$T/RW.err" & local rw=$!; pids+=($rw)
  wait_for 10 has "$T/RW.err" "bound to" || fail "did not start: $(cat "$T/RW.err")" || return 1
  has "$T/RW.err" "warning: the descriptor limit is 4200" || fail "no warning: $(cat "$T/RW.err")" || return 1
  stop "$rw" || return 1
  p="$(port)"
  local sample=(1 2 1000 2048 3333 4095 4096) k
  for k in "${sample[@]}"; do
    "$frames" recv "$T/n/d$k" 1 20 60 >"$T/d$k.out" 2>"$T/d$k.err" & pids+=($!)
    eval "recv_$k=\$!"
  done
  relay RB --bind "tcp://127.0.0.1:$p" --insecure "${args_b[@]}" --stats "$T/RB.stats" || return 1
  relay RA --connect "tcp://127.0.0.1:$p" --insecure "${args_a[@]}" || return 1
  wait_for 30 has "$T/RA.err" "it delivers $n name(s)" && wait_for 30 has "$T/RB.err" "it delivers 0 name(s)" ||
    fail "relays did not meet" || return 1
  has "$T/RB.err" "delivering $n" && has "$T/RA.err" "forwarding $n" || fail "start lines" || return 1
  for k in "${sample[@]}"; do
    wait_for 10 test -p "$T/n/s$k" || fail "stand-in $k" || return 1
    "$frames" send "$T/n/s$k" 0 20 >/dev/null || fail "send $k" || return 1
  done
  for k in "${sample[@]}"; do
    local pid_var="recv_$k"
    wait "${!pid_var}" || { cat "$T/d$k.err"; fail "frames for d$k missing"; return 1; }
    grep -q "frames=20 duplicates=0" "$T/d$k.out" || fail "d$k: $(cat "$T/d$k.out")" || return 1
  done
  # Every other name busy at once: one frame (a bare header) into each
  # stand-in, for a destination nobody has made yet. All 4089 streams are
  # taken and their frames wait at the receiving relay; none is pushed back.
  local zero
  zero="$(printf '%.0s\\x00' {1..32})"
  for ((i = 1; i <= n; i++)); do
    [[ " ${sample[*]} " == *" $i "* ]] && continue
    printf "$zero" >"$T/n/s$i" || fail "write s$i" || return 1
  done
  wait_for 20 bash -c "[ \"\$(tail -n 1 '$T/RB.stats' | jq -r .queued)\" = $((n - ${#sample[@]})) ]" ||
    fail "not all queued: $(tail -n 1 "$T/RB.stats" | jq -c '{queued, streams, pushed_back}')" || return 1
  [ "$(counter "$T/RB.stats" pushed_back)" = 0 ] && [ "$(counter "$T/RB.stats" streams)" = "$n" ] ||
    fail "$(tail -n 1 "$T/RB.stats" | jq -c '{queued, streams, pushed_back}')" || return 1
  stop "$RA" && stop "$RB" || return 1
  [ "$(counter "$T/RB.stats" frames_in)" = $((20 * ${#sample[@]})) ] ||
    fail "stats: $(tail -n 1 "$T/RB.stats" | jq -c '{frames_in, queued}')" || return 1
  [ "$(tail -n 1 "$T/RB.stats" | jq -r '.names | length')" = "$n" ] || fail "names in the stats"
}

# Another protocol version: a peer speaking version 1 is refused with a
# line naming its address and both versions, and answered with a HELLO of
# this relay's version, which the older relay refuses by its version (so
# it can say so on its side). A connecting relay whose HELLOs go
# unanswered says so after 10 s.
case_version() {
  local p out
  p="$(port)"
  relay RB --bind "tcp://127.0.0.1:$p" --insecure --deliver "$T/d" --stats "$T/RB.stats" || return 1
  out="$("$listed" oldhello "tcp://127.0.0.1:$p")" || fail "old peer: $out" || return 1
  [ "$out" = "answered=2" ] || fail "not answered in this relay's version: $out" || return 1
  wait_for 5 has "$T/RB.err" "refused the relay at 127.0.0.1: it speaks protocol version 1, this relay speaks 2" ||
    fail "no line: $(cat "$T/RB.err")" || return 1
  stop "$RB" || return 1
  [ "$(counter "$T/RB.stats" peers)" = 0 ] && [ "$(counter "$T/RB.stats" malformed)" -ge 1 ] ||
    fail "stats: $(tail -n 1 "$T/RB.stats")" || return 1
  # Connecting to a binding side that never answers (one of another version
  # refuses every HELLO of this one): said after 10 s, naming the address.
  p="$(port)"
  "$listed" mute "tcp://127.0.0.1:$p" 14 >"$T/mute.out" 2>&1 & local mute=$!; pids+=($mute)
  sleep 0.3
  relay RA --connect "tcp://127.0.0.1:$p" --insecure --forward "$T/s=$T/d" || return 1
  wait_for 14 has "$T/RA.err" "the relay at tcp://127.0.0.1:$p has not answered this relay's HELLO in the 10 s" ||
    fail "no line: $(cat "$T/RA.err")" || return 1
  has "$T/RA.err" "another protocol version than this relay's 2" || fail "$(cat "$T/RA.err")" || return 1
  stop "$RA" || return 1
  wait "$mute" || fail "mute peer: $(cat "$T/mute.out")" || return 1
  grep -q "version=2" "$T/mute.out" && ! grep -q "hellos=0" "$T/mute.out" || fail "$(cat "$T/mute.out")"
}

# ---------------------------------------------------------------------------

status=0
for c in "$@"; do
  if ! declare -F "case_$c" >/dev/null; then echo "relay: no case '$c'"; status=1; continue; fi
  echo "relay: $c"
  [ -n "${RELAY_KEEP:-}" ] || rm -rf "${T:?}"/*.err "${T:?}"/*.out "${T:?}"/*.stats
  if "case_$c"; then echo "relay: $c passed"; else
    echo "relay: $c FAILED"; status=1
    for f in "$T"/*.err; do [ -s "$f" ] && { echo "--- $f"; tail -n 20 "$f"; }; done
  fi
  cleanup
  find "$T" -mindepth 1 -maxdepth 1 ! -name keys -exec rm -rf {} +
done
exit $status

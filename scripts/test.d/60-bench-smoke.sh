#!/usr/bin/env bash
# Stage: a short run of the benchmark from the host and i386 builds. It
# checks that every row runs and passes its own checks (frame lengths and
# sequence numbers, codec bytes), that the library printed nothing into the
# table, and that the CSV holds the library's rows, the spin rows and the rows of
# several senders included. The figures of so short a
# run mean nothing; the full run is `kwelsp-bench` with no options.
set -uo pipefail
root="${KWELSP_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
# The builds scripts/test made; overridable to try other build dirs.
host_build="${KWELSP_BENCH_HOST_BUILD:-$root/build/host}"
i386_build="${KWELSP_BENCH_I386_BUILD:-$root/build/i386}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
status=0

smoke() { # smoke NAME BINARY [must-have tests...]
  local name="$1" bench="$2"; shift 2
  if [ ! -x "$bench" ]; then
    echo "bench-smoke: FAILED: $bench is missing (build the $name preset)"
    return 1
  fi
  if ! TMPDIR="$tmp" "$bench" --smoke --csv "$tmp/$name.csv" >"$tmp/$name.out" 2>"$tmp/$name.err"; then
    echo "bench-smoke: FAILED: $name run"
    cat "$tmp/$name.err" "$tmp/$name.out"
    return 1
  fi
  # Library messages would land between the table's lines.
  if grep -Eq 'Read error|Error reading|Invalid format|is NULL' "$tmp/$name.out"; then
    echo "bench-smoke: FAILED: $name: library messages on standard output"
    return 1
  fi
  local test
  for test in "$@"; do
    # test,size,wait,transport,...,skipped (column 14) must be 0 for kwelsp
    # (and for Tokenize, the codec's row).
    if ! awk -F, -v t="$test" '$1 == t && ($4 == "kwelsp" || $4 == "Tokenize") && $14 == "0" { ok = 1 }
                               END { exit !ok }' "$tmp/$name.csv"; then
      echo "bench-smoke: FAILED: $name: no $test row for the library in the CSV"
      return 1
    fi
    # The C++ binding's rows, for the tests that move messages.
    case "$test" in rtt|stream)
      if ! awk -F, -v t="$test" '$1 == t && $4 == "kwelsp-cxx" && $14 == "0" { ok = 1 }
                                 END { exit !ok }' "$tmp/$name.csv"; then
        echo "bench-smoke: FAILED: $name: no $test row for the C++ binding in the CSV"
        return 1
      fi ;;
    esac
  done
  # The spin rows (receive in a loop without a poll) of the library and of
  # its reference, the raw pipe, for both tests that move frames.
  local wait_test transport
  for wait_test in rtt stream; do
    for transport in raw-pipe kwelsp; do
      if ! awk -F, -v t="$wait_test" -v r="$transport" \
          '$1 == t && $3 == "spin" && $4 == r && $14 == "0" { ok = 1 } END { exit !ok }' \
          "$tmp/$name.csv"; then
        echo "bench-smoke: FAILED: $name: no $wait_test spin row for $transport in the CSV"
        return 1
      fi
    done
  done
  # The batched streaming rows, on both sides of the comparison.
  local row
  for row in kwelsp-batched seqpacket-batched; do
    if ! awk -F, -v r="$row" '$1 == "stream" && $4 == r && $14 == "0" { ok = 1 } END { exit !ok }' \
        "$tmp/$name.csv"; then
      echo "bench-smoke: FAILED: $name: no stream row for $row in the CSV"
      return 1
    fi
  done
  echo "bench-smoke: $name OK ($(($(wc -l <"$tmp/$name.csv") - 1)) rows)"
}

smoke host "$host_build/bench/kwelsp-bench" rtt stream streams codec scale || status=1
# The chart script turns the host run's CSV into its three SVGs.
if [ -f "$tmp/host.csv" ]; then
  if /usr/bin/python3 "$root/bench/chart.py" "$tmp/host.csv" --out "$tmp/charts" >"$tmp/chart.out" 2>&1 &&
     grep -q '<svg' "$tmp/charts/rtt.svg" && grep -q '<svg' "$tmp/charts/stream.svg" &&
     grep -q '<svg' "$tmp/charts/streams.svg"; then
    echo "bench-smoke: chart OK"
  else
    echo "bench-smoke: FAILED: bench/chart.py"
    cat "$tmp/chart.out"
    status=1
  fi
fi
# Debian has no 32-bit Google Benchmark: the i386 build has no codec rows.
smoke i386 "$i386_build/bench/kwelsp-bench" rtt stream streams scale || status=1
exit $status

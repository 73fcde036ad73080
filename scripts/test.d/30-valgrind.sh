#!/usr/bin/env bash
# Runs every test of the host build's GoogleTest suites under valgrind's
# memcheck, each test in a process of its own as CTest runs them, and
# requires zero reports: no invalid read or write, no use of uninitialised
# memory, no leak. Forked children are checked as well: valgrind follows a
# fork by itself, and every process's summary is read (exec'd programs are
# not traced). A few tests measure something valgrind itself changes; they
# are left out, each with its reason below, and run in the other stages.
# Build dir: KWELSP_VALGRIND_BUILD, default build/host.
set -euo pipefail
root="${KWELSP_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
build="${KWELSP_VALGRIND_BUILD:-$root/build/host}"
# Whole suites left out.
excluded_suites=(
  test_alloc_faults # replaces malloc and free, which memcheck must own
)
# Single tests left out: "Suite.Test  reason".
excluded_tests=(
  "SendRecv.OneWritePerFrame  counts write calls in /proc/self/io, which valgrind's own add to"
  "SendRecv.FullPipeGetsAtMostHundredFurtherWrites  counts write calls, as above"
  "SendRecv.NegativeDestinationIsRetriedAndRefused  counts write calls, as above"
  "SendRecv.SendRefusesWhatTheStagingBufferCannotHold  counts write calls, as above"
  "SendRecv.FramesAbovePipeBufWaitForTheLockWithoutBlocking  counts write calls, as above"
  "SendRecv.ABegunFrameWaitsForRoomForItsRest  counts write calls, as above"
  "SendRecv.AForkWaitsForALargeSendInFlight  forks while its threads send, as it must: the child's copies of their state have no owner, a leak to memcheck, and --error-exitcode makes that the child's exit status, which the test reads"
  "SendRecv.NoHeapMemoryNeededToSendOrReceive  caps the address space to exhaust the heap; valgrind needs it for itself"
  "Registry.AllocationFailureLeavesListUnchanged  caps the address space, as above"
  "Transport.RegistryFailureUndoesTheOpen  caps the address space, as above"
  "Transport.FailuresProvokedInAChild  valgrind applies RLIMIT_NOFILE after the real open, which has created the file"
  "Faults.DescriptorExhaustionLeavesOpenTransportsWhole  RLIMIT_NOFILE, as above"
)

if ! command -v valgrind >/dev/null; then
  echo "30-valgrind: valgrind not found (scripts/install-deps test installs it)" >&2
  exit 1
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "$(nproc)" >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# One line per test: "<executable> <Suite.Test>".
for exe in "$build"/tests/test_*; do
  [ -x "$exe" ] && [ -f "$exe" ] || continue
  name="$(basename "$exe")"
  for skip in "${excluded_suites[@]}"; do [ "$name" = "$skip" ] && continue 2; done
  "$exe" --gtest_list_tests | awk -v exe="$exe" '
    /^[^ ]/ { suite = $1; next }
    /^  /   { print exe, suite $1 }'
done > "$work/all"
for entry in "${excluded_tests[@]}"; do echo "${entry%%  *}"; done > "$work/excluded"
awk 'NR == FNR { skip[$1] = 1; next } !($2 in skip)' "$work/excluded" "$work/all" > "$work/tests"

run_one() { # run_one WORKDIR EXE TEST
  local dir="$1" exe="$2" test="$3" tag
  tag="$(basename "$exe").${test//\//_}"
  mkdir -p "$dir/$tag"
  if ! (cd "$(dirname "$exe")" &&
        valgrind --tool=memcheck --error-exitcode=1 --leak-check=full \
          --trace-children=no --log-file="$dir/$tag/valgrind.log" \
          "$exe" --gtest_filter="$test" >"$dir/$tag/output.log" 2>&1); then
    echo "$tag" >>"$dir/failed"
  fi
}
export -f run_one

start=$SECONDS
xargs -P "$(nproc)" -L 1 bash -c 'run_one "$0" "$1" "$2"' "$work" <"$work/tests"

# A child's report does not always reach its parent's exit status: every
# process's summary in the log must say 0 errors.
reported="$(grep -l -E 'ERROR SUMMARY: [1-9]' "$work"/*/valgrind.log || true)"
status=0
if [ -s "$work/failed" ] || [ -n "$reported" ]; then
  status=1
  for tag in $(cat "$work/failed" 2>/dev/null); do
    echo "--- $tag"
    tail -n 20 "$work/$tag/output.log"
  done
  for log in $reported; do
    echo "--- memcheck reports in $log"
    grep -h -A12 -E '== (Invalid|Conditional|Syscall|Use of|Mismatched|Source and)|(definitely|possibly) lost in' \
      "$log" | head -60 || true
  done
fi
echo "30-valgrind: $(wc -l <"$work/tests") tests under memcheck in $((SECONDS - start)) s:" \
     "$( [ -s "$work/failed" ] && wc -l <"$work/failed" || echo 0) failed," \
     "$(echo -n "$reported" | grep -c . || true) with memcheck reports;" \
     "$(wc -l <"$work/excluded") left out (valgrind changes what they measure)"
exit "$status"

#!/usr/bin/env bash
# Fuzzes the field decoders (the C ones and the C++ binding's), the
# encode-decode round trip and the receive path (FIFO and ordinary file)
# with libFuzzer, under AddressSanitizer and UndefinedBehaviorSanitizer, for
# a bounded time each: KWELSP_FUZZ_SECONDS (default 60), the harnesses side
# by side. Needs clang with its libFuzzer runtime; without them the stage is
# skipped with a note.
# Crash inputs are kept in the build dir's fuzz/artifacts.
set -euo pipefail
root="${KWELSP_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
seconds="${KWELSP_FUZZ_SECONDS:-60}"
build="${KWELSP_FUZZ_BUILD:-$root/build/fuzz}"
harnesses=(fuzz_decode fuzz_roundtrip fuzz_receive_fifo fuzz_receive_file fuzz_binding_decode)

probe="$(mktemp -d)"
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' \
  > "$probe/probe.cpp"
if ! command -v clang++ >/dev/null ||
   ! clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null; then
  echo "40-fuzz: skipped: clang++ with libFuzzer not found (apt-get install clang libclang-rt-14-dev)"
  exit 0
fi

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKWELSP_WERROR=ON \
  -DKWELSP_BUILD_FUZZ=ON -DKWELSP_BUILD_TESTS=OFF -DKWELSP_BUILD_TOOLS=OFF \
  -DKWELSP_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${harnesses[@]}" >/dev/null

work="$probe"
artifacts="$build/fuzz/artifacts"
mkdir -p "$artifacts"
pids=()
for h in "${harnesses[@]}"; do
  mkdir -p "$work/$h"
  # New inputs go to the scratch dir; the seed corpus is only read.
  ( cd "$work" && exec "$build/fuzz/$h" -max_total_time="$seconds" -max_len=40000 \
      -timeout=60 -print_final_stats=1 -artifact_prefix="$artifacts/$h-" \
      "$work/$h" "$root/fuzz/corpus/$h" ) >"$work/$h.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!harnesses[@]}"; do
  h="${harnesses[$i]}"
  if wait "${pids[$i]}"; then status=ok; else status=FAILED; failed=1; fi
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$h.log")"
  rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/$h.log")"
  printf '40-fuzz: %-20s %s  %s runs in %s s (%s/s)\n' "$h" "$status" "${runs:-?}" "$seconds" "${rate:-?}"
  if [ "$status" != ok ]; then
    grep -E 'kwelsp fuzz|ERROR|SUMMARY|Test unit written' "$work/$h.log" | head -20 || true
    tail -n 40 "$work/$h.log"
  fi
done
exit "$failed"

#!/usr/bin/env bash
# Stage: Client and Service at full length. Eight client processes make
# 10 000 calls each (KWELSP_RPC_CALLS) while their service is killed and
# restarted: first in the host and i386 builds' own suite, then across
# architectures, a 64-bit service with 32- and 64-bit clients (C++, Python
# and plain C) and a 32-bit service with the same clients.
set -uo pipefail
root="${KWELSP_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
calls="${KWELSP_RPC_CALLS:-10000}"
wide="$root/build/host/tests"
narrow="$root/build/i386/tests"
for program in "$wide/rpc_peer" "$narrow/rpc_peer" "$wide/rpc_c_client" "$narrow/rpc_c_client" \
               "$wide/test_rpc" "$narrow/test_rpc"; do
  if [ ! -x "$program" ]; then
    echo "rpc: FAILED: $program is missing (build the host and i386 presets)"
    exit 1
  fi
done

status=0
for build in "$wide" "$narrow"; do
  echo "suite of $(basename "$(dirname "$build")"), $calls calls a client:"
  if ! KWELSP_RPC_CALLS="$calls" KWELSP_RPC_PACE_US=0 \
       "$build/test_rpc" --gtest_filter='Rpc.EightClientProcessesSurviveAServiceRestart' >/dev/null; then
    echo "rpc: FAILED in $build"
    status=1
  fi
done
# The Python client: Debian's python3 with the host build's package.
py_client="$root/python/tests/rpc_client.py"
export PATH="/usr/bin:$PATH" PYTHONPATH="$root/build/host/python"
export KWELSP_LIBRARY="$root/build/host/transport/libkwelsptransport.so.0"
echo "64-bit service, 32- and 64-bit clients:"
bash "$root/tests/rpc_mixed.sh" "$wide/rpc_peer" "$wide/rpc_peer" "$narrow/rpc_peer" \
     "$wide/rpc_c_client" "$narrow/rpc_c_client" "$calls" "$py_client" || status=1
echo "32-bit service, 32- and 64-bit clients:"
bash "$root/tests/rpc_mixed.sh" "$narrow/rpc_peer" "$wide/rpc_peer" "$narrow/rpc_peer" \
     "$wide/rpc_c_client" "$narrow/rpc_c_client" "$calls" "$py_client" || status=1
[ "$status" -eq 0 ] && echo "rpc: OK" || echo "rpc: FAILED"
exit "$status"

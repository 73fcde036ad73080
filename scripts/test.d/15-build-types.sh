#!/usr/bin/env bash
# Stage: the build types a user or a distribution builds with, each with
# warnings as errors so that a warning their flags bring out is caught here:
# CMAKE_BUILD_TYPE Release (-O3), RelWithDebInfo, Debug, and None with the
# flags of dpkg-buildflags (hardening=+all: -O2, _FORTIFY_SOURCE=2, stack
# protector, as a Debian package build gets them). The library, the tool
# and every test program compile and link; nothing is run (the presets'
# stages run the tests). Build dirs: build/type-NAME.
set -euo pipefail
root="${KWELSP_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
jobs="${KWELSP_JOBS:-$(nproc)}"
stage=15-build-types

command -v dpkg-buildflags >/dev/null || {
  echo "$stage: SKIPPED: needs dpkg-buildflags (Debian: dpkg-dev) for the None build"; exit 0; }

failures=0
# build NAME CMAKE ARGS...: configure and build in build/type-NAME, with the
# environment's CFLAGS and friends.
build() {
  local name="$1"; shift
  local dir="$root/build/type-$name" log="$root/build/type-$name.log" start
  start=$(date +%s)
  mkdir -p "$dir"
  if cmake -S "$root" -B "$dir" -DKWELSP_WERROR=ON -DKWELSP_BUILD_BENCH=OFF "$@" >"$log" 2>&1 &&
     cmake --build "$dir" -j "$jobs" >>"$log" 2>&1; then
    echo "$stage: $name: built warning-free in $(($(date +%s) - start)) s"
  else
    grep -E 'error|warning' "$log" | head -n 20
    echo "$stage: FAILED: $name (the whole log: $log)"
    failures=$((failures + 1))
  fi
}

build release -DCMAKE_BUILD_TYPE=Release
build relwithdebinfo -DCMAKE_BUILD_TYPE=RelWithDebInfo
build debug -DCMAKE_BUILD_TYPE=Debug
# CMake reads CFLAGS, CXXFLAGS and LDFLAGS only when a build dir is first
# configured, and never CPPFLAGS: debhelper adds it to the compile flags, as
# here. A fresh dir each run, so that the flags are today's.
rm -rf "$root/build/type-dpkg"
(
  eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
  export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS"
  build dpkg -DCMAKE_BUILD_TYPE=None
  exit "$failures"
) || failures=$((failures + 1))

if [ "$failures" -eq 0 ]; then
  echo "$stage: OK"
else
  echo "$stage: $failures build(s) failed"
  exit 1
fi

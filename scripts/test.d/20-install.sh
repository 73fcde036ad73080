#!/usr/bin/env bash
# Stage: installs the host and i386 builds into temporary prefixes and
# checks what lands there (headers, library and soname links, tool, man
# page, pkg-config file, CMake package); then builds the out-of-tree C client
# and the C++ client (the binding alone) in tests/install against each
# installation, once with pkg-config and once with find_package, runs them,
# sets a 32-bit and a 64-bit C++ client against each other for a request and
# its reply, and runs the installed tool. pkg-config must print the plain
# paths of the prefix, and installing one word size's build over the other's
# prefix must be refused.
set -euo pipefail
root="${KWELSP_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
# The builds scripts/test made; overridable to try other build dirs.
host_build="${KWELSP_INSTALL_HOST_BUILD:-$root/build/host}"
i386_build="${KWELSP_INSTALL_I386_BUILD:-$root/build/i386}"
client_src="$root/tests/install"

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "install: FAILED: $*"; failures=$((failures + 1)); }

# elf_class FILE: 32 or 64.
elf_class() {
  case "$(od -An -t u1 -j 4 -N 1 "$1" | tr -d ' ')" in
    1) echo 32 ;; 2) echo 64 ;; *) echo unknown ;;
  esac
}

# check_tree PREFIX: the files an installation must have.
check_tree() {
  local p="$1" f
  for f in include/kwelsp.h include/kwelsptransport.h include/kwelsp.hpp include/kwelspstream.hpp \
           include/kwelsp/frame.hpp include/kwelsp/fifo.hpp include/kwelsp/stream.hpp \
           include/kwelsp/client.hpp include/kwelsp/service.hpp \
           lib/libkwelsptransport.so.0.1.0 bin/kwelsp share/man/man1/kwelsp.1 \
           lib/pkgconfig/kwelsptransport.pc lib/pkgconfig/kwelsptransport-cxx.pc \
           lib/cmake/kwelsptransport/kwelsptransportConfig.cmake \
           lib/cmake/kwelsptransport/kwelsptransportConfigVersion.cmake \
           lib/cmake/kwelsptransport/kwelsptransportTargets.cmake; do
    [ -f "$p/$f" ] || fail "$p/$f is missing"
  done
  [ "$(readlink "$p/lib/libkwelsptransport.so.0")" = libkwelsptransport.so.0.1.0 ] ||
    fail "$p/lib/libkwelsptransport.so.0 does not link to the library"
  [ "$(readlink "$p/lib/libkwelsptransport.so")" = libkwelsptransport.so.0 ] ||
    fail "$p/lib/libkwelsptransport.so does not link to the soname"
  LC_ALL=C groff -man -Tutf8 -ww -z "$p/share/man/man1/kwelsp.1" 2>"$tmp/man.err" &&
    [ ! -s "$tmp/man.err" ] || fail "the man page does not render cleanly: $(cat "$tmp/man.err")"
}

# run_client BINARY BITS: the client works and is built for BITS.
run_client() {
  local bin="$1" bits="$2" dir
  [ "$(elf_class "$bin")" = "$bits" ] || fail "$bin is not a $bits-bit program"
  dir="$(mktemp -d "$tmp/run.XXXXXX")"
  if out="$("$bin" "$dir")" && [ "$out" = 'opCode 7, 17 bytes: 42 "hello" 1' ]; then
    echo "install: $bin: $out"
  else
    fail "$bin printed '$out'"
  fi
}

# with_pkg_config PREFIX BITS CFLAGS...: compile the client with pkg-config.
with_pkg_config() {
  local p="$1" bits="$2"; shift 2
  local pc="PKG_CONFIG_PATH= PKG_CONFIG_LIBDIR=$p/lib/pkgconfig"
  local flags libdir
  flags="$(env $pc pkg-config --cflags --libs kwelsptransport)" ||
    { fail "pkg-config does not find kwelsptransport in $p"; return; }
  libdir="$(env $pc pkg-config --variable=libdir kwelsptransport)"
  [ "$(env $pc pkg-config --modversion kwelsptransport)" = 0.1.0 ] ||
    fail "pkg-config gives the wrong version"
  # shellcheck disable=SC2086
  if "${CC:-cc}" "$@" -std=c99 -pedantic -Wall -Wextra -Werror "$client_src/install_client.c" \
        $flags -Wl,-rpath,"$libdir" -o "$tmp/pc-client-$bits"; then
    run_client "$tmp/pc-client-$bits" "$bits"
  else
    fail "the client does not build with pkg-config ($bits-bit)"
  fi
}

# exchange SERVER ASKER: a request from ASKER to SERVER and the reply back.
exchange() {
  local server="$1" asker="$2" dir out
  dir="$(mktemp -d "$tmp/xchg.XXXXXX")"
  "$server" serve "$dir" &
  local pid=$!
  if out="$("$asker" ask "$dir")" && wait "$pid"; then
    echo "install: C++ request and reply: $out"
  else
    wait "$pid" || true
    fail "the C++ exchange of $asker with $server failed: '$out'"
  fi
}

# cxx_with_pkg_config PREFIX BITS CXXFLAGS...: the C++ client with pkg-config.
cxx_with_pkg_config() {
  local p="$1" bits="$2"; shift 2
  local pc="PKG_CONFIG_PATH= PKG_CONFIG_LIBDIR=$p/lib/pkgconfig"
  local flags libdir
  # kwelsptransport-cxx brings -std=c++17 and -pthread itself.
  flags="$(env $pc pkg-config --cflags --libs kwelsptransport-cxx)" || return
  libdir="$(env $pc pkg-config --variable=libdir kwelsptransport)"
  # shellcheck disable=SC2086
  "${CXX:-c++}" "$@" -pedantic -Wall -Wextra -Werror \
      "$client_src/install_client_cxx.cpp" $flags -Wl,-rpath,"$libdir" \
      -o "$tmp/pc-client-cxx-$bits" ||
    fail "the C++ client does not build with pkg-config ($bits-bit)"
  [ "$(elf_class "$tmp/pc-client-cxx-$bits")" = "$bits" ] ||
    fail "the C++ client is not a $bits-bit program"
}

# with_find_package PREFIX BITS [CMAKE ARGS...]: build the client with CMake.
with_find_package() {
  local p="$1" bits="$2"; shift 2
  local b="$tmp/fp-build-$bits"
  if cmake -S "$client_src" -B "$b" -DCMAKE_PREFIX_PATH="$p" "$@" >"$tmp/fp.log" 2>&1 &&
     cmake --build "$b" >>"$tmp/fp.log" 2>&1; then
    run_client "$b/install_client" "$bits"
  else
    cat "$tmp/fp.log"
    fail "the client does not build with find_package ($bits-bit)"
  fi
}

for build in "$host_build" "$i386_build"; do
  [ -f "$build/CMakeCache.txt" ] || { echo "install: FAILED: $build is not built"; exit 1; }
done

cmake --install "$host_build" --prefix "$tmp/host" >/dev/null
check_tree "$tmp/host"
with_pkg_config "$tmp/host" 64
cxx_with_pkg_config "$tmp/host" 64
with_find_package "$tmp/host" 64
# The installed tool finds the installed library (its rpath is relative).
if out="$(TMPDIR="$tmp" "$tmp/host/bin/kwelsp" demo --count 2 2>&1)"; then
  echo "install: installed kwelsp demo: $(echo "$out" | grep -c '^#') exchanges"
else
  fail "the installed kwelsp demo failed: $out"
fi

cmake --install "$i386_build" --prefix "$tmp/i386" >/dev/null
check_tree "$tmp/i386"
[ "$(elf_class "$tmp/i386/lib/libkwelsptransport.so.0.1.0")" = 32 ] ||
  fail "the i386 installation holds a 64-bit library"
with_pkg_config "$tmp/i386" 32 -m32
cxx_with_pkg_config "$tmp/i386" 32 -m32
with_find_package "$tmp/i386" 32 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i386.cmake"

# pkg-config prints plain paths, the prefix's own (nothing relative to the
# .pc file's directory).
for p in "$tmp/host" "$tmp/i386"; do
  flags="$(PKG_CONFIG_PATH= PKG_CONFIG_LIBDIR="$p/lib/pkgconfig" pkg-config --cflags --libs kwelsptransport |
           sed 's/ *$//')"
  [ "$flags" = "-I$p/include -L$p/lib -lkwelsptransport" ] ||
    fail "pkg-config in $p prints '$flags'"
done

# One prefix for both word sizes is refused, either way round, before
# anything is written: the prefix keeps its own library and tool.
for pair in "$i386_build $tmp/host 64" "$host_build $tmp/i386 32"; do
  read -r build prefix bits <<<"$pair"
  before="$(cd "$prefix" && find . -type f -exec sha256sum {} + | sort)"
  if cmake --install "$build" --prefix "$prefix" >"$tmp/over.log" 2>&1; then
    fail "installing $build over the $bits-bit $prefix was not refused"
  elif ! tr -s ' \n' ' ' <"$tmp/over.log" | grep -q "refusing to install: .* is from a $bits-bit build"; then
    cat "$tmp/over.log"
    fail "installing $build over $prefix failed without saying why"
  else
    echo "install: $(basename "$build") over the $bits-bit prefix: refused"
  fi
  [ "$(cd "$prefix" && find . -type f -exec sha256sum {} + | sort)" = "$before" ] ||
    fail "the refused install changed $prefix"
done

# A 64-bit and a 32-bit process, each on its own installation: both ways
# round, built with pkg-config and with find_package.
exchange "$tmp/pc-client-cxx-64" "$tmp/pc-client-cxx-32"
exchange "$tmp/pc-client-cxx-32" "$tmp/pc-client-cxx-64"
exchange "$tmp/fp-build-64/install_client_cxx" "$tmp/fp-build-32/install_client_cxx"
exchange "$tmp/fp-build-32/install_client_cxx" "$tmp/fp-build-64/install_client_cxx"

if [ "$failures" -eq 0 ]; then
  echo "install: OK"
else
  echo "install: $failures check(s) failed"
  exit 1
fi

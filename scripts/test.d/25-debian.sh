#!/usr/bin/env bash
# Stage: the Debian packages. Builds them with scripts/package (CPack),
# checks them with lintian (no errors; warnings are shown), installs all five
# with dpkg -i (libkwelsptransport0 for amd64 and for i386 side by side),
# builds and runs against the installed files alone a C client (pkg-config),
# a C++ client and the C client again (find_package), a 32-bit C client on
# the i386 library, the installed tool, and `python3 -c "import kwelsp"`;
# then removes the packages again and checks that nothing is left.
# Installing needs root, as in CI; without it the stage says so and passes.
set -euo pipefail
root="${KWELSP_ROOT:?KWELSP_ROOT must name the repository root}"
client_src="$root/tests/install"
packages=(kwelsp python3-kwelsp libkwelsptransport-dev libkwelsptransport0:amd64
          libkwelsptransport0:i386)

if [ "$(id -u)" -ne 0 ]; then
  echo "25-debian: SKIPPED: installing the packages with dpkg -i needs root (CI runs as root)"
  exit 0
fi

installed() { [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = 'install ok installed' ]; }
for pkg in "${packages[@]}"; do
  if installed "$pkg"; then
    echo "25-debian: FAILED: $pkg is installed already; remove it first (the stage would remove it)"
    exit 1
  fi
done

tmp="$(mktemp -d)"
failures=0
fail() { echo "25-debian: FAILED: $*"; failures=$((failures + 1)); }
remove_all() {
  local present=() pkg
  for pkg in "${packages[@]}"; do installed "$pkg" && present+=("$pkg"); done
  [ ${#present[@]} -eq 0 ] || dpkg --purge "${present[@]}" >"$tmp/purge.log" 2>&1
}
trap 'remove_all; rm -rf "$tmp"' EXIT

# --- build
"$root/scripts/package" "$tmp/debs" >"$tmp/package.log" 2>&1 ||
  { cat "$tmp/package.log"; echo "25-debian: FAILED: scripts/package"; exit 1; }
debs=(
  "$tmp/debs/libkwelsptransport0_0.1.0-1_amd64.deb"
  "$tmp/debs/libkwelsptransport0_0.1.0-1_i386.deb"
  "$tmp/debs/libkwelsptransport-dev_0.1.0-1_amd64.deb"
  "$tmp/debs/kwelsp_0.1.0-1_amd64.deb"
  "$tmp/debs/python3-kwelsp_0.1.0-1_all.deb"
)
for deb in "${debs[@]}"; do
  [ -f "$deb" ] || { echo "25-debian: FAILED: $(basename "$deb") was not built"; ls "$tmp/debs"; exit 1; }
done
echo "25-debian: built $(cd "$tmp/debs" && echo *.deb)"

# --- fields and contents
field() { dpkg-deb -f "$1" "$2"; }
for deb in "${debs[@]:0:2}"; do
  [ "$(field "$deb" Multi-Arch)" = same ] || fail "$(basename "$deb") is not Multi-Arch: same"
done
[ "$(field "${debs[1]}" Architecture)" = i386 ] || fail "the i386 library package is not for i386"
case "$(field "${debs[1]}" Depends)" in
  *libc6-i386*|*lib32*) fail "the i386 library depends on amd64 multilib packages: $(field "${debs[1]}" Depends)" ;;
esac
[ "$(field "${debs[4]}" Architecture)" = all ] || fail "python3-kwelsp is not Architecture: all"
# (listed into files first: grep -q ending a pipe early would fail it under
# pipefail)
dpkg-deb -c "${debs[2]}" >"$tmp/dev.list"
dpkg-deb -c "${debs[1]}" >"$tmp/i386.list"
grep -q ' ./usr/include/kwelsptransport.h$' "$tmp/dev.list" ||
  fail "libkwelsptransport-dev lacks the C headers"
grep -q ' ./usr/lib/i386-linux-gnu/libkwelsptransport.so.0.1.0$' "$tmp/i386.list" ||
  fail "the i386 library is not in /usr/lib/i386-linux-gnu"

# --- lintian: errors fail the stage, warnings are only shown
if lintian --fail-on error --suppress-tags initial-upload-closes-no-bugs "${debs[@]}" \
     >"$tmp/lintian.log" 2>&1; then
  echo "25-debian: lintian: no errors ($(grep -c '^W:' "$tmp/lintian.log" || true) warnings)"
  grep '^W:' "$tmp/lintian.log" || true
else
  cat "$tmp/lintian.log"
  fail "lintian reports errors"
fi

# --- install, side by side
if ! dpkg -i "${debs[@]}" >"$tmp/install.log" 2>&1; then
  cat "$tmp/install.log"
  echo "25-debian: FAILED: dpkg -i"
  exit 1
fi
for pkg in "${packages[@]}"; do installed "$pkg" || fail "$pkg did not install"; done
echo "25-debian: installed ${packages[*]}"

# elf_class FILE: 32 or 64.
elf_class() {
  case "$(od -An -t u1 -j 4 -N 1 "$1" | tr -d ' ')" in
    1) echo 32 ;; 2) echo 64 ;; *) echo unknown ;;
  esac
}
# run_client BINARY BITS WHAT: the installed-files client works.
run_client() {
  local bin="$1" bits="$2" what="$3" dir out
  [ "$(elf_class "$bin")" = "$bits" ] || fail "$what is not a $bits-bit program"
  dir="$(mktemp -d "$tmp/run.XXXXXX")"
  if out="$("$bin" "$dir" 2>&1)" && [ "$out" = 'opCode 7, 17 bytes: 42 "hello" 1' ]; then
    echo "25-debian: $what: $out"
  else
    fail "$what printed '$out'"
  fi
}

# Only the installed files: no build tree, no prefix path, no rpath.
unset PKG_CONFIG_PATH KWELSP_LIBRARY PYTHONPATH CMAKE_PREFIX_PATH LD_LIBRARY_PATH

# C, through the system's pkg-config
# shellcheck disable=SC2046
if cc -std=c99 -pedantic -Wall -Wextra -Werror "$client_src/install_client.c" \
     $(pkg-config --cflags --libs kwelsptransport) -o "$tmp/c-client"; then
  run_client "$tmp/c-client" 64 "C client (pkg-config)"
else
  fail "the C client does not build with pkg-config against the installed package"
fi

# C and C++, through find_package
if cmake -S "$client_src" -B "$tmp/fp" >"$tmp/fp.log" 2>&1 &&
   cmake --build "$tmp/fp" >>"$tmp/fp.log" 2>&1; then
  run_client "$tmp/fp/install_client" 64 "C client (find_package)"
  dir="$(mktemp -d "$tmp/xchg.XXXXXX")"
  "$tmp/fp/install_client_cxx" serve "$dir" &
  server=$!
  if out="$("$tmp/fp/install_client_cxx" ask "$dir" 2>&1)" && wait "$server"; then
    echo "25-debian: C++ client (find_package) request and reply: $out"
  else
    wait "$server" || true
    fail "the C++ client's exchange failed: '$out'"
  fi
else
  cat "$tmp/fp.log"
  fail "the clients do not build with find_package against the installed package"
fi

# 32-bit C, on the i386 library (the headers are the same for both)
if cc -m32 -std=c99 -pedantic -Wall -Wextra -Werror "$client_src/install_client.c" \
     -L/usr/lib/i386-linux-gnu -l:libkwelsptransport.so.0 -o "$tmp/c-client-32"; then
  run_client "$tmp/c-client-32" 32 "32-bit C client (i386 package)"
else
  fail "the 32-bit C client does not build against the i386 package"
fi

# the tool
if out="$(TMPDIR="$tmp" kwelsp demo --count 2 2>&1)"; then
  echo "25-debian: installed kwelsp demo: $(echo "$out" | grep -c '^#') exchanges"
else
  fail "the installed kwelsp demo failed: $out"
fi
[ "$(command -v kwelsp)" = /usr/bin/kwelsp ] || fail "kwelsp is not /usr/bin/kwelsp"

# Python, from dist-packages, loading the packaged library: Debian's own
# interpreter (another python3 may come first on PATH)
if out="$(cd "$tmp" && /usr/bin/python3 -c 'import kwelsp; print(kwelsp.__file__); print(kwelsp.LIBRARY)' 2>&1)"; then
  case "$out" in
    /usr/lib/python3/dist-packages/kwelsp/__init__.py*) echo "25-debian: python3 import kwelsp: $(echo "$out" | tr '\n' ' ')" ;;
    *) fail "python3 imported kwelsp from elsewhere: $out" ;;
  esac
else
  fail "python3 -c 'import kwelsp' failed: $out"
fi

# --- removal
remove_all || { cat "$tmp/purge.log"; fail "dpkg --purge"; }
for pkg in "${packages[@]}"; do installed "$pkg" && fail "$pkg is still installed"; done
for f in /usr/lib/x86_64-linux-gnu/libkwelsptransport.so.0 /usr/lib/i386-linux-gnu/libkwelsptransport.so.0 \
         /usr/include/kwelsp.h /usr/bin/kwelsp /usr/lib/python3/dist-packages/kwelsp; do
  [ ! -e "$f" ] || fail "$f is left after removal"
done

if [ "$failures" -eq 0 ]; then
  echo "25-debian: OK"
else
  echo "25-debian: $failures check(s) failed"
  exit 1
fi

#!/usr/bin/env bash
# Stage: the Debian packages, made the Debian way and installed into a
# throwaway root. Builds them with scripts/package (dpkg-buildpackage for
# amd64 here, for i386 in an i386 root; tests off, the other stages run them),
# requires lintian --pedantic to report no E: or W: tag and hardening-check
# to pass on both libraries and the tool; then makes a bookworm root with
# debootstrap, installs every package into it with apt-get (amd64 and i386
# library and -dev side by side) and checks there: a C client built with the
# 64-bit and with the 32-bit pkg-config, a C++ and a C client with CMake's
# find_package, the installed tool, `import kwelsp` as root without
# PYTHONDONTWRITEBYTECODE, mypy --strict seeing the module's types, the
# relay's unit template and the kwelsp user. Last, the packages are purged
# and nothing they brought may be left.
#
# Needs root (apt-get build-dep, debootstrap, chroot) and a Debian mirror in
# apt's sources (or KWELSP_DEBIAN_MIRROR); without root it skips. The roots
# (this one, and scripts/package's i386 one) are made anew each run and
# removed on every exit, their mounts first (scripts/lib/debian-root.sh).
set -euo pipefail
root="${KWELSP_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
suite=bookworm
stage=25-debian

skip() { echo "$stage: SKIPPED: $*"; exit 0; }
[ "$(id -u)" -eq 0 ] || skip "needs root (build dependencies, debootstrap and chroot)"
missing=()
for tool in dpkg-buildpackage debootstrap lintian hardening-check chroot mount; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  why="needs ${missing[*]} (Debian: dpkg-dev debootstrap lintian devscripts, in scripts/packages-test.txt)"
  [ "${CI:-}" = true ] && { echo "$stage: FAILED: $why"; exit 1; }
  skip "$why"
fi

# shellcheck source=scripts/lib/debian-root.sh
. "$root/scripts/lib/debian-root.sh"
[ -n "$(debian_mirror)" ] || skip "no Debian mirror in apt's sources (set KWELSP_DEBIAN_MIRROR)"

tmp="$(mktemp -d /var/tmp/kwelsp-debian.XXXXXX)"
chroot_dir="$tmp/root"
failures=0
fail() { echo "$stage: FAILED: $*"; failures=$((failures + 1)); }
trap 'debian_root_remove "$chroot_dir"; rm -rf "$tmp"' EXIT

# --- build
if ! DEB_BUILD_OPTIONS=nocheck "$root/scripts/package" "$tmp/debs" >"$tmp/package.log" 2>&1; then
  cat "$tmp/package.log"
  echo "$stage: FAILED: scripts/package"
  exit 1
fi
version="$(cd "$root" && dpkg-parsechangelog -S Version)"
libs=(libkwelsptransport0 libkwelsptransport-dev)
debs=()
for deb in "${libs[@]/%/_${version}_amd64.deb}" "${libs[@]/%/_${version}_i386.deb}" \
           "kwelsp_${version}_amd64.deb" "python3-kwelsp_${version}_all.deb" \
           "kwelsp-dbgsym_${version}_amd64.deb" "libkwelsptransport0-dbgsym_${version}_amd64.deb" \
           "libkwelsptransport0-dbgsym_${version}_i386.deb"; do
  [ -f "$tmp/debs/$deb" ] || { echo "$stage: FAILED: $deb was not built"; ls "$tmp/debs"; exit 1; }
  debs+=("$tmp/debs/$deb")
done
echo "$stage: built $(cd "$tmp/debs" && echo *.deb)"

# --- lintian, pedantic, on the source and every package
lintian --pedantic --display-info "$root"/build/deb-src/*.changes >"$tmp/lintian.log" 2>&1 || true
if grep -E '^(E|W): ' "$tmp/lintian.log"; then
  fail "lintian reports errors or warnings"
else
  echo "$stage: lintian --pedantic: no E: or W: tags ($(grep -cE '^[IP]: ' "$tmp/lintian.log" || true) I:/P:)"
fi

# --- hardening. Control-flow protection is left out: bookworm's C library
# and compiler start files carry no x86 CET note, so no program built there
# has one (hardening-check reports it on /usr/bin/ls too).
for deb in "$tmp/debs/libkwelsptransport0_${version}_amd64.deb" \
           "$tmp/debs/libkwelsptransport0_${version}_i386.deb" "$tmp/debs/kwelsp_${version}_amd64.deb"; do
  dpkg-deb -x "$deb" "$tmp/unpacked"
done
for elf in "$tmp"/unpacked/usr/lib/*/libkwelsptransport.so.0.* "$tmp/unpacked/usr/bin/kwelsp"; do
  if hardening-check --nocfprotection "$elf" >"$tmp/hardening.log" 2>&1; then
    echo "$stage: hardening-check: ${elf#"$tmp/unpacked"}"
  else
    cat "$tmp/hardening.log"
    fail "hardening-check ${elf#"$tmp/unpacked"}"
  fi
done

# --- the throwaway root
if ! debian_root_make "$chroot_dir" amd64 "$tmp/debootstrap.log"; then
  tail -n 20 "$tmp/debootstrap.log"
  echo "$stage: FAILED: debootstrap of a $suite root"
  exit 1
fi
in_root() { debian_root_run "$chroot_dir" "$@"; }
apt_in_root() { debian_root_apt "$chroot_dir" "$@"; }

# What the checks build and run with: compilers for both architectures,
# CMake, pkg-config for both (pkgconf:i386 gives i686-linux-gnu-pkg-config;
# the cross compiler finds the C library's i386 headers in libc6-dev:i386),
# mypy.
if ! { in_root dpkg --add-architecture i386 && apt_in_root update &&
       apt_in_root install gcc g++ cmake make pkgconf gcc-i686-linux-gnu libc6-dev:i386 pkgconf:i386 \
         python3-mypy
     } >"$tmp/tools.log" 2>&1; then
  tail -n 20 "$tmp/tools.log"
  echo "$stage: FAILED: installing the checks' tools in the $suite root"
  exit 1
fi

# Every path of the root before the packages, to compare with after the
# purge (but for run-time state, apt's and dpkg's own records, and the
# backups of /etc/passwd and friends that adduser's tools write, NAME-).
listing() {
  in_root find / -xdev \( -path /proc -o -path /dev -o -path /run -o -path /tmp -o -path /var/cache \
    -o -path /var/lib/apt -o -path /var/lib/dpkg -o -path /var/log -o -path /root -o -path /debs \
    -o -path /src \) -prune -o -print | grep -v -- '-$' | sort
}
listing >"$tmp/before.list"

mkdir -p "$chroot_dir/debs"
cp "${debs[@]}" "$chroot_dir/debs/"
in_debs=()
for deb in "${debs[@]}"; do in_debs+=("/debs/${deb##*/}"); done
if ! apt_in_root install "${in_debs[@]}" >"$tmp/install.log" 2>&1; then
  tail -n 30 "$tmp/install.log"
  echo "$stage: FAILED: apt-get install of the packages in the $suite root"
  exit 1
fi
packages=(libkwelsptransport0:amd64 libkwelsptransport0:i386 libkwelsptransport-dev:amd64
          libkwelsptransport-dev:i386 kwelsp python3-kwelsp kwelsp-dbgsym
          libkwelsptransport0-dbgsym:amd64 libkwelsptransport0-dbgsym:i386)
for pkg in "${packages[@]}"; do
  [ "$(in_root dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null)" = 'install ok installed' ] ||
    fail "$pkg did not install"
done
echo "$stage: installed in a $suite root: ${packages[*]}"

# --- the packages' files
for f in /usr/lib/systemd/system/kwelsp-relay@.service /usr/include/kwelsp.h \
         /usr/lib/x86_64-linux-gnu/libkwelsptransport.so /usr/lib/i386-linux-gnu/libkwelsptransport.so \
         /usr/lib/python3/dist-packages/kwelsp/py.typed; do
  [ -e "$chroot_dir$f" ] || fail "$f is not installed"
done
# Every public header of the source tree, the C++ binding's parts included.
(cd "$root/include" && find . -name '*.h' -o -name '*.hpp') | while read -r h; do
  [ -f "$chroot_dir/usr/include/${h#./}" ] || echo "${h#./}"
done >"$tmp/headers.missing"
[ ! -s "$tmp/headers.missing" ] || fail "libkwelsptransport-dev lacks $(tr '\n' ' ' <"$tmp/headers.missing")"
in_root getent passwd kwelsp >/dev/null || fail "the kwelsp user does not exist"
for lib in libkwelsptransport0 libkwelsptransport-dev; do
  ! grep -qs ldconfig "$chroot_dir"/var/lib/dpkg/info/"$lib":*.postinst ||
    fail "$lib's maintainer scripts call ldconfig (the trigger does it)"
done

# --- clients built against the installed files alone
mkdir -p "$chroot_dir/src"
cp -r "$root/tests/install" "$chroot_dir/src/install"
expected='opCode 7, 17 bytes: 42 "hello" 1'
# run_client BINARY WHAT: the client, run in the root, prints the exchange.
run_client() {
  local out
  if out="$(in_root sh -c "d=\$(mktemp -d) && $1 \"\$d\"; rc=\$?; rm -rf \"\$d\"; exit \$rc" 2>&1)" &&
     [ "$out" = "$expected" ]; then
    echo "$stage: $2: $out"
  else
    fail "$2 printed '$out'"
  fi
}
# shellcheck disable=SC2016
if in_root sh -c 'cc -std=c99 -pedantic -Wall -Wextra -Werror /src/install/install_client.c \
       $(pkg-config --cflags --libs kwelsptransport) -o /src/c64' >"$tmp/c64.log" 2>&1; then
  run_client /src/c64 "64-bit C client (pkg-config)"
else
  cat "$tmp/c64.log"; fail "the 64-bit C client does not build with pkg-config"
fi
# shellcheck disable=SC2016
if in_root sh -c 'i686-linux-gnu-gcc -std=c99 -pedantic -Wall -Wextra -Werror /src/install/install_client.c \
       $(i686-linux-gnu-pkg-config --cflags --libs kwelsptransport) -o /src/c32' >"$tmp/c32.log" 2>&1; then
  file_class="$(od -An -t u1 -j 4 -N 1 "$chroot_dir/src/c32" | tr -d ' ')"
  [ "$file_class" = 1 ] || fail "the 32-bit C client is not a 32-bit program"
  run_client /src/c32 "32-bit C client (i686-linux-gnu-pkg-config)"
else
  cat "$tmp/c32.log"; fail "the 32-bit C client does not build with i386's pkg-config"
fi
if in_root sh -c 'cmake -S /src/install -B /src/fp && cmake --build /src/fp' >"$tmp/fp.log" 2>&1; then
  run_client /src/fp/install_client "C client (find_package)"
  # shellcheck disable=SC2016
  if out="$(in_root sh -c 'd=$(mktemp -d); /src/fp/install_client_cxx serve "$d" & s=$!;
                           /src/fp/install_client_cxx ask "$d"; a=$?; wait $s; w=$?; rm -rf "$d";
                           [ $a = 0 ] && [ $w = 0 ]' 2>&1)"; then
    echo "$stage: C++ client (find_package) request and reply: $out"
  else
    fail "the C++ client's exchange failed: '$out'"
  fi
else
  cat "$tmp/fp.log"; fail "the clients do not build with find_package"
fi
in_root kwelsp relay --help >/dev/null 2>&1 || fail "the installed kwelsp has no relay"
if out="$(in_root sh -c 'cd "$(mktemp -d)" && TMPDIR=$PWD kwelsp demo --count 2' 2>&1)"; then
  echo "$stage: installed kwelsp demo: $(echo "$out" | grep -c '^#') exchanges"
else
  fail "the installed kwelsp demo failed: $out"
fi

# --- Python, as root, bytecode allowed (env -i: no PYTHONDONTWRITEBYTECODE)
# shellcheck disable=SC2016
if out="$(in_root python3 -c 'import importlib.metadata as m, kwelsp; print(kwelsp.__file__, kwelsp.LIBRARY, m.version("kwelsp"))' 2>&1)"; then
  case "$out" in
    "/usr/lib/python3/dist-packages/kwelsp/__init__.py libkwelsptransport.so.0 $version")
      echo "$stage: import kwelsp: $out" ;;
    *) fail "import kwelsp gave: $out" ;;
  esac
else
  fail "import kwelsp failed: $out"
fi
cp -r "$root/python/tests/typed" "$chroot_dir/src/typed"
if out="$(in_root sh -c 'cd /src/typed && python3 -m mypy --strict --cache-dir=/dev/null client.py && python3 client.py' 2>&1)"; then
  echo "$stage: mypy --strict passes the typed client, which runs: $(echo "$out" | tail -n 2 | tr '\n' ' ')"
else
  fail "the typed client: $out"
fi
# Types seen, not Any: mypy refuses exactly the lines marked as misuses.
marked="$(grep -n '# refused' "$root/python/tests/typed/wrong.py" | cut -d: -f1 | tr '\n' ' ')"
reported="$(in_root sh -c 'cd /src/typed && python3 -m mypy --strict --cache-dir=/dev/null wrong.py' 2>&1 |
            sed -n 's/^wrong\.py:\([0-9]*\): error.*/\1/p' | sort -un | tr '\n' ' ' || true)"
if [ -n "$marked" ] && [ "$reported" = "$marked" ]; then
  echo "$stage: mypy --strict refuses the misuses on lines $marked"
else
  fail "mypy --strict reported lines '$reported' of wrong.py, the misuses are on '$marked'"
fi

# --- purge: nothing left
# --autoremove: what they pulled in goes too (libzmq5, the i386 C++
# runtime), as it came.
if ! apt_in_root purge --autoremove "${packages[@]}" >"$tmp/purge.log" 2>&1; then
  tail -n 20 "$tmp/purge.log"; fail "apt-get purge"
fi
rm -rf "$chroot_dir/src"
listing >"$tmp/after.list"
if ! diff "$tmp/before.list" "$tmp/after.list" >"$tmp/left.diff"; then
  cat "$tmp/left.diff"
  fail "the purge left files behind (or removed others)"
else
  echo "$stage: purged; nothing left"
fi

if [ "$failures" -eq 0 ]; then
  echo "$stage: OK"
else
  echo "$stage: $failures check(s) failed"
  exit 1
fi

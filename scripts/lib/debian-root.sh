# debian-root.sh - throwaway Debian roots made with debootstrap, for
# scripts/package (the i386 packages are built natively in an i386 root) and
# scripts/test.d/25-debian.sh (the packages are installed into an amd64
# root). Sourced; needs root. Every function names its root directory; a
# root is mounted into (/proc, /dev) only by debian_root_make and taken
# apart, mounts first, by debian_root_remove.

DEBIAN_ROOT_SUITE="${DEBIAN_ROOT_SUITE:-bookworm}"

# debian_mirror: the Debian mirror this machine's apt uses (not the
# security archive), or KWELSP_DEBIAN_MIRROR; nothing when there is none.
debian_mirror() {
  if [ -n "${KWELSP_DEBIAN_MIRROR:-}" ]; then
    echo "$KWELSP_DEBIAN_MIRROR"
    return
  fi
  { sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/*.sources 2>/dev/null || true
    sed -n "s/^deb \(\[[^]]*\] \)\{0,1\}\([^ ]*\) $DEBIAN_ROOT_SUITE .*/\2/p" \
      /etc/apt/sources.list 2>/dev/null || true
  } | tr ' ' '\n' | grep -v -e security -e '^$' | head -n 1 || true
}

# debian_root_make DIR ARCH LOG: a minimal root of the suite for ARCH in
# DIR, with /proc and /dev mounted and no service allowed to start; the
# output of debootstrap goes to LOG. Fails when there is no mirror.
debian_root_make() {
  local dir="$1" arch="$2" log="$3" mirror
  mirror="$(debian_mirror)"
  if [ -z "$mirror" ]; then
    echo "no Debian mirror in apt's sources (set KWELSP_DEBIAN_MIRROR)" >"$log"
    return 1
  fi
  debootstrap --variant=minbase --arch="$arch" "$DEBIAN_ROOT_SUITE" "$dir" "$mirror" >"$log" 2>&1 ||
    return 1
  mount -t proc proc "$dir/proc" &&
  mount --bind /dev "$dir/dev" &&
  cp /etc/resolv.conf "$dir/etc/resolv.conf" &&
  printf '#!/bin/sh\nexit 101\n' >"$dir/usr/sbin/policy-rc.d" &&
  chmod 755 "$dir/usr/sbin/policy-rc.d"
}

# debian_root_run DIR COMMAND...: COMMAND in the root, with a clean
# environment.
debian_root_run() {
  local dir="$1"; shift
  chroot "$dir" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 "$@"
}

# debian_root_apt DIR ARGS...: apt-get in the root, unasked, without
# recommends.
debian_root_apt() {
  local dir="$1"; shift
  debian_root_run "$dir" apt-get -y -q -o Dpkg::Use-Pty=0 --no-install-recommends "$@"
}

# debian_root_remove DIR: everything mounted under DIR, deepest first, then
# DIR itself, never crossing into another file system.
debian_root_remove() {
  local dir="$1" m
  [ -n "$dir" ] && [ -d "$dir" ] || return 0
  for m in $(findmnt -rn -o TARGET | grep "^$dir/" | sort -r); do
    umount -l "$m" || true
  done
  rm -rf --one-file-system "$dir"
}

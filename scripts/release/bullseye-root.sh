#!/usr/bin/env bash
# Makes a Debian bullseye root (glibc 2.31) for one architecture, once: later calls find it done.
#   bash scripts/release/bullseye-root.sh ARCH DIR [--dev]
# ARCH is a Debian architecture (amd64, arm64). With --dev the root also holds the C library's
# headers and link files, to build against as a sysroot. A root of another architecture than
# this machine's is unpacked without running its package scripts, which is all a sysroot and a
# root run under qemu need.
set -euo pipefail
arch=$1 dir=$2 dev=${3:-}
mirror=http://deb.debian.org/debian
[ -f "$dir/.complete" ] && exit 0
rm -rf "$dir"
mkdir -p "$(dirname "$dir")"
include=()
[ "$dev" = --dev ] && include=(--include=libc6-dev)
echo "== debootstrap bullseye $arch into $dir"
if [ "$arch" = "$(dpkg --print-architecture)" ]; then
  debootstrap --variant=minbase "${include[@]}" --arch="$arch" bullseye "$dir" "$mirror" >"$dir.log" 2>&1 ||
    { tail -n 20 "$dir.log" >&2; exit 1; }
else
  debootstrap --foreign --variant=minbase "${include[@]}" --arch="$arch" bullseye "$dir" "$mirror" >"$dir.log" 2>&1 ||
    { tail -n 20 "$dir.log" >&2; exit 1; }
  for deb in "$dir"/var/cache/apt/archives/*.deb; do dpkg-deb -x "$deb" "$dir"; done
  rm -rf "$dir/debootstrap" "$dir"/var/cache/apt/archives/*.deb
  # What the package scripts would have made: name lookups through files first, the accounts.
  cp "$dir/usr/share/libc-bin/nsswitch.conf" "$dir/etc/nsswitch.conf"
  cp "$dir/usr/share/base-passwd/passwd.master" "$dir/etc/passwd"
  cp "$dir/usr/share/base-passwd/group.master" "$dir/etc/group"
fi
# A chroot resolves localhost through its own files.
printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$dir/etc/hosts"
touch "$dir/.complete"

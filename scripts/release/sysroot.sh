#!/usr/bin/env bash
# Makes the sysroot a release is built against, once: the C library of Debian bullseye (glibc
# 2.31, so the binary starts on older systems than this one) with this machine's Debian release's
# development packages of the libraries linked statically, unpacked on top.
#   bash scripts/release/sysroot.sh ARCH DIR
# ARCH is a Debian architecture (amd64, arm64); the packages come from this machine's apt sources
# (for another architecture, after `dpkg --add-architecture ARCH` and `apt-get update`).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
arch=$1 dir=$2
packages=(libssl-dev libre2-dev libyaml-cpp-dev libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev
          libgtest-dev libgmock-dev)
stamp="$dir/.libraries-$(echo "${packages[*]}" | sha256sum | cut -c1-16)"
[ -f "$stamp" ] && exit 0
bash "$here/bullseye-root.sh" "$arch" "$dir" --dev
echo "== libraries for the $arch sysroot: ${packages[*]}"
debs=$(mktemp -d)
trap 'rm -rf "$debs"' EXIT
chmod 755 "$debs"  # apt downloads as its own user
wanted=()
for package in "${packages[@]}"; do
  # Architecture-independent packages (headers alone) have no :ARCH variant.
  if apt-cache show --no-all-versions "$package" | grep -q '^Architecture: all'; then
    wanted+=("$package")
  else
    wanted+=("$package:$arch")
  fi
done
(cd "$debs" && apt-get download -q=2 -o APT::Sandbox::User=root "${wanted[@]}")
for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$dir"; done
# Links to absolute paths would lead the linker out of the sysroot: make them relative.
find "$dir/usr" -type l -lname '/*' -print0 | while IFS= read -r -d '' link; do
  ln -sfrn "$dir$(readlink "$link")" "$link"
done
touch "$stamp"

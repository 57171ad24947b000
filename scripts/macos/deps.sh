#!/usr/bin/env bash
# Builds the static macOS libraries the bridge and its tests link (OpenSSL 3, RE2, yaml-cpp,
# GoogleTest) for one architecture from Debian's source packages, the same ones the Windows build
# uses, with Zig's compilers (scripts/macos/zig.sh), into a cache folder keyed by their Debian
# versions and the compiler's; a folder already there is reused as it is. Prints the folder's
# path as its last line. Needs root the first time (packages, deb-src lines).
#   bash scripts/macos/deps.sh arm64|x86_64 TOOLS
#   QB_CACHE_DIR     cache root (default ~/.cache/quorbit-cypressbridge)
#   QB_DEPS_JOBS     parallel jobs (default 1)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
arch=$1
tools=$2
case $arch in
  arm64) openssl_target=darwin64-arm64-cc ;;
  x86_64) openssl_target=darwin64-x86_64-cc ;;
  *) echo "deps: the architecture is arm64 or x86_64, not $arch" >&2; exit 1 ;;
esac
cache_root=${QB_CACHE_DIR:-$HOME/.cache/quorbit-cypressbridge}/macos-$arch
jobs=${QB_DEPS_JOBS:-1}
packages=(openssl re2 yaml-cpp googletest)

log() { echo "deps ($arch): $*" >&2; }

ensure_deb_src() {
  if apt-get source --print-uris -qq re2 >/dev/null 2>&1; then return; fi
  local list=/etc/apt/sources.list.d/quorbit-deb-src.sources
  log "adding source lines ($list)"
  awk -v RS= -v ORS='\n\n' '/\nURIs:[^\n]*debian\/?\n/ && !/security/' \
    /etc/apt/sources.list.d/debian.sources | sed 's/^Types: deb$/Types: deb-src/' > "$list"
  apt-get update -qq
}

ensure_tools() {
  local needed=(dpkg-dev cmake ninja-build make perl python3 python3-six unicode-data xz-utils
                libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev)
  local missing=()
  for package in "${needed[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  if ((${#missing[@]})); then
    log "installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
  fi
}

source_version() {
  apt-get source --print-uris -qq "$1" | grep -o "/$1_[^']*\.dsc'" | sed "s|^/$1_||; s|\.dsc'$||; s|%7e|~|g; s|%2b|+|g"
}

ensure_tools
ensure_deb_src
key="zig-$("$tools/zig-ar" --version >/dev/null && "$(dirname "$tools")/package/zig" version)"
for package in "${packages[@]}"; do key+="_${package}-$(source_version "$package")"; done
prefix=$cache_root/$key
if [[ -f $prefix/.complete ]]; then
  log "reusing $prefix"
  echo "$prefix"
  exit 0
fi

work=$cache_root/work-$$
rm -rf "$prefix" "$work"
mkdir -p "$prefix" "$work"
# A build that stops half-way leaves nothing that a later run could take for finished.
trap 'rm -rf "$work"; [[ -f $prefix/.complete ]] || rm -rf "$prefix"' EXIT
cd "$work"
for package in "${packages[@]}"; do
  log "fetching the source of $package"
  apt-get source -qq "$package" >/dev/null 2>&1
done

cmake_static() {  # source folder, then the project's own options
  local source=$1
  shift
  cmake -S "$source" -B "$source/build-macos" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/macos.cmake" \
    -DQB_MACOS_ARCH="$arch" -DQB_MACOS_TOOLS="$tools" -DQB_MACOS_DEPS="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >&2
  cmake --build "$source/build-macos" -j "$jobs" >&2
  cmake --install "$source/build-macos" >&2
}

log "building OpenSSL"
# Its seed comes from getentropy, not CommonCrypto, whose headers Zig does not ship. OPENSSLDIR
# is macOS's /etc/ssl, so that OpenSSL's default roots are /etc/ssl/cert.pem, which macOS keeps.
# Without assembly, which builds the same with Zig for both machines; its ciphers are slower, by
# how much on a Mac is not measured yet.
(cd openssl-*/ &&
  CC="$tools/$arch-macos-cc" AR="$tools/zig-ar" RANLIB="$tools/zig-ranlib" \
    ./Configure "$openssl_target" no-shared no-tests no-asm -DOPENSSL_NO_APPLE_CRYPTO_RANDOM \
    --prefix="$prefix" --openssldir=/etc/ssl --libdir=lib >&2 &&
  make -j "$jobs" build_libs >&2 && make install_dev >&2)

log "building RE2"
# Debian's source leaves out the generated Unicode tables: make them from Debian's Unicode data.
(cd re2-*/ && make REBUILD_TABLES=1 re2/perl_groups.cc re2/unicode_casefold.cc re2/unicode_groups.cc >&2)
cmake_static "$(echo re2-*/)" -DRE2_BUILD_TESTING=OFF

log "building yaml-cpp"
cmake_static "$(echo yaml-cpp-*/)" -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
  -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_BUILD_SHARED_LIBS=OFF

log "building GoogleTest"
cmake_static "$(echo googletest-*/)"

touch "$prefix/.complete"
log "built $prefix"
echo "$prefix"

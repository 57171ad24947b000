#!/usr/bin/env bash
# Builds the static macOS libraries the bridge and its tests link (OpenSSL 3, RE2, yaml-cpp,
# GoogleTest) for one architecture from Debian's source packages, the same ones the Windows build
# uses, with Zig's compilers (scripts/macos/zig.sh; the common steps: scripts/cross/static-deps.sh).
# Prints the cache folder's path as its last line.
#   bash scripts/macos/deps.sh arm64|x86_64 TOOLS
#   QB_CACHE_DIR     cache root (default ~/.cache/quorbit-cypressbridge)
#   QB_DEPS_JOBS     parallel jobs (default 1)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/cross/static-deps.sh"
arch=$1
tools=$2
case $arch in
  arm64) openssl_target=darwin64-arm64-cc ;;
  x86_64) openssl_target=darwin64-x86_64-cc ;;
  *) echo "deps: the architecture is arm64 or x86_64, not $arch" >&2; exit 1 ;;
esac

cache_root=${QB_CACHE_DIR:-$HOME/.cache/quorbit-cypressbridge}/macos-$arch
log_tag="deps ($arch)"
tool_packages=(libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev)
ensure_tools
compiler_key="zig-$("$tools/zig-ar" --version >/dev/null && "$(dirname "$tools")/package/zig" version)"
cmake_options=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/macos.cmake" -DQB_MACOS_ARCH="$arch"
               -DQB_MACOS_TOOLS="$tools" -DQB_MACOS_DEPS=@PREFIX@)
# Its seed comes from getentropy, not CommonCrypto, whose headers Zig does not ship. OPENSSLDIR
# is macOS's /etc/ssl, so that OpenSSL's default roots are /etc/ssl/cert.pem, which macOS keeps.
# Without assembly, which builds the same with Zig for both machines; its ciphers are slower, by
# how much on a Mac is not measured yet.
configure_openssl() {
  CC="$tools/$arch-macos-cc" AR="$tools/zig-ar" RANLIB="$tools/zig-ranlib" \
    ./Configure "$openssl_target" no-shared no-tests no-asm -DOPENSSL_NO_APPLE_CRYPTO_RANDOM \
    --prefix="$prefix" --openssldir=/etc/ssl --libdir=lib
}
build_static_deps

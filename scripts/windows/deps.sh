#!/usr/bin/env bash
# Builds the static Windows libraries the bridge and its tests link (OpenSSL 3, RE2, yaml-cpp,
# GoogleTest) from Debian's source packages with the mingw-w64 cross compiler (the common steps:
# scripts/cross/static-deps.sh). Prints the cache folder's path as its last line.
#   QB_CACHE_DIR     cache root (default ~/.cache/quorbit-cypressbridge)
#   QB_DEPS_JOBS     parallel jobs (default 1)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/cross/static-deps.sh"

cache_root=${QB_CACHE_DIR:-$HOME/.cache/quorbit-cypressbridge}/mingw64
log_tag=deps
tool_packages=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools)
ensure_tools
compiler_key="gcc-$(x86_64-w64-mingw32-g++-posix -dumpversion)"
cmake_options=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/x86_64-w64-mingw32.cmake"
               -DCMAKE_POSITION_INDEPENDENT_CODE=OFF)
configure_openssl() {
  ./Configure mingw64 no-shared no-tests --cross-compile-prefix=x86_64-w64-mingw32- \
    --prefix="$prefix" --libdir=lib
}
build_static_deps

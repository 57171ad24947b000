#!/usr/bin/env bash
# Installs every Debian package the bridge, its tests, the demo and the benchmarks need; with
# package names as arguments, those instead (the other build and release scripts ask for theirs).
# Idempotent: when everything is present it prints nothing and touches nothing.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build pkg-config clang clang-format libclang-rt-14-dev ccache
  # the release command: the .deb's dependencies, the binary's checks
  dpkg-dev binutils
  # libraries
  libboost1.81-dev libboost-url1.81-dev libssl-dev
  libre2-dev libyaml-cpp-dev nlohmann-json3-dev libgtest-dev libgmock-dev
  # the platform emulator and the test peers
  golang-go golang-golang-x-crypto-dev golang-github-gorilla-websocket-dev
  python3 python3-asyncssh python3-cryptography python3-websockets
  tinyproxy dante-server stunnel4 openssh-server openssh-client
  # the remote browsers of the end-to-end tests and the demo
  chromium firefox-esr
  # tools the tests call
  procps iproute2 curl ca-certificates openssl
  # the demo's DevTools client
  nodejs
)
# A node that brings its own npm (as NodeSource's does) needs no npm package, and conflicts with it.
command -v npm >/dev/null 2>&1 || packages+=(npm)
[ $# -eq 0 ] || packages=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

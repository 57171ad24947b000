#!/usr/bin/env bash
# Builds the bridge and shows how Cypress meets it: the version answers of a launch.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQB_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target quorbit-cypressbridge
bridge=$(pwd)/build/release/quorbit-cypressbridge

demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT
cat >"$demo/quorbit-cypressbridge.conf" <<CONF
quorbit-apikey: demo-key
quorbit-project: 1b4e28ba-2fa1-11d2-883f-0016d3cca427
browserName: chrome
version: 120
logfile: $demo/bridge.log
CONF

echo "\$ quorbit-cypressbridge --bridgeversion"
"$bridge" --bridgeversion
echo "\$ quorbit-cypressbridge --version    # what Cypress asks first"
QUORBIT_CYPRESSBRIDGE_CONFIGPATH="$demo/quorbit-cypressbridge.conf" "$bridge" --version
echo "The log file:"
sed 's/^/  /' "$demo/bridge.log"

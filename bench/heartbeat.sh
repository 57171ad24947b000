#!/bin/bash
# The client's CPU for one heartbeat (a REST GET over TLS to the platform emulator): the thread's
# CPU time per call, and the instructions per call under callgrind, taken as the difference
# between two counts so that start-up does not count.
#
#   bash bench/heartbeat.sh [BUILD_DIR]     (default build/bench, configured by bench/run.sh)
set -euo pipefail
build=${1:-build/bench}
cd "$(dirname "$0")/.."
cmake --build "$build" --target heartbeat_bench >/dev/null
bench=$build/bench/heartbeat_bench
instructions() {
  local out
  out=$(mktemp -d)
  valgrind --tool=callgrind --callgrind-out-file="$out/cg" "$bench" --count "$1" --runs 1 "${@:2}" >/dev/null \
    2>"$out/log"
  sed -n 's/^summary: //p' "$out/cg"
  rm -rf "$out"
}
for roots in "the test authority alone" "the system's bundle and the test authority"; do
  flags=()
  [[ $roots == "the system's"* ]] && flags=(--system-roots)
  echo "trusting $roots:"
  "$bench" --count 100 --runs 5 "${flags[@]}"
  low=$(instructions 1 "${flags[@]}")
  high=$(instructions 21 "${flags[@]}")
  echo "instructions per heartbeat (callgrind): $(((high - low) / 20))"
done

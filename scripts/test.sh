#!/usr/bin/env bash
# The whole test run on a fresh Debian 12 machine: installs what is missing, checks the platform
# emulator (gofmt, go vet, its Go tests), runs every fuzz target for a bounded time, runs the
# tests of code shared between threads under ThreadSanitizer, then builds with AddressSanitizer
# and UndefinedBehaviorSanitizer and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/setup.sh

# ccache keeps reruns short; its paths are made relative to the checkout, so any clone shares it.
cache=()
if command -v ccache >/dev/null 2>&1; then
  cache=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
fi

echo "== layout of the C++ sources (.clang-format)"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

echo "== the platform emulator (gofmt, go vet, its own tests)"
bash tools/platform-emulator/check.sh

echo "== fuzz targets (${QB_FUZZ_SECONDS:=60} s each)"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DQB_FUZZ=ON -DQB_WERROR=ON "${cache[@]}" >/dev/null
cmake --build build/fuzz -j "$jobs" --target fuzzers
for target in build/fuzz/fuzz/*_fuzzer; do
  name=$(basename "$target")
  work=$(mktemp -d)
  mkdir -p "$work/corpus"
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/corpus/"
  echo "-- $name"
  options=()
  [ -f "fuzz/$name.dict" ] && options+=("-dict=fuzz/$name.dict")
  if ! "$target" -max_total_time="$QB_FUZZ_SECONDS" -rss_limit_mb=2048 -timeout=10 "${options[@]}" \
       -artifact_prefix="$work/" "$work/corpus" >"$work/log" 2>&1; then
    tail -n 60 "$work/log"
    echo "fuzz target $name failed; its input is in $work" >&2
    exit 1
  fi
  rm -rf "$work"
done

echo "== code shared between threads, under ThreadSanitizer"
# The tests labelled threads (tests/CMakeLists.txt keeps the list): the loggers, the session with
# its heartbeat, signal and termination threads (the bridge itself runs under the sanitizer in the
# session tests) and a termination that races its start, the SSH connection closed from another
# thread and the session context cancelled from one; the REST client called from several threads
# at once; the statistics report against signals that arrive while it runs.
cmake -S . -B build/tsan -G Ninja -DQB_SANITIZE=thread -DQB_WERROR=ON "${cache[@]}" >/dev/null
cmake --build build/tsan -j "$jobs" --target threads_tests
(cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
   ctest -L '^threads$' --output-on-failure -j "$jobs" --timeout 900)

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/asan -G Ninja -DQB_SANITIZE=address -DQB_WERROR=ON "${cache[@]}" >/dev/null
cmake --build build/asan -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build/asan && ctest --output-on-failure -j "$jobs" --timeout 900)

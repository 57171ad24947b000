#!/usr/bin/env bash
# Builds quorbit-cypressbridge.exe for Windows x86_64 and tests it under wine:
#   bash scripts/windows.sh [--no-session]
# Stages (each timed): the packages; the static libraries (scripts/windows/deps.sh, cached under
# ${QB_CACHE_DIR:-~/.cache/quorbit-cypressbridge}/mingw64, slow the first time); the .exe and the
# Windows-capable unit tests in build/windows; the checks of the .exe (system DLLs only, the
# version resource, --bridgeversion); the unit tests under wine; and (unless --no-session) a whole
# session of the .exe against the platform emulator, driven by this machine's session test:
# REST over TLS, the DevTools tunnel over wss and SSH, the proxy tunnel, both carrying data, then
# Ctrl-C, which must give exactly one DELETE and status 0.
# Needs root the first time (packages). Not part of scripts/test.sh: run it before landing
# changes to the Windows side.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=build/windows
jobs=${QB_WINDOWS_JOBS:-1}
fail() { echo "windows: $*" >&2; exit 1; }

session=1
case ${1:-} in
  --no-session) session=0 ;;
  "") ;;
  *) fail "unknown argument $1; see the head of this script" ;;
esac

stage_started=$SECONDS
stage() {
  echo "windows: $1 ($((SECONDS - stage_started)) s)"
  stage_started=$SECONDS
}

bash scripts/setup.sh
bash scripts/setup.sh wine wine64 g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
stage "packages"

deps=$(QB_DEPS_JOBS=$jobs nice -n 10 bash scripts/windows/deps.sh 2>"$root/build/windows-deps.log" | tail -1) ||
  fail "the static libraries did not build; see build/windows-deps.log"
stage "static libraries in $deps"

export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/x86_64-w64-mingw32.cmake \
  -DQB_MINGW_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release -DQB_WERROR=ON -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
nice -n 10 cmake --build "$build" -j "$jobs"
exe=$build/quorbit-cypressbridge.exe
x86_64-w64-mingw32-strip "$exe"
stage "quorbit-cypressbridge.exe and the unit tests built"

# Only DLLs that every Windows has: no C++ runtime, no threads library, no OpenSSL beside the .exe.
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
for dll in $dlls; do
  case $dll in
    kernel32.dll | advapi32.dll | user32.dll | ws2_32.dll | mswsock.dll | crypt32.dll | bcrypt.dll | \
      msvcrt.dll | shell32.dll | ole32.dll | gdi32.dll | api-ms-win-*) ;;
    *) fail "$exe imports $dll, which is not a system DLL" ;;
  esac
done
version=$(sed -n 's/.*kBuildVersion = "\([0-9.]*\)".*/\1/p' src/common/version.h)
strings -el "$exe" | grep -A1 -x FileVersion | grep -qx "$version" || fail "no FileVersion $version in $exe"
echo "windows: $exe: $(stat -c %s "$exe") bytes, imports $(echo $dlls | tr ' ' ,), FileVersion $version"

export WINEPREFIX=$root/$build/wineprefix WINEDEBUG=-all
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1
  wineserver -w
fi
answer=$(wine "$exe" --bridgeversion | tr -d '\r')
[ "$answer" = "quorbit-cypressbridge $version" ] || fail "--bridgeversion under wine answered: $answer"
stage "the .exe checked (system DLLs only, version resource, --bridgeversion under wine)"

(cd "$build" && ctest --output-on-failure --timeout 300)
stage "unit tests under wine"

if [ $session = 1 ]; then
  # This machine's session test starts the bridge through a wrapper that runs the .exe under
  # wine; its interrupt reaches the bridge as the console's Ctrl-C event (wine turns the SIGINT
  # into it). A tree of this machine's tests may be named (QB_HOST_BUILD) to save building one.
  host=${QB_HOST_BUILD:-build/windows-host}
  export CCACHE_BASEDIR=$root
  [ -f "$host/CMakeCache.txt" ] || cmake -S . -B "$host" -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
  nice -n 10 cmake --build "$host" -j "$jobs" --target session_test
  wrapper=$root/$build/bridge-under-wine.sh
  cat >"$wrapper" <<WRAPPER
#!/bin/sh
WINEPREFIX='$WINEPREFIX' WINEDEBUG=-all exec wine '$root/$exe' "\$@"
WRAPPER
  chmod +x "$wrapper"
  QB_TEST_BRIDGE_BINARY=$wrapper "$host/tests/session/session_test" --gtest_brief=1 \
    --gtest_filter='SessionTest.WholeSessionOverTlsCarriesBothTunnels' || fail "the session under wine failed"
  stage "a whole session of the .exe under wine (TLS, both tunnels carrying data, Ctrl-C, one DELETE, status 0)"
fi
echo "windows: done"

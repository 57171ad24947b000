#!/usr/bin/env bash
# Builds quorbit-cypressbridge.exe for Windows x86_64 and tests it under wine:
#   bash scripts/windows.sh [--no-session]
# Stages (each timed): the packages; the static libraries (scripts/windows/deps.sh, cached under
# ${QB_CACHE_DIR:-~/.cache/quorbit-cypressbridge}/mingw64, slow the first time); the .exe and the
# Windows-capable unit tests in build/windows; the checks of the .exe (system DLLs only, the
# version resource, --bridgeversion); the unit tests under wine; and (unless --no-session) a
# session of the .exe against the platform emulator: created over TLS (trust from SSL_CERT_FILE),
# then Ctrl-C, which must give exactly one DELETE and status 0.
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
missing=()
for p in wine wine64 g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "windows: installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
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
  # A session of the .exe against the platform emulator over TLS: created, then Ctrl-C (wine turns
  # the SIGINT into the console's Ctrl-C event), which must give exactly one DELETE and status 0.
  export CCACHE_BASEDIR=$root
  cmake -S . -B build/windows-host -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
  nice -n 10 cmake --build build/windows-host -j "$jobs" --target platform_emulator
  run=$(mktemp -d)
  trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$run"' EXIT
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=qb-windows-ca \
    -keyout "$run/ca.key" -out "$run/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost -addext subjectAltName=DNS:localhost \
    -keyout "$run/server.key" -out "$run/server.csr" 2>/dev/null
  openssl x509 -req -in "$run/server.csr" -CA "$run/ca.pem" -CAkey "$run/ca.key" -CAcreateserial -days 1 \
    -copy_extensions copy -out "$run/server.pem" 2>/dev/null
  build/windows-host/tools/platform-emulator -no-browser -api-key windows-check -base /api/v1 \
    -tls-cert "$run/server.pem" -tls-key "$run/server.key" -cdp-target 127.0.0.1:9 -admin-listen 127.0.0.1:0 \
    -ready-file "$run/ready.json" >"$run/emulator.log" 2>&1 &
  for _ in $(seq 100); do [ -s "$run/ready.json" ] && break; sleep 0.1; done
  ready() { python3 -c "import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])" "$run/ready.json" "$1"; }
  port=$(ready listen | sed 's/.*://')
  admin=$(ready admin)
  printf '%s\n' "quorbit-apikey: windows-check" "quorbit-user: me@example.com" \
    "quorbit-project: 1B4E28BA-2FA1-11D2-883F-0016D3CCA427" "quorbit-baseuri: https://localhost:$port/api/v1" \
    "logfile: $run/bridge.log" >"$run/settings.yaml"
  QUORBIT_CYPRESSBRIDGE_CONFIGPATH=$run/settings.yaml SSL_CERT_FILE=$run/ca.pem \
    wine "$exe" about:blank --remote-debugging-port=47320 --proxy-server=http://localhost:47321 \
    >"$run/out" 2>"$run/err" &
  bridge=$!
  for _ in $(seq 300); do grep -q 'is not fully up\|ready: DevTools' "$run/bridge.log" 2>/dev/null && break; sleep 0.1; done
  kill -INT $bridge
  status=0
  wait $bridge || status=$?
  deletes=$(curl -s "${admin}requests?method=DELETE" | python3 -c "import json,sys; print(len(json.load(sys.stdin)))")
  creates=$(curl -s "${admin}requests?method=POST" | python3 -c "import json,sys; print(len(json.load(sys.stdin)))")
  if [ "$status" != 0 ] || [ "$creates" != 1 ] || [ "$deletes" != 1 ] ||
    [ "$(tail -c 28 "$run/out" | od -An -c | tr -s ' ')" != "$(printf '\rTerminated cypress bridge.\n' | od -An -c | tr -s ' ')" ]; then
    cat "$run/bridge.log" "$run/err" >&2
    fail "session under wine: status $status, $creates creation(s), $deletes DELETE(s)"
  fi
  grep -q 'ready: DevTools' "$run/bridge.log" ||
    echo "windows: note: the tunnels did not come up under wine:" "$(grep -m1 'tunnel is down' "$run/bridge.log")"
  stage "a session of the .exe under wine: created over TLS, Ctrl-C, one DELETE, status 0"
fi
echo "windows: done"

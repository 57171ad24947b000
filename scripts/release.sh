#!/usr/bin/env bash
# Builds the releases of the bridge and checks them:
#   bash scripts/release.sh [--arch x86_64|arm64] [--all] [--no-session]
# Linux x86_64 by default; --arch arm64 builds arm64 alone; --all makes every platform's release:
# Linux x86_64 and arm64, Windows x64 (scripts/windows.sh) and macOS (through the hook
# scripts/release/macos-package.sh, when the macOS build has put it there). Per Linux
# architecture, one executable that needs only the C library, glibc 2.28 or later: it is built
# against a Debian bullseye sysroot (scripts/release/sysroot.sh, kept in build/roots) with this
# machine's compiler and static libraries. Into build/release/dist go a tar.gz archive, a .deb and
# an .rpm per Linux architecture, a zip for Windows, the npm packages, and one SHA256SUMS; every
# package carries LICENSE and CHANGELOG.md. Each .rpm is installed with rpm into a minimal root. Each binary then answers --bridgeversion and the --version
# probe inside a bullseye root (arm64 under qemu-user), x86_64 also on this machine and from the
# npm packages installed offline into a fresh project; and (unless --no-session)
# each runs a whole session against the platform emulator over TLS: x86_64 on this machine,
# inside a minimal bullseye root and inside a root that keeps its trusted roots where RHEL does;
# arm64 inside a bullseye arm64 root under qemu-user.
# The sessions run the x86_64 tree's session_test, so they build that tree even for --arch arm64.
# Needs root (debootstrap, the runs inside other roots). Not part of scripts/test.sh; run it
# before landing changes to the release side.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
roots=build/roots
dist=build/release/dist
jobs=${QB_RELEASE_JOBS:-1}
glibc_floor=2.28
fail() { echo "release: $*" >&2; exit 1; }

session=1
archs=(x86_64)
other_platforms=0  # Windows and macOS
while [ $# -gt 0 ]; do
  case $1 in
    --no-session) session=0 ;;
    --all) archs=(x86_64 arm64) other_platforms=1 ;;
    --arch)
      case ${2:-} in
        x86_64 | arm64) archs=("$2") ;;
        *) fail "--arch takes x86_64 or arm64" ;;
      esac
      shift
      ;;
    *) fail "unknown argument $1; see the head of this script" ;;
  esac
  shift
done
[ "$(uname -m)" = x86_64 ] || fail "releases are built on x86_64 Linux, not $(uname -m)"
[ "$(id -u)" = 0 ] || fail "run as root: the sysroot comes from debootstrap, the checks run inside other roots"

bash scripts/setup.sh
release_tools=(debootstrap rpm zip)
if [[ " ${archs[*]} " == *" arm64 "* ]]; then
  release_tools+=(g++-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user-static)
  # The arm64 libraries come from this machine's sources, as multiarch packages (unpacked only).
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    dpkg --add-architecture arm64
    apt-get update -qq
  fi
fi
bash scripts/setup.sh "${release_tools[@]}"

work=$(mktemp -d /tmp/qb-release-XXXXXX)  # in /tmp, which the roots share
trap 'rm -rf "$work"' EXIT
rm -rf "$dist" build/release/npm
mkdir -p "$dist"
cp -r packaging/npm build/release/npm
# Every npm package carries the licence and the changelog; the main one also the README.
for package in build/release/npm/*/; do
  cp LICENSE CHANGELOG.md "$package"
done
cp README.md build/release/npm/quorbit-cypressbridge/
npm_platforms=()
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

# A script that runs COMMAND... inside ROOT (see scripts/release/run-in-root.sh), for the tests'
# QB_TEST_BRIDGE_BINARY, which takes one program.
in_root_command() {
  local name=$1 dir=$2 trust=$3
  shift 3
  printf '#!/bin/sh\nexec bash %q %q %q %s "$@"\n' "$root/scripts/release/run-in-root.sh" "$root/$dir" "$trust" "$*" \
    >"$work/$name"
  chmod +x "$work/$name"
  echo "$work/$name"
}

# The probe Cypress runs first answers from the settings file alone. A settings file with a YAML
# syntax error makes yaml-cpp throw: that it ends with the usual message, its hint and status 1,
# not an abort, shows that exceptions unwind.
smoke_checks() {
  local bridge=$1 version=$2
  [ "$("$bridge" --bridgeversion)" = "quorbit-cypressbridge $version" ] || fail "--bridgeversion of $bridge"
  while IFS='|' read -r settings expected; do
    printf '%b' "quorbit-apikey: key\nquorbit-project: 00000000-0000-4000-8000-000000000000\nlogfile: $work/probe.log\n$settings" \
      >"$work/settings.yaml"
    got=$(QUORBIT_CYPRESSBRIDGE_CONFIGPATH="$work/settings.yaml" "$bridge" --version)
    [ "$got" = "$expected" ] || fail "--version with \"$settings\" printed \"$got\", not \"$expected\""
  done <<'CASES'
browserName: chrome\nversion: 120\n|Google Chrome 120.0.0
browserName: firefox\nversion: 121\ncypressVersion: v13\n|Mozilla Firefox 121.0
CASES
  printf 'quorbit-apikey: [unclosed\n' >"$work/broken.yaml"
  local status=0
  got=$(QUORBIT_CYPRESSBRIDGE_CONFIGPATH="$work/broken.yaml" "$bridge" --version 2>&1) || status=$?
  [ "$status" = 1 ] && [[ $got == *"Could not read config file"$'\n'"hint: the settings file is not a YAML mapping: "* ]] ||
    fail "a settings file that is no YAML: status $status, \"$got\""
}

# Makes BUILD's package with CPack's GENERATOR, moves it (ending in .EXT) into the dist folder and
# prints its path there.
cpack_into_dist() {
  local build=$1 generator=$2 ext=$3 made
  rm -rf "$build/cpack"
  (cd "$build" && cpack -G "$generator" -B "$root/$build/cpack" >/dev/null)
  made=$(ls "$build"/cpack/*."$ext")
  mv "$made" "$dist/"
  rm -rf "$build/cpack"
  echo "$dist/$(basename "$made")"
}

declare -A sessions=()
for arch in "${archs[@]}"; do
  case $arch in
    x86_64) deb_arch=amd64 triple=x86_64-linux-gnu npm_platform=linux-x64 build=build/release tests=ON ;;
    arm64) deb_arch=arm64 triple=aarch64-linux-gnu npm_platform=linux-arm64 build=build/release-arm64 tests=OFF ;;
  esac
  sysroot=$roots/bullseye-$deb_arch-dev
  bash scripts/release/sysroot.sh "$deb_arch" "$sysroot"

  echo "== $arch release build in $build"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQB_RELEASE_STATIC=ON -DQB_TESTS=$tests -DQB_WERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/$triple.cmake" -DQB_SYSROOT="$root/$sysroot" \
    -DQB_GLIBC_FLOOR=$glibc_floor "${launcher[@]}" >/dev/null
  nice cmake --build "$build" -j "$jobs" --target quorbit-cypressbridge
  binary=$build/quorbit-cypressbridge
  objdump=objdump
  [ "$arch" = arm64 ] && objdump=$triple-objdump

  echo "== what the $arch binary needs at run time"
  # Only glibc's own libraries: the loader, libc, and libm/libpthread/libdl/librt where split.
  glibc_only='^(linux-vdso\.so\.1|ld-linux-(x86-64|aarch64)\.so\.[12]|lib(c|m|pthread|dl|rt)\.so\.[0-9]+)$'
  needed=$($objdump -p "$binary" | awk '$1 == "NEEDED" { print $2 }')
  echo "needed: $(echo $needed)"
  for lib in $needed; do
    [[ $lib =~ $glibc_only ]] || fail "the binary needs $lib; only glibc may stay shared"
  done
  # A library opened at run time shows only as its file name in the binary.
  opened=$(strings -a "$binary" | grep -oE 'lib[A-Za-z0-9_+-]+\.so(\.[0-9]+)*' | sort -u || true)
  for lib in $opened; do
    [[ $lib =~ $glibc_only ]] || fail "the binary names $lib, which it would load at run time"
  done
  newest=$($objdump -T "$binary" | grep -oE 'GLIBC_[0-9]+(\.[0-9]+)+' | sort -uV | tail -n1)
  echo "newest glibc symbol version needed: $newest"
  too_new=$($objdump -T "$binary" | awk '
    { for (i = 1; i <= NF; i++) if ($i ~ /^\(?GLIBC_[0-9.]+\)?$/) { v = $i; gsub(/[()]/, "", v); print v " " $NF } }' |
    while read -r v symbol; do
      [ "$(printf '%s\n%s\n' "$v" "GLIBC_$glibc_floor" | sort -V | tail -n1)" = "GLIBC_$glibc_floor" ] || echo "$symbol@$v"
    done | sort -u)
  [ -z "$too_new" ] || fail "symbols newer than glibc $glibc_floor: $(echo $too_new)"

  echo "== $arch packages"
  version=$(sed -n 's/.*kBuildVersion = "\([0-9.]*\)".*/\1/p' src/common/version.h)
  rm -rf "$build/stage"
  cmake --install "$build" --prefix "$build/stage" --strip >/dev/null
  stripped=$build/stage/bin/quorbit-cypressbridge
  archive=quorbit-cypressbridge-$version-$npm_platform
  mkdir -p "$build/stage/$archive"
  cp "$stripped" README.md LICENSE CHANGELOG.md "$build/stage/$archive/"
  tar -C "$build/stage" --owner=0 --group=0 -czf "$dist/$archive.tar.gz" "$archive"

  deb=$(cpack_into_dist "$build" DEB deb)
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "$(basename "$deb"): Architecture: $(dpkg-deb -f "$deb" Architecture), Depends: $depends"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$deb_arch" ] || fail "the .deb is not for $deb_arch"
  [ "$depends" = "libc6 (>= $glibc_floor)" ] || fail "the .deb must depend on libc6 (>= $glibc_floor) alone, not: $depends"
  [[ $(dpkg-deb -c "$deb") =~ \ \./usr/bin/quorbit-cypressbridge($'\n'|$) ]] || fail "the .deb lacks usr/bin/quorbit-cypressbridge"
  [ "$(dpkg-deb -f "$deb" Recommends)" = ca-certificates ] || fail "the .deb must recommend ca-certificates"
  for doc in LICENSE CHANGELOG.md; do
    [[ $(dpkg-deb -c "$deb") == *" ./usr/share/doc/quorbit-cypressbridge/$doc"* ]] || fail "the .deb lacks $doc"
  done

  rpm_file=$(cpack_into_dist "$build" RPM rpm)
  requires=$(rpm -qp --requires "$rpm_file" 2>/dev/null | grep -v '^rpmlib(' | tr '\n' ' ')
  echo "$(basename "$rpm_file"): Arch: $(rpm -qp --qf '%{ARCH}' "$rpm_file" 2>/dev/null), Requires: $requires"
  [ "$requires" = "glibc >= $glibc_floor " ] || fail "the .rpm must require glibc >= $glibc_floor alone, not: $requires"

  # The binary goes into its platform's npm package.
  mkdir -p "build/release/npm/cypressbridge-$npm_platform/bin"
  install -m 755 "$stripped" "build/release/npm/cypressbridge-$npm_platform/bin/"
  npm_platforms+=("$npm_platform")

  echo "== $arch smoke checks"
  # In a bullseye root (glibc 2.31), arm64 under qemu-user: the binary and qemu go into the root.
  run_root=$roots/bullseye-$deb_arch
  [ "$arch" = arm64 ] && run_root=$sysroot
  [ "$arch" = x86_64 ] && bash scripts/release/bullseye-root.sh amd64 "$run_root"
  mkdir -p "$run_root/usr/local/bin"
  rm -f "$run_root/usr/local/bin/quorbit-cypressbridge"
  cp "$stripped" "$run_root/usr/local/bin/quorbit-cypressbridge"
  if [ "$arch" = arm64 ]; then
    cp /usr/bin/qemu-aarch64-static "$run_root/usr/bin/"
    in_bullseye=$(in_root_command "bridge-bullseye-$arch" "$run_root" /etc/ssl/certs/ca-certificates.crt \
      /usr/bin/qemu-aarch64-static /usr/local/bin/quorbit-cypressbridge)
  else
    smoke_checks "$stripped" "$version"
    in_bullseye=$(in_root_command "bridge-bullseye-$arch" "$run_root" /etc/ssl/certs/ca-certificates.crt \
      /usr/local/bin/quorbit-cypressbridge)
    # The C library functions the release supplies itself, here and where glibc lacks them.
    nice cmake --build "$build" -j "$jobs" --target glibc_compat_test
    cp "$build/tests/glibc_compat_test" "$work/"
    "$work/glibc_compat_test" --gtest_brief=1 >/dev/null || fail "glibc_compat_test on this machine"
    bash scripts/release/run-in-root.sh "$run_root" - "$work/glibc_compat_test" --gtest_brief=1 >/dev/null ||
      fail "glibc_compat_test in the bullseye root"
  fi
  smoke_checks "$in_bullseye" "$version"
  sessions["bullseye $arch"]=$in_bullseye

  # The .rpm installed with rpm into a minimal root (the bullseye one, whose C library rpm does
  # not know of: hence --nodeps), and its binary run there.
  rpm_root=$roots/rpm-$deb_arch
  rm -rf "$rpm_root"
  cp -al "$run_root" "$rpm_root"
  rm -f "$rpm_root/usr/local/bin/quorbit-cypressbridge"
  rpm --root "$root/$rpm_root" --initdb
  rpm --root "$root/$rpm_root" -i --nodeps --ignorearch "$rpm_file" || fail "rpm could not install $rpm_file"
  rpm --root "$root/$rpm_root" -V --nodeps quorbit-cypressbridge || fail "the installed .rpm does not verify"
  for doc in LICENSE CHANGELOG.md README.md; do
    [ -f "$rpm_root/usr/share/doc/quorbit-cypressbridge/$doc" ] || fail "the .rpm lacks $doc"
  done
  if [ "$arch" = arm64 ]; then
    in_rpm_root=$(in_root_command "bridge-rpm-$arch" "$rpm_root" /etc/ssl/certs/ca-certificates.crt \
      /usr/bin/qemu-aarch64-static /usr/bin/quorbit-cypressbridge)
  else
    in_rpm_root=$(in_root_command "bridge-rpm-$arch" "$rpm_root" /etc/ssl/certs/ca-certificates.crt \
      /usr/bin/quorbit-cypressbridge)
  fi
  smoke_checks "$in_rpm_root" "$version"
  echo "the .rpm installs with rpm and its binary answers"
  if [ "$arch" = x86_64 ]; then
    sessions["this machine"]=$root/$stripped
    # Where RHEL keeps its trusted roots, with none of Debian's paths.
    rhel=$roots/rhel-like-amd64
    rm -rf "$rhel"
    cp -al "$run_root" "$rhel"
    rm -rf "$rhel/etc/ssl" "$rhel/usr/lib/ssl"
    mkdir -p "$rhel/etc/pki/tls/certs" "$rhel/etc/pki/ca-trust/extracted/pem"
    ln -s ../../ca-trust/extracted/pem/tls-ca-bundle.pem "$rhel/etc/pki/tls/certs/ca-bundle.crt"
    sessions["RHEL-like roots"]=$(in_root_command bridge-rhel-like "$rhel" /etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem \
      /usr/local/bin/quorbit-cypressbridge)
  fi
  echo "--bridgeversion and --version answer"
done

if [ "$other_platforms" = 1 ]; then
  echo "== Windows x64 release"
  windows_args=()
  [ "$session" = 1 ] || windows_args=(--no-session)
  QB_WINDOWS_JOBS=$jobs bash scripts/windows.sh "${windows_args[@]}" || fail "the Windows build failed"
  exe=build/windows/quorbit-cypressbridge.exe
  archive=quorbit-cypressbridge-$version-win32-x64
  rm -rf build/release/windows
  mkdir -p "build/release/windows/$archive"
  cp "$exe" README.md LICENSE CHANGELOG.md "build/release/windows/$archive/"
  (cd build/release/windows && zip -qrX "$root/$dist/$archive.zip" "$archive")
  mkdir -p build/release/npm/cypressbridge-win32-x64/bin
  install -m 755 "$exe" build/release/npm/cypressbridge-win32-x64/bin/
  npm_platforms+=(win32-x64)

  # The macOS build (scripts/macos.sh) supplies this hook. It is called with the dist folder, the
  # npm staging folder and the version; it adds the macOS archives to the dist folder, fills
  # build/release/npm/cypressbridge-darwin-<arch>/bin, and prints the npm platforms it filled
  # (darwin-x64 darwin-arm64), which are packed below with the others.
  macos_hook=scripts/release/macos-package.sh
  if [ -f "$macos_hook" ]; then
    echo "== macOS release (through $macos_hook)"
    macos_platforms=$(bash "$macos_hook" "$root/$dist" "$root/build/release/npm" "$version") || fail "$macos_hook failed"
    npm_platforms+=($macos_platforms)
  else
    echo "== no macOS release: $macos_hook is not there (the macOS build supplies it)"
  fi
fi

echo "== npm packages"
node - build/release/npm "$version" <<'JS'
const fs = require('fs');
const [dir, version] = process.argv.slice(2);
for (const name of fs.readdirSync(dir)) {
  const file = `${dir}/${name}/package.json`;
  if (!fs.existsSync(file)) continue;
  const pkg = JSON.parse(fs.readFileSync(file, 'utf8'));
  pkg.version = version;
  for (const dep of Object.keys(pkg.optionalDependencies || {})) pkg.optionalDependencies[dep] = version;
  fs.writeFileSync(file, JSON.stringify(pkg, null, 2) + '\n');
}
JS
for npm_platform in "${npm_platforms[@]}"; do
  (cd "build/release/npm/cypressbridge-$npm_platform" && npm pack --silent --pack-destination "$root/$dist" >/dev/null)
  packed=$(tar -tzf "$dist/quorbit-cypressbridge-$npm_platform-$version.tgz")
  [[ $packed == *package/bin/quorbit-cypressbridge* ]] || fail "the $npm_platform npm package lacks its binary"
  [[ $packed == *package/LICENSE* && $packed == *package/CHANGELOG.md* ]] ||
    fail "the $npm_platform npm package lacks LICENSE or CHANGELOG.md"
done
(cd build/release/npm/quorbit-cypressbridge && npm pack --silent --pack-destination "$root/$dist" >/dev/null)
if [[ " ${archs[*]} " == *" x86_64 "* ]]; then
  # Installed from their tarballs alone into a fresh project.
  mkdir "$work/project"
  (cd "$work/project" && npm init -y >/dev/null &&
    npm install --offline --no-audit --no-fund --loglevel=error \
      "$root/$dist/quorbit-cypressbridge-$version.tgz" \
      "$root/$dist/quorbit-cypressbridge-linux-x64-$version.tgz" >/dev/null &&
    node "$root/packaging/npm/check.js" "$version")
  mkdir "$work/without"
  (cd "$work/without" && npm init -y >/dev/null &&
    npm install --offline --no-audit --no-fund --loglevel=error "$root/$dist/quorbit-cypressbridge-$version.tgz" >/dev/null &&
    node "$root/packaging/npm/check.js" without-platform-package)
fi
(cd "$dist" && sha256sum -- * >SHA256SUMS)
ls -l "$dist"

if [ "$session" = 1 ]; then
  # The tests run on this machine, with their files in /tmp, which the roots share; the bridge
  # they start runs where each entry says.
  echo "== a whole session against the platform emulator"
  bash scripts/release/sysroot.sh amd64 "$roots/bullseye-amd64-dev"
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQB_RELEASE_STATIC=ON -DQB_TESTS=ON \
    -DQB_WERROR=ON -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/x86_64-linux-gnu.cmake" \
    -DQB_SYSROOT="$root/$roots/bullseye-amd64-dev" -DQB_GLIBC_FLOOR=$glibc_floor "${launcher[@]}" >/dev/null
  nice cmake --build build/release -j "$jobs" --target session_test
  for where in "${!sessions[@]}"; do
    echo "-- $where"
    TMPDIR=/tmp QB_TEST_BRIDGE_BINARY=${sessions[$where]} build/release/tests/session/session_test --gtest_brief=1 \
      --gtest_filter='SessionTest.WholeSessionOverTlsCarriesBothTunnels' || fail "the session $where failed"
  done
fi
echo "release $version for ${npm_platforms[*]}: $dist"

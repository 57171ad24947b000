#!/usr/bin/env bash
# Builds the release of the bridge for this machine (Linux x86_64) and checks it:
#   bash scripts/release.sh [--no-session]
# One executable that needs only the C library, in build/release/dist as a tar.gz archive, a .deb
# and npm tarballs, with SHA256SUMS. The binary then answers --bridgeversion and the --version
# probe, runs from the npm packages installed offline into a fresh project, and (unless
# --no-session) runs a whole session against the platform emulator.
# Not part of scripts/test.sh; run it before landing changes to the release side.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=build/release
dist=$build/dist
jobs=${QB_RELEASE_JOBS:-1}
fail() { echo "release: $*" >&2; exit 1; }

session=1
for arg in "$@"; do
  case $arg in
    --no-session) session=0 ;;
    *) fail "unknown argument $arg; the only one is --no-session" ;;
  esac
done

case "$(uname -m)" in
  x86_64) npm_platform=linux-x64 ;;
  *) fail "only x86_64 Linux releases are built here, not $(uname -m)" ;;
esac

bash scripts/setup.sh

echo "== release build in $build"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQB_RELEASE_STATIC=ON -DQB_TESTS=ON -DQB_WERROR=ON \
  "${launcher[@]}" >/dev/null
nice cmake --build "$build" -j "$jobs" --target quorbit-cypressbridge
binary=$build/quorbit-cypressbridge
version=$("$binary" --bridgeversion | sed -n 's/^quorbit-cypressbridge \([0-9][0-9.]*\)$/\1/p')
[ -n "$version" ] || fail "--bridgeversion printed no version"

echo "== what the binary needs at run time"
# Only glibc's own libraries: the loader, libc, and libm/libpthread/libdl/librt where split.
glibc_only='^(linux-vdso\.so\.1|ld-linux-x86-64\.so\.2|lib(c|m|pthread|dl|rt)\.so\.[0-9]+)$'
needed=$(objdump -p "$binary" | awk '$1 == "NEEDED" { print $2 }')
loaded=$(ldd "$binary" | awk '{ print $1 }' | xargs -n1 basename)
echo "needed: $(echo $needed)"
for lib in $needed $loaded; do
  [[ $lib =~ $glibc_only ]] || fail "the binary needs $lib; only glibc may stay shared"
done
# A library opened at run time shows only as its file name in the binary.
opened=$(strings -a "$binary" | grep -oE 'lib[A-Za-z0-9_+-]+\.so(\.[0-9]+)*' | sort -u || true)
for lib in $opened; do
  [[ $lib =~ $glibc_only ]] || fail "the binary names $lib, which it would load at run time"
done
glibc_floor=$(objdump -T "$binary" | grep -oE 'GLIBC_[0-9]+(\.[0-9]+)+' | sort -uV | tail -n1)
echo "highest glibc symbol version needed: $glibc_floor"

echo "== dist"
rm -rf "$dist" "$build/stage" "$build/npm"
mkdir -p "$dist"
cmake --install "$build" --prefix "$build/stage" --strip >/dev/null
stripped=$build/stage/bin/quorbit-cypressbridge
archive=quorbit-cypressbridge-$version-$npm_platform
mkdir -p "$build/stage/$archive"
cp "$stripped" README.md "$build/stage/$archive/"
[ -f LICENSE ] && cp LICENSE "$build/stage/$archive/"
tar -C "$build/stage" --owner=0 --group=0 -czf "$dist/$archive.tar.gz" "$archive"

(cd "$build" && cpack -G DEB -B "$root/$build/cpack" >/dev/null)
mv "$build"/cpack/*.deb "$dist/"
rm -rf "$build/cpack"
deb=$(ls "$dist"/*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
echo "$(basename "$deb"): Depends: $depends"
[[ $depends =~ ^libc6( \(>= [0-9.]+\))?$ ]] || fail "the .deb must depend on libc6 alone, not: $depends"
[[ $(dpkg-deb -c "$deb") =~ \ \./usr/bin/quorbit-cypressbridge($'\n'|$) ]] || fail "the .deb lacks usr/bin/quorbit-cypressbridge"

# npm: copies of packaging/npm with the version stamped in; the binary goes into its platform's
# package (the other platforms' packages are packed by their own builders).
cp -r packaging/npm "$build/npm"
node - "$build/npm" "$version" <<'JS'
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
mkdir -p "$build/npm/cypressbridge-$npm_platform/bin"
install -m 755 "$stripped" "$build/npm/cypressbridge-$npm_platform/bin/"
for pkg in "cypressbridge-$npm_platform" quorbit-cypressbridge; do
  (cd "$build/npm/$pkg" && npm pack --silent --pack-destination "$root/$dist" >/dev/null)
done
(cd "$dist" && sha256sum -- * >SHA256SUMS)
ls -l "$dist"

echo "== smoke checks"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ "$("$stripped" --bridgeversion)" = "quorbit-cypressbridge $version" ] || fail "--bridgeversion"
# The probe Cypress runs first answers from the settings file alone.
while IFS='|' read -r settings expected; do
  printf '%b' "quorbit-apikey: key\nquorbit-project: 00000000-0000-4000-8000-000000000000\nlogfile: $work/probe.log\n$settings" \
    >"$work/settings.yaml"
  got=$(QUORBIT_CYPRESSBRIDGE_CONFIGPATH="$work/settings.yaml" "$stripped" --version)
  [ "$got" = "$expected" ] || fail "--version with \"$settings\" printed \"$got\", not \"$expected\""
done <<'CASES'
browserName: chrome\nversion: 120\n|Google Chrome 120.0.0
browserName: firefox\nversion: 121\ncypressVersion: v13\n|Mozilla Firefox 121.0
CASES
echo "--bridgeversion and --version answer"

# The npm packages, installed from their tarballs alone into a fresh project.
mkdir "$work/project"
(cd "$work/project" && npm init -y >/dev/null &&
  npm install --offline --no-audit --no-fund --loglevel=error \
    "$root/$dist/quorbit-cypressbridge-$version.tgz" \
    "$root/$dist/quorbit-cypressbridge-$npm_platform-$version.tgz" >/dev/null &&
  node "$root/packaging/npm/check.js" "$version")
mkdir "$work/without"
(cd "$work/without" && npm init -y >/dev/null &&
  npm install --offline --no-audit --no-fund --loglevel=error "$root/$dist/quorbit-cypressbridge-$version.tgz" >/dev/null &&
  node "$root/packaging/npm/check.js" without-platform-package)

if [ "$session" = 1 ]; then
  echo "== a whole session against the platform emulator"
  nice cmake --build "$build" -j "$jobs" --target session_test
  QB_TEST_BRIDGE_BINARY=$root/$stripped "$build/tests/session/session_test" --gtest_brief=1 \
    --gtest_filter='SessionTest.ChromeSessionIsCreatedKeptAliveAndDeletedOnInterrupt'
fi
echo "release $version for $npm_platform: $dist"

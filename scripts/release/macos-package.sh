#!/usr/bin/env bash
# The macOS part of a release, called by scripts/release.sh --all:
#   bash scripts/release/macos-package.sh DIST NPM_STAGING VERSION
# Builds and checks the executables (scripts/macos.sh), then puts into DIST the archives
# quorbit-cypressbridge-VERSION-darwin-{x64,arm64,universal}.tar.gz (each with its .sha256) and
# the Homebrew formula for the universal one, fills NPM_STAGING/cypressbridge-darwin-{x64,arm64}/bin,
# and prints the npm platforms it filled.
set -euo pipefail
cd "$(dirname "$0")/../.."
[ $# -eq 3 ] || { echo "usage: $0 DIST NPM_STAGING VERSION" >&2; exit 2; }
dist=$1 npm=$2 version=$3
fail() { echo "macos-package: $*" >&2; exit 1; }
built=$(sed -n 's/.*kBuildVersion = "\([0-9.]*\)".*/\1/p' src/common/version.h)
[ "$built" = "$version" ] || fail "the source is version $built, not $version"

bash scripts/macos.sh >&2 || fail "the macOS build failed"
stage=build/release/macos
rm -rf "$stage"
for platform in x64:x86_64 arm64:arm64 universal:universal; do
  name=${platform%%:*} file=build/macos/quorbit-cypressbridge-${platform##*:}
  archive=quorbit-cypressbridge-$version-darwin-$name
  mkdir -p "$stage/$archive"
  install -m 755 "$file" "$stage/$archive/quorbit-cypressbridge"
  cp README.md LICENSE CHANGELOG.md "$stage/$archive/"
  tar -C "$stage" --owner=0 --group=0 --sort=name -czf "$dist/$archive.tar.gz" "$archive"
  (cd "$dist" && sha256sum "$archive.tar.gz" >"$archive.tar.gz.sha256")
  if [ "$name" != universal ]; then
    mkdir -p "$npm/cypressbridge-darwin-$name/bin"
    install -m 755 "$file" "$npm/cypressbridge-darwin-$name/bin/quorbit-cypressbridge"
  fi
  echo "macos-package: $archive.tar.gz: $(cut -d' ' -f1 "$dist/$archive.tar.gz.sha256")" >&2
done

# The formula names the universal archive by its digest; the release's address comes from
# QB_RELEASE_URL (the folder the archives are published in) and is left for the publisher to
# fill when unset.
universal=quorbit-cypressbridge-$version-darwin-universal.tar.gz
sed -e "s|@VERSION@|$version|g" -e "s|@SHA256@|$(cut -d' ' -f1 "$dist/$universal.sha256")|g" \
  -e "s|@URL@|${QB_RELEASE_URL:-https://RELEASES.invalid/$version}/$universal|g" \
  packaging/homebrew/quorbit-cypressbridge.rb >"$dist/quorbit-cypressbridge.rb"
if command -v ruby >/dev/null; then
  ruby -c "$dist/quorbit-cypressbridge.rb" >/dev/null || fail "the formula is no valid Ruby"
fi
echo "darwin-x64 darwin-arm64"

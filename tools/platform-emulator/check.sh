#!/usr/bin/env bash
# Checks the platform emulator: formatting, go vet and its tests, in GOPATH mode with Debian's Go
# packages. Extra arguments go to go test (for example -short to leave out the real browsers).
set -euo pipefail

src_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=${EMULATOR_GO_WORK:-${TMPDIR:-/tmp}/platform-emulator-go-$(id -u)}
mkdir -p "$work/gopath" "$work/cache"
export GO111MODULE=off GOPATH="$work/gopath:/usr/share/gocode" GOCACHE="${GOCACHE:-$work/cache}" GOFLAGS=
cd "$src_dir"

unformatted=$(gofmt -l .)
if [ -n "$unformatted" ]; then
  echo "gofmt wants to change: $unformatted" >&2
  exit 1
fi
go vet .
go test -count=1 "$@" .

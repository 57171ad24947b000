#!/usr/bin/env bash
# Builds the platform emulator into the given path with Debian's Go packages, in GOPATH mode.
# Does nothing when the binary is newer than every source file. QB_GOPATH names more GOPATH
# folders, for a system whose Go libraries are not Debian's (the macOS workflow).
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 OUTPUT_BINARY" >&2
  exit 2
fi
src_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out=$1
case $out in /*) ;; *) out=$PWD/$out ;; esac
out_dir=$(dirname "$out")
mkdir -p "$out_dir"

if [ -x "$out" ] && [ -z "$(find "$src_dir" -maxdepth 1 \( -name '*.go' ! -name '*_test.go' -o -name build.sh \) -newer "$out" -print -quit)" ]; then
  exit 0
fi

work="$out_dir/.platform-emulator-go"
mkdir -p "$work/gopath" "$work/cache"
cd "$src_dir"
GO111MODULE=off GOPATH="$work/gopath:${QB_GOPATH:+$QB_GOPATH:}/usr/share/gocode" GOCACHE="${GOCACHE:-$work/cache}" GOFLAGS= \
  go build -o "$out.tmp" .
mv -f "$out.tmp" "$out"

#!/usr/bin/env bash
# Runs a command inside another system's root, as a program started there would run:
#   bash scripts/release/run-in-root.sh ROOT TRUST COMMAND [ARGS...]
# The process keeps its id (each step execs the next), so signals sent to it reach COMMAND. The
# root sees this machine's /tmp (where the tests keep their files), /dev and a /proc of its own,
# in a mount namespace that ends with the process; COMMAND starts in the caller's folder where the
# root has it, else in /. With TRUST (a path inside the root) other than "-", the certificates
# named by SSL_CERT_FILE become the root's trusted roots at TRUST and SSL_CERT_FILE is dropped:
# COMMAND must find them where that system keeps them. Nothing of the root needs to run on this
# machine but COMMAND (which may be a static qemu in the root for another architecture).
set -euo pipefail
root=$1 trust=$2
shift 2
if [ "$trust" != - ] && [ -n "${SSL_CERT_FILE:-}" ]; then
  mkdir -p "$root$(dirname "$trust")"
  rm -f "$root$trust"  # a fresh file: the roots may share files through hard links
  cp "$SSL_CERT_FILE" "$root$trust"
  unset SSL_CERT_FILE
fi
mkdir -p "$root/tmp" "$root/dev" "$root/proc"
workdir=/
[ -d "$root$PWD" ] && workdir=$PWD
# shellcheck disable=SC2016
exec unshare --mount --propagation private sh -c '
  root=$1 workdir=$2
  shift 2
  mount --rbind /tmp "$root/tmp"
  mount --rbind /dev "$root/dev"
  mount -t proc proc "$root/proc"
  exec unshare --root="$root" --wd="$workdir" "$@"
' sh "$root" "$workdir" "$@"

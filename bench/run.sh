#!/usr/bin/env bash
# Builds a benchmark in build/bench, starts a throwaway sshd on loopback, runs it against
# OpenSSH side by side, and writes the table to build/bench/<name>-<date>.txt.
#   bash bench/run.sh [options]            our SSH client against OpenSSH's (results-<date>.txt)
#   bash bench/run.sh --bridge [options]   the whole bridge against the emulator, OpenSSH's
#                                          forwards and no tunnel (bridge-results-<date>.txt)
# Extra arguments go to the driver (e.g. --runs 5, --bulk-mib 256; --soak for the bridge);
# QB_BENCH_WRAP runs the driver under a profiler, e.g. QB_BENCH_WRAP="perf record -g -o /tmp/p.data".
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/bench

benchmark=ssh
if [ "${1:-}" = --bridge ]; then
  benchmark=bridge
  shift
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQB_BENCH=ON -DQB_TESTS=OFF >/dev/null
if [ $benchmark = bridge ]; then
  nice -n 15 ninja -C "$build" -j1 bridge_bench quorbit-cypressbridge platform_emulator >/dev/null
else
  nice -n 15 ninja -C "$build" -j1 ssh_bench >/dev/null
fi

work=$(mktemp -d)
sshd_pid=
cleanup() {
  if [ -n "$sshd_pid" ]; then kill "$sshd_pid" 2>/dev/null || true; wait "$sshd_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
# A throwaway login for our own client, which logs in with a password as the platform takes it:
# sshd runs in a mount namespace of its own that sees this machine's users plus this one, so
# nothing on the machine changes and the user is gone with the namespace. Its password is
# random and only this run knows it; only that user may log in with a password.
bench_user=qbbench
umask 077
openssl rand -hex 16 >"$work/password"
umask 022
cp /etc/passwd "$work/passwd"
echo "$bench_user:x:65534:65534:benchmark:/nonexistent:/usr/sbin/nologin" >>"$work/passwd"
# No copy of this machine's password hashes: root (for ssh's key login) has none here.
{
  echo "root:*:20000:0:99999:7:::"
  echo "$bench_user:$(openssl passwd -6 -stdin <"$work/password"):20000:0:99999:7:::"
} >"$work/shadow"
namespace=(unshare -m sh -c 'mount --bind "$1/passwd" /etc/passwd && mount --bind "$1/shadow" /etc/shadow && shift && exec "$@"' sh "$work")
if ! "${namespace[@]}" true 2>/dev/null; then
  echo "no private mount namespace here: the rows of our client against sshd are left out" >&2
  namespace=()
fi
ssh-keygen -q -t ed25519 -N '' -f "$work/user_key"
cp "$work/user_key.pub" "$work/authorized_keys"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/sshd_config" <<CONFIG
ListenAddress 127.0.0.1:$port
HostKey $work/host_key
PidFile $work/sshd.pid
AuthorizedKeysFile $work/authorized_keys
StrictModes no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
AllowTcpForwarding yes
Ciphers aes128-gcm@openssh.com,chacha20-poly1305@openssh.com
Match User $bench_user
  PasswordAuthentication yes
  AllowTcpForwarding yes
  PermitTTY no
CONFIG

# sshd insists on its privilege separation directory.
[ -d /run/sshd ] || mkdir -p -m 0755 /run/sshd
"${namespace[@]}" /usr/sbin/sshd -D -f "$work/sshd_config" -e 2>"$work/sshd.log" &
sshd_pid=$!
for _ in $(seq 1 150); do
  if python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null; then break; fi
  kill -0 "$sshd_pid" 2>/dev/null || { cat "$work/sshd.log" >&2; exit 1; }
  sleep 0.1
done

if [ $benchmark = bridge ]; then
  results=$build/bridge-results-$(date +%Y%m%d-%H%M%S).txt
  driver=("$build/bench/bridge_bench")
else
  results=$build/results-$(date +%Y%m%d-%H%M%S).txt
  driver=("$build/bench/ssh_bench" --go-server "$build/bench/ssh_go_server")
  if [ ${#namespace[@]} -gt 0 ]; then driver+=(--sshd-user "$bench_user" --sshd-password-file "$work/password"); fi
fi
status=0
{
  echo "$benchmark benchmark, $(date -u +%Y-%m-%dT%H:%M:%SZ), $(git -C "$root" rev-parse --short HEAD), $(nproc) cores, load:$(cut -d' ' -f1-3 /proc/loadavg)"
  echo "$(ssh -V 2>&1)"
  # errexit does not reach inside a pipeline tested by ||: the driver's status is passed on by hand.
  driver_status=0
  ${QB_BENCH_WRAP:-} "${driver[@]}" --sshd-port "$port" --ssh-key "$work/user_key" --work-dir "$work" "$@" ||
    driver_status=$?
  echo "load at the end:$(cut -d' ' -f1-3 /proc/loadavg)"
  exit $driver_status
} | tee "$results" || status=$?
echo "written to $results"
exit $status

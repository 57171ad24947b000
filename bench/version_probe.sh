#!/usr/bin/env bash
# Times the --version probe, which Cypress runs before every launch, of a built bridge:
#   bash bench/version_probe.sh [BINARY] [RUNS]
# BINARY defaults to the release binary (build/release/stage/bin, from scripts/release.sh). Each
# run starts the process with a settings file and waits for its end (hyperfine, no shell in
# between); the median and the range go to standard output with the load average, since the
# machine may be shared, and with perf where it works, the CPU time and page faults per run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
binary=${1:-$root/build/release/stage/bin/quorbit-cypressbridge}
runs=${2:-300}
[ -x "$binary" ] || { echo "no executable at $binary; run scripts/release.sh first or name one" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "needs hyperfine (apt-get install hyperfine)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'quorbit-apikey: key\nquorbit-project: 00000000-0000-4000-8000-000000000000\nlogfile: %s/probe.log\nbrowserName: chrome\nversion: 120\n' \
  "$work" >"$work/settings.yaml"
echo "--version probe of $binary, $(date -u +%Y-%m-%dT%H:%M:%SZ), $(nproc) cores, load:$(cut -d' ' -f1-3 /proc/loadavg)"
# /bin/true alongside: on a loaded machine most of the wall time is waiting for a core, which
# the difference and the CPU time (perf stat's task-clock) see through.
for program in "$binary" /bin/true; do
  QUORBIT_CYPRESSBRIDGE_CONFIGPATH=$work/settings.yaml hyperfine -N --style none --warmup 20 --runs "$runs" \
    --export-json "$work/times.json" "$program --version" >/dev/null
  python3 - "$work/times.json" "$program" <<'PY'
import json, statistics, sys
times = [t * 1000 for t in json.load(open(sys.argv[1]))["results"][0]["times"]]
print(f"{sys.argv[2]}: median {statistics.median(times):.2f} ms [{min(times):.2f}-{max(times):.2f}] over {len(times)} runs")
PY
  if perf stat -e task-clock true >/dev/null 2>&1; then
    QUORBIT_CYPRESSBRIDGE_CONFIGPATH=$work/settings.yaml perf stat -r 50 -e task-clock,page-faults \
      "$program" --version 2>&1 >/dev/null | awk '/task-clock/ { cpu = $1 } /page-faults/ { faults = $1 } END { print "  CPU " cpu " ms, " faults " page faults per run" }'
  fi
done
echo "load at the end:$(cut -d' ' -f1-3 /proc/loadavg)"

#!/usr/bin/env bash
# The bridge's main job, end to end on this machine. A local platform emulator plays the remote
# platform and starts a real headless Chromium; a small web site and tinyproxy play the machine
# where Cypress runs. The bridge is launched exactly as Cypress launches Chrome; a DevTools client
# (chrome-remote-interface from npm) drives the remote Chromium through the bridge's local
# DevTools port, loads the local site through the reverse proxy tunnel and reads the page back.
# An interrupt ends the session, as when Cypress stops its browser.
#
# Everything runs on 127.0.0.1. Logs of the last run stay in build/demo/last-run/.
# QB_DEMO_JOBS sets the build's parallelism (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
python=/usr/bin/python3

step=0
say() {
  step=$((step + 1))
  printf '\n\033[1m%d. %s\033[0m\n' "$step" "$*"
}
note() { printf '   %s\n' "$@"; }
indent() { sed -e 's/\r//g' -e 's/^/     | /'; }
fail() {
  printf '\ndemo failed: %s\n' "$*" >&2
  exit 1
}

say "Installing what is missing (scripts/setup.sh)"
bash scripts/setup.sh
note "Debian packages: compilers and libraries, Go, Chromium, tinyproxy, node and npm."

say "Building the bridge (release) and the platform emulator"
cmake -S . -B build/demo-bin -G Ninja -DCMAKE_BUILD_TYPE=Release -DQB_TESTS=OFF >/dev/null
cmake --build build/demo-bin -j "${QB_DEMO_JOBS:-$(nproc)}" --target quorbit-cypressbridge platform_emulator
bridge=$root/build/demo-bin/quorbit-cypressbridge
emulator=$root/build/demo-bin/tools/platform-emulator
note "bridge:   $bridge" "emulator: $emulator"

say "Installing the DevTools client (chrome-remote-interface, pinned by package-lock.json)"
demo=$root/build/demo
mkdir -p "$demo"
if ! cmp -s scripts/demo/package-lock.json "$demo/package-lock.json" || [ ! -d "$demo/node_modules/chrome-remote-interface" ]; then
  cp scripts/demo/package.json scripts/demo/package-lock.json "$demo/"
  (cd "$demo" && npm ci --no-audit --no-fund --loglevel=error)
fi
cp scripts/demo/devtools-client.js "$demo/"
note "in $demo/node_modules (no browser is downloaded: the remote browser is Debian's Chromium)"

run=$demo/last-run
rm -rf "$run"
mkdir -p "$run/tmp" "$run/site" "$run/cypress-profile"
pids=()
cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$run/tmp"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() { "$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
json_member() { "$python" -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }
# Waits until `command...` succeeds, at most `seconds`.
wait_until() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
admin() { curl -sS --noproxy '*' --max-time 150 "$admin_url$1"; }

say "Starting the platform emulator (it starts a headless Chromium for each session)"
apikey=demo-$(od -An -tx1 -N12 /dev/urandom | tr -d ' \n')
QUORBIT_EMULATOR_API_KEY=$apikey TMPDIR=$run/tmp "$emulator" -base /api/v1 \
  -ready-file "$run/emulator.ready" -log-file "$run/emulator.log" >/dev/null 2>&1 &
pids+=($!)
wait_until 60 test -s "$run/emulator.ready" || fail "the emulator did not start (see $run/emulator.log)"
platform_url=$(json_member url <"$run/emulator.ready")
admin_url=$(json_member admin <"$run/emulator.ready")
note "platform API: $platform_url" "admin API:    $admin_url"

say "Starting a small local web site (python3 -m http.server)"
site_port=$(free_port)
marker="Served from this machine at $(date +%H:%M:%S)"
cat >"$run/site/index.html" <<HTML
<!doctype html>
<html><head><title>quorbit bridge demo</title></head>
<body><h1>Hello from the local site</h1><p>$marker</p></body></html>
HTML
"$python" -u -m http.server --bind 127.0.0.1 --directory "$run/site" "$site_port" >"$run/site.log" 2>&1 &
pids+=($!)
wait_until 30 listening "$site_port" || fail "the web site did not start"
site_url=http://127.0.0.1:$site_port/index.html
note "$site_url"

say "Starting tinyproxy, standing in for Cypress's own HTTP proxy"
proxy_port=$(free_port)
printf '^127\\.0\\.0\\.1$\n' >"$run/tinyproxy.filter"
cat >"$run/tinyproxy.conf" <<CONF
Port $proxy_port
Listen 127.0.0.1
Timeout 60
MaxClients 100
Allow 127.0.0.1
LogLevel Info
LogFile "$run/tinyproxy.log"
# Only this machine's sites: whatever else the browser asks for is refused.
Filter "$run/tinyproxy.filter"
FilterType ere
FilterURLs Off
FilterDefaultDeny Yes
CONF
/usr/bin/tinyproxy -d -c "$run/tinyproxy.conf" >/dev/null 2>&1 &
pids+=($!)
wait_until 30 listening "$proxy_port" || fail "tinyproxy did not start"
note "http://localhost:$proxy_port (the port Cypress names in --proxy-server)"

say "Launching the bridge exactly as Cypress 13 launches a headless Chrome"
cdp_port=$(free_port)
cat >"$run/quorbit-cypressbridge.conf" <<CONF
quorbit-apikey: $apikey
quorbit-project: 1b4e28ba-2fa1-11d2-883f-0016d3cca427
quorbit-baseuri: $platform_url
browserName: chrome
version: 120
cypressVersion: v13
verbose: true
logfile: $run/bridge.log
CONF
chmod 600 "$run/quorbit-cypressbridge.conf"
chrome_args=(
  about:blank --test-type --ignore-certificate-errors --start-maximized --silent-debugger-extension-api
  --no-default-browser-check --no-first-run --noerrdialogs --enable-fixed-layout --disable-popup-blocking
  --disable-password-generation --disable-single-click-autofill --disable-prompt-on-repos
  --disable-background-timer-throttling --disable-renderer-backgrounding --disable-renderer-throttling
  --disable-backgrounding-occluded-windows --disable-restore-session-state --disable-new-profile-management
  --disable-new-avatar-menu --allow-insecure-localhost --reduce-security-for-testing --enable-automation
  --disable-print-preview --disable-component-extensions-with-background-pages
  --disable-device-discovery-notifications --autoplay-policy=no-user-gesture-required
  --disable-site-isolation-trials --metrics-recording-only --disable-prompt-on-repost --disable-hang-monitor
  --disable-sync --disable-web-resources --safebrowsing-disable-download-protection
  --disable-client-side-phishing-detection --disable-component-update
  "--simulate-outdated-no-au='Tue, 31 Dec 2099 23:59:59 GMT'" --disable-default-apps
  --disable-features=Translate --use-fake-ui-for-media-stream --use-fake-device-for-media-stream
  --disable-ipc-flooding-protection --disable-backgrounding-occluded-window --disable-breakpad
  --password-store=basic --use-mock-keychain --disable-dev-shm-usage --enable-precise-memory-info --disable-gpu
  --no-sandbox "--proxy-server=http://localhost:$proxy_port" "--proxy-bypass-list=<-loopback>" --headless=new
  --window-size=1280,720 --force-device-scale-factor=1 "--remote-debugging-port=$cdp_port"
  --remote-debugging-address=127.0.0.1 "--user-data-dir=$run/cypress-profile"
  "--disk-cache-dir=$run/cypress-profile/CypressCache"
)
note "\$ quorbit-cypressbridge about:blank --test-type ... --proxy-server=http://localhost:$proxy_port ..." \
  "      ... --remote-debugging-port=$cdp_port --remote-debugging-address=127.0.0.1 --user-data-dir=..."
QUORBIT_CYPRESSBRIDGE_CONFIGPATH=$run/quorbit-cypressbridge.conf "$bridge" "${chrome_args[@]}" >"$run/bridge.out" 2>&1 &
bridge_pid=$!
pids+=("$bridge_pid")
bridge_logged() { grep -qF -- "$1" "$run/bridge.log" 2>/dev/null || ! kill -0 "$bridge_pid" 2>/dev/null; }
wait_until 120 bridge_logged "Proxy-CDP: 127.0.0.1:$cdp_port=>:" || fail "the CDP tunnel did not come up (see $run/bridge.log)"
kill -0 "$bridge_pid" 2>/dev/null || fail "the bridge ended: $(tail -n 1 "$run/bridge.log")"
# The remote browser reaches its proxy only once the emulator listens on the proxy port.
admin "events?event=proxy-listening&kind=proxytunnel&min=1&timeout_ms=60000" >/dev/null
session_id=$(admin sessions | "$python" -c 'import json, sys; print(json.load(sys.stdin)[0]["id"])')
note "session $session_id created; the console shows what Cypress would show:"
indent <"$run/bridge.out"
echo
note "the platform was asked for (emulator's request journal):"
admin "requests?method=POST" | "$python" -c '
import json, sys
body = json.loads(json.load(sys.stdin)[0]["body"])
print("     | browser %s, cdpPort %d, proxyPort %d (the remote browser'"'"'s proxy)" % (
    body["browser"]["browserType"], body["cdpPort"], body["proxyPort"]))'
note "local DevTools port: 127.0.0.1:$cdp_port  ->  CDP tunnel  ->  the remote Chromium's DevTools" \
  "remote proxy port:   the remote Chromium  ->  proxy tunnel  ->  tinyproxy at localhost:$proxy_port"

say "Driving the remote Chromium through the bridge's local DevTools port"
note "node devtools-client.js $cdp_port $site_url"
page=$(node "$demo/devtools-client.js" "$cdp_port" "$site_url") || fail "the DevTools client failed"
echo "$page" | "$python" -c '
import json, sys
p = json.load(sys.stdin)
print("     | browser: %s (DevTools protocol %s)" % (p["browser"], p["protocol"]))
print("     | title:   %s" % p["title"])
for line in p["text"].splitlines():
    print("     | text:    %s" % line)'
case $page in *"$marker"*) note "the page read back is the one the local site serves." ;; *) fail "the page is not the local one" ;; esac

say "What went through which tunnel"
# Lines of a log that match, or none (a missing line is no reason to stop the demo).
matching() { grep -E "$1" "$2" || true; }
shown_log() { matching "$1" "$run/bridge.log" | sed -E 's/^[^ ]+ [^ ]+ //' | indent; }
note "CDP tunnel, from the bridge's log (build/demo/last-run/bridge.log): each local DevTools connection" \
  "(proxy-conn#N) is carried in an SSH channel of its own:"
shown_log 'cdptunnel|Proxy-CDP:|proxy-conn#[0-9]+: Close'
note "proxy tunnel: each connection of the remote Chromium to its proxy arrives as a channel" \
  "(shared-conn#N) and is joined to Cypress's proxy:"
shown_log 'proxytunnel|shared-conn#[0-9]+: .*(Calling HandleTCPStream|Close)'
note "Cypress's proxy (tinyproxy) was asked for:"
matching 'Request \(file descriptor' "$run/tinyproxy.log" | sed -E 's/.*: (GET|CONNECT|POST|HEAD)/\1/' | cut -c1-100 | indent
note "(tinyproxy forwards only to 127.0.0.1: Chromium's own requests elsewhere are refused, nothing leaves this machine)"
note "the local site served:"
matching '"GET ' "$run/site.log" | indent
note "the emulator's tunnels (admin API GET tunnels):"
admin tunnels | "$python" -c '
import json, sys
for t in json.load(sys.stdin):
    print("     | %-12s %-10s channels %3d, %7d bytes carried" % (
        t["kind"], t["state"], t["channels_total"], t["channel_bytes"]))'

say "Ending the session with an interrupt, as Cypress stops its browser"
kill -INT "$bridge_pid"
bridge_ended() { ! kill -0 "$bridge_pid" 2>/dev/null; }
wait_until 60 bridge_ended || fail "the bridge did not end"
bridge_status=0
wait "$bridge_pid" || bridge_status=$?
# Reaped: its number may be reused, so the clean-up leaves it alone.
still_running=()
for pid in "${pids[@]}"; do [ "$pid" = "$bridge_pid" ] || still_running+=("$pid"); done
pids=("${still_running[@]}")
note "the bridge exited with status $bridge_status; its console:"
indent <"$run/bridge.out"
echo
note "its log:"
shown_log 'Terminating cypress session|Terminated cypressSession|closed (Proxy|CDP) SSH connection|Session finished'
note "the platform saw:"
admin "requests?method=DELETE" | "$python" -c '
import json, sys
for r in json.load(sys.stdin):
    print("     | %s %s -> %d" % (r["method"], r["path"], r["status"]))'
admin "events?event=ssh-closed&min=2&timeout_ms=10000" >/dev/null || true
admin tunnels | "$python" -c '
import json, sys
for t in json.load(sys.stdin):
    print("     | %-12s %s" % (t["kind"], t["state"]))'
[ "$bridge_status" -eq 0 ] || fail "the bridge exited with $bridge_status"

printf '\nDone. The emulator, its Chromium, the web site and tinyproxy are stopped now; logs stay in %s.\n' \
  "build/demo/last-run"

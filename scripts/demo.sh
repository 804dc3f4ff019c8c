#!/usr/bin/env bash
# Sets up, builds and runs the programs on their built-in defaults, showing what each run did.
# Everything happens on this machine: events in a temporary folder, traces captured in a file.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
scripts/build.sh build >/dev/null
echo "built: $(ls build/bin | tr '\n' ' ')"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PLATFORM_EVENT_DIR="$work/events"
export DEBUG_OUTPUT_FILE="$work/debug.txt"

run_update() {
  : > "$DEBUG_OUTPUT_FILE"
  echo
  echo "\$ Update $*"
  set +e
  build/bin/Update "$@"
  local code=$?
  set -e
  echo "exit code: $code"
  echo "debugger output: $(cat "$DEBUG_OUTPUT_FILE")"
}

echo "== Update: switch checks"
run_update
run_update -channel:beta -prod:"Demo App" -ver:1.0 -quitmsgid:abc -hwnd:42

echo
echo "== Update: a second updater while one runs"
build/tests/event_holder 'Global\PENDRA_UPDATER_2018' >/dev/null &
holder=$!
sleep 0.3
run_update
kill -9 "$holder"; wait "$holder" 2>/dev/null || true
echo "(the holder was killed; the next start runs again)"
run_update

echo
echo "== Update: the update check against a local HTTPS update service"
# UpdateLoopback is Update built to ask 127.0.0.1:47443 and to trust build/loopback-service/ca.pem.
port=47443
# Test runs that need this port take the same lock, so they never meet the demo's service.
exec 9>"/tmp/zarn-loopback-service-$port.lock"
flock 9
svc="$work/service"
mkdir -p "$svc" build/loopback-service
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -keyout "$svc/ca.key" -out "$svc/ca.pem" -subj "/CN=Demo update CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$svc/server.key" -out "$svc/server.csr" -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > "$svc/server.ext"
openssl x509 -req -in "$svc/server.csr" -CA "$svc/ca.pem" -CAkey "$svc/ca.key" -CAcreateserial \
  -out "$svc/server.pem" -days 2 -extfile "$svc/server.ext" 2>/dev/null
cp "$svc/ca.pem" build/loopback-service/ca.pem
reply='{"code":0,"data":{"version":"2.1.0","min_ver":"1.0.0","blockurl":[
  {"ver_range":"0-9.9","url":"https://127.0.0.1:47443/pkg/Demo%20Setup.exe","md5":"0123456789abcdef0123456789abcdef"}]}}'
python3 -c 'import json,sys; json.dump({"/pendra-common-cloud/anon/autoBuild/get":{"body":sys.argv[1]}}, open(sys.argv[2],"w"))' \
  "$reply" "$svc/routes.json"
python3 tests/support/https_server.py --cert "$svc/server.pem" --key "$svc/server.key" --port $port \
  --routes "$svc/routes.json" --log "$svc/requests.log" --port-file "$svc/port" &
server=$!
trap 'kill $server 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 50); do [ -s "$svc/port" ] && break; sleep 0.1; done
echo "service: https://127.0.0.1:$port (replies: latest 2.1.0)"
mkdir -p "$work/app" && cp build/bin/UpdateLoopback "$work/app/Update"
run_app() {
  : > "$DEBUG_OUTPUT_FILE"
  echo
  echo "\$ Update $*"
  "$work/app/Update" "$@" || true
  echo "debugger output:"; sed 's/^/  /' "$DEBUG_OUTPUT_FILE"; echo
}
run_app -channel:stable -prod:"Demo App" -ver:2.1.0 -quitmsgid:1234 -hwnd:42
echo "(installed 2.1.0 is the latest: nothing to offer, the run ends silently)"
run_app -channel:stable -prod:"Demo App" -ver:1.5.0 -quitmsgid:1234 -hwnd:42
echo "(installed 1.5.0: the package above is chosen)"
echo "requests the service saw:"
python3 -c 'import json,sys
for line in open(sys.argv[1]): print("  " + json.loads(line)["method"] + " " + json.loads(line)["target"])' "$svc/requests.log"

echo
echo "== Brisova: the wallpaper host, driven through its command pipe"
host="$work/host"
mkdir -p "$host"
cp build/bin/Brisova build/bin/brisova_send "$host/"
export PLATFORM_PIPE_DIR="$work/pipes"
export OMBRISK_LOG="$work/engine.txt"
printf 'demo wallpaper' > "$work/wallpaper.mp4"
printf '[APP]\nCurWallpaper=%s\n' "$work/wallpaper.mp4" > "$host/config.ini"
: > "$DEBUG_OUTPUT_FILE"
"$host/Brisova" 2>/dev/null &
brisova=$!
for _ in $(seq 100); do [ -S "$PLATFORM_PIPE_DIR/Brisovaipc" ] && break; sleep 0.05; done
echo "host running (pid $brisova), restored config.ini's wallpaper"
send() { echo "\$ brisova_send $*"; "$host/brisova_send" "$@" || echo "(exit code $?)"; }
send start "$work/wallpaper.mp4"
send start "$work/missing.mp4"
send stop
"$host/Brisova" 2>/dev/null && echo "a second Brisova ended at once with exit code 0"
send quit
wait "$brisova" && echo "host ended with exit code 0"
echo "engine calls:"; sed 's/^/  /' "$OMBRISK_LOG"
echo "log file $host/Brisova_log01.txt:"; sed 's/^/  /' "$host/Brisova_log01.txt"

echo
echo "== Brisova: a fault in the host's main body leaves one minidump, and the host still ends cleanly"
rm -f "$host"/Brisova_log0*.txt
: > "$DEBUG_OUTPUT_FILE"
"$host/Brisova" 2>/dev/null &
brisova=$!
for _ in $(seq 100); do [ -S "$PLATFORM_PIPE_DIR/Brisovaipc" ] && break; sleep 0.05; done
kill -SEGV "$brisova"
set +e; wait "$brisova"; code=$?; set -e
echo "host ended with exit code $code after SIGSEGV"
echo "debugger output: $(cat "$DEBUG_OUTPUT_FILE")"
for dump in "$host"/Brisova.exe_*.dmp; do
  echo "dump: $(basename "$dump"), $(stat -c %s "$dump") bytes, starts with $(head -c 4 "$dump")"
done
echo "log ends with: $(tail -n 1 "$host/Brisova_log01.txt")"

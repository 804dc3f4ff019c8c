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

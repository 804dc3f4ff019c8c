#!/usr/bin/env bash
# Builds and runs the package download benchmark (figures printed, nothing asserted).
#   bench/download/run.sh [--size-mib 1024] [--cap-mbps 50]
# Needs curl, aria2c and /usr/bin/time (scripts/packages.txt); uses build/ by default.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
ninja -C "$build" download_bench
exec "$build/bin/download_bench" "$@"

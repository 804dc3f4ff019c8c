#!/usr/bin/env bash
# Sets up, builds and runs every test: first in an address + undefined-behaviour sanitizer build,
# then the suites labelled "concurrent" in a thread sanitizer build, and last all of them in the
# plain build, whose CTest summary line ends the output.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
jobs=$(nproc)

echo "== address + undefined-behaviour sanitizer build"
scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DZARN_SANITIZE=address,undefined -DZARN_BUILD_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600 -LE no_asan

echo "== thread sanitizer build (concurrent suites)"
scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=Debug -DZARN_SANITIZE=thread -DZARN_BUILD_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 600 -L concurrent

echo "== plain build"
scripts/build.sh build
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

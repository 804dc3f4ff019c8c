#!/usr/bin/env bash
# Sets up, builds and runs every test: first in an address + undefined-behaviour sanitizer build,
# then a short fuzzing run of the record decoder, then the suites labelled "concurrent" in a
# thread sanitizer build, and last all of them in the plain build, whose CTest summary line ends
# the output.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
jobs=$(nproc)

echo "== address + undefined-behaviour sanitizer build"
scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DZARN_SANITIZE=address,undefined -DZARN_BUILD_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600 -LE no_asan

echo "== fuzzing the record decoder (clang, address + undefined-behaviour sanitizers)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DZARN_SANITIZE=address,undefined -DZARN_FUZZ=ON -DZARN_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$jobs" --target ipc_msg_fuzz
ctest --test-dir build-fuzz -L fuzz --output-on-failure --timeout 300

echo "== thread sanitizer build (concurrent suites)"
scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=Debug -DZARN_SANITIZE=thread -DZARN_BUILD_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 600 -L concurrent

echo "== plain build"
scripts/build.sh build
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

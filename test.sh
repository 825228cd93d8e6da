#!/bin/bash
# Builds everything and runs every test: a build with warnings as errors,
# then one with AddressSanitizer and UndefinedBehaviorSanitizer, and the unit
# tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps

jobs=$(nproc)
run_suite() {
    local dir=$1; shift
    cmake -S . -B "$dir" -DVANTOREL_WERROR=ON "$@"
    cmake --build "$dir" -j"$jobs"
    ctest --test-dir "$dir" -j"$jobs" --output-on-failure
}

echo "== build and tests"
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== build and tests under AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DVANTOREL_SANITIZE=address,undefined
echo "== unit tests under ThreadSanitizer"
TSAN_OPTIONS=halt_on_error=1 \
    run_suite build-tsan -DCMAKE_BUILD_TYPE=Debug -DVANTOREL_SANITIZE=thread -DVANTOREL_SYSTEM_TESTS=OFF
echo "== fuzzing the UBX reader (30 s)"
tools/fuzz-ubx 30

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
    local bin pids=() bins=() failed=0 i
    ctest --test-dir "$dir" -j"$jobs" --output-on-failure || failed=1
    # Each unit-test binary also once as one process, all its tests in
    # order: no test may lean on another's process state. They run after
    # CTest's run, side by side, so the tests that talk to simulated serial
    # peers in real time never share the processors with a full CTest run.
    for bin in "$dir"/unit_*; do
        [ -f "$bin" ] && [ -x "$bin" ] || continue
        "$bin" --gtest_brief=1 >"$bin.one-process.log" 2>&1 &
        pids+=($!)
        bins+=("$bin")
    done
    for i in "${!pids[@]}"; do
        if ! wait "${pids[$i]}"; then
            echo "== ${bins[$i]} failed as one process:"
            cat "${bins[$i]}.one-process.log"
            failed=1
        fi
    done
    return "$failed"
}

echo "== build and tests"
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== floors: no include or call goes to a higher floor"
tools/check-floors build
echo "== build and tests under AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DVANTOREL_SANITIZE=address,undefined
echo "== unit tests under ThreadSanitizer"
TSAN_OPTIONS=halt_on_error=1 \
    run_suite build-tsan -DCMAKE_BUILD_TYPE=Debug -DVANTOREL_SANITIZE=thread -DVANTOREL_SYSTEM_TESTS=OFF
echo "== fuzzing the UBX reader (30 s)"
tools/fuzz-ubx 30

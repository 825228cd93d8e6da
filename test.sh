#!/bin/bash
# Builds everything and runs every test: a build with warnings as errors,
# then one with AddressSanitizer and UndefinedBehaviorSanitizer, the unit
# tests under ThreadSanitizer, and 30 s of fuzzing the UBX reader.
# The four trees build side by side, each into its own log; then the suites
# run one after another (the ThreadSanitizer one beside the fuzzer), each to
# its end even when an earlier one failed.
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps

jobs=$(nproc)
# Four trees build at once, each with half the processors: all of them stay
# busy while the small trees finish first, without four times as many
# compilers as processors.
build_jobs=$(( (jobs + 1) / 2 ))
# Most black-box tests wait on their daemon's real-time pace and take a
# fraction of a processor, so CTest runs half again as many tests as there
# are processors in the suites that have them.
test_jobs=$(( jobs * 3 / 2 ))

# Configures and builds one tree; its output goes to <dir>/build.log.
build_tree() {
    local dir=$1; shift
    mkdir -p "$dir"
    { cmake -S . -B "$dir" -DVANTOREL_WERROR=ON "$@" && cmake --build "$dir" -j"$build_jobs"; } >"$dir/build.log" 2>&1
}

# run_suite DIR PARALLEL: CTest's run of the tree, then its unit binaries.
run_suite() {
    local dir=$1 parallel=$2
    local bin pids=() bins=() failed=0 i started=$SECONDS
    ctest --test-dir "$dir" -j"$parallel" --output-on-failure || failed=1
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
    echo "== $dir: tests took $((SECONDS - started)) s"
    return "$failed"
}

fuzz() {
    local started=$SECONDS status=0
    tools/fuzz-ubx 30 >build-fuzz/fuzz.log 2>&1 || status=1
    echo "== fuzzing the UBX reader (30 s) took $((SECONDS - started)) s:"
    cat build-fuzz/fuzz.log
    return "$status"
}

started=$SECONDS
echo "== building: warnings as errors, the two sanitizer builds and the fuzzer, side by side"
declare -A builder
build_tree build -DCMAKE_BUILD_TYPE=RelWithDebInfo &
builder[build]=$!
build_tree build-asan -DCMAKE_BUILD_TYPE=Debug -DVANTOREL_SANITIZE=address,undefined &
builder[build-asan]=$!
build_tree build-tsan -DCMAKE_BUILD_TYPE=Debug -DVANTOREL_SANITIZE=thread -DVANTOREL_SYSTEM_TESTS=OFF &
builder[build-tsan]=$!
mkdir -p build-fuzz
FUZZ_JOBS=$build_jobs tools/fuzz-ubx --build-only >build-fuzz/build.log 2>&1 &
builder[build-fuzz]=$!
failed=()
for dir in build build-asan build-tsan build-fuzz; do
    if ! wait "${builder[$dir]}"; then
        echo "== $dir did not build:"
        cat "$dir/build.log"
        failed+=("$dir")
    fi
done
[ ${#failed[@]} -eq 0 ] || exit 1
echo "== built in $((SECONDS - started)) s"

echo "== floors: no include or call goes to a higher floor"
tools/check-floors build || failed+=(floors)

echo "== tests"
run_suite build "$test_jobs" || failed+=(build)
echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_suite build-asan "$test_jobs" || failed+=(build-asan)
echo "== unit tests under ThreadSanitizer, beside 30 s of fuzzing the UBX reader"
fuzz &
fuzzer=$!
TSAN_OPTIONS=halt_on_error=1 run_suite build-tsan "$jobs" || failed+=(build-tsan)
wait "$fuzzer" || failed+=(fuzzer)

echo "== $((SECONDS - started)) s in all"
if [ ${#failed[@]} -gt 0 ]; then
    echo "== failed: ${failed[*]}"
    exit 1
fi
echo "== every build and every test passed"

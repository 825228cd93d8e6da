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
# The sanitizer builds optimise a little, as the sanitizers' makers advise:
# at -O0 the simulated peers' stepped clocks spend minutes in calls that
# the sanitizers instrument, and every check stays.
sanitizer_flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" "-DCMAKE_C_FLAGS_DEBUG=-g -O1")

# Configures and builds one tree; its output goes to <dir>/build.log.
build_tree() {
    local dir=$1; shift
    mkdir -p "$dir"
    { cmake -S . -B "$dir" -DVANTOREL_WERROR=ON "$@" && cmake --build "$dir" -j"$build_jobs"; } >"$dir/build.log" 2>&1
}

# start_black_box DIR JOBS: the tree's black-box tests in a CTest run of
# their own, in the background, into <dir>/ctest-system.log. Its process is
# black_box[DIR].
declare -A black_box black_box_started
start_black_box() {
    local dir=$1 parallel=$2
    # The tests are listed once here, before two CTest runs read the lists.
    ctest --test-dir "$dir" -N >/dev/null
    black_box_started[$dir]=$SECONDS
    ctest --test-dir "$dir" -L system -j"$parallel" --output-on-failure >"$dir/ctest-system.log" 2>&1 &
    black_box[$dir]=$!
}

# end_black_box DIR: waits for that run and shows it.
end_black_box() {
    local dir=$1 failed=0
    wait "${black_box[$dir]}" || failed=1
    echo "== $dir: black-box tests took $((SECONDS - black_box_started[$dir])) s"
    cat "$dir/ctest-system.log"
    return "$failed"
}

# unit_tests DIR: CTest's run of the tree's unit tests, one process a test;
# then each unit binary once more as one process, all its tests in order,
# so no test may lean on another's process state. The binaries run after
# CTest's run, side by side, so the tests that talk to simulated serial
# peers in real time never share the processors with a full CTest run.
unit_tests() {
    local dir=$1
    local bin pids=() bins=() failed=0 i started=$SECONDS
    ctest --test-dir "$dir" -LE system -j"$jobs" --output-on-failure >"$dir/ctest-unit.log" 2>&1 || failed=1
    cat "$dir/ctest-unit.log"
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
    echo "== $dir: unit tests took $((SECONDS - started)) s (CTest's run, then each binary as one process)"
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
build_tree build-asan "${sanitizer_flags[@]}" -DVANTOREL_SANITIZE=address,undefined &
builder[build-asan]=$!
build_tree build-tsan "${sanitizer_flags[@]}" -DVANTOREL_SANITIZE=thread -DVANTOREL_SYSTEM_TESTS=OFF &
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

# Each suite runs its black-box tests beside its unit tests. A black-box
# test mostly waits on its daemon's real-time pace: CTest runs two of them
# to a processor. At four, the scanner start-up of one daemon once missed
# its resonance among the others.
tools/check-floors build >build/floors.log 2>&1 &
floors=$!
echo "== tests"
start_black_box build $(( jobs * 2 ))
unit_tests build || failed+=(build)
end_black_box build || failed+=(build)
echo "== floors: no include or call goes to a higher floor"
cat build/floors.log
wait "$floors" || failed+=(floors)

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
start_black_box build-asan $(( jobs * 2 ))
unit_tests build-asan || failed+=(build-asan)
end_black_box build-asan || failed+=(build-asan)

echo "== unit tests under ThreadSanitizer, beside 30 s of fuzzing the UBX reader"
fuzz &
fuzzer=$!
TSAN_OPTIONS=halt_on_error=1 unit_tests build-tsan || failed+=(build-tsan)
wait "$fuzzer" || failed+=(fuzzer)

echo "== $((SECONDS - started)) s in all"
if [ ${#failed[@]} -gt 0 ]; then
    echo "== failed: ${failed[*]}"
    exit 1
fi
echo "== every build and every test passed"

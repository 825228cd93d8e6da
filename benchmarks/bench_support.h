// Shared set-up of the benchmarks: a throw-away sandbox and the PRU runtime
// on the simulated programs.
#pragma once

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include "core/conf_hardware.h"
#include "measurement/pru_control.h"
#include "platform/host.h"
#include "sim/pru_programs.h"
#include "test_support.h"

namespace bench {

// A fresh sandbox as VANTOREL_ROOT, laid out as the unit tests lay theirs.
inline std::string make_sandbox() { return test_support::make_sandbox(); }

inline void remove_sandbox(const std::string& dir) { test_support::remove_sandbox(dir); }

// A road with two stripes seen by every channel.
inline sim_scene_t two_stripe_road(bool step_mode) {
    sim_scene_t s;
    s.step_mode = step_mode;
    s.stripe_count = 2;
    s.stripes[0] = {0.30f, 0.10f, {420, 380, 300}};
    s.stripes[1] = {0.72f, 0.15f, {260, 240, 200}};
    return s;
}

// The PRU runtime on the simulated programs in step mode, without its pass
// thread, for `channels` channels over the two-stripe road; and its end,
// with the sandbox.
inline void start_pru_on_road(uint32_t channels) {
    set_num_channels(channels);
    pru_sim_set_scene(two_stripe_road(true));
    pru_sim_force_step_mode(true);
    pru_startup(false);
}

inline void stop_pru(const std::string& box) {
    shutdown_pru();
    pru_release();
    pru_sim_force_step_mode(false);
    remove_sandbox(box);
}

inline int run_google_benchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// main() of the benchmarks that run for a span of time: takes their own
// option --seconds=S (at least 1) into `seconds`, the rest is Google
// Benchmark's.
inline int run_timed_benchmarks(int argc, char** argv, long* seconds) {
    for (int i = 1; i < argc; ++i)
        if (strncmp(argv[i], "--seconds=", 10) == 0) *seconds = std::max(1L, strtol(argv[i] + 10, nullptr, 10));
    return run_google_benchmarks(argc, argv);
}

// main() of the benchmarks of one pass: with --passes=N (N > 0) only calls
// run_passes(N, C), C from --channels=C (3 when not given), for callgrind;
// otherwise runs Google Benchmark.
inline int run_pass_benchmarks(int argc, char** argv, const std::function<int(long passes, uint32_t channels)>& run_passes) {
    long passes = 0;
    long channels = 3;
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--passes=", 9) == 0) passes = strtol(argv[i] + 9, nullptr, 10);
        if (strncmp(argv[i], "--channels=", 11) == 0) channels = strtol(argv[i] + 11, nullptr, 10);
    }
    if (passes > 0) return run_passes(passes, static_cast<uint32_t>(channels));
    return run_google_benchmarks(argc, argv);
}

}  // namespace bench

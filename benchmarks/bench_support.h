// Shared set-up of the benchmarks: a throw-away sandbox and the PRU runtime
// on the simulated programs.
#pragma once

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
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

// main() of the benchmarks that run for a span of time: takes their own
// option --seconds=S (at least 1) into `seconds`, the rest is Google
// Benchmark's.
inline int run_timed_benchmarks(int argc, char** argv, long* seconds) {
    for (int i = 1; i < argc; ++i)
        if (strncmp(argv[i], "--seconds=", 10) == 0) *seconds = std::max(1L, strtol(argv[i] + 10, nullptr, 10));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench

// One pass of "vrel_pru0" (after its wait) over a recorded scan block, for 1
// and 3 channels, and the heap allocations it makes (must be 0); beside it,
// in the same run, its floor: a loop that reads and sums the same samples
// once (floors::read_samples_once), and the ratio of the two.
//
//   bench_pru0_pass                      Google Benchmark figures
//   bench_pru0_pass --passes=N --channels=C
//                                        N passes and N floor loops and nothing else, for callgrind:
//   benchmarks/pass-instructions build-rel/bench_pru0_pass
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "bench_support.h"
#include "floors.h"
#include "measurement/algorithms.h"
#include "measurement/retro_settings.h"

namespace {
std::atomic<uint64_t> allocations{0};
}

// Counting replacements of the global allocation functions.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }

namespace {

// Start the runtime without its pass thread, record one scan of the road.
std::string set_up(uint32_t channels, bool wide_contrast) {
    std::string box = bench::make_sandbox();
    bench::start_pru_on_road(channels);
    write_pwm_tbprd(0, 55556);
    set_lasers_on_off(1);
    if (wide_contrast) set_contrast_check_width(1.0f, 0);
    pru_sim_step(3);
    pru0_reset_pass_state();
    return box;
}

void BM_Pru0Pass(benchmark::State& state) {
    const auto channels = static_cast<uint32_t>(state.range(0));
    const std::string box = set_up(channels, state.range(1) != 0);
    const uint64_t before = allocations.load();
    double floor_ns = 0;
    const double ratio = floors::time_pass_and_floor(state, channels, [] { pru0_pass(); }, &floor_ns);
    state.counters["allocations_per_pass"] =
        benchmark::Counter(static_cast<double>(allocations.load() - before), benchmark::Counter::kAvgIterations);
    state.counters["floor_ns"] = floor_ns;
    state.counters["ratio"] = ratio;
    bench::stop_pru(box);
}
BENCHMARK(BM_Pru0Pass)->ArgNames({"channels", "rccw_1m"})->Args({1, 0})->Args({3, 0})->Args({3, 1})->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char** argv) {
    return bench::run_pass_benchmarks(argc, argv, [](long passes, uint32_t channels) {
        const std::string box = set_up(channels, false);
        const uint64_t before = allocations.load();
        for (long i = 0; i < passes; ++i) pru0_pass();
        printf("%ld passes, %u channels, %llu allocations\n", passes, static_cast<unsigned>(channels),
               static_cast<unsigned long long>(allocations.load() - before));
        floors::run_floor_loops(passes, channels);
        bench::stop_pru(box);
        return 0;
    });
}

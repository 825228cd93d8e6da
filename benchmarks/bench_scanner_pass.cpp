// One pass of "vrel_pru0" with every scanner locked and running, so the
// pass steps the phase controller of each channel (the first thing it does).
// The scanners are started on the simulated mirrors with the start-up's
// waits run as scans, one channel after the other. Beside it, in the same
// run, the floor of bench_pru0_pass (a loop that reads and sums the same
// samples once) and the ratio.
//
//   bench_scanner_pass                     Google Benchmark figures
//   bench_scanner_pass --passes=N --channels=C
//                                          N passes and N floor loops and nothing else, for callgrind:
//   benchmarks/pass-instructions build-rel/bench_scanner_pass
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "bench_support.h"
#include "floors.h"
#include "head/scanner_drive.h"
#include "measurement/algorithms.h"
#include "measurement/simulated_data.h"

namespace {

void scans_for(long ms) {
    static double t = 0.0;
    const double until = t + ms * 0.001;
    while (t < until) {
        pru_sim_step(1);
        t += get_pwm_tbprd(0) / 25e6;
        for (uint32_t c = 0; c < get_num_channels(); ++c) scanner_calculate_PID(c);
    }
}

std::string set_up(uint32_t channels) {
    std::string box = bench::make_sandbox();
    mkdir((box + "/home/debian/config_files").c_str(), 0700);
    bench::start_pru_on_road(channels);
    data_set_simulate_mode(0, 0);
    set_lasers_on_off(1);
    scanner_map_pwm_windows();
    read_scanner_settings();
    scanner_set_sleep(scans_for);
    for (uint32_t c = 0; c < channels; ++c) start_scanner(reinterpret_cast<void*>(static_cast<uintptr_t>(c)));
    scanner_set_sleep(nullptr);
    for (uint32_t c = 0; c < channels; ++c)
        if (get_scanner_state(c) != Scanner_State_Running) fprintf(stderr, "scanner %u did not lock\n", c);
    pru_sim_step(3);
    pru0_reset_pass_state();
    return box;
}

void tear_down(const std::string& box) {
    scanner_reset();
    bench::stop_pru(box);
}

void BM_Pru0PassScannersLocked(benchmark::State& state) {
    const auto channels = static_cast<uint32_t>(state.range(0));
    const std::string box = set_up(channels);
    double floor_ns = 0;
    state.counters["ratio"] = floors::time_pass_and_floor(state, channels, [] { pru0_pass(); }, &floor_ns);
    state.counters["floor_ns"] = floor_ns;
    tear_down(box);
}
BENCHMARK(BM_Pru0PassScannersLocked)->ArgNames({"channels"})->Arg(1)->Arg(3)->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char** argv) {
    return bench::run_pass_benchmarks(argc, argv, [](long passes, uint32_t channels) {
        const std::string box = set_up(channels);
        for (long i = 0; i < passes; ++i) pru0_pass();
        printf("%ld passes, %u channels, scanners locked\n", passes, static_cast<unsigned>(channels));
        floors::run_floor_loops(passes, channels);
        tear_down(box);
        return 0;
    });
}

// The simulated acquisition at 500 scans/s with the per-scan pass behind
// it: scans produced, passes made, scans lost (events that arrived while a
// pass was still running) and the time from the end-of-scan event to the end
// of its pass (median, 99th percentile, worst).
//
//   bench_acquisition [--seconds=S]     (60 s by default)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "bench_support.h"
#include "measurement/algorithms.h"
#include "platform/prussdrv.h"

namespace {

long seconds = 60;

int64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void BM_Acquisition500Hz(benchmark::State& state) {
    const std::string box = bench::make_sandbox();
    set_num_channels(3);
    pru_sim_set_scene(bench::two_stripe_road(false));
    pru_startup(false);
    set_lasers_on_off(1);
    for (uint32_t c = 0; c < 3; ++c) write_pwm_tbprd(c, 50000);   // 25 MHz / 50000 = 500 Hz
    pru0_reset_pass_state();
    std::vector<int64_t> latency;
    latency.reserve(static_cast<size_t>(seconds) * 600);
    uint64_t passes = 0, lost = 0, produced = 0;
    for (auto _ : state) {
        prussdrv_pru_wait_event(PRU_EVTOUT_0);   // drop an event already pending
        const uint64_t first = pru_sim_scans_produced();
        const int64_t end = now_ns() + seconds * 1000000000LL;
        while (now_ns() < end) {
            const int n = prussdrv_pru_wait_event(PRU_EVTOUT_0);
            prussdrv_pru_clear_event(PRU_EVTOUT_0, 19);
            if (n > 1) lost += static_cast<uint64_t>(n - 1);
            pru0_pass();
            ++passes;
            latency.push_back(now_ns() - pru_sim_last_event_ns());
        }
        produced = pru_sim_scans_produced() - first;
    }
    std::sort(latency.begin(), latency.end());
    auto pct = [&](double p) { return latency.empty() ? 0.0 : latency[static_cast<size_t>(p * (latency.size() - 1))] / 1000.0; };
    state.counters["scans_produced"] = static_cast<double>(produced);
    state.counters["passes"] = static_cast<double>(passes);
    state.counters["lost_scans"] = static_cast<double>(lost);
    state.counters["scans_per_s"] = static_cast<double>(produced) / static_cast<double>(seconds);
    state.counters["p50_us"] = pct(0.5);
    state.counters["p99_us"] = pct(0.99);
    state.counters["max_us"] = pct(1.0);
    shutdown_pru();
    pru_release();
    bench::remove_sandbox(box);
}
BENCHMARK(BM_Acquisition500Hz)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::run_timed_benchmarks(argc, argv, &seconds); }

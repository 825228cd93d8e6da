// The simulated acquisition at 500 scans/s with the per-scan pass behind
// it, and in the same run a bare timer loop of the same period on a thread
// of its own: what the platform's timers alone give.
//
// Per wake-up of the pass the latency is taken from the oldest event still
// pending (the one the pass should have served first; events merged into
// one wake-up hide nothing), split into
//   producer lateness  the simulated program's own: raised minus due,
//   wake-up            the consumer's: woken minus raised,
//   latency            end of the pass minus raised.
// The bare loop's lateness (woken minus due) is the baseline: a wake-up of
// it a whole period late or more is a scan the platform alone would have
// merged into the next one. "lost_beyond_platform_per_1000" is the pass's
// share of merged scans minus that share of the bare loop.
//
//   bench_acquisition [--seconds=S]     (60 s by default)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "measurement/algorithms.h"
#include "platform/prussdrv.h"

namespace {

long seconds = 60;
constexpr int64_t kPeriodNs = 2000000;   // 500 Hz

int64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleep_until_ns(int64_t t_ns) {
    struct timespec ts{static_cast<time_t>(t_ns / 1000000000), static_cast<long>(t_ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// Sorted copy's percentile, in microseconds.
double pct_us(std::vector<int64_t>& v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))]) / 1000.0;
}

// The platform's baseline: sleep to each due time of the period, note how
// late the wake-up came.
void bare_timer_loop(const std::atomic<bool>& stop, std::vector<int64_t>& lateness) {
    int64_t due = now_ns();
    while (!stop.load()) {
        due += kPeriodNs;
        sleep_until_ns(due);
        lateness.push_back(now_ns() - due);
    }
}

void BM_Acquisition500Hz(benchmark::State& state) {
    const std::string box = bench::make_sandbox();
    set_num_channels(3);
    pru_sim_set_scene(bench::two_stripe_road(false));
    pru_startup(false);
    set_lasers_on_off(1);
    for (uint32_t c = 0; c < 3; ++c) write_pwm_tbprd(c, 50000);   // 25 MHz / 50000 = 500 Hz
    pru0_reset_pass_state();
    const size_t expected = static_cast<size_t>(seconds) * 600;
    std::vector<int64_t> latency, wake_up, producer, baseline;
    latency.reserve(expected);
    wake_up.reserve(expected);
    producer.reserve(expected);
    baseline.reserve(expected);
    uint64_t passes = 0, merged = 0, produced = 0, untimed = 0;
    for (auto _ : state) {
        prussdrv_pru_wait_event(PRU_EVTOUT_0);   // drop an event already pending
        std::atomic<bool> stop{false};
        std::thread bare(bare_timer_loop, std::cref(stop), std::ref(baseline));
        const uint64_t first = pru_sim_scans_produced();
        const int64_t end = now_ns() + seconds * 1000000000LL;
        while (now_ns() < end) {
            const int n = prussdrv_pru_wait_event(PRU_EVTOUT_0);
            const int64_t woken = now_ns();
            prussdrv_pru_clear_event(PRU_EVTOUT_0, 19);
            const uint64_t last = prussdrv_sim_events_taken(PRU_EVTOUT_0);
            if (n > 1) merged += static_cast<uint64_t>(n - 1);
            pru0_pass();
            ++passes;
            const int64_t done = now_ns();
            int64_t due = 0, raised = 0;
            for (uint64_t e = last - static_cast<uint64_t>(n) + 1; e <= last; ++e) {
                if (!prussdrv_sim_event_times(PRU_EVTOUT_0, e, &due, &raised)) {
                    ++untimed;
                    continue;
                }
                producer.push_back(raised - due);
                if (e == last - static_cast<uint64_t>(n) + 1) {   // the oldest pending
                    wake_up.push_back(woken - raised);
                    latency.push_back(done - raised);
                }
            }
        }
        stop = true;
        bare.join();
        produced = pru_sim_scans_produced() - first;
    }
    const auto bare_missed = static_cast<double>(
        std::count_if(baseline.begin(), baseline.end(), [](int64_t late) { return late >= kPeriodNs; }));
    const double lost_per_1000 = produced ? 1000.0 * static_cast<double>(merged) / static_cast<double>(produced) : 0.0;
    const double bare_per_1000 = baseline.empty() ? 0.0 : 1000.0 * bare_missed / static_cast<double>(baseline.size());
    state.counters["scans_produced"] = static_cast<double>(produced);
    state.counters["passes"] = static_cast<double>(passes);
    state.counters["lost_scans"] = static_cast<double>(merged);   // merged into a later wake-up
    state.counters["untimed_events"] = static_cast<double>(untimed);
    state.counters["scans_per_s"] = static_cast<double>(produced) / static_cast<double>(seconds);
    state.counters["latency_p50_us"] = pct_us(latency, 0.5);
    state.counters["latency_p99_us"] = pct_us(latency, 0.99);
    state.counters["latency_max_us"] = pct_us(latency, 1.0);
    state.counters["wakeup_p50_us"] = pct_us(wake_up, 0.5);
    state.counters["wakeup_p99_us"] = pct_us(wake_up, 0.99);
    state.counters["wakeup_max_us"] = pct_us(wake_up, 1.0);
    state.counters["producer_late_p50_us"] = pct_us(producer, 0.5);
    state.counters["producer_late_p99_us"] = pct_us(producer, 0.99);
    state.counters["producer_late_max_us"] = pct_us(producer, 1.0);
    state.counters["bare_timer_p50_us"] = pct_us(baseline, 0.5);
    state.counters["bare_timer_p99_us"] = pct_us(baseline, 0.99);
    state.counters["bare_timer_max_us"] = pct_us(baseline, 1.0);
    state.counters["lost_per_1000"] = lost_per_1000;
    state.counters["bare_timer_missed_per_1000"] = bare_per_1000;
    state.counters["lost_beyond_platform_per_1000"] = lost_per_1000 - bare_per_1000;
    shutdown_pru();
    pru_release();
    bench::remove_sandbox(box);
}
BENCHMARK(BM_Acquisition500Hz)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::run_timed_benchmarks(argc, argv, &seconds); }

// The whole daemon recording: a fresh sandbox with the simulated stick, the
// simulated receiver driving at 20 m/s and simulated measurement data (one
// scan every 2.5 ms, 400 scans/s), a record every metre (20 records/s). Over
// the measured span it reports processor time per minute of recording and
// as a share of one core, from each thread's own nanosecond accounting
// (/proc/<pid>/task/<tid>/schedstat), counted apart:
//   daemon      the daemon's own threads,
//   sim_pru     the simulated PRU programs, threads of the daemon's process
//               here ("sim_pru0", "sim_pru1"; every "sim_" thread counts
//               here); on the instrument they are the PRUs,
//   receiver    the simulated receiver (tools/ubx-sim), a process of its own;
// and the daemon's peak resident memory, the scan rate seen on the plot
// stream (a record every 16 scans) and the data records written.
//
//   bench_recording [--seconds=S]     (60 s by default)
#include <benchmark/benchmark.h>

#include <string>
#include <thread>
#include <unistd.h>

#include "bench_support.h"
#include "harness.h"

using namespace std::chrono_literals;

namespace {

using namespace bench;

long seconds = 60;

void BM_RecordingWholeDaemon(benchmark::State& state) {
    harness::Sandbox box;
    harness::prepare_recording_sandbox(box);
    harness::Receiver rx(box, {"--speed", "20", "--start", "2024-05-01 10:00:00"});
    harness::Daemon d(box, {}, box.path("sim/bin"));
    if (!harness::wait_until([&] { return test_support::contains(d.stdout_text(), "Ports Ready"); }, 30s) ||
        !harness::wait_until([&] { return logged(box, "Successful GPS Odometer parse read"); }, 30s)) {
        state.SkipWithError("the daemon did not come up with a GPS fix");
        return;
    }
    harness::set_props("{\"RDSI\": 0.001, \"RCCO\": 2}");
    if (!harness::wait_until([&] { return logged(box, "to Recording_State_Active"); }, 5s)) {
        state.SkipWithError("the recording did not start");
        return;
    }
    const int plot = harness::plot_socket();
    harness::plot_subscribe(plot);
    harness::plot_receive_for(plot, 1s);   // settle

    const pid_t receiver = child_named("ubx-sim");
    split_time_t daemon_time;
    double receiver_s = 0;
    size_t plot_records = 0;
    for (auto _ : state) {
        const auto before = thread_times(d.pid());
        const uint64_t rx_before = receiver > 0 ? process_ns(receiver) : 0;
        plot_records = harness::plot_receive_for(plot, std::chrono::seconds(seconds)).size();
        daemon_time = split_times(before, thread_times(d.pid()));
        receiver_s = receiver > 0 ? static_cast<double>(process_ns(receiver) - rx_before) * 1e-9 : -1.0;
    }
    close(plot);
    const long peak_kb = status_kb(d.pid(), "VmHWM");
    harness::set_props("{\"RCCO\": 0}");
    harness::wait_until([&] { return logged(box, "Data Recording Stopped"); }, 5s);
    std::this_thread::sleep_for(1s);   // the writer's last cycle
    d.quit(25s);

    const double minutes = static_cast<double>(seconds) / 60.0;
    const double span = static_cast<double>(seconds);
    state.counters["daemon_cpu_s_per_min"] = daemon_time.own_s / minutes;
    state.counters["daemon_core_percent"] = daemon_time.own_s * 100.0 / span;
    state.counters["sim_pru_core_percent"] = daemon_time.sim_s * 100.0 / span;
    state.counters["receiver_core_percent"] = receiver_s * 100.0 / span;
    state.counters["threads_ended"] = daemon_time.ended;
    state.counters["peak_rss_MB"] = static_cast<double>(peak_kb) / 1024.0;
    state.counters["scans_per_s"] = 16.0 * static_cast<double>(plot_records) / static_cast<double>(seconds);
    state.counters["records"] = static_cast<double>(records_written(box));
}
BENCHMARK(BM_RecordingWholeDaemon)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::run_timed_benchmarks(argc, argv, &seconds); }

// The whole instrument recording on a simulated road, measuring (data
// simulate mode 0) on a three-channel unit with everything running: the
// scanners found their resonance and locked, the head homed and levels
// (SLAL 1), the lasers at temperature under their control, the receiver
// driving at 20 m/s, video from the simulated camera through the recorder
// runner, and the status log at `--status-rate` rows a minute (60 by
// default). Once the recording runs it measures a steady span of
// `--seconds` (60 by default) and reports, from each thread's nanosecond
// accounting (/proc/<pid>/task/<tid>/schedstat), as shares of one core:
//   daemon     the daemon's own threads (every thread of its process whose
//              name does not start with "sim_"),
//   sim        the simulated instrument's threads inside the daemon's
//              process: "sim_pru0" (the acquisition program), "sim_pru1"
//              (the motor program), "sim_lasers" (the laser controllers);
//              on the instrument these are the PRUs and other boxes,
//   peers      the simulated peers, processes of their own: ubx-sim,
//              camera-sim, recorder-runner and the recorder it starts,
//   commands   the processes the daemon runs (translators and the like);
// and the daemon's peak resident memory (VmHWM), the data records written
// and the scans per second seen on the plot stream (a record every 16
// scans). For scale, a bare loop on the recording sampler's pace (an
// absolute sleep of 2 ms, no work) runs on a thread of the benchmark's own
// over the same span: its time per wake-up is what a wake-up costs on this
// machine, and that cost times the daemon threads' wake-ups per second
// (their time slices) is the floor of the daemon's figure, the part no
// work saved inside the daemon could remove. The time and time slices
// (wake-ups) of each thread of the daemon's process are printed on standard
// error.
// The floor in the same run is the sleeping twin (floors::SleepingTwin):
// for each of the daemon's own threads that woke during the settling
// seconds, a thread of the benchmark that only sleeps at the same pace, the
// per-scan thread "vrel_pru0" at one wake-up per scan (scans/s from the plot
// stream). It runs over the measured span beside the daemon:
// `twin_core_percent` is its time, `daemon_to_twin` the ratio; each twin
// thread's time goes to standard error beside its daemon thread's.
// The twin does no I/O. Of the I/O the daemon must do, the data pump's
// sends are the largest, a record-sized datagram to the client per record;
// floors::PumpSends measures what they cost on this machine at the pump's
// record rate, over the same span: `pump_sends_core_percent`, and
// `daemon_to_twin_and_sends` the daemon's time over the twin's and theirs.
//
//   bench_drive [--seconds=S] [--status-rate=N]
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "core/common.h"
#include "remote/data_pumper.h"

#include "bench_support.h"
#include "floors.h"
#include "harness.h"

using namespace std::chrono_literals;

namespace {

using namespace bench;
using test_support::contains;
using test_support::count_of;

long seconds = 60;
long status_rate = 60;

// The bare loop: wait_period's absolute sleep of 2 ms, nothing else, on a
// thread named "bare_loop" while it runs.
class BareLoop {
public:
    BareLoop()
        : thread_([this] {
              pthread_setname_np(pthread_self(), "bare_loop");
              struct timespec stamp = monotonic_now();
              while (!stop_.load()) wait_period(&stamp, 2000);
          }) {}
    ~BareLoop() {
        stop_.store(true);
        thread_.join();
    }
    BareLoop(const BareLoop&) = delete;
    BareLoop& operator=(const BareLoop&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

thread_time_t bare_loop_time() {
    for (const auto& [tid, t] : thread_times(getpid()))
        if (t.name == "bare_loop") return t;
    return {};
}

double sum(const std::map<std::string, double>& by_name) {
    double s = 0;
    for (const auto& [name, v] : by_name) s += v;
    return s;
}

void BM_DriveModeZero(benchmark::State& state) {
    harness::Sandbox box;
    harness::Mode0Options options;   // the drive test's road and unit, at 20 m/s
    options.status_rate = static_cast<int>(status_rate);
    options.speed = 20;
    options.at_temperature = true;
    harness::Mode0Drive drive;
    harness::start_mode0_drive(box, &drive, options);
    static std::string failure;   // outlives the run's report
    const auto fail = [&](const std::string& why) {
        failure = why;
        fprintf(stderr, "%s\n%s\n", why.c_str(), box.log().c_str());
        state.SkipWithError(failure.c_str());
    };
    if (!drive.failed.empty()) return fail("the drive did not start: " + drive.failed);
    harness::Daemon& d = *drive.daemon;
    const int plot = harness::plot_socket();
    harness::plot_subscribe(plot);
    // Settle: the video starts, the first records are written; the paces of
    // the daemon's threads are taken for the twin meanwhile.
    const auto settle_before = thread_times(d.pid());
    const auto settle_start = std::chrono::steady_clock::now();
    const size_t settle_records = harness::plot_receive_for(plot, 5s).size();
    const double settle_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - settle_start).count();
    const split_time_t settle = split_times(settle_before, thread_times(d.pid()));
    std::vector<floors::SleepingTwin::pace_t> paces;
    for (const auto& [name, t] : settle.by_name) {
        if (simulation_thread(name) || t.second == 0) continue;
        const double per_second =
            name == "vrel_pru0" ? 16.0 * static_cast<double>(settle_records) / settle_s : static_cast<double>(t.second) / settle_s;
        paces.push_back({name, per_second});
    }
    if (!contains(box.read("sim/recorder.log"), "recorder start")) {
        close(plot);
        return fail("the video recorder did not start");
    }

    split_time_t own;
    std::map<std::string, double> peers, commands;
    size_t plot_records = 0;
    BareLoop bare;
    floors::SleepingTwin twin(paces);
    floors::PumpSends pump_sends(static_cast<double>(settle_records) / settle_s, kPlotRecordSize);
    std::this_thread::sleep_for(100ms);
    thread_time_t bare_time;
    split_time_t twin_time;
    for (auto _ : state) {
        const auto twin_before = thread_times(getpid());
        const thread_time_t bare_before = bare_loop_time();
        const auto threads_before = thread_times(d.pid());
        const auto peers_before = process_times_below(getpid(), d.pid());
        const auto commands_before = process_times_below(d.pid(), 0);
        plot_records = harness::plot_receive_for(plot, std::chrono::seconds(seconds)).size();
        own = split_times(threads_before, thread_times(d.pid()));
        peers = process_seconds(peers_before, process_times_below(getpid(), d.pid()));
        commands = process_seconds(commands_before, process_times_below(d.pid(), 0));
        twin_time = split_times(twin_before, thread_times(getpid()));
        bare_time = bare_loop_time();
        bare_time.ns -= bare_before.ns;
        bare_time.slices -= bare_before.slices;
    }
    close(plot);
    const long peak_kb = status_kb(d.pid(), "VmHWM");
    const bool levelling = harness::get_value("SLAL") == "1";
    harness::set_props("{\"RCCO\": 0}");
    harness::wait_until([&] { return logged(box, "Data Recording Stopped"); }, 10s);
    std::this_thread::sleep_for(1s);   // the writer's last cycle
    const size_t status_rows = count_of(box.read("sim/usb/Vantorel_Log/status"), "\n");
    d.quit(40s);

    const double span = static_cast<double>(seconds);
    double twin_s = 0;
    for (const auto& [name, t] : twin_time.by_name)
        if (floors::SleepingTwin::is_twin(name)) twin_s += t.first;
    for (const auto& [name, t] : own.by_name) {
        fprintf(stderr, "  %-20s %7.3f %% of one core, %7.1f time slices/s%s", name.c_str(), t.first * 100.0 / span,
                static_cast<double>(t.second) / span, simulation_thread(name) ? "  (simulated instrument)" : "");
        const auto twin_thread = twin_time.by_name.find(floors::SleepingTwin::thread_name(name));
        if (twin_thread != twin_time.by_name.end())
            fprintf(stderr, "; twin %7.3f %%, %7.1f/s", twin_thread->second.first * 100.0 / span,
                    static_cast<double>(twin_thread->second.second) / span);
        fprintf(stderr, "\n");
    }
    for (const auto& [name, s] : peers) fprintf(stderr, "  %-20s %7.3f %% (peer process)\n", name.c_str(), s * 100.0 / span);
    for (const auto& [name, s] : commands) fprintf(stderr, "  %-20s %7.3f %% (run by the daemon)\n", name.c_str(), s * 100.0 / span);
    if (!levelling) state.SkipWithError("automatic levelling went off during the span");

    state.counters["daemon_core_percent"] = own.own_s * 100.0 / span;
    state.counters["twin_core_percent"] = twin_s * 100.0 / span;
    state.counters["daemon_to_twin"] = twin_s > 0 ? own.own_s / twin_s : 0.0;
    const auto thread_s = [&](const char* name) {
        const auto t = twin_time.by_name.find(name);
        return t == twin_time.by_name.end() ? 0.0 : t->second.first;
    };
    const double sends_s = thread_s(floors::PumpSends::kSending) - thread_s(floors::PumpSends::kSleeping);
    state.counters["pump_sends_core_percent"] = sends_s * 100.0 / span;
    state.counters["daemon_to_twin_and_sends"] = twin_s + sends_s > 0 ? own.own_s / (twin_s + sends_s) : 0.0;
    state.counters["sim_core_percent"] = own.sim_s * 100.0 / span;
    state.counters["peers_core_percent"] = sum(peers) * 100.0 / span;
    state.counters["commands_core_percent"] = sum(commands) * 100.0 / span;
    state.counters["threads_ended"] = own.ended;
    const double wakeup_us = bare_time.slices > 0 ? static_cast<double>(bare_time.ns) * 1e-3 / static_cast<double>(bare_time.slices) : 0.0;
    const double daemon_wakeups = static_cast<double>(own.own_slices) / span;
    state.counters["daemon_wakeups_per_s"] = daemon_wakeups;
    state.counters["bare_us_per_wakeup"] = wakeup_us;
    state.counters["daemon_floor_core_percent"] = wakeup_us * daemon_wakeups * 1e-4;
    state.counters["peak_rss_MB"] = static_cast<double>(peak_kb) / 1024.0;
    state.counters["scans_per_s"] = 16.0 * static_cast<double>(plot_records) / span;
    state.counters["records"] = static_cast<double>(records_written(box, options.description));
    state.counters["status_rows"] = static_cast<double>(status_rows);
}
BENCHMARK(BM_DriveModeZero)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (strncmp(argv[i], "--status-rate=", 14) == 0) status_rate = strtol(argv[i] + 14, nullptr, 10);
    return bench::run_timed_benchmarks(argc, argv, &seconds);
}

// The whole daemon recording: a fresh sandbox with the simulated stick, the
// simulated receiver driving at 20 m/s and simulated measurement data (one
// scan every 2.5 ms, 400 scans/s), a record every metre (20 records/s). Over
// the measured span it reports the daemon's processor time (all threads,
// user + system) per minute of recording and as a share of one core, its
// peak resident memory, the scan rate seen on the plot stream (a record
// every 16 scans) and the data records written.
//
//   bench_recording [--seconds=S]     (60 s by default)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "bench_support.h"
#include "harness.h"

using namespace std::chrono_literals;

namespace {

long seconds = 60;

// A line "Name:   value kB" of /proc/<pid>/status, in kB.
long status_kb(pid_t pid, const char* name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string key = std::string(name) + ":";
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    return 0;
}

bool logged(const harness::Sandbox& box, const char* what) { return test_support::contains(box.log(), what); }

// Data records in the recording's data file (the lines after its 27 header lines).
long records_written(const harness::Sandbox& box) {
    long records = 0;
    for (const std::string& n : harness::data_file_names(box)) {
        const std::string text = box.read("sim/usb/Vantorel_Data/" + n);
        records += std::max(0L, static_cast<long>(std::count(text.begin(), text.end(), '\n')) - 27);
    }
    return records;
}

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

    double cpu = 0;
    size_t plot_records = 0;
    for (auto _ : state) {
        const double before = harness::cpu_seconds(d.pid());
        plot_records = harness::plot_receive_for(plot, std::chrono::seconds(seconds)).size();
        cpu = harness::cpu_seconds(d.pid()) - before;
    }
    close(plot);
    const long peak_kb = status_kb(d.pid(), "VmHWM");
    harness::set_props("{\"RCCO\": 0}");
    harness::wait_until([&] { return logged(box, "Data Recording Stopped"); }, 5s);
    std::this_thread::sleep_for(1s);   // the writer's last cycle
    d.quit(25s);

    const double minutes = static_cast<double>(seconds) / 60.0;
    state.counters["cpu_s_per_min"] = cpu / minutes;
    state.counters["core_percent"] = cpu * 100.0 / static_cast<double>(seconds);
    state.counters["peak_rss_MB"] = static_cast<double>(peak_kb) / 1024.0;
    state.counters["scans_per_s"] = 16.0 * static_cast<double>(plot_records) / static_cast<double>(seconds);
    state.counters["records"] = static_cast<double>(records_written(box));
}
BENCHMARK(BM_RecordingWholeDaemon)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::run_timed_benchmarks(argc, argv, &seconds); }

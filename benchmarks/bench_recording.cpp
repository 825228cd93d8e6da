// The whole daemon recording: a fresh sandbox with the simulated stick, the
// simulated receiver driving at 20 m/s and simulated measurement data (one
// scan every 2.5 ms, 400 scans/s), a record every metre (20 records/s). Over
// the measured span it reports processor time per minute of recording and
// as a share of one core, from each thread's own nanosecond accounting
// (/proc/<pid>/task/<tid>/schedstat), counted apart:
//   daemon      the daemon's own threads,
//   sim_pru     the simulated PRU programs, threads of the daemon's process
//               here ("sim_pru0", "sim_pru1"); on the instrument they are
//               the PRUs,
//   receiver    the simulated receiver (tools/ubx-sim), a process of its own;
// and the daemon's peak resident memory, the scan rate seen on the plot
// stream (a record every 16 scans) and the data records written.
//
//   bench_recording [--seconds=S]     (60 s by default)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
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

// Nanoseconds on a processor of each live thread of a process, by thread
// id, with the thread's name.
struct thread_time_t {
    std::string name;
    uint64_t ns = 0;
};
std::map<std::string, thread_time_t> thread_times(pid_t pid) {
    std::map<std::string, thread_time_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        thread_time_t t;
        std::ifstream comm(e.path() / "comm");
        std::getline(comm, t.name);
        std::ifstream sched(e.path() / "schedstat");
        if (!(sched >> t.ns)) continue;
        out[e.path().filename()] = t;
    }
    return out;
}

// Processor nanoseconds of the threads between two snapshots, split into the
// simulated PRU programs' threads and the rest; a thread that ended in
// between is counted in `ended` (its time is lost to both).
struct split_time_t {
    double own_s = 0, sim_s = 0;
    int ended = 0;
};
split_time_t split_times(const std::map<std::string, thread_time_t>& before,
                         const std::map<std::string, thread_time_t>& after) {
    split_time_t r;
    for (const auto& [tid, t] : after) {
        const auto b = before.find(tid);
        const uint64_t ns = t.ns - (b != before.end() ? b->second.ns : 0);
        (t.name.rfind("sim_pru", 0) == 0 ? r.sim_s : r.own_s) += static_cast<double>(ns) * 1e-9;
    }
    for (const auto& [tid, t] : before)
        if (after.find(tid) == after.end()) ++r.ended;
    return r;
}

// The pid of this process's child named `name`, or -1.
pid_t child_named(const char* name) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string stat = test_support::read_file(e.path() / "stat");
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
        if (stat.substr(open + 1, close - open - 1) != name) continue;
        if (std::atol(stat.c_str() + close + 4) == getpid()) return std::atoi(stat.c_str());   // field 4: the parent
    }
    return -1;
}

uint64_t process_ns(pid_t pid) {
    uint64_t ns = 0;
    for (const auto& [tid, t] : thread_times(pid)) ns += t.ns;
    return ns;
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

// Shared set-up of the benchmarks: a throw-away sandbox and the PRU runtime
// on the simulated programs.
#pragma once

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "app/wiring.h"
#include "core/conf_hardware.h"
#include "harness.h"
#include "measurement/pru_control.h"
#include "platform/host.h"
#include "pru/pru_runtime.h"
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
// thread, for `channels` channels over the two-stripe road, with the hooks
// the daemon installs; and its end, with the sandbox.
inline void start_pru_on_road(uint32_t channels) {
    install_hooks();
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

// --- The whole daemon as a process: processor time and memory from /proc ---

// A line "Name:   value kB" of /proc/<pid>/status, in kB.
inline long status_kb(pid_t pid, const char* name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string key = std::string(name) + ":";
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    return 0;
}

// Nanoseconds on a processor of each live thread of a process, by thread
// id, with the thread's name and how many times it was put on a processor
// (/proc/<pid>/task/<tid>/schedstat: run time, wait time, time slices).
struct thread_time_t {
    std::string name;
    uint64_t ns = 0;
    uint64_t slices = 0;
};
inline std::map<std::string, thread_time_t> thread_times(pid_t pid) {
    std::map<std::string, thread_time_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        thread_time_t t;
        std::ifstream comm(e.path() / "comm");
        std::getline(comm, t.name);
        std::ifstream sched(e.path() / "schedstat");
        uint64_t waited = 0;
        if (!(sched >> t.ns >> waited >> t.slices)) continue;
        out[e.path().filename()] = t;
    }
    return out;
}

// The simulated instrument's threads inside the daemon's process are named
// "sim_..." (the PRU programs, the laser controllers); every other thread is
// the daemon's own.
inline bool simulation_thread(const std::string& name) { return name.rfind("sim_", 0) == 0; }

// Processor seconds of the threads between two snapshots, split into the
// simulated instrument's threads and the daemon's own, with the time and
// the time slices of each thread name; a thread that ended in between is
// counted in `ended` (its time is lost to both).
struct split_time_t {
    double own_s = 0, sim_s = 0;
    uint64_t own_slices = 0;
    int ended = 0;
    std::map<std::string, std::pair<double, uint64_t>> by_name;
};
inline split_time_t split_times(const std::map<std::string, thread_time_t>& before,
                                const std::map<std::string, thread_time_t>& after) {
    split_time_t r;
    for (const auto& [tid, t] : after) {
        const auto b = before.find(tid);
        const double s = static_cast<double>(t.ns - (b != before.end() ? b->second.ns : 0)) * 1e-9;
        (simulation_thread(t.name) ? r.sim_s : r.own_s) += s;
        const uint64_t slices = t.slices - (b != before.end() ? b->second.slices : 0);
        r.by_name[t.name].first += s;
        r.by_name[t.name].second += slices;
        if (!simulation_thread(t.name)) r.own_slices += slices;
    }
    for (const auto& [tid, t] : before)
        if (after.find(tid) == after.end()) ++r.ended;
    return r;
}

// Fields of /proc/<pid>/stat after the name: [0] is field 3 (the state).
inline std::vector<std::string> stat_fields(pid_t pid, std::string* name = nullptr) {
    const std::string stat = test_support::read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) return {};
    if (name) *name = stat.substr(open + 1, close - open - 1);
    return test_support::split(stat.substr(close + 2), ' ');
}

// The live processes below `root` (children, their children, ...), with
// their names.
inline std::map<pid_t, std::string> descendants(pid_t root) {
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const pid_t pid = std::atoi(e.path().filename().c_str());
        std::string name;
        const std::vector<std::string> f = stat_fields(pid, &name);
        if (pid <= 0 || f.size() < 2) continue;
        parent[pid] = std::atoi(f[1].c_str());
        names[pid] = name;
    }
    std::map<pid_t, std::string> out;
    for (const auto& [pid, name] : names)
        for (pid_t p = parent[pid]; p > 1; p = parent.count(p) ? parent[p] : 0)
            if (p == root) {
                out[pid] = name;
                break;
            }
    return out;
}

// The pid of this process's child named `name`, or -1.
inline pid_t child_named(const char* name) {
    for (const auto& [pid, n] : descendants(getpid()))
        if (n == name && std::atoi(stat_fields(pid)[1].c_str()) == getpid()) return pid;
    return -1;
}

// Processor nanoseconds of a process: its live threads, plus its ended
// children it has waited for (cutime + cstime, in clock ticks).
inline uint64_t process_ns(pid_t pid) {
    uint64_t ns = 0;
    for (const auto& [tid, t] : thread_times(pid)) ns += t.ns;
    const std::vector<std::string> f = stat_fields(pid);
    if (f.size() > 14) {
        const double ticks = std::atof(f[13].c_str()) + std::atof(f[14].c_str());
        ns += static_cast<uint64_t>(ticks * 1e9 / static_cast<double>(sysconf(_SC_CLK_TCK)));
    }
    return ns;
}

// Processor seconds, by name, of the processes below `root` other than
// `skip` and those below it, between two snapshots of process_ns; a process
// seen only in the second counts whole.
using process_times_t = std::map<pid_t, std::pair<std::string, uint64_t>>;
inline process_times_t process_times_below(pid_t root, pid_t skip) {
    const std::map<pid_t, std::string> skipped = descendants(skip);
    process_times_t out;
    for (const auto& [pid, name] : descendants(root))
        if (pid != skip && !skipped.count(pid)) out[pid] = {name, process_ns(pid)};
    return out;
}
inline std::map<std::string, double> process_seconds(const process_times_t& before, const process_times_t& after) {
    std::map<std::string, double> out;
    for (const auto& [pid, t] : after) {
        const auto b = before.find(pid);
        const uint64_t was = b != before.end() && b->second.first == t.first ? b->second.second : 0;
        out[t.first] += static_cast<double>(t.second - std::min(was, t.second)) * 1e-9;
    }
    return out;
}

inline bool logged(const harness::Sandbox& box, const char* what) {
    return test_support::contains(box.log(), what);
}

// Data records in the data files of file description `description` (the
// lines after their 27 header lines).
inline long records_written(const harness::Sandbox& box, const std::string& description = "File_Name") {
    long records = 0;
    for (const std::string& n : harness::data_file_names(box, description)) {
        const std::string text = box.read("sim/usb/Vantorel_Data/" + n);
        records += std::max(0L, static_cast<long>(std::count(text.begin(), text.end(), '\n')) - 27);
    }
    return records;
}

}  // namespace bench

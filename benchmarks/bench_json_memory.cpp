// Memory of the JSON ports' buffers, and whether the daemon gives it back.
// The daemon starts in a fresh sandbox; once it has run --settle seconds
// its resident memory is the floor (idle_MB). Then each JSON port (55552,
// 55553) is filled: 64 loopback addresses, 4 connections each (the most
// one address may hold), every connection holding an unfinished request of
// 63 kB (just under the refusal's bound). held_MB is the resident memory
// while they hold it. Every connection then closes, and left_MB is the
// resident memory 15 s later; left_over_idle_MB what it holds beyond the
// idle daemon, and ratio left over idle.
//
//   bench_json_memory [--settle=S]     (10 s by default)
//
// VANTOREL_BIN names another daemon binary to measure (an older build).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_support.h"
#include "harness.h"

using namespace std::chrono_literals;

namespace {

using namespace bench;

long settle_s = 10;
constexpr int kAddresses = 64;
constexpr int kPerAddress = 4;
constexpr size_t kUnfinished = 63 * 1024;

double rss_mb(pid_t pid) { return static_cast<double>(status_kb(pid, "VmRSS")) / 1024.0; }

// Resident memory once it has stopped growing for half a second (at most
// 4 s, before the daemon's deadline for a whole request drops them).
double rss_when_steady(pid_t pid) {
    double last = rss_mb(pid);
    auto steady_since = std::chrono::steady_clock::now();
    const auto end = steady_since + 4s;
    while (std::chrono::steady_clock::now() < end && std::chrono::steady_clock::now() - steady_since < 500ms) {
        std::this_thread::sleep_for(50ms);
        const double now = rss_mb(pid);
        if (now > last + 0.05) steady_since = std::chrono::steady_clock::now();
        last = std::max(last, now);
    }
    return last;
}

void BM_JsonPortBuffers(benchmark::State& state) {
    harness::Sandbox box;
    harness::Daemon d(box, {}, box.path("sim/bin"));
    if (!harness::wait_until([&] { return test_support::contains(d.stdout_text(), "Ports Ready"); }, 30s)) {
        state.SkipWithError("the daemon did not come up");
        return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(settle_s));
    double idle = 0, held = 0, left = 0;
    int connections = 0;
    const std::string unfinished = R"({"requestProps": [")" + std::string(kUnfinished, 'x');
    for (auto _ : state) {
        idle = rss_mb(d.pid());
        std::vector<int> fds;
        for (uint16_t port : {uint16_t{55552}, uint16_t{55553}}) {
            for (int a = 0; a < kAddresses; ++a) {
                const std::string address = "127.0.1." + std::to_string(a + 1);
                for (int k = 0; k < kPerAddress; ++k) {
                    const int fd = test_support::connect_loopback(port, 0, address.c_str());
                    if (fd < 0) continue;
                    fds.push_back(fd);
                    test_support::send_all(fd, unfinished);
                }
            }
        }
        connections = static_cast<int>(fds.size());
        held = rss_when_steady(d.pid());
        for (int fd : fds) close(fd);
        std::this_thread::sleep_for(15s);
        left = rss_mb(d.pid());
    }
    d.quit(25s);
    state.counters["connections"] = connections;
    state.counters["idle_MB"] = idle;
    state.counters["held_MB"] = held;
    state.counters["left_MB"] = left;
    state.counters["left_over_idle_MB"] = left - idle;
    state.counters["ratio"] = left / idle;
}
BENCHMARK(BM_JsonPortBuffers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (strncmp(argv[i], "--settle=", 9) == 0) settle_s = std::max(0L, strtol(argv[i] + 9, nullptr, 10));
    return bench::run_google_benchmarks(argc, argv);
}

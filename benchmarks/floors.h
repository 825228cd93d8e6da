// The floors the benchmarks measure the daemon against, each run beside the
// daemon's own figure in the same run: the least work a job needs, or a
// program that only keeps the paces the job must keep.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include "platform/pru_shared_ram.h"
#include "pru/pru_runtime.h"

namespace floors {

// The per-scan pass's floor: read the samples of every channel's window
// once, as the pass must, and sum them (so the reads cannot be left out;
// the sum wraps, it only has to use every sample).
__attribute__((noinline)) inline uint32_t read_samples_once(uint32_t channels) {
    // Plain reads of the words, as the pass's block copy makes them.
    const auto* ddr = static_cast<const uint32_t*>(static_cast<const void*>(pru_ddr_area()));
    uint32_t sum = 0;
    for (uint32_t c = 0; c < channels; ++c) {
        const uint32_t* w = ddr + pru_ddr_index(c);
        for (uint32_t i = 0; i < kPruWindow; ++i) sum += w[i];
    }
    return sum;
}

// Runs the state's iterations of pass(), then as many floor loops over
// `channels` channels; returns the ratio of one pass to one floor loop and
// sets *floor_ns to one floor loop.
template <class State, class Pass>
double time_pass_and_floor(State& state, uint32_t channels, Pass pass, double* floor_ns) {
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) pass();
    const auto t1 = std::chrono::steady_clock::now();
    volatile uint32_t sum = 0;   // keeps the loops
    for (int64_t i = 0; i < static_cast<int64_t>(state.iterations()); ++i) sum = sum + read_samples_once(channels);
    const auto t2 = std::chrono::steady_clock::now();
    const auto iterations = static_cast<double>(state.iterations());
    const double ours_ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / iterations;
    *floor_ns = std::chrono::duration<double, std::nano>(t2 - t1).count() / iterations;
    return *floor_ns > 0 ? ours_ns / *floor_ns : 0.0;
}

// The floor loops of a callgrind run: `passes` of them.
inline void run_floor_loops(long passes, uint32_t channels) {
    uint32_t sum = 0;
    for (long i = 0; i < passes; ++i) sum += read_samples_once(channels);
    printf("%ld floor loops (sum %u)\n", passes, static_cast<unsigned>(sum));
}

// The sleeping twin: one thread per pace, each only sleeping to its next
// absolute deadline on CLOCK_MONOTONIC (as the daemon's paced loops do),
// named by thread_name so its time can be read apart.
class SleepingTwin {
public:
    struct pace_t {
        std::string name;
        double per_second;
    };
    // "tw_" and the daemon thread's name, cut to a thread name's 15
    // characters: short enough that "vrel_debug_in" and "vrel_debug_out"
    // keep twins of their own.
    static std::string thread_name(const std::string& daemon_thread) { return ("tw_" + daemon_thread).substr(0, 15); }
    static bool is_twin(const std::string& thread) { return thread.rfind("tw_", 0) == 0; }

    explicit SleepingTwin(const std::vector<pace_t>& paces) {
        for (const pace_t& p : paces) {
            if (p.per_second <= 0) continue;
            const long period_ns = static_cast<long>(1e9 / p.per_second);
            const std::string name = thread_name(p.name);
            threads_.emplace_back([this, period_ns, name] {
                pthread_setname_np(pthread_self(), name.c_str());
                struct timespec due;
                clock_gettime(CLOCK_MONOTONIC, &due);
                while (!stop_.load(std::memory_order_relaxed)) {
                    due.tv_nsec += period_ns;
                    while (due.tv_nsec >= 1000000000L) {
                        due.tv_nsec -= 1000000000L;
                        ++due.tv_sec;
                    }
                    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
                }
            });
        }
    }
    ~SleepingTwin() {
        stop_.store(true);
        for (std::thread& t : threads_) t.join();
    }
    SleepingTwin(const SleepingTwin&) = delete;
    SleepingTwin& operator=(const SleepingTwin&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

}  // namespace floors

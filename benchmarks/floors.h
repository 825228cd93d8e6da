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
#include <netinet/in.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/common.h"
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
// absolute deadline on CLOCK_MONOTONIC with the daemon's own wait_period,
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
            const auto period_us = static_cast<uint32_t>(1e6 / p.per_second);
            const std::string name = thread_name(p.name);
            threads_.emplace_back([this, period_us, name] {
                pthread_setname_np(pthread_self(), name.c_str());
                struct timespec due = monotonic_now();
                while (!stop_.load(std::memory_order_relaxed)) wait_period(&due, period_us);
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

// What the data pump's sends cost on this machine, which the sleeping twin
// leaves out: two threads at the pump's record pace, "fl_sends" doing per
// wake-up what the pump does per record (a receive that does not wait, for a
// new destination, then one record-sized datagram to a receiver on loopback
// that waits in recv, as the client does) and "fl_sleeps" only sleeping.
// The first's time less the second's is the sends' cost, which no work saved
// inside the daemon can remove. The receiver's thread, "fl_receiver", is the
// client's side and counts in neither.
class PumpSends {
public:
    static constexpr const char* kSending = "fl_sends";
    static constexpr const char* kSleeping = "fl_sleeps";

    PumpSends(double records_per_second, size_t record_size) : record_(record_size) {
        from_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        to_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (from_ < 0 || to_ < 0 || bind(to_, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(to_, reinterpret_cast<struct sockaddr*>(&to_addr_), &len) != 0 ||
            bind(from_, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 || records_per_second <= 0)
            return;
        const auto period_us = static_cast<uint32_t>(1e6 / records_per_second);
        threads_.emplace_back([this] {
            pthread_setname_np(pthread_self(), "fl_receiver");
            std::vector<char> buf(record_.size());
            while (recv(to_, buf.data(), buf.size(), 0) > 0 && !stop_.load()) {}
        });
        threads_.emplace_back([this, period_us] { paced(kSending, period_us, true); });
        threads_.emplace_back([this, period_us] { paced(kSleeping, period_us, false); });
    }
    ~PumpSends() {
        stop_.store(true);
        if (!threads_.empty()) sendto(from_, "", 1, 0, reinterpret_cast<const struct sockaddr*>(&to_addr_), sizeof to_addr_);
        for (std::thread& t : threads_) t.join();
        if (from_ >= 0) close(from_);
        if (to_ >= 0) close(to_);
    }
    PumpSends(const PumpSends&) = delete;
    PumpSends& operator=(const PumpSends&) = delete;

private:
    void paced(const char* name, uint32_t period_us, bool send) {
        pthread_setname_np(pthread_self(), name);
        char in[4096];
        struct timespec due = monotonic_now();
        while (!stop_.load(std::memory_order_relaxed)) {
            if (send) {
                struct sockaddr_storage sender{};
                socklen_t sender_len = sizeof sender;
                recvfrom(from_, in, sizeof in, MSG_DONTWAIT, reinterpret_cast<struct sockaddr*>(&sender), &sender_len);
                sendto(from_, record_.data(), record_.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const struct sockaddr*>(&to_addr_), sizeof to_addr_);
            }
            wait_period(&due, period_us);
        }
    }

    std::vector<char> record_;
    int from_ = -1;
    int to_ = -1;
    struct sockaddr_in to_addr_{};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

}  // namespace floors

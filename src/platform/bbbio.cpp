/*
 * Simulates the GPIO banks in memory: each bank has a direction word, an output latch and an
 * enabled flag, all behind gpio_mutex. Every direction or level change goes through record_locked,
 * which keeps it in a bounded trace and, when a sandbox root exists, appends a line to a log file
 * that is flushed at most every 250 ms. Read-backs mask those words, and iolib_init and iolib_free
 * bracket the simulated laser controllers.
 */
#include "platform/bbbio.h"

#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>

#include "platform/host.h"
#include "sim/laser_sim.h"

namespace {

constexpr unsigned kBanks = 4;
// Once 8192 events are held, each new one drops the oldest.
constexpr size_t kTraceKeep = 8192;

std::mutex gpio_mutex;
uint32_t out_dir[kBanks];
uint32_t out_level[kBanks];
bool enabled[kBanks];
std::deque<bbbio_event_t> trace;
FILE* trace_file = nullptr;
// The file's lines lag the changes by at most this much while pins change,
// and are all written when the kit is freed.
constexpr int64_t kTraceFlushUs = 250000;
int64_t trace_flushed_us = 0;

int64_t now_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // E.g. 2 s and 500000000 ns give 2500000 µs.
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Caller holds gpio_mutex; kind indexes kinds below (0 low, 1 high, 2 direction).
void record_locked(unsigned bank, uint32_t mask, int kind) {
    bbbio_event_t e{now_us(), bank, mask, kind};
    trace.push_back(e);
    if (trace.size() > kTraceKeep) trace.pop_front();
    if (trace_file) {
        static const char* const kinds[] = {"low", "high", "dir"};
        fprintf(trace_file, "%lld %u 0x%08x %s\n", static_cast<long long>(e.t_us), bank,
                static_cast<unsigned>(mask), kinds[kind]);
        // On the board a pin change is a register write: the file takes
        // the lines a few times a second, not a system call for each.
        if (e.t_us - trace_flushed_us >= kTraceFlushUs) {
            fflush(trace_file);
            trace_flushed_us = e.t_us;
        }
    }
}

}  // namespace

int iolib_init() {
    {
        std::lock_guard<std::mutex> lock(gpio_mutex);
        // Opened in append mode, only while none is open and a sandbox root is set; without one,
        // changes are traced in memory only.
        if (!trace_file && !host_root().empty()) trace_file = fopen((host_root() + "/sim/gpio.log").c_str(), "a");
    }
    // The laser controllers follow the multiplexer pins: they come up with
    // the register kit, before the daemon opens their serial line.
    laser_sim_start();
    return 0;
}

int iolib_free() {
    // fclose writes the lines still buffered since the last flush.
    laser_sim_stop();
    std::lock_guard<std::mutex> lock(gpio_mutex);
    if (trace_file) fclose(trace_file);
    trace_file = nullptr;
    return 0;
}

uint32_t BBBIO_GPIO_get_output_on(unsigned bank, uint32_t mask) { return BBBIO_GPIO_get(bank, mask); }

int BBBIO_sys_Enable_GPIO(unsigned bank) {
    if (bank >= kBanks) return -1;
    std::lock_guard<std::mutex> lock(gpio_mutex);
    enabled[bank] = true;
    return 0;
}

int BBBIO_GPIO_set_dir(unsigned bank, uint32_t inset, uint32_t outset) {
    if (bank >= kBanks) return -1;
    std::lock_guard<std::mutex> lock(gpio_mutex);
    // E.g. outputs 0x0F, inset 0x03, outset 0x10 give 0x1C; the event stores this whole output
    // word, not the change.
    out_dir[bank] = (out_dir[bank] & ~inset) | outset;
    record_locked(bank, out_dir[bank], 2);
    return 0;
}

void BBBIO_GPIO_high(unsigned bank, uint32_t mask) {
    if (bank >= kBanks) return;
    std::lock_guard<std::mutex> lock(gpio_mutex);
    // The latch changes whatever the direction; bbbio_pins_high applies the direction when the
    // pins are read.
    out_level[bank] |= mask;
    record_locked(bank, mask, 1);
}

void BBBIO_GPIO_low(unsigned bank, uint32_t mask) {
    if (bank >= kBanks) return;
    std::lock_guard<std::mutex> lock(gpio_mutex);
    out_level[bank] &= ~mask;
    record_locked(bank, mask, 0);
}

uint32_t BBBIO_GPIO_get(unsigned bank, uint32_t mask) {
    if (bank >= kBanks) return 0;
    std::lock_guard<std::mutex> lock(gpio_mutex);
    return out_level[bank] & mask;
}

std::vector<bbbio_event_t> bbbio_trace() {
    std::lock_guard<std::mutex> lock(gpio_mutex);
    return {trace.begin(), trace.end()};
}

uint32_t bbbio_direction_outputs(unsigned bank) {
    if (bank >= kBanks) return 0;
    std::lock_guard<std::mutex> lock(gpio_mutex);
    return out_dir[bank];
}

uint32_t bbbio_pins_high(unsigned bank, uint32_t mask) {
    if (bank >= kBanks) return 0;
    std::lock_guard<std::mutex> lock(gpio_mutex);
    return out_dir[bank] & out_level[bank] & mask;
}

uint32_t bbbio_pins_low(unsigned bank, uint32_t mask) {
    if (bank >= kBanks) return 0;
    std::lock_guard<std::mutex> lock(gpio_mutex);
    return out_dir[bank] & ~out_level[bank] & mask;
}

bool bbbio_enabled(unsigned bank) {
    if (bank >= kBanks) return false;
    std::lock_guard<std::mutex> lock(gpio_mutex);
    return enabled[bank];
}

void bbbio_reset() {
    std::lock_guard<std::mutex> lock(gpio_mutex);
    for (unsigned b = 0; b < kBanks; ++b) {
        out_dir[b] = 0;
        out_level[b] = 0;
        enabled[b] = false;
    }
    // The log file and its flush time stay as they are.
    trace.clear();
}

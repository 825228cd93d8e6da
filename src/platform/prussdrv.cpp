/*
 * Stands in for the PRU driver using process memory. Static arrays serve as the data RAMs, the
 * shared RAM, the DDR area and the configuration block, and the mapping calls hand out their
 * addresses. prussdrv_pruintc_init folds the set-up lists into one table from system event to
 * host. prussdrv_sim_raise_event follows that table to count an event on an output and wake its
 * waiter, and prussdrv_pru_wait_event consumes that count. One mutex guards the routing, the
 * counters, the event times and each PRU's program; prussdrv_exec_program picks that program from
 * the file's first line.
 */
#include "platform/prussdrv.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/pru_shared_ram.h"
#include "platform/host.h"
#include "sim/pru_programs.h"

namespace {

constexpr unsigned kExtmemBytes = 0x40000;           // 256 KB, as the driver reports it
// prussdrv_get_phys_addr adds a byte offset into ddr to this base: ddr + 0x100 gives 0x9F1C0100.
constexpr unsigned kExtmemPhys = 0x9F1C0000u;        // made-up PRU-side address
constexpr unsigned kCfgWords = 0x2000 / 4;
constexpr unsigned kEvtouts = 8;

alignas(64) pru_word_t shared_ram[kPruSharedWords];
alignas(64) pru_word_t pru0_ram[kPruDataRamWords];
alignas(64) pru_word_t pru1_ram[kPruDataRamWords];
alignas(64) pru_word_t ddr[kExtmemBytes / 4];
alignas(64) pru_word_t cfg[kCfgWords];

std::mutex mu;
// One condition per event output, so a raise wakes only the thread that
// waits for that output; and one for a waiter's arrival (tests, benchmarks).
std::condition_variable raised_cv[kEvtouts];
std::condition_variable waiter_cv;
bool fail_next_open = false;
int8_t event_host[64];              // system event -> host, -1 when not routed
uint32_t host_mask = 0;
// raised grows with each event routed to the output; taken jumps to raised when a waiter returns.
// Their difference is what the next wait returns.
uint64_t raised[kEvtouts];
uint64_t taken[kEvtouts];
// When the latest events of each output were due and raised (benchmarks).
constexpr uint64_t kEventTimes = 4096;
struct event_time_t {
    int64_t due_ns = 0;
    int64_t raised_ns = 0;
};
// A ring per output, indexed by event number modulo kEventTimes: event 4097 overwrites event 1's
// slot, so older numbers are refused when read back.
event_time_t event_times[kEvtouts][kEventTimes];
// wait_entries counts entries into prussdrv_pru_wait_event, and waiting is true while that wait is
// blocked; prussdrv_sim_wait_for_waiter reads both.
uint64_t wait_entries[kEvtouts];
bool waiting[kEvtouts];
int program_of[2] = {-1, -1};

void clear(pru_word_t* w, unsigned n) {
    for (unsigned i = 0; i < n; ++i) pru_store(w[i], 0);
}

}  // namespace

int prussdrv_init() { return 0; }

// The range check comes first, so an out-of-range output fails without using up an injected fault.
int prussdrv_open(unsigned evtout) {
    std::lock_guard<std::mutex> lock(mu);
    if (evtout >= kEvtouts) return -1;
    if (fail_next_open) {
        // An injected fault fails this one open only.
        fail_next_open = false;
        return -1;
    }
    return 0;
}

int prussdrv_map_extmem(void** address) {
    *address = ddr;
    return 0;
}

unsigned prussdrv_extmem_size() { return kExtmemBytes; }

unsigned prussdrv_get_phys_addr(const void* address) {
    auto p = static_cast<const char*>(address);
    auto base = reinterpret_cast<const char*>(ddr);
    // Any address outside the DDR array gives 0, including one past its end.
    if (p < base || p >= base + kExtmemBytes) return 0;
    return kExtmemPhys + static_cast<unsigned>(p - base);
}

int prussdrv_pruintc_init(const prussdrv_intc_setup_t* setup) {
    std::lock_guard<std::mutex> lock(mu);
    int8_t channel_of[64];
    int8_t host_of_channel[16];
    // All tables start unrouted, so an event missing from any list, or whose channel has no host,
    // stays -1 in event_host.
    memset(channel_of, -1, sizeof channel_of);
    memset(host_of_channel, -1, sizeof host_of_channel);
    memset(event_host, -1, sizeof event_host);
    for (const auto& m : setup->event_to_channel) {
        // A list ends at its first negative event or channel; an entry with a value out of range
        // is skipped without ending the list.
        if (m[0] < 0) break;
        if (m[0] < 64 && m[1] >= 0 && m[1] < 16) channel_of[m[0]] = m[1];
    }
    for (const auto& m : setup->channel_to_host) {
        if (m[0] < 0) break;
        if (m[0] < 16 && m[1] >= 0 && m[1] < 16) host_of_channel[m[0]] = m[1];
    }
    for (int8_t e : setup->events_enabled) {
        if (e < 0) break;
        // Only enabled events are routed. With event 17 on channel 2 and channel 2 on host 3,
        // event_host[17] becomes 3, which prussdrv_sim_raise_event turns into output 1.
        if (e < 64 && channel_of[e] >= 0) event_host[e] = host_of_channel[channel_of[e]];
    }
    // The mask is not checked here; each raise tests it.
    host_mask = setup->host_enable_mask;
    return 0;
}

// Only checks the arguments; events are consumed by counting in prussdrv_pru_wait_event.
int prussdrv_pru_clear_event(unsigned evtout, unsigned sysevent) {
    return (evtout < kEvtouts && sysevent < 64) ? 0 : -1;
}

int prussdrv_map_prumem(unsigned id, void** address) {
    switch (id) {
        case PRUSS0_PRU0_DATARAM: *address = pru0_ram; return 0;
        case PRUSS0_PRU1_DATARAM: *address = pru1_ram; return 0;
        case PRUSS0_SHARED_DATARAM: *address = shared_ram; return 0;
        default: *address = nullptr; return -1;
    }
}

int prussdrv_map_peripheral_io(unsigned id, void** address) {
    if (id != PRUSS0_CFG) {
        *address = nullptr;
        return -1;
    }
    *address = cfg;
    return 0;
}

int prussdrv_exec_program(int pru, const char* path) {
    if (pru < 0 || pru > 1) return -1;
    FILE* f = fopen(host_path(path).c_str(), "r");
    if (!f) return -1;
    char line[80] = "";
    // An empty or unreadable file leaves an empty line, which matches no program.
    if (!fgets(line, sizeof line, f)) line[0] = '\0';
    fclose(f);
    int program = -1;
    // Only the first 23 characters count, so text after the program number is allowed.
    if (strncmp(line, "simulated PRU program 0", 23) == 0) program = 0;
    if (strncmp(line, "simulated PRU program 1", 23) == 0) program = 1;
    if (program < 0) return -1;
    // The PRU's running simulation is stopped before program_of changes; the stop and the start
    // both happen outside mu.
    pru_sim_stop(static_cast<unsigned>(pru));
    {
        std::lock_guard<std::mutex> lock(mu);
        program_of[pru] = program;
    }
    pru_sim_start(static_cast<unsigned>(pru), program);
    return 0;
}

int prussdrv_pru_wait_event(unsigned evtout) {
    if (evtout >= kEvtouts) return -1;
    std::unique_lock<std::mutex> lock(mu);
    // The entry count and the notify let prussdrv_sim_wait_for_waiter see this waiter arrive.
    ++wait_entries[evtout];
    waiting[evtout] = true;
    waiter_cv.notify_all();
    // Returns at once when events came since the last wait: with raised 5 and taken 3, it returns
    // 2 without blocking.
    raised_cv[evtout].wait(lock, [&] { return raised[evtout] > taken[evtout]; });
    waiting[evtout] = false;
    auto n = static_cast<int>(raised[evtout] - taken[evtout]);
    taken[evtout] = raised[evtout];
    return n;
}

int prussdrv_pru_disable(unsigned pru) {
    if (pru > 1) return -1;
    pru_sim_stop(pru);
    std::lock_guard<std::mutex> lock(mu);
    program_of[pru] = -1;
    return 0;
}

int prussdrv_exit() {
    prussdrv_pru_disable(0);
    prussdrv_pru_disable(1);
    std::lock_guard<std::mutex> lock(mu);
    clear(shared_ram, kPruSharedWords);
    clear(pru0_ram, kPruDataRamWords);
    clear(pru1_ram, kPruDataRamWords);
    clear(ddr, kExtmemBytes / 4);
    clear(cfg, kCfgWords);
    memset(event_host, -1, sizeof event_host);
    host_mask = 0;
    // Events raised but not taken are dropped, so a later wait blocks until a new one; the counts
    // are not reset, so event numbers go on.
    for (unsigned i = 0; i < kEvtouts; ++i) taken[i] = raised[i];
    return 0;
}

void prussdrv_sim_raise_event(unsigned sysevent, int64_t due_ns) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned out;
    {
        std::lock_guard<std::mutex> lock(mu);
        // Events that are out of range, unrouted (-1 fails host < 2) or on a disabled host are
        // dropped without being counted.
        if (sysevent >= 64) return;
        int host = event_host[sysevent];
        if (host < 2 || (host_mask & (1u << host)) == 0) return;   // hosts 0, 1 belong to the PRUs
        out = static_cast<unsigned>(host - 2);
        if (out >= kEvtouts) return;
        ++raised[out];
        // The slot comes from the number after the increment, so event n lands in slot n %
        // kEventTimes.
        event_time_t& t = event_times[out][raised[out] % kEventTimes];
        t.raised_ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
        // A due time of 0 means on time, stored as the raise time.
        t.due_ns = due_ns != 0 ? due_ns : t.raised_ns;
    }
    // Woken after the lock is free, the waiter takes it without blocking.
    raised_cv[out].notify_all();
}

uint64_t prussdrv_sim_events_taken(unsigned evtout) {
    if (evtout >= kEvtouts) return 0;
    std::lock_guard<std::mutex> lock(mu);
    return taken[evtout];
}

bool prussdrv_sim_event_times(unsigned evtout, uint64_t number, int64_t* due_ns, int64_t* raised_ns) {
    if (evtout >= kEvtouts) return false;
    std::lock_guard<std::mutex> lock(mu);
    // Number 0 is never an event; a number above raised has not arrived; one 4096 or more behind
    // raised has been overwritten.
    if (number == 0 || number > raised[evtout] || raised[evtout] - number >= kEventTimes) return false;
    const event_time_t& t = event_times[evtout][number % kEventTimes];
    *due_ns = t.due_ns;
    *raised_ns = t.raised_ns;
    return true;
}

void prussdrv_sim_fail_next_open() {
    std::lock_guard<std::mutex> lock(mu);
    fail_next_open = true;
}

uint64_t prussdrv_sim_wait_entries(unsigned evtout) {
    std::lock_guard<std::mutex> lock(mu);
    return evtout < kEvtouts ? wait_entries[evtout] : 0;
}

bool prussdrv_sim_wait_for_waiter(unsigned evtout, uint64_t entries, int timeout_ms) {
    if (evtout >= kEvtouts) return false;
    std::unique_lock<std::mutex> lock(mu);
    return waiter_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        // True once enough entries have happened, the waiter is blocked and nothing is pending, so
        // the waiter sits in a fresh wait.
        return wait_entries[evtout] >= entries && waiting[evtout] && raised[evtout] == taken[evtout];
    });
}

int prussdrv_sim_program(unsigned pru) {
    std::lock_guard<std::mutex> lock(mu);
    // Any PRU number above 1 gives -1.
    return pru <= 1 ? program_of[pru] : -1;
}

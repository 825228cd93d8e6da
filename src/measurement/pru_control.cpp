#include "measurement/pru_control.h"

#include <atomic>

namespace {
// The PRU shared memory once it is mapped; null before.
std::atomic<volatile uint32_t*> shared_ram{nullptr};
}  // namespace

uint32_t get_pru_code_version(int which) {
    volatile uint32_t* ram = shared_ram.load();
    if (ram == nullptr) return 0;
    uint32_t word = ram[6];
    return which == 0 ? (word & 0xFFFFu) : (word >> 16);
}

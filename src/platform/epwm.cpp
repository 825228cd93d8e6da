#include "platform/epwm.h"

#include "platform/host.h"

namespace {

constexpr int kHandle = 3;   // any descriptor-like value; nothing is open behind it

// The register blocks, 32-bit words as the bus sees them.
volatile uint32_t windows[kPwmSubsystems][kPwmWindowBytes / 4];

}  // namespace

int host_mem_open() { return host_exists("/sim/mem.open_fails") ? -1 : kHandle; }

volatile uint32_t* host_map_pwm_window(int handle, unsigned i) {
    if (handle != kHandle || i >= kPwmSubsystems) return nullptr;
    return windows[i];
}

void host_mem_close(int) {}

uint16_t epwm_sim_register(unsigned i, uint32_t byte_offset) {
    if (i >= kPwmSubsystems || byte_offset + 2 > kPwmWindowBytes) return 0;
    const uint32_t word = windows[i][byte_offset / 4];
    return static_cast<uint16_t>(byte_offset % 4 ? word >> 16 : word & 0xFFFFu);
}

void epwm_sim_reset() {
    for (auto& w : windows)
        for (auto& word : w) word = 0;
}

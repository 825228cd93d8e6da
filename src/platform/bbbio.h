// GPIO register kit of the AM335x as the daemon calls it. On this machine
// the registers are simulated in memory; every change is kept with its
// monotonic time (bbbio_trace) and appended to the sandbox's sim/gpio.log
// (written a few times a second, and whole when iolib_free closes it), so
// tests can check the flasher, heartbeat, heater and fan. iolib_init also
// brings up the simulated laser controllers, which follow the multiplexer
// pins, and iolib_free stops them.
#pragma once

#include <cstdint>
#include <vector>

enum { BBBIO_GPIO0 = 0, BBBIO_GPIO1 = 1, BBBIO_GPIO2 = 2, BBBIO_GPIO3 = 3 };

int iolib_init();
int iolib_free();
int BBBIO_sys_Enable_GPIO(unsigned bank);
// Sets the bits of `inset` to inputs and those of `outset` to outputs;
// other bits keep their direction.
int BBBIO_GPIO_set_dir(unsigned bank, uint32_t inset, uint32_t outset);
void BBBIO_GPIO_high(unsigned bank, uint32_t mask);
void BBBIO_GPIO_low(unsigned bank, uint32_t mask);
// Read-back of the output register: the bits of `mask` that are high.
uint32_t BBBIO_GPIO_get(unsigned bank, uint32_t mask);
// The same read-back under the name the temperature control uses.
uint32_t BBBIO_GPIO_get_output_on(unsigned bank, uint32_t mask);

// Simulation side: what the registers went through.
struct bbbio_event_t {
    int64_t t_us;      // CLOCK_MONOTONIC, microseconds
    unsigned bank;
    uint32_t mask;
    int kind;          // 1 high, 0 low, 2 direction set (mask = outputs)
};
std::vector<bbbio_event_t> bbbio_trace();
uint32_t bbbio_direction_outputs(unsigned bank);
// The pins of `mask` as the wires see them: the bits that are outputs and
// driven high, or outputs and driven low. A pin never set as an output
// drives nothing, whatever its latch holds.
uint32_t bbbio_pins_high(unsigned bank, uint32_t mask);
uint32_t bbbio_pins_low(unsigned bank, uint32_t mask);
bool bbbio_enabled(unsigned bank);
void bbbio_reset();

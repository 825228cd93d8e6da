// The processor's physical memory as the scanner drive maps it: the register
// windows of the three PWM subsystems (4096 bytes each). On this machine the
// memory device is never opened; the windows are simulated register blocks
// in process memory, seen by the simulated scanner mirrors.
#pragma once

#include <cstdint>

constexpr unsigned kPwmSubsystems = 3;
constexpr uint32_t kPwmWindowBytes = 4096;

// Opens the memory device for reading and writing with synchronous writes.
// Returns a handle >= 0, or -1 when the device cannot be opened (in a
// sandbox: while sim/mem.open_fails exists).
int host_mem_open();
// Maps the window of PWM subsystem i (0..2), shared, readable and writable.
// Returns null for a bad handle or subsystem.
volatile uint32_t* host_map_pwm_window(int handle, unsigned i);
void host_mem_close(int handle);

// Simulation side: a 16-bit register of subsystem i's window at a byte offset
// (0 for a bad subsystem or offset), and a zeroed window for every subsystem.
uint16_t epwm_sim_register(unsigned i, uint32_t byte_offset);
void epwm_sim_reset();

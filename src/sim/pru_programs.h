// The simulated PRU programs: the acquisition program (PRU0) and the motor
// program (PRU1), the host form of the two programs the daemon loads. They
// keep the word contract of the shared memory: each writes only the words
// its side owns. The acquisition program samples the simulated optical head
// and road of sim/scene.txt, derives the dark-subtracted and plot-averaged
// samples in the DDR area, the peak index, the zero crossings, the scanner
// amplitudes (AD8 0..2) with their fresh bits, runs the scanner amplitude loops and raises
// the end-of-scan event at the rate the drive period of channel 0 sets.
// In step mode it makes a scan only when pru_sim_step is called.
#pragma once

#include <cstdint>

#include "sim/scene.h"

// Started and halted by the driver (prussdrv_exec_program, prussdrv_pru_disable).
void pru_sim_start(unsigned pru, int program);
void pru_sim_stop(unsigned pru);

// Tests: force step mode (true) or the scene's own choice (false) for the
// programs started from now on.
void pru_sim_force_step_mode(bool on);
// Replaces the scene of the running programs (or of the next ones).
void pru_sim_set_scene(const sim_scene_t& scene);
// Step mode: makes n scans now, raising one end-of-scan event each. Returns
// the scans made (0 when the acquisition program is not running in step mode).
unsigned pru_sim_step(unsigned n);
// Step mode: one scan, then waits until the daemon's per-scan thread has
// finished its pass and waits for the next event. False on time-out.
bool pru_sim_step_and_wait(int timeout_ms);

// Figures of the acquisition program since it started.
uint64_t pru_sim_scans_produced();
int64_t pru_sim_last_event_ns();          // CLOCK_MONOTONIC of the last event

// Acquisition program versions the simulated programs report in word 6.
constexpr uint32_t kSimPru0Version = 23;
constexpr uint32_t kSimPru1Version = 11;
// Position word of a motor stopped at its upper switch (steps + 2^31);
// the motor program and the head are in sim/motor_program.h.
constexpr uint32_t kSimMotorUpperSwitch = 0x80000000u;

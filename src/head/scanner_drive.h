// The scanner drive: one resonant scanning mirror per measuring channel,
// driven through the processor's ePWM units. At start-up each mirror's
// resonance is found by a frequency sweep (one thread "scanner_init_%u" per
// channel, in parallel), then a phase controller, stepped once per scan from
// "vrel_pru0", holds the drive frequency so that the zero crossing falls at
// a set proportion of the scan; the PRU's amplitude loop holds the amplitude,
// which "vrel_scanner" checks once a second.
#pragma once

#include <cstdint>

enum scanner_state_t : uint32_t {
    Scanner_State_Off = 0,
    Scanner_State_Fixed_Drive = 2,
    Scanner_State_Phase_Search = 3,
    Scanner_State_Settling = 4,
    Scanner_State_Running = 5,
};

// Thread body of "vrel_scanner".
void* scanner_drive_control(void* arg);
// Sets the stop flag: a running start-up ends within a second, then every
// scanner is turned off.
void shutdown_scanner_thread();
// Starts every channel's start-up thread and waits for all of them. Refused
// (returns -1) while another start-up runs; a halt (SCHM 1) ends it early.
int start_scanners();
// One channel's start-up; thread body, the channel number as its argument.
void* start_scanner(void* ch);
// One phase-controller step of a channel (after every scan).
int scanner_calculate_PID(uint32_t ch);
uint16_t calculate_pwm_period(float f);
void set_scanner_power(uint32_t ch, int32_t p);
int read_scanner_settings();
int store_scanner_settings();

// SCHM: 1 marks every scanner off at once (halt mode reads 1) and ends a
// start-up that runs or is asked for (it stops within 100 ms, leaves its
// channels off and posts no fault); the scanner thread turns the drive down
// at its next pass. Any other value asks the scanner thread for the whole
// start-up again, which it runs once what runs now has ended, if channel 0
// is off then. The caller never waits: neither sleeps nor a start-up.
int set_scanner_halt_mode(int h);
// The scanner thread's step: turns the drive down after the halts asked
// since its last pass, then runs the start-up that SCHM asked for after
// them (once, however often each was asked); 1 when a start-up ran.
int scanner_run_requests();
// 1 while a start-up that a request (SCHM) asked for is pending or runs
// (not the thread's own first start-up); its end is announced by
// hand_over_ended (core/common.h).
int scanner_startup_busy();
int get_scanner_halt_mode();
int set_scanner_target_amplitude(uint32_t ch, int v); // SCT#, 5000..60000
uint32_t get_scanner_target_amplitude(uint32_t ch);
int set_scanner_KP_pru(uint32_t ch, int k);           // SCk#, 0..16
uint32_t get_scanner_KP_pru(uint32_t ch);
int set_scanner_KI_pru(uint32_t ch, int i);           // SCi#, 0..16
uint32_t get_scanner_KI_pru(uint32_t ch);
int set_scanner_phase_proportion(float p);            // SCPP, 0.01..0.99
float get_scanner_phase_proportion();
float get_tuned_scanner_freq(uint32_t ch);
float get_average_scanner_amplitude(uint32_t ch);
float get_scanner_drive_power(uint32_t ch);
int get_scanners_initialized();
int get_scanners_operating_ok();

// What the start-up takes from the measurement settings above: the samples
// per half scan (STHS), which set the phase controller's set-point, and the
// width table, built anew once channel 0's resonance is found. The
// application hands them in at start-up; until then a half scan counts 300
// samples (the settings' default) and no table is built.
struct scanner_drive_hooks_t {
    uint32_t (*samples_per_halfscan)();
    int (*build_width_table)();
};
void set_scanner_drive_hooks(const scanner_drive_hooks_t& hooks);

// ---- for tests ---------------------------------------------------------------

// The waits of the start-up go through this function (real sleeps when
// null), so a test can run a start-up on its own simulated clock.
using scanner_sleep_fn = void (*)(long ms);
void scanner_set_sleep(scanner_sleep_fn fn);
uint32_t get_scanner_state(uint32_t ch);
// One 20 ms tick of the amplitude supervision of "vrel_scanner".
void scanner_supervision_tick();
// Maps the PWM windows as the thread does; -1 when the memory device failed.
int scanner_map_pwm_windows();
// Module state as at process start (channels off, flags clear, no stop).
void scanner_reset();

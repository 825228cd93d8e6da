// The PRU runtime: maps the PRU memories, lays down the shared word map,
// starts both PRU programs and the per-scan thread "vrel_pru0", keeps the
// grab indexes that place each channel's 256-sample measuring window inside
// its 330-sample block, and offers the accessors through which the other
// modules read and write the shared words.
//
// The start-up of "vrel_realtime" runs in the measurement (pru_control), which
// calls the start-up steps below in their order between its own.
//
// Every accessor acts only while the memories are mapped (`pru_ready` != 0)
// and refuses a channel at or above the channel count as stated.
#pragma once

#include <cstdint>

#include "platform/pru_shared_ram.h"

// The measuring window of a channel (one record per channel, always three,
// kept by the runtime; read through pru_grab_start and the index accessors
// below). The channel's count thresholds,
// acquisition offset and calibration factor are kept by the measurement
// settings (get_count_thresholds, get_acquire_offset, get_cal_value).
struct channel_retro_settings_t {
    int32_t grab_start;              // first window sample within the 330-sample block
    int32_t light_index;             // 990 + 330*c + grab_start (PRU0 data RAM)
    int32_t dark_index;              // 330*c + grab_start (PRU0 data RAM)
    int32_t ddr_index;               // 330*c + grab_start (DDR area)
};

int is_pru_ready();
int shutdown_pru();

uint32_t get_pru_code_version(int which);
uint32_t get_pru_loop_cntr();
int set_tec_power_in_watts(uint32_t n, float watts);
float set_ad8_bandwidth(uint32_t ch, float hz);
uint32_t get_ad8_val(uint32_t i, int wait);
uint32_t get_peak_accel_raw(uint32_t a, int clear);
float get_scanner_phase_offset(uint32_t ch);
int get_ad8_number_reads_per_scan(uint32_t ch);
void write_pwm_cmp(uint32_t ch, uint32_t value);
uint32_t get_pwm_cmp(uint32_t ch);
void write_pwm_tbprd(uint32_t ch, uint32_t period);
uint32_t get_pwm_tbprd(uint32_t ch);
void set_lasers_on_off(int on);
void set_scanner_alignment_mode(int on);
int get_scanner_alignment_mode();
void set_pid_control(uint32_t ch, int on);
void set_scanner_pid_k_factor(uint32_t ch, uint32_t k);
void set_scanner_pid_i_factor(uint32_t ch, uint32_t i);
void set_scanner_target_amplitude_pru(uint32_t ch, uint32_t value);
// Word ch: the samples of the channel's last scan, also handed to the scan
// samples hook below.
uint32_t get_num_data_points(uint32_t ch);
// Word 3 + ch := min(samples, 330): the acquisition offset of the channel.
void write_acquire_offset(uint32_t ch, uint32_t samples);
// Word 20: the data simulate mode (0: the acquisition program's samples).
uint32_t get_pru_simulate_mode();
int32_t get_raw_value_subtracted(uint32_t ch, uint32_t i);
int32_t get_raw_value_light(uint32_t ch, uint32_t i);
int32_t get_raw_value_dark(uint32_t ch, uint32_t i);

// Where get_num_data_points also leaves the count: the `samples` of the
// channel's scan record, kept by the measurement above, which hands in its
// setter at start-up; until then (or after null) the count goes nowhere else.
void set_scan_samples_hook(void (*hook)(uint32_t ch, uint32_t samples));

// ---- for the measurement modules -------------------------------------------

// The mapped memories (valid from `pru_ready` 1 on; never unmapped).
pru_shared_ram_t* pru_shared_mem();
pru_word_t* pru0_data_ram();
pru_word_t* pru1_data_ram();
pru_word_t* pru_ddr_area();             // subtracted samples; the plot average at + 990
// `pru_ready` != 0.
bool pru_memories_mapped();
// The stop flag of "vrel_pru0".
bool pru0_stop_requested();
// Counts one pass of "vrel_pru0".
void pru_count_loop();
// Grab indexes of a channel, read whole (they are rewritten by the supervision).
int32_t pru_grab_start(uint32_t ch);
int32_t pru_ddr_index(uint32_t ch);
int32_t pru_light_index(uint32_t ch);
int32_t pru_dark_index(uint32_t ch);

// The start form of the grab-offset rule, every channel below the count:
// the window centred within the first STHS samples of the block.
void pru_start_grab_offsets(uint32_t samples_per_halfscan);
// A channel's window and its indexes, each written whole.
void pru_set_grab_start(uint32_t ch, int32_t grab);
// The supervision form of the grab-offset rule for one channel: the new
// grab_start, or `previous` when the rule would leave 0..74.
int32_t supervised_grab_start(uint32_t samples_per_halfscan, float f0, float fc, int32_t previous);

// ---- start-up steps, in the order the start-up calls them ------------------

// The driver, the interrupt set-up and the mapped memories, all zeroed;
// logs the DDR area and the mapping.
void pru_map_memories();
// `pru_ready` := 1: the accessors act from here.
void pru_set_mapped();
// The words the programs find at their start, 100 ms, then both programs.
void pru_start_programs();
// Clears the stop flag of "vrel_pru0" and starts it on `body` (none: the
// thread stays unstarted, so a test can run the per-scan steps itself).
void pru_start_pass_thread(void* (*body)(void*));
// `pru_ready` := 2: the start-up is complete.
void pru_set_ready();

// Tests and tools: the release after shutdown_pru (ends "vrel_pru0", halts
// the programs and frees the driver), so that a fresh start-up can follow.
void pru_release();

// Per-scan stripe detection: the thread "vrel_pru0" wakes on every
// end-of-scan event (or paces itself every 2.5 ms while data are simulated),
// keeps the scan's sample count on target, copies each channel's 256-sample
// window, finds up to two stripes in channel 0 (seed, threshold run, value,
// width, night-time contrast), orders them by the stripe type, measures the
// other channels inside channel 0's edges and hands the scan to the running
// statistics, colour and plot steps. Also the width table.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/pru_shared_ram.h"

struct retro_scan_t {
    int32_t value[2];
    uint32_t samples;
    uint32_t left[2];
    uint32_t right[2];
};

struct stripe_scan_t {
    float width[2];
    float contrast[2];
    int32_t peak[2];
    int32_t ir_peak[2];
    int32_t rpm_max[2];
    int32_t rpm_ir_max[2];
    uint32_t since[2];
    uint32_t rpm_open[2];
};

// Written by "vrel_pru0" only (but for the statistics reset). Other threads
// take retro_data_mutex() to read a consistent scan.
using retro_windows_t = int32_t[3][256];
const retro_windows_t& retro_windows();          // the three measuring windows
retro_scan_t* current_retro_scans();             // each channel's results, three
extern stripe_scan_t base_retro_data;
extern int multistripe;
std::mutex& retro_data_mutex();

struct contrast_reach_t;

// What one detection needs besides the windows.
struct stripe_params_t {
    int32_t vmin;              // channel 0's Valid count of the colour set in use
    float stripe_threshold;    // RSBT
    float contrast_width;      // RCCW, metres
    uint32_t g0;               // channel 0's grab_start (0..74)
    const float* width_table;  // 330 entries
    int stripe_type;           // stripe_type_t
    uint32_t channels;         // 1..3
    // How many leading entries of the table are finite and never fall
    // (0: unknown). Over them a contrast search skips the samples past the
    // first one outside the contrast width, which are outside too.
    uint32_t width_rising_count = 0;
    // The reach of the contrast search from each edge over that rising part,
    // worked out once for these settings (build_contrast_reach); none: the
    // search finds it on every scan.
    const contrast_reach_t* reach = nullptr;
};

// For an edge at index i whose table entry (g0 + i) lies in the rising
// part: left[i] samples from i downward, and those from i up to right[i]
// (exclusive), lie within the contrast width of the edge.
struct contrast_reach_t {
    uint16_t left[256];
    uint16_t right[256];
};
// Fills `reach` for p's table, g0, contrast width and rising count.
void build_contrast_reach(const stripe_params_t& p, contrast_reach_t& reach);

// The length of the leading run of a width table (kWidthTableSize entries)
// that is finite and never falls.
uint32_t width_table_rising_count(const float* table);

// Free bounds left by the last detection of stripe 0.
struct stripe_bounds_t {
    uint32_t L0 = 0;
    uint32_t R0 = 255;
};

// Steps 6 to 8 of a pass: channel 0 stripes, slotting, channels 1 and 2.
// `peak_index` is word 41. Writes scan[c].value/left/right, base's width,
// contrast, peak and ir_peak, and *multi.
void detect_stripes(const int32_t win[3][256], uint32_t peak_index, const stripe_params_t& p, stripe_bounds_t& bounds,
                    retro_scan_t scan[3], stripe_scan_t& base, int* multi);

// One whole pass after its pacing (steps 2 to 9); "vrel_pru0" runs it once
// per scan. Benchmarks and tests may run it directly.
void pru0_pass();
// Thread body of "vrel_pru0".
void* manage_pru0(void* arg);
// Fresh per-thread state (bounds, controller, filtered lengths), as at thread start.
void pru0_reset_pass_state();

// The sinusoidal width table from the samples per half scan and the scan
// width; within a write request, once, when the request has been applied.
int build_width_table();
float get_x_plot_values(int i);
float get_x_plot_values_for_UI(int i);
uint32_t get_stripe_boundary_index(int j, int side);
uint32_t get_rpm_suppression_scans();
uint32_t get_rpm_maxval_scans();
float get_filtered_rpm_suppression_distance_in_scans(float d, float v, float f, float old);
float get_filtered_rpm_maxval_distance_in_scans(float d, float v, float f, float old);
float calc_std_deviation(uint32_t ch);
float lerp(float a, float b, float t);
// `samples` of a channel's scan record (get_num_data_points).
void set_scan_samples(uint32_t ch, uint32_t n);

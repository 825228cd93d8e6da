// Measurement settings: the record `retro_settings_t`, the per-channel
// values kept in the same file (acquisition offsets, calibration factors and
// the thresholds in raw counts), the settings file `retro_settings`, the
// unit type with its texts, and the getters and setters of the general
// measurement settings.
//
// Threads: every getter and setter may be called from any thread (the JSON
// and debug ports, the calibration, the housekeeping thread, the per-scan
// thread). Single settings are atomic words; tables, texts and the count
// thresholds are guarded and handed out as copies; a rewrite of the file is
// built and written as one step, so the file always holds the user's values
// when it was written, never an older mix (and never the values a
// calibration forces while it runs).
#pragma once

#include <cstdint>

#include "measurement/threshold.h"

constexpr int kRetroChannels = 3;
constexpr int kWidthTableSize = 330;   // width and flatness table entries
constexpr int kColorMatrixElements = 9;
constexpr int32_t kMaxThresholdCounts = 131071;   // largest count threshold

enum unit_type_t : uint32_t { UNIT_METRIC = 0, UNIT_ENGLISH = 1 };

// The whole measurement settings record; get_retro_settings() gives a
// consistent copy of it (the data-file header, the settings tables).
struct retro_settings_t {
    float rpm_limit;
    float rpm_suppression_distance;
    float rpm_maxval_distance;
    float y_axis_range;
    float y_axis_max;
    retro_threshold_t valid[kColorSets];
    retro_threshold_t marginal[kColorSets][kMarginalLevels];
    retro_threshold_t good[kColorSets];
    uint32_t unit_type;
    float scan_width;
    float stripe_threshold;
    float minimum_stripewidth;
    float maximum_stripewidth;
    float standard_value;
    float ir_standard_value;
    char cal_date_time[80];
    uint32_t flatness;
    int32_t colorlimits_color;
    float contrast_check_width;
    float width_table[kWidthTableSize];
    int32_t flatness_table[kRetroChannels][kWidthTableSize];
    uint32_t target_samples_per_halfscan;
};

// Thresholds of one channel in raw counts (retro value / calibration
// factor), per colour set; recomputed by set_valid_values_in_counts.
struct channel_count_thresholds_t {
    int32_t valid_counts[kColorSets];
    int32_t marginal_counts[kColorSets][kMarginalLevels];
    int32_t good_counts[kColorSets];
    int32_t rpm_limit_counts;
};

// ---- the file -------------------------------------------------------------

// Sets every built-in default, then reads /home/debian/config_files/
// retro_settings.txt; a missing file is written with the defaults.
int read_retro_settings();
// Writes the whole file (1065 lines) through a temporary file and rename.
int store_retro_settings();
// Recomputes the count thresholds of every channel below the channel count.
void set_valid_values_in_counts();

// A consistent copy of the whole record.
retro_settings_t get_retro_settings();
// Count thresholds of a channel (a channel above 2 gives channel 0's).
channel_count_thresholds_t get_count_thresholds(uint32_t channel);
// Changes whenever the count thresholds may have changed.
uint32_t count_thresholds_version();

// ---- general measurement settings (setters clamp, store when store != 0,
// and return 0) -------------------------------------------------------------

float get_rpm_limit();                                  // RPML, 1..200000
int set_rpm_limit(float value, int store);
float get_rpm_suppression_distance();                   // RPMD, m, 0.01..10
int set_rpm_suppression_distance(float value, int store);
float get_rpm_maxval_distance();                        // RPMV, m, 0.01..10
int set_rpm_maxval_distance(float value, int store);
float get_y_axis_range();                               // RYAR, 100..50000
int set_y_axis_range(float value, int store);
float get_y_axis_max();                                 // RYMX, 200..200000
int set_y_axis_max(float value, int store);
float get_scan_width();                                 // RSNW, m, 0.5..1.5
int set_scan_width(float value, int store);
float get_minimum_stripewidth();                        // RMIS, m, 0..1
int set_minimum_stripewidth(float metres, int store);
float get_maximum_stripewidth();                        // RMAS, m, 0..1
int set_maximum_stripewidth(float metres, int store);
float get_stripe_threshold();                           // RSBT, fraction of peak, 0.01..0.9
int set_stripe_theshold(float value, int store);
float get_contrast_check_width();                       // RCCW, m, 0..1
int set_contrast_check_width(float value, int store);
int32_t get_colorlimits_color();                        // RPFC, 0 White, 1 Yellow
int set_colorlimits_color(int32_t set, int store);
uint32_t get_unit_type();                               // SUNT, unit_type_t
int set_unit_type(uint32_t type, int store);
uint32_t get_target_samples_per_halfscan();             // STHS, 260..320
int set_target_samples_per_halfscan(uint32_t samples, int store);

// Unit texts of the unit type: "km"/"mi" and "km/h"/"mph" (static texts).
const char* get_user_distance_units();
const char* get_user_speed_units();

// Stripe widths as the user sees them: inches when the unit type is
// English (1), else metres. The settings themselves are always metres.
float stripewidth_to_user_units(float metres);
float stripewidth_from_user_units(float value);

// ---- per-channel values stored in this file --------------------------------

// Acquisition offset in samples (SCA#, 0..200, default 140). An invalid
// channel reads channel 0 and sets nothing.
uint32_t get_acquire_offset(uint32_t channel);
int set_acquire_offset(uint32_t channel, uint32_t samples, int store);
// Calibration factor (SCL#, retro value = counts x factor, default 1.0). A
// channel at or above the channel count reads channel 0's factor and sets
// nothing; the setter clamps to 0.00001..10000, stores if asked, then
// recomputes the count thresholds.
float get_cal_value(uint32_t channel);
// The factors of channels 0 to 2 as get_cal_value gives them, in one call.
void get_cal_values(float factor[3]);
int set_cal_value(uint32_t channel, int store, float factor);

// ---- calibration values stored in this file --------------------------------

float get_standard_value();                             // SCSV, 1..10000
int set_standard_value(int store, float value);
float get_ir_standard_value();                          // SVIR, 1..10000
int set_ir_standard_value(int store, float value);
// Copies the calibration date text, at most size - 1 and 79 characters;
// returns the number of characters copied (0 for size 0).
int get_cal_date_time_stamp(char* buf, int size);
// Sets the calibration date text. A text that would break the file (empty,
// a blank, a control character, more than 79 characters) is refused with a
// log line and nothing changes; returns 0 when set, -1 when refused.
int set_cal_date_time(const char* text, int store);
uint32_t get_flatness();                                // SCFL, 0 off, 1 on
// The flatness mode only; building the PRU correction is the calibration's.
int set_flatness_mode(uint32_t mode, int store);
// Stored flatness gain of sample i of a channel (4095 = 1.0); an index out
// of range reads 0 and sets nothing.
int32_t get_flatness_table_entry(uint32_t channel, uint32_t sample);
void set_flatness_table_entry(uint32_t channel, uint32_t sample, int32_t gain);

// ---- settings a calibration forces -------------------------------------------

// A calibration puts its own values in force for these settings while it
// runs. Each keeps the user's value beside it: the user's write meanwhile
// (the setters above) changes only the user's value, which stays out of
// force; the settings file holds the user's values; and the release puts the
// user's value back in force. The White Valid and Good minima are forced
// the same way (threshold.h).
enum forced_setting_t : int {
    FORCED_CAL_FACTOR_0,   // SCL0; channels 1 and 2 follow
    FORCED_CAL_FACTOR_1,
    FORCED_CAL_FACTOR_2,
    FORCED_RPM_LIMIT,         // RPML
    FORCED_Y_AXIS_RANGE,      // RYAR
    FORCED_MIN_STRIPEWIDTH,   // RMIS, m
    FORCED_MAX_STRIPEWIDTH,   // RMAS, m
    FORCED_COLOR_SET,         // RPFC
    kForcedSettings
};
// Puts the value in force, clamped as its setter clamps; the first force
// keeps the user's value. Nothing is stored and nothing recomputed: the
// caller recomputes the counts or writes the interval record as it needs.
void force_setting(forced_setting_t setting, float value);
// Puts the user's value back in force.
void release_forced_setting(forced_setting_t setting);
// Ends the force keeping the value in force as the user's own, unless the
// user wrote one while it was forced: that one is put in force.
void keep_forced_setting(forced_setting_t setting);

// ---- width table (built by the stripe detection from the scan width) -------

// Position across the road, in metres, of sample i of the half scan; an
// index out of range reads 0.
float get_width_table_entry(uint32_t sample);
// Replace or copy the whole table (kWidthTableSize entries) in one step.
void set_width_table(const float in[kWidthTableSize]);
void get_width_table(float out[kWidthTableSize]);

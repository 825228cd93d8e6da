// Stand-in for the measurement settings, thresholds and colour modules until
// their owner lands: the record fields, getters and setters that the PRU
// runtime and the per-scan measurement use, with the built-in defaults.
#pragma once

#include <cstdint>

struct retro_settings_t {
    float rpm_limit;
    float rpm_suppression_distance;
    float rpm_maxval_distance;
    uint32_t unit_type;
    float scan_width;
    float stripe_threshold;
    float minimum_stripewidth;
    float maximum_stripewidth;
    uint32_t flatness;
    int32_t colorlimits_color;
    float contrast_check_width;
    float width_table[330];
    int32_t flatness_table[3][330];
    uint32_t target_samples_per_halfscan;
};

extern retro_settings_t global_retro_settings;

int read_retro_settings();
int store_retro_settings();
int set_valid_values_in_counts();

float get_rpm_limit();
float get_rpm_suppression_distance();
float get_rpm_maxval_distance();
uint32_t get_unit_type();
float get_scan_width();
int set_scan_width(float w, int store);
float get_stripe_threshold();
int set_stripe_theshold(float t, int store);
float get_minimum_stripewidth();
int set_minimum_stripewidth(float w, int store);
float get_maximum_stripewidth();
int set_maximum_stripewidth(float w, int store);
int32_t get_colorlimits_color();
float get_contrast_check_width();
int set_contrast_check_width(float w, int store);
uint32_t get_target_samples_per_halfscan();
int set_target_samples_per_halfscan(uint32_t n, int store);
int set_unit_type(uint32_t t, int store);

// Thresholds and colour.
int32_t* GetColorOf(float x);
int assign_color_boxes();
void calculate_color(int j);
float get_ciex(int j);
float get_ciey(int j);
// Zeroes x, y and the class of both stripes (the statistics reset).
void reset_retro_color();

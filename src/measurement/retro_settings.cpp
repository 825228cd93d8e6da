// Stand-in for the measurement settings, thresholds and colour modules until
// their owner lands.
#include "measurement/retro_settings.h"

#include "core/common.h"
#include "core/conf_hardware.h"
#include "measurement/algorithms.h"
#include "measurement/pru_control.h"

retro_settings_t global_retro_settings;

namespace {
const float kValid = 10, kMarginal = 50, kGood = 80;
int32_t current_color[3];
float cie_x[2], cie_y[2];
}  // namespace

int read_retro_settings() {
    retro_settings_t& s = global_retro_settings;
    for (auto& c : channel_retro_settings) {
        c.acquire_offset = 140;
        c.cal_factor = 1.0f;
    }
    for (auto& row : s.flatness_table)
        for (int32_t& g : row) g = 4095;
    s.rpm_suppression_distance = s.rpm_maxval_distance = 0.1f;
    s.rpm_limit = 1500;
    s.target_samples_per_halfscan = 300;
    s.scan_width = 1.0f;
    s.unit_type = 0;
    build_width_table();
    s.minimum_stripewidth = 0.05f;
    s.flatness = 0;
    s.colorlimits_color = 0;
    s.contrast_check_width = 0.07f;
    s.maximum_stripewidth = 0.5f;
    s.stripe_threshold = 0.5f;
    return 0;
}

int store_retro_settings() { return 0; }

int set_valid_values_in_counts() {
    for (uint32_t c = 0; c < get_num_channels() && c < 3; ++c) {
        channel_retro_settings_t& ch = channel_retro_settings[c];
        const float f = ch.cal_factor;
        if (f != 0) {
            const float r = 1.0f / f;
            for (int s = 0; s < 2; ++s) {
                ch.valid_counts[s] = clamp_to_int(kValid * r, 0, 131071);
                for (int k = 0; k < 3; ++k) ch.marginal_counts[s][k] = clamp_to_int(kMarginal * r, 0, 131071);
                ch.good_counts[s] = clamp_to_int(kGood * r, 0, 131071);
            }
            ch.rpm_limit_counts = clamp_to_int(global_retro_settings.rpm_limit * r, 0, 131071);
        }
    }
    return 0;
}

float get_rpm_limit() { return global_retro_settings.rpm_limit; }
float get_rpm_suppression_distance() { return global_retro_settings.rpm_suppression_distance; }
float get_rpm_maxval_distance() { return global_retro_settings.rpm_maxval_distance; }
uint32_t get_unit_type() { return global_retro_settings.unit_type; }
float get_scan_width() { return global_retro_settings.scan_width; }
int set_scan_width(float w, int) {
    global_retro_settings.scan_width = check_range_float(w, 0.5f, 1.5f);
    build_width_table();
    return 0;
}
float get_stripe_threshold() { return global_retro_settings.stripe_threshold; }
int set_stripe_theshold(float t, int) {
    global_retro_settings.stripe_threshold = check_range_float(t, 0.01f, 0.9f);
    return 0;
}
float get_minimum_stripewidth() { return global_retro_settings.minimum_stripewidth; }
int set_minimum_stripewidth(float w, int) {
    global_retro_settings.minimum_stripewidth = check_range_float(w, 0, 1);
    return 0;
}
float get_maximum_stripewidth() { return global_retro_settings.maximum_stripewidth; }
int set_maximum_stripewidth(float w, int) {
    global_retro_settings.maximum_stripewidth = check_range_float(w, 0, 1);
    return 0;
}
int32_t get_colorlimits_color() { return global_retro_settings.colorlimits_color; }
float get_contrast_check_width() { return global_retro_settings.contrast_check_width; }
int set_contrast_check_width(float w, int) {
    global_retro_settings.contrast_check_width = check_range_float(w, 0, 1);
    return 0;
}
uint32_t get_target_samples_per_halfscan() { return global_retro_settings.target_samples_per_halfscan; }
int set_target_samples_per_halfscan(uint32_t n, int) {
    global_retro_settings.target_samples_per_halfscan = check_range_unsigned_int(n, 260, 320);
    return 0;
}
int set_unit_type(uint32_t t, int) {
    global_retro_settings.unit_type = check_range_unsigned_int(t, 0, 1);
    return 0;
}

int32_t* GetColorOf(float x) {
    static int32_t colour[3];
    if (x > global_retro_settings.rpm_limit) {
        current_color[0] = current_color[1] = current_color[2] = 150;
        return current_color;
    }
    if (x > kGood) colour[0] = 0, colour[1] = 255, colour[2] = 0;
    else if (x > kMarginal) colour[0] = 255, colour[1] = 255, colour[2] = 0;
    else if (x > kValid) colour[0] = 255, colour[1] = 0, colour[2] = 0;
    else return current_color;
    return colour;
}

int assign_color_boxes() { return 0; }
void calculate_color(int) {}
float get_ciex(int j) { return cie_x[j == 0 ? 0 : 1]; }
float get_ciey(int j) { return cie_y[j == 0 ? 0 : 1]; }
void reset_retro_color() { cie_x[0] = cie_x[1] = cie_y[0] = cie_y[1] = 0; }

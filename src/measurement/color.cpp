#include "measurement/color.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/common.h"
#include "core/conf_hardware.h"
#include "measurement/retro_settings.h"

const char* const retro_color_names[4] = {"NA", "Fail", "White", "Yellow"};

namespace {

std::mutex color_mutex;   // guards retro_color
retro_color_t retro_color{{1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f}, {}, {}, {}, {}, {}};

// Writes to each stripe's result (its own colour step, or the matrix, the
// boxes or a reset for both), counted under color_mutex. The pass runs the
// colour step on every scan, mostly with the means of the scan before: a
// thread whose last step of a stripe had the same means and channel count,
// with no write to that stripe since, would only write the same result again.
std::atomic<uint32_t> color_writes[2];
struct color_step_t {
    float rgb[3] = {};
    bool three_channels = false;
    uint32_t writes = ~0u;   // color_writes after the step
};
thread_local color_step_t last_step[2];

// Caller holds color_mutex.
void count_write(uint32_t stripe) { color_writes[stripe].fetch_add(1, std::memory_order_release); }
void count_writes() {
    count_write(0);
    count_write(1);
}

int stripe_index(uint32_t stripe) { return stripe == 0 ? 0 : 1; }

// Even-odd crossing test over the four vertices of a box, edges taken in the
// order (0,3), (1,0), (2,1), (3,2). Caller holds color_mutex.
bool inside_box(int box, float x, float y) {
    return pnpoly(kBoxVertices, retro_color.box_x[box], retro_color.box_y[box], x, y) != 0;
}

}  // namespace

int pnpoly(int n, const float* xs, const float* ys, float x, float y) {
    if (n < 1 || xs == nullptr || ys == nullptr) return 0;
    int inside = 0;
    for (int i = 0, k = n - 1; i < n; k = i++) {
        if ((y < ys[i]) != (y < ys[k])) {
            float xc = (xs[k] - xs[i]) * (y - ys[i]) / (ys[k] - ys[i]) + xs[i];
            if (x < xc) inside = !inside;
        }
    }
    return inside;
}

// The colour step under color_mutex.
void color_step(uint32_t stripe, bool three_channels, float red, float green, float blue) {
    if (!three_channels) {
        retro_color.color_class[stripe] = COLOR_NA;
        return;
    }
    const float* m = retro_color.color_matrix;
    float X = m[0] * red + m[1] * green + m[2] * blue;
    float Y = m[3] * red + m[4] * green + m[5] * blue;
    float Z = m[6] * red + m[7] * green + m[8] * blue;
    float S = Z + (X + Y);
    if (!(S > 0.0f)) {   // zero, negative or not a number
        retro_color.color_class[stripe] = COLOR_NA;
        return;
    }
    float x = X / S;
    float y = Y / S;
    retro_color.cie_x[stripe] = x;
    retro_color.cie_y[stripe] = y;
    if (inside_box(0, x, y)) {
        retro_color.color_class[stripe] = COLOR_WHITE;
    } else if (inside_box(1, x, y)) {
        retro_color.color_class[stripe] = COLOR_YELLOW;
    } else {
        retro_color.color_class[stripe] = COLOR_FAIL;
    }
}

namespace {

// The step whose result does not stand, kept as `last`; out of line (see
// calculate_color).
[[gnu::noinline]] void step_and_keep(uint32_t stripe, bool three_channels, const float rgb[3], color_step_t& last) {
    std::lock_guard<std::mutex> lock(color_mutex);
    color_step(stripe, three_channels, rgb[0], rgb[1], rgb[2]);
    count_write(stripe);
    memcpy(last.rgb, rgb, sizeof last.rgb);
    last.three_channels = three_channels;
    last.writes = color_writes[stripe].load(std::memory_order_relaxed);
}

}  // namespace

void calculate_color(uint32_t stripe, float red, float green, float blue) {
    // Called on every scan: a result that stands costs its test only.
    if (stripe > 1) return;
    const bool three_channels = get_num_channels() == 3;
    const float rgb[3] = {red, green, blue};
    color_step_t& last = last_step[stripe];
    if (last.writes == color_writes[stripe].load(std::memory_order_acquire) &&
        last.three_channels == three_channels && memcmp(last.rgb, rgb, sizeof rgb) == 0)
        return;   // its result stands
    step_and_keep(stripe, three_channels, rgb, last);
}

int assign_color_boxes() {
    static constexpr float white_x[4] = {0.480f, 0.430f, 0.405f, 0.455f};
    static constexpr float white_y[4] = {0.410f, 0.380f, 0.405f, 0.435f};
    static constexpr float yellow_x[4] = {0.575f, 0.508f, 0.473f, 0.510f};
    static constexpr float yellow_y[4] = {0.425f, 0.415f, 0.453f, 0.490f};
    std::lock_guard<std::mutex> lock(color_mutex);
    for (int b = 0; b < kColorBoxes; ++b) {
        for (int v = 0; v < kBoxVertices; ++v) {
            retro_color.box_x[b][v] = b == 0 ? white_x[v] : b == 1 ? yellow_x[v] : 0.0f;
            retro_color.box_y[b][v] = b == 0 ? white_y[v] : b == 1 ? yellow_y[v] : 0.0f;
        }
    }
    count_writes();
    return 0;
}

void reset_color_results() {
    std::lock_guard<std::mutex> lock(color_mutex);
    for (int j = 0; j < 2; ++j) {
        retro_color.cie_x[j] = 0.0f;
        retro_color.cie_y[j] = 0.0f;
        retro_color.color_class[j] = COLOR_NA;
    }
    count_writes();
}

float get_color_matrix(uint32_t element) {
    std::lock_guard<std::mutex> lock(color_mutex);
    return retro_color.color_matrix[element < 9 ? element : 0];
}

void load_color_matrix_element(uint32_t element, float value) {
    if (element >= 9) return;
    std::lock_guard<std::mutex> lock(color_mutex);
    retro_color.color_matrix[element] = check_range_float(value, -10000.0f, 10000.0f);
    count_writes();
}

int set_color_matrix(uint32_t element, int store, float value) {
    if (element >= 9) return 0;
    load_color_matrix_element(element, value);
    if (store) store_retro_settings();
    return 0;
}

void set_color_matrix_identity() {
    std::lock_guard<std::mutex> lock(color_mutex);
    for (int i = 0; i < 9; ++i) retro_color.color_matrix[i] = (i % 4 == 0) ? 1.0f : 0.0f;
    count_writes();
}

float get_ciex(uint32_t stripe) {
    std::lock_guard<std::mutex> lock(color_mutex);
    return retro_color.cie_x[stripe_index(stripe)];
}

float get_ciey(uint32_t stripe) {
    std::lock_guard<std::mutex> lock(color_mutex);
    return retro_color.cie_y[stripe_index(stripe)];
}

int32_t get_color_class(uint32_t stripe) {
    std::lock_guard<std::mutex> lock(color_mutex);
    return retro_color.color_class[stripe_index(stripe)];
}

int get_stripecolor(char* buf, size_t size, uint32_t stripe) {
    if (buf == nullptr || size == 0) return 0;
    int32_t c = get_color_class(stripe);
    const char* name = (c >= COLOR_FAIL && c <= COLOR_YELLOW) ? retro_color_names[c] : retro_color_names[COLOR_NA];
    snprintf(buf, size, "%s", name);
    return 0;
}

const char* get_stripe_color_name(uint32_t stripe) {
    int32_t c = check_range_int(get_color_class(stripe), 0, 3);
    return retro_color_names[c];
}

float get_box_coordinates(uint32_t n) {
    std::lock_guard<std::mutex> lock(color_mutex);
    if (n > 39) return retro_color.box_x[0][0];
    uint32_t box = n / 8;
    uint32_t vertex = (n / 2) % 4;
    return (n % 2) ? retro_color.box_y[box][vertex] : retro_color.box_x[box][vertex];
}

retro_color_t get_retro_color() {
    std::lock_guard<std::mutex> lock(color_mutex);
    return retro_color;
}

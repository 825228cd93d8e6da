/*
 * Keeps the measurement settings: lock-free atomics for the scalars the per-scan thread reads, and
 * table_mutex for the calibration date, width table, flatness table and per-channel count
 * thresholds. read_retro_settings resets everything to defaults, then feeds each file line through
 * the same setters the user calls, with store 0; it writes a fresh file when read_config_file
 * returns nonzero. store_retro_settings rebuilds the whole text from the current values. A
 * calibration can force some settings: while forced, user writes are parked in forced_values, and
 * the file records the user's value, not the forced one.
 */
#include "measurement/retro_settings.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "core/common.h"
#include "core/conf_hardware.h"
#include "core/debug.h"
#include "core/language.h"
#include "measurement/algorithms.h"
#include "measurement/color.h"
#include "measurement/pru_control.h"
#include "measurement/retro_statistics.h"
#include "measurement/simulated_data.h"
#include "measurement/threshold.h"

namespace {

constexpr const char* kFileBase = "retro_settings";
// Longest line and longest word accepted from the settings file; both limits are passed to
// read_config_file.
constexpr unsigned kMaxLine = 99;
constexpr const char* kDefaultCalDate = "06-24-2015 11:44:06";
// Used by the stripe-width unit conversions below, e.g. 0.05 m shows as about 1.97 in.
constexpr float kInchesPerMetre = 39.3701f;
constexpr float kMetresPerInch = 0.0254f;

// ---- links to modules that are not in the tree yet ------------------------
// Each is the one place that calls out of this module; it keeps what the
// file needs so that a rewrite never loses a value it read.

std::mutex link_mutex;
// Holds the simulate mode clamped to 0..2 (e.g. 5 is kept as 2), so settings_text can still report
// SSDC before the PRU memories are mapped.
int32_t simulate_mode_word = 0;   // SSDC: the simulate mode word of the PRU memory

// The language module records the request; the housekeeping thread loads it.
void request_language(const char* name, const char* caller) { lang_SetRequestedLanguage(name, caller); }
// Name of the loaded language.
std::string current_language() { return lang_GetCurrentLanguage(); }
// The simulate mode lives in word 20 of the PRU memory: applied there once
// the memories are mapped; before that the value read is kept, so a rewrite
// never loses it.
void apply_simulate_mode(int32_t mode) {
    {
        std::lock_guard<std::mutex> lock(link_mutex);
        simulate_mode_word = check_range_int(mode, 0, 2);
    }
    data_set_simulate_mode(mode, 0);
}
int32_t current_simulate_mode() {
    // Once the memories are mapped, the PRU word is what is reported; before that, the last value
    // applied here is.
    if (pru_memories_mapped()) return static_cast<int32_t>(data_get_simulate_mode());
    std::lock_guard<std::mutex> lock(link_mutex);
    return simulate_mode_word;
}
void apply_simulate_dataset(int32_t n) { set_simulate_dataset(n, 0); }
int32_t current_simulate_dataset() { return get_simulate_dataset(); }
// The stripe detection's width table, after the scan width changed.
void rebuild_width_table() { build_width_table(); }
// A Normal_Interval record with the colour set in force, while a
// recording's files are in use.
void write_normal_interval_record() { measurement_recording_hooks().normal_interval_record(); }
// The acquisition offsets into the PRU words.
void send_acquire_offsets() { send_acquire_offsets_to_pru(); }

// ---- the settings --------------------------------------------------------

// The per-scan thread reads these on every scan: they must never take a lock.
static_assert(std::atomic<float>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free &&
              std::atomic<int32_t>::is_always_lock_free);

// These initial values equal those set_defaults stores, and read_retro_settings runs set_defaults
// before reading the file.
std::atomic<float> rpm_limit{1500.0f};
std::atomic<float> rpm_suppression_distance{0.1f};
std::atomic<float> rpm_maxval_distance{0.1f};
std::atomic<float> y_axis_range{2000.0f};
std::atomic<float> y_axis_max{2000.0f};
std::atomic<uint32_t> unit_type{UNIT_METRIC};
std::atomic<float> scan_width{1.0f};
std::atomic<float> stripe_threshold{0.5f};
std::atomic<float> minimum_stripewidth{0.05f};
std::atomic<float> maximum_stripewidth{0.5f};
std::atomic<float> standard_value{1.0f};
std::atomic<float> ir_standard_value{1.0f};
std::atomic<uint32_t> flatness{0};
std::atomic<int32_t> colorlimits_color{0};
std::atomic<float> contrast_check_width{0.07f};
std::atomic<uint32_t> target_samples_per_halfscan{300};

// Acquisition offset in samples per channel; the setter clamps it to 0..200 and only writes
// channels below channel_count().
std::atomic<uint32_t> acquire_offset[kRetroChannels];
// Calibration factor per channel, one of the forced settings; the count thresholds are each
// threshold divided by this factor.
std::atomic<float> cal_factor[kRetroChannels];

std::mutex table_mutex;   // guards the texts and tables below
// Always NUL-terminated: every write goes through snprintf bounded by the buffer size.
char cal_date_time[80];
float width_table[kWidthTableSize];
// Gain per channel and width-table sample; every cell is 4095 after set_defaults, and the file
// holds one RFR/RFG/RFB line per cell.
int32_t flatness_table[kRetroChannels][kWidthTableSize];
// Written only by set_valid_values_in_counts, under table_mutex.
channel_count_thresholds_t count_thresholds[kRetroChannels];
// Counts every change of count_thresholds, so a reader on every scan can
// keep a copy.
std::atomic<uint32_t> count_thresholds_changes{0};

// Caps the reported channel count at the array size, so every per-channel index below stays in
// bounds.
uint32_t channel_count() {
    uint32_t n = get_num_channels();
    return n > kRetroChannels ? kRetroChannels : n;
}

// ---- settings a calibration forces ----------------------------------------
// The live value of each is one of the atomics above, which the per-scan
// thread reads; it is changed only under forced_mutex, so a force, a user's
// write and a file's snapshot never cross.

struct forced_value_t {
    bool on = false;        // a calibration's value is in force
    bool written = false;   // the user wrote a value while it was
    float user = 0.0f;      // the user's value while forced
};
// Guards forced_values together with every change to the live values they cover.
std::mutex forced_mutex;
forced_value_t forced_values[kForcedSettings];

struct forced_range_t {
    float min, max;
};
// One range per forced setting, in the order of forced_setting_t; user writes and forces are both
// clamped by it, so the order must follow the enum.
constexpr forced_range_t kForcedRanges[kForcedSettings] = {
    {0.00001f, 10000.0f}, {0.00001f, 10000.0f}, {0.00001f, 10000.0f},   // factors
    {1.0f, 200000.0f},                                                  // RPML
    {100.0f, 50000.0f},                                                 // RYAR
    {0.0f, 1.0f}, {0.0f, 1.0f},                                         // RMIS, RMAS
    {0.0f, 1.0f},                                                       // colour set
};

// Clamps into the setting's range; the colour set is also truncated toward zero, e.g. 0.7 becomes
// 0 and 1.0 stays 1, so only 0 or 1 results.
float clamp_setting(forced_setting_t s, float v) {
    const float c = check_range_float(v, kForcedRanges[s].min, kForcedRanges[s].max);
    return s == FORCED_COLOR_SET ? static_cast<float>(static_cast<int32_t>(c)) : c;
}

// Reads the atomic behind a forced setting, the colour set's int returned as a float;
// kForcedSettings itself yields 0.
float live_value(forced_setting_t s) {
    switch (s) {
    case FORCED_CAL_FACTOR_0:
    case FORCED_CAL_FACTOR_1:
    case FORCED_CAL_FACTOR_2: return cal_factor[s - FORCED_CAL_FACTOR_0].load();
    case FORCED_RPM_LIMIT: return rpm_limit.load();
    case FORCED_Y_AXIS_RANGE: return y_axis_range.load();
    case FORCED_MIN_STRIPEWIDTH: return minimum_stripewidth.load();
    case FORCED_MAX_STRIPEWIDTH: return maximum_stripewidth.load();
    case FORCED_COLOR_SET: return static_cast<float>(colorlimits_color.load());
    case kForcedSettings: break;
    }
    return 0.0f;
}

// Every caller holds forced_mutex, so this write cannot interleave with a force, a release or a
// user write.
void set_live(forced_setting_t s, float v) {
    switch (s) {
    case FORCED_CAL_FACTOR_0:
    case FORCED_CAL_FACTOR_1:
    case FORCED_CAL_FACTOR_2: cal_factor[s - FORCED_CAL_FACTOR_0].store(v); break;
    case FORCED_RPM_LIMIT: rpm_limit.store(v); break;
    case FORCED_Y_AXIS_RANGE: y_axis_range.store(v); break;
    case FORCED_MIN_STRIPEWIDTH: minimum_stripewidth.store(v); break;
    case FORCED_MAX_STRIPEWIDTH: maximum_stripewidth.store(v); break;
    case FORCED_COLOR_SET: colorlimits_color.store(static_cast<int32_t>(v)); break;
    case kForcedSettings: break;
    }
}

// Keeps the public force, release and keep calls from indexing outside forced_values.
bool valid_setting(forced_setting_t s) { return s >= 0 && s < kForcedSettings; }

// The user's write of a setting (clamped): true when it went in force, false
// when a calibration forces the setting and only the user's value changed.
bool write_user_value(forced_setting_t s, float value) {
    // Clamped before taking the lock, so a parked user value is already in range when a release
    // later makes it live.
    const float v = clamp_setting(s, value);
    std::lock_guard<std::mutex> lock(forced_mutex);
    forced_value_t& f = forced_values[s];
    // While forced, the live value stays the calibration's; the user's value is parked and marked
    // written so keep_forced_setting still applies it.
    if (f.on) {
        f.user = v;
        f.written = true;
        return false;
    }
    set_live(s, v);
    return true;
}

// Every setting's value as the user has it (for the file).
void user_values(float out[kForcedSettings]) {
    std::lock_guard<std::mutex> lock(forced_mutex);
    for (int i = 0; i < kForcedSettings; ++i) {
        const auto s = static_cast<forced_setting_t>(i);
        // A forced setting reports the parked user value, so the file never saves a calibration's
        // temporary value.
        out[i] = forced_values[i].on ? forced_values[i].user : live_value(s);
    }
}

// The format attribute lets the compiler check each call's arguments against its format string.
void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* fmt, ...) {
    char line[128];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    // vsnprintf returns the untruncated length, so the append is capped at 127 characters; a
    // longer line is cut short, and an encoding error (n < 0) appends nothing.
    if (n > 0) out.append(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
}

double d(float v) { return static_cast<double>(v); }

// A text value that can be written as one word of a settings line: not
// empty, no blank or control character, at most max_len characters.
bool is_file_word(const char* text, size_t max_len) {
    if (text == nullptr || text[0] == '\0') return false;
    // Reading at most max_len + 1 characters is enough to tell a too-long text, e.g. with max_len
    // 79 an 80-character text gives n = 80 and is refused.
    size_t n = strnlen(text, max_len + 1);
    if (n > max_len) return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == ' ' || is_control_character(c)) return false;
    }
    return true;
}

// A language name is a plain file name: a word without '/' or "..".
bool is_plain_name(const char* text) {
    // Limited to 64 characters; a name such as "de" passes, while "x/de" or anything containing
    // ".." is refused.
    return is_file_word(text, 64) && strchr(text, '/') == nullptr && strstr(text, "..") == nullptr;
}

// Clears every force first, then resets each setting and table, so any key the file lacks keeps
// these values.
void set_defaults() {
    {
        std::lock_guard<std::mutex> lock(forced_mutex);
        for (forced_value_t& f : forced_values) f = forced_value_t{};
    }
    for (int c = 0; c < kRetroChannels; ++c) {
        acquire_offset[c].store(140);
        cal_factor[c].store(1.0f);
    }
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        for (auto& row : flatness_table)
            for (int32_t& g : row) g = 4095;
        snprintf(cal_date_time, sizeof cal_date_time, "%s", kDefaultCalDate);
    }
    set_color_matrix_identity();
    standard_value.store(1.0f);
    ir_standard_value.store(1.0f);
    init_thresholds();
    rpm_suppression_distance.store(0.1f);
    rpm_maxval_distance.store(0.1f);
    rpm_limit.store(1500.0f);
    y_axis_range.store(2000.0f);
    y_axis_max.store(2000.0f);
    target_samples_per_halfscan.store(300);
    scan_width.store(1.0f);
    unit_type.store(UNIT_METRIC);
    // The width table depends on scan_width, so it is rebuilt only after scan_width has been
    // reset.
    rebuild_width_table();
    minimum_stripewidth.store(0.05f);
    flatness.store(0);
    colorlimits_color.store(0);
    contrast_check_width.store(0.07f);
    maximum_stripewidth.store(0.5f);
    stripe_threshold.store(0.5f);
}

// Hands one line of the file to the first rule whose key it contains, in
// the fixed order of the file's keys. Nothing is stored back while reading.
void read_line(std::string_view key, std::string_view value) {
    // Copied into a std::string so the value is NUL-terminated for the C-string consumers below.
    std::string v(value);
    if (config_key_matches(key, "SCDT")) {
        std::lock_guard<std::mutex> lock(table_mutex);
        // %.78s takes at most 78 characters of the value, well inside the 80-byte buffer.
        snprintf(cal_date_time, sizeof cal_date_time, "%.78s", v.c_str());
    } else if (config_key_matches(key, "SCSV")) {
        // Every setter is called with store 0, so reading never rewrites the file line by line;
        // the setters still clamp. set_standard_value takes the store flag first.
        set_standard_value(0, config_to_float(value));
    } else if (config_key_matches(key, "SVIR")) {
        set_ir_standard_value(0, config_to_float(value));
    } else if (config_key_matches(key, "RTHR")) {
        readThreshold(std::string(key).c_str(), v.c_str());
    } else if (config_key_matches(key, "RPML")) {
        // Through the forced-setting path: while a calibration forces the limit only the parked
        // value changes, but the count thresholds are still recomputed.
        set_rpm_limit(config_to_float(value), 0);
    } else if (config_key_matches(key, "RPMD")) {
        set_rpm_suppression_distance(config_to_float(value), 0);
    } else if (config_key_matches(key, "RPMV")) {
        set_rpm_maxval_distance(config_to_float(value), 0);
    } else if (config_key_matches(key, "RYAR")) {
        set_y_axis_range(config_to_float(value), 0);
    } else if (config_key_matches(key, "RYMX")) {
        set_y_axis_max(config_to_float(value), 0);
    } else if (config_key_matches(key, "RSNW")) {
        // set_scan_width also rebuilds the width table, so the table follows the file's width.
        set_scan_width(config_to_float(value), 0);
    } else if (config_key_matches(key, "RMIS")) {
        set_minimum_stripewidth(config_to_float(value), 0);
    } else if (config_key_matches(key, "RMAS")) {
        set_maximum_stripewidth(config_to_float(value), 0);
    } else if (config_key_matches(key, "RSBT")) {
        set_stripe_theshold(config_to_float(value), 0);
    } else if (config_key_matches(key, "SUNT")) {
        // As the target's conversion: a negative number wraps to a large one.
        set_unit_type(static_cast<uint32_t>(config_to_int(value)), 0);
    } else if (config_key_matches(key, "SLAN")) {
        if (v.empty()) return;   // no language was loaded when the file was written
        if (is_plain_name(v.c_str())) {
            request_language(v.c_str(), "read_retro_settings()");
        } else {
            log_info("read_retro_settings(): SLAN refused, the language is not a plain name");
        }
    } else if (config_key_matches(key, "SSDC")) {
        // The mode reaches data_set_simulate_mode, and its clamped copy is kept for when the
        // memories are not yet mapped.
        apply_simulate_mode(config_to_int(value));
    } else if (config_key_matches(key, "SSDS")) {
        apply_simulate_dataset(config_to_int(value));
    } else if (config_key_matches(key, "SCFL")) {
        set_flatness_mode(static_cast<uint32_t>(config_to_int(value)), 0);
    } else if (config_key_matches(key, "STHS")) {
        // Clamped to 260..320 samples, e.g. 400 is kept as 320.
        set_target_samples_per_halfscan(static_cast<uint32_t>(config_to_int(value)), 0);
    } else if (config_key_matches(key, "RPFC")) {
        // When the set goes in force, set_colorlimits_color also calls
        // write_normal_interval_record, even while the file is being read.
        set_colorlimits_color(config_to_int(value), 0);
    } else if (config_key_matches(key, "RCCW")) {
        set_contrast_check_width(config_to_float(value), 0);
    } else if (config_key_matches(key, "SCA")) {
        int c = config_key_index(key, "SCA", channel_count());
        // A negative index from config_key_index is ignored, so lines for channels at or beyond
        // channel_count() are dropped.
        if (c >= 0) set_acquire_offset(static_cast<uint32_t>(c), static_cast<uint32_t>(config_to_int(value)), 0);
    } else if (config_key_matches(key, "SCL")) {
        int c = config_key_index(key, "SCL", channel_count());
        // set_cal_value takes the store flag before the factor.
        if (c >= 0) set_cal_value(static_cast<uint32_t>(c), 0, config_to_float(value));
    } else if (config_key_matches(key, "RCM")) {
        int i = config_key_index(key, "RCM", kColorMatrixElements);
        if (i >= 0) load_color_matrix_element(static_cast<uint32_t>(i), config_to_float(value));
    } else {
        static constexpr const char* kFlatKeys[kRetroChannels] = {"RFR", "RFG", "RFB"};
        for (uint32_t c = 0; c < kRetroChannels; ++c) {
            if (!config_key_matches(key, kFlatKeys[c])) continue;
            // The index is the number after the key word's first three characters.
            int32_t n = key.size() > 3 ? config_to_int(key.substr(3)) : -1;
            if (n >= 0 && n < kWidthTableSize) {
                set_flatness_table_entry(c, static_cast<uint32_t>(n), config_to_int(value));
            }
            // A matching flat key ends the search even when its index is out of range; a key
            // matching no rule is silently ignored.
            return;
        }
    }
}

std::string settings_text() {
    std::string out;
    // Reserved up front because the flatness tables add one line per channel and sample.
    out.reserve(24 * 1024);
    float user[kForcedSettings];
    // The user's values are taken once under forced_mutex, so all forced settings in the file come
    // from one consistent snapshot.
    user_values(user);
    for (uint32_t c = 0; c < kRetroChannels; ++c) {
        // Every array channel is written, even past channel_count(); reading drops lines for those
        // channels.
        appendf(out, "%s%u %u\n", "SCA", c, acquire_offset[c].load());
        appendf(out, "%s%u %f\n", "SCL", c, d(user[FORCED_CAL_FACTOR_0 + c]));
    }
    for (uint32_t i = 0; i < kColorMatrixElements; ++i) appendf(out, "%s%u %f\n", "RCM", i, d(get_color_matrix(i)));
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        appendf(out, "%s %s\n", "SCDT", cal_date_time);
    }
    appendf(out, "%s %f\n", "SCSV", d(standard_value.load()));
    appendf(out, "%s %f\n", "SVIR", d(ir_standard_value.load()));
    storeTresholds(out);
    appendf(out, "%s %f\n", "RPML", d(user[FORCED_RPM_LIMIT]));
    appendf(out, "%s %f\n", "RPMD", d(rpm_suppression_distance.load()));
    appendf(out, "%s %f\n", "RPMV", d(rpm_maxval_distance.load()));
    appendf(out, "%s %f\n", "RYAR", d(user[FORCED_Y_AXIS_RANGE]));
    appendf(out, "%s %f\n", "RYMX", d(y_axis_max.load()));
    appendf(out, "%s %f\n", "RSNW", d(scan_width.load()));
    appendf(out, "%s %f\n", "RMIS", d(user[FORCED_MIN_STRIPEWIDTH]));
    appendf(out, "%s %f\n", "RMAS", d(user[FORCED_MAX_STRIPEWIDTH]));
    appendf(out, "%s %f\n", "RSBT", d(stripe_threshold.load()));
    appendf(out, "%s %u\n", "SUNT", unit_type.load());
    appendf(out, "%s %s\n", "SLAN", current_language().c_str());
    // Reports the PRU word once the memories are mapped, otherwise the kept copy.
    appendf(out, "%s %d\n", "SSDC", current_simulate_mode());
    appendf(out, "%s %d\n", "SSDS", current_simulate_dataset());
    appendf(out, "%s %u\n", "SCFL", flatness.load());
    appendf(out, "%s %u\n", "RPFC", static_cast<uint32_t>(user[FORCED_COLOR_SET]));
    appendf(out, "%s %f\n", "RCCW", d(contrast_check_width.load()));
    appendf(out, "%s %u\n", "STHS", target_samples_per_halfscan.load());
    static constexpr const char* kFlatKeys[kRetroChannels] = {"RFR", "RFG", "RFB"};
    // The lock is held until the return, covering the whole flatness dump.
    std::lock_guard<std::mutex> lock(table_mutex);
    for (uint32_t c = 0; c < kRetroChannels; ++c) {
        // %03u pads the index to three digits, e.g. sample 7 of channel 0 is written as RFR007.
        for (uint32_t i = 0; i < kWidthTableSize; ++i) appendf(out, "%s%03u %d\n", kFlatKeys[c], i, flatness_table[c][i]);
    }
    return out;
}

// Clamps, stores, and rewrites the whole file when store is nonzero; the result is always 0.
int store_float(std::atomic<float>& field, float value, float min, float max, int store) {
    field.store(check_range_float(value, min, max));
    if (store) store_retro_settings();
    return 0;
}

int store_forced(forced_setting_t s, float value, int store) {
    // The result is dropped: a write that is only parked still saves the file, which records the
    // parked user value.
    write_user_value(s, value);
    if (store) store_retro_settings();
    return 0;
}

}  // namespace

// ---- the file -------------------------------------------------------------

int read_retro_settings() {
    // Defaults first, so missing keys keep their default and forces left from before are cleared.
    // A nonzero result from read_config_file leads to writing a full file of the current values.
    set_defaults();
    // Threshold keys are longer than the common 19-character word: words may
    // take the whole line here.
    if (read_config_file(kFileBase, kMaxLine, read_line, kMaxLine) != 0) store_retro_settings();
    return 0;
}

int store_retro_settings() {
    // write_config_file receives settings_text as the producer of the file's text.
    write_config_file(kFileBase, settings_text);
    return 0;
}

void set_valid_values_in_counts() {
    float rpm = rpm_limit.load();
    // Thresholds are gathered before table_mutex is taken, so get_threshold never runs under this
    // module's lock.
    retro_threshold_t valid[kColorSets], good[kColorSets], marginal[kColorSets][kMarginalLevels];
    for (int s = 0; s < kColorSets; ++s) {
        valid[s] = get_threshold(s, THRESHOLD_VALID);
        good[s] = get_threshold(s, THRESHOLD_GOOD);
        for (int k = 0; k < kMarginalLevels; ++k) marginal[s][k] = get_threshold(s, THRESHOLD_MARGINAL, k);
    }
    // In single precision, truncated toward zero; clamped before the
    // conversion, so a huge, infinite or NaN product never reaches it.
    auto counts = [](float value, float r) { return clamp_to_int(static_cast<double>(value * r), 0, kMaxThresholdCounts); };
    uint32_t channels = channel_count();
    std::lock_guard<std::mutex> lock(table_mutex);
    for (uint32_t c = 0; c < channels; ++c) {
        channel_count_thresholds_t& t = count_thresholds[c];
        float f = cal_factor[c].load();
        // A zero factor would divide by zero, so that channel keeps its previous counts, only
        // pulled back into range.
        if (f == 0.0f) {
            for (int s = 0; s < kColorSets; ++s) {
                t.valid_counts[s] = check_range_int(t.valid_counts[s], 0, kMaxThresholdCounts);
                t.good_counts[s] = check_range_int(t.good_counts[s], 0, kMaxThresholdCounts);
                for (int32_t& m : t.marginal_counts[s]) m = check_range_int(m, 0, kMaxThresholdCounts);
            }
            t.rpm_limit_counts = check_range_int(t.rpm_limit_counts, 0, kMaxThresholdCounts);
            continue;
        }
        float r = 1.0f / f;
        for (int s = 0; s < kColorSets; ++s) {
            t.valid_counts[s] = counts(valid[s].min, r);
            for (int k = 0; k < kMarginalLevels; ++k) t.marginal_counts[s][k] = counts(marginal[s][k].min, r);
            t.good_counts[s] = counts(good[s].min, r);
        }
        t.rpm_limit_counts = counts(rpm, r);
    }
    // Bumped after the tables are written, with release order, so a per-scan reader that sees a
    // new version through count_thresholds_version knows to copy the counts again.
    count_thresholds_changes.fetch_add(1, std::memory_order_release);
}

// Scalars are loaded one by one without a common lock, so two of them may come from different
// moments; the text and tables are copied together under table_mutex.
retro_settings_t get_retro_settings() {
    retro_settings_t r{};
    r.rpm_limit = rpm_limit.load();
    r.rpm_suppression_distance = rpm_suppression_distance.load();
    r.rpm_maxval_distance = rpm_maxval_distance.load();
    r.y_axis_range = y_axis_range.load();
    r.y_axis_max = y_axis_max.load();
    for (int s = 0; s < kColorSets; ++s) {
        r.valid[s] = get_threshold(s, THRESHOLD_VALID);
        r.good[s] = get_threshold(s, THRESHOLD_GOOD);
        for (int k = 0; k < kMarginalLevels; ++k) r.marginal[s][k] = get_threshold(s, THRESHOLD_MARGINAL, k);
    }
    r.unit_type = unit_type.load();
    r.scan_width = scan_width.load();
    r.stripe_threshold = stripe_threshold.load();
    r.minimum_stripewidth = minimum_stripewidth.load();
    r.maximum_stripewidth = maximum_stripewidth.load();
    r.standard_value = standard_value.load();
    r.ir_standard_value = ir_standard_value.load();
    r.flatness = flatness.load();
    r.colorlimits_color = colorlimits_color.load();
    r.contrast_check_width = contrast_check_width.load();
    r.target_samples_per_halfscan = target_samples_per_halfscan.load();
    std::lock_guard<std::mutex> lock(table_mutex);
    memcpy(r.cal_date_time, cal_date_time, sizeof r.cal_date_time);
    memcpy(r.width_table, width_table, sizeof r.width_table);
    memcpy(r.flatness_table, flatness_table, sizeof r.flatness_table);
    return r;
}

uint32_t count_thresholds_version() { return count_thresholds_changes.load(std::memory_order_acquire); }

channel_count_thresholds_t get_count_thresholds(uint32_t channel) {
    std::lock_guard<std::mutex> lock(table_mutex);
    // A channel beyond the array falls back to channel 0 rather than failing.
    return count_thresholds[channel < kRetroChannels ? channel : 0];
}

// ---- general measurement settings -----------------------------------------

float get_rpm_limit() { return rpm_limit.load(); }
// Counts are recomputed after every write, even when a force only parks the value and the live
// limit is unchanged.
int set_rpm_limit(float value, int store) {
    store_forced(FORCED_RPM_LIMIT, value, store);
    set_valid_values_in_counts();
    return 0;
}
float get_rpm_suppression_distance() { return rpm_suppression_distance.load(); }
int set_rpm_suppression_distance(float value, int store) {
    return store_float(rpm_suppression_distance, value, 0.01f, 10.0f, store);
}
float get_rpm_maxval_distance() { return rpm_maxval_distance.load(); }
int set_rpm_maxval_distance(float value, int store) { return store_float(rpm_maxval_distance, value, 0.01f, 10.0f, store); }
float get_y_axis_range() { return y_axis_range.load(); }
int set_y_axis_range(float value, int store) { return store_forced(FORCED_Y_AXIS_RANGE, value, store); }
float get_y_axis_max() { return y_axis_max.load(); }
int set_y_axis_max(float value, int store) { return store_float(y_axis_max, value, 200.0f, 200000.0f, store); }
float get_scan_width() { return scan_width.load(); }
int set_scan_width(float value, int store) {
    store_float(scan_width, value, 0.5f, 1.5f, store);
    // The width table is rebuilt after every write, store or not.
    rebuild_width_table();
    return 0;
}
float get_minimum_stripewidth() { return minimum_stripewidth.load(); }
int set_minimum_stripewidth(float metres, int store) { return store_forced(FORCED_MIN_STRIPEWIDTH, metres, store); }
float get_maximum_stripewidth() { return maximum_stripewidth.load(); }
int set_maximum_stripewidth(float metres, int store) { return store_forced(FORCED_MAX_STRIPEWIDTH, metres, store); }
float get_stripe_threshold() { return stripe_threshold.load(); }
int set_stripe_theshold(float value, int store) { return store_float(stripe_threshold, value, 0.01f, 0.9f, store); }
float get_contrast_check_width() { return contrast_check_width.load(); }
int set_contrast_check_width(float value, int store) { return store_float(contrast_check_width, value, 0.0f, 1.0f, store); }

int32_t get_colorlimits_color() { return colorlimits_color.load(); }
int set_colorlimits_color(int32_t set, int store) {
    // While a calibration forces the set, the set in force does not change:
    // no interval ends.
    if (write_user_value(FORCED_COLOR_SET, static_cast<float>(check_range_int(set, 0, 1))))
        write_normal_interval_record();
    if (store) store_retro_settings();
    return 0;
}

uint32_t get_unit_type() { return unit_type.load(); }
int set_unit_type(uint32_t type, int store) {
    // Only 0 and 1 survive the clamp; larger values, including wrapped negatives from the file,
    // become 1.
    unit_type.store(check_range_unsigned_int(type, 0, 1));
    if (store) store_retro_settings();
    return 0;
}

uint32_t get_target_samples_per_halfscan() { return target_samples_per_halfscan.load(); }
int set_target_samples_per_halfscan(uint32_t samples, int store) {
    target_samples_per_halfscan.store(check_range_unsigned_int(samples, 260, 320));
    if (store) store_retro_settings();
    return 0;
}

// The texts follow the unit type itself, so they can never disagree with it.
const char* get_user_distance_units() { return unit_type.load() == UNIT_ENGLISH ? "mi" : "km"; }
const char* get_user_speed_units() { return unit_type.load() == UNIT_ENGLISH ? "mph" : "km/h"; }

// Metres to inches when the unit is English, e.g. 0.05 m gives about 1.97 in; metric returns
// metres unchanged.
float stripewidth_to_user_units(float metres) {
    return unit_type.load() == UNIT_ENGLISH ? metres * kInchesPerMetre : metres;
}
// Inches to metres when the unit is English, e.g. 2 in gives 0.0508 m.
float stripewidth_from_user_units(float value) {
    return unit_type.load() == UNIT_ENGLISH ? value * kMetresPerInch : value;
}

// ---- per-channel values -----------------------------------------------------

uint32_t get_acquire_offset(uint32_t channel) { return acquire_offset[channel < channel_count() ? channel : 0].load(); }

int set_acquire_offset(uint32_t channel, uint32_t samples, int store) {
    if (channel >= channel_count()) return 0;
    acquire_offset[channel].store(check_range_unsigned_int(samples, 0, 200));
    send_acquire_offsets();
    if (store) store_retro_settings();
    return 0;
}

float get_cal_value(uint32_t channel) { return cal_factor[channel < channel_count() ? channel : 0].load(); }
void get_cal_values(float factor[3]) {
    const uint32_t n = channel_count();
    // Always fills three slots; a slot at or beyond the channel count repeats channel 0's factor.
    for (uint32_t c = 0; c < 3; ++c) factor[c] = cal_factor[c < n ? c : 0].load();
}

int set_cal_value(uint32_t channel, int store, float factor) {
    // Channels beyond the count are ignored; a valid one updates the factor through the forced
    // path, then recomputes the count thresholds.
    if (channel >= channel_count()) return 0;
    store_forced(static_cast<forced_setting_t>(FORCED_CAL_FACTOR_0 + channel), factor, store);
    set_valid_values_in_counts();
    return 0;
}

// ---- calibration values -----------------------------------------------------

float get_standard_value() { return standard_value.load(); }
int set_standard_value(int store, float value) { return store_float(standard_value, value, 1.0f, 10000.0f, store); }
float get_ir_standard_value() { return ir_standard_value.load(); }
int set_ir_standard_value(int store, float value) { return store_float(ir_standard_value, value, 1.0f, 10000.0f, store); }

// Copies at most size - 1 characters and terminates them, returning the length copied; e.g. size
// 11 with a 19-character date gives 10 characters.
int get_cal_date_time_stamp(char* buf, int size) {
    if (buf == nullptr || size <= 0) return 0;
    std::lock_guard<std::mutex> lock(table_mutex);
    size_t n = strnlen(cal_date_time, 79);
    if (n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
    memcpy(buf, cal_date_time, n);
    buf[n] = '\0';
    return static_cast<int>(n);
}

int set_cal_date_time(const char* text, int store) {
    // Blank characters are refused, since the file holds the date as a single word after its key.
    if (!is_file_word(text, 79)) {
        log_info("set_cal_date_time(): calibration date refused (empty, blank, control character or too long)");
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        snprintf(cal_date_time, sizeof cal_date_time, "%s", text);
    }
    if (store) store_retro_settings();
    return 0;
}

uint32_t get_flatness() { return flatness.load(); }
int set_flatness_mode(uint32_t mode, int store) {
    // Only modes 0 and 1 survive the clamp.
    flatness.store(check_range_unsigned_int(mode, 0, 1));
    if (store) store_retro_settings();
    return 0;
}

int32_t get_flatness_table_entry(uint32_t channel, uint32_t sample) {
    if (channel >= kRetroChannels || sample >= kWidthTableSize) return 0;
    std::lock_guard<std::mutex> lock(table_mutex);
    return flatness_table[channel][sample];
}

// Out-of-range indexes are ignored; the gain itself is stored unchecked and written back to the
// file as is.
void set_flatness_table_entry(uint32_t channel, uint32_t sample, int32_t gain) {
    if (channel >= kRetroChannels || sample >= kWidthTableSize) return;
    std::lock_guard<std::mutex> lock(table_mutex);
    flatness_table[channel][sample] = gain;
}

// ---- settings a calibration forces ------------------------------------------------

void force_setting(forced_setting_t setting, float value) {
    if (!valid_setting(setting)) return;
    std::lock_guard<std::mutex> lock(forced_mutex);
    forced_value_t& f = forced_values[setting];
    // The first force saves the current live value as the user's; a repeated force keeps that
    // saved value and changes only the live one.
    if (!f.on) f = {true, false, live_value(setting)};
    set_live(setting, clamp_setting(setting, value));
}

void release_forced_setting(forced_setting_t setting) {
    if (!valid_setting(setting)) return;
    std::lock_guard<std::mutex> lock(forced_mutex);
    forced_value_t& f = forced_values[setting];
    // Puts back the user's value, either the one saved at the force or a later user write;
    // releasing an unforced setting only clears its record.
    if (f.on) set_live(setting, f.user);
    f = forced_value_t{};
}

void keep_forced_setting(forced_setting_t setting) {
    if (!valid_setting(setting)) return;
    std::lock_guard<std::mutex> lock(forced_mutex);
    forced_value_t& f = forced_values[setting];
    // Ends the force but keeps the calibration's live value, unless the user wrote during the
    // force, in which case that write goes live.
    if (f.on && f.written) set_live(setting, f.user);
    f = forced_value_t{};
}

// ---- width table --------------------------------------------------------------

float get_width_table_entry(uint32_t sample) {
    // Out-of-range samples read as 0 rather than failing.
    if (sample >= kWidthTableSize) return 0.0f;
    std::lock_guard<std::mutex> lock(table_mutex);
    return width_table[sample];
}

void set_width_table(const float in[kWidthTableSize]) {
    std::lock_guard<std::mutex> lock(table_mutex);
    // The whole table is replaced in one copy under the lock, so readers never see a partly
    // written table.
    memcpy(width_table, in, sizeof width_table);
}

void get_width_table(float out[kWidthTableSize]) {
    std::lock_guard<std::mutex> lock(table_mutex);
    memcpy(out, width_table, sizeof width_table);
}

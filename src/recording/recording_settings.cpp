/*
 * Keeps the recording settings (interval, time limit, delimiter, records per file, three output
 * switches, the KML image link and two descriptions) in atomics and in texts guarded by
 * text_mutex, with setters that clamp or refuse input and getters that read them back. Most
 * setters save the whole set through store_data_recording_settings, which rebuilds the settings
 * file from the values in force. The two descriptions are never saved:
 * read_data_recording_settings resets them after it puts defaults in force, applies each known key
 * of the file, and rewrites the file when reading fails. The interval is stored signed by the
 * odometer direction, and data_update_interval re-derives that sign from the current direction.
 */
#include "recording/recording_settings.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "core/common.h"
#include "core/debug.h"
#include "positioning/gps.h"
#include "positioning/gps_values.h"
#include "recording/data_recording.h"

namespace {

constexpr const char* kSettingsFile = "data_recording_settings";
constexpr const char* kDefaultImageLink = "http://vantorel.invalid/images/KestoVaneLogo.png";
constexpr unsigned kMaxLine = 511;   // holds a whole 255-character link line

// ---- the positioning values these settings depend on -------------------------
// The odometer's counting direction (1 up, anything else down).
int recording_odometer_direction() { return gps_get_odometer_direction(); }

// ---- state ------------------------------------------------------------------
std::atomic<float> data_save_interval_m{1000.0f};
// A tenth of the signed interval, never below 0.1 m; put_interval_m keeps it in step with the
// interval.
std::atomic<float> strip_chart_update_meters{10.0f};
// The default after reading the settings is 0; every write is kept to 0..1000000.
std::atomic<uint32_t> data_save_maxtime{0};
std::atomic<char> data_file_delimiter{','};
// The setter and the reader keep it at 8 or more.
std::atomic<uint32_t> data_file_max_records{65000};
// set_switch keeps these three to 0 or 1; the reader stores whatever integer the file holds.
std::atomic<int> data_enable_kml_output{1};
std::atomic<int> data_enable_shp_output{1};
std::atomic<int> data_enable_rpm_output{1};

// The texts, copied in and out under text_mutex (a leaf lock).
std::mutex text_mutex;
// The interval in the user's unit as "%1.3f"; the settings file saves this text, not the metres.
char data_user_interval_string[40] = "1.000";
std::string image_link_buffer = kDefaultImageLink;
std::string record_description = "Default_Route";
std::string file_description = "File_Name";

// Copies a prefix from utf8_prefix of at most min(255, size - 1) bytes, then a NUL, so the text
// always fits: size 10 gives at most 9 bytes. Returns the length without the NUL, or 0 with no
// buffer or size <= 0.
int copy_text(const std::string& text, char* buf, int size) {
    if (!buf || size <= 0) return 0;
    std::string_view v = utf8_prefix(text, std::min<size_t>(255, static_cast<size_t>(size - 1)));
    memcpy(buf, v.data(), v.size());
    buf[v.size()] = '\0';
    return static_cast<int>(v.size());
}

// Puts an interval of m metres in force: its text in the user's unit, its
// sign by the odometer's direction (1 up, anything else down) and the strip
// chart's step (a tenth of it, at least 0.1 m). Returns the signed interval.
float put_interval_m(float m, int direction) {
    {
        // Only the text needs the lock; the two atomics below are stored after it is released, so
        // a reader may briefly see the new text beside the old metres.
        std::lock_guard<std::mutex> lock(text_mutex);
        snprintf(data_user_interval_string, sizeof data_user_interval_string, "%1.3f",
                 static_cast<double>(convert_distance_m_to_user(m)));
    }
    // For example, 5 m with direction 0 becomes -5 m.
    const float signed_m = direction == 1 ? m : -m;
    data_save_interval_m.store(signed_m);
    const float strip = 0.1f * signed_m;
    // 50 m counting up gives 5 m; any interval counting down gives a negative tenth, so the floor
    // makes its step 0.1 m.
    strip_chart_update_meters.store(strip < 0.1f ? 0.1f : strip);
    return signed_m;
}

// Steps 1 to 6 of setting the interval; returns the signed interval in m.
float apply_interval(int store, float value) {
    // Any sign on value is dropped here; the sign comes only from the odometer direction in
    // put_interval_m.
    float v = check_range_float(std::fabs(value), 0.001f, 10.0f);
    float m = convert_distance_user_to_m(v);
    // However small the user's value, the interval is at least 1 m.
    if (m < 1.0f) m = 1.0f;
    const float signed_m = put_interval_m(m, recording_odometer_direction());
    log_infof("set_data_save_interval_m(%f,%d) = %f", static_cast<double>(v), store, static_cast<double>(signed_m));
    return signed_m;
}

// A text of the settings file is one value word: printable, no blanks.
bool is_value_word(std::string_view text) {
    // An empty value is refused, so a key with nothing after it never replaces the link.
    if (text.empty()) return false;
    return std::none_of(text.begin(), text.end(), [](char c) {
        return is_control_character(static_cast<unsigned char>(c)) || c == ' ';
    });
}

// A delimiter must never occur inside a field of a data line: numbers
// (digits, '.', '-', '+', 'e'), dates and times ('-', ':', '_'), texts
// (letters, blanks, quotes) are all refused.
bool is_delimiter_char(char c) {
    // This test refuses blanks, control characters, and bytes of 0x80 and above when char is
    // signed; the second test catches DEL and those bytes when char is unsigned.
    if (c <= ' ' || c >= 0x7f) return false;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return false;
    // ';' and '|' pass, for example, while '.' or '"' are refused.
    return std::string_view(".-+:_\"'").find(c) == std::string_view::npos;
}

}  // namespace

// ---- recording interval -------------------------------------------------------

int set_data_save_interval_from_user(int store, float value) {
    // The interval is always put in force; store only decides whether it is saved. The return is
    // always 0.
    apply_interval(store, value);
    if (store != 0) store_data_recording_settings();
    return 0;
}

std::string get_data_save_interval_user_string() {
    std::lock_guard<std::mutex> lock(text_mutex);
    return data_user_interval_string;
}

float get_data_save_interval_m() { return data_save_interval_m.load(); }

float get_strip_chart_update_meters() { return strip_chart_update_meters.load(); }

// Re-applies the stored interval's magnitude with the current direction, so its sign, its text and
// the strip step follow that direction; returns the direction.
int data_update_interval() {
    const float m = std::fabs(data_save_interval_m.load());
    const int direction = recording_odometer_direction();
    put_interval_m(m, direction);
    return direction;
}

// ---- time interval -------------------------------------------------------------

int set_data_save_maxtime(int seconds) {
    // A negative count turns into a large unsigned value before the range check.
    data_save_maxtime.store(check_range_unsigned_int(static_cast<uint32_t>(seconds), 0, 1000000));
    store_data_recording_settings();
    return 0;
}

int get_data_save_maxtime() { return static_cast<int>(data_save_maxtime.load()); }

// ---- delimiter -------------------------------------------------------------------

int set_data_file_delimiter(const char* text) {
    if (!text) return 0;
    // Only the first character counts: ";x" sets ';'. An empty text fails here, because '\0' is
    // not a delimiter.
    if (!is_delimiter_char(text[0])) {
        log_infof("set_data_file_delimiter(): refused, \"%.8s\" can occur inside a field; the delimiter must be a "
                  "printable sign other than a digit, a letter, a blank, a quote or one of . - + : _",
                  text[0] == '\0' ? "" : std::string(utf8_prefix(text, 4)).c_str());
        note_value_refused();
        return -1;
    }
    data_file_delimiter.store(text[0]);
    store_data_recording_settings();
    return 0;
}

std::string get_data_file_delimiter() { return std::string(1, data_file_delimiter.load()); }

// ---- records per file ----------------------------------------------------------

int set_data_file_max_records(int records) {
    // A negative count wraps: -1 becomes 4294967295, which the range 8..UINT32_MAX admits.
    data_file_max_records.store(check_range_unsigned_int(static_cast<uint32_t>(records), 8, UINT32_MAX));
    store_data_recording_settings();
    return 0;
}

uint32_t get_data_file_max_records() { return data_file_max_records.load(); }

// ---- switches --------------------------------------------------------------------

namespace {
int set_switch(std::atomic<int>& sw, int on) {
    sw.store(static_cast<int>(check_range_unsigned_int(static_cast<uint32_t>(on), 0, 1)));
    store_data_recording_settings();
    return 0;
}
}  // namespace

int set_data_kml_enable(int on) { return set_switch(data_enable_kml_output, on); }
int get_data_kml_enable() { return data_enable_kml_output.load(); }
int set_data_shp_enable(int on) { return set_switch(data_enable_shp_output, on); }
int get_data_shp_enable() { return data_enable_shp_output.load(); }
int set_data_rpm_enable(int on) { return set_switch(data_enable_rpm_output, on); }
int get_data_rpm_enable() { return data_enable_rpm_output.load(); }

// ---- image link ------------------------------------------------------------------

int set_kml_image_link(const char* text) {
    if (!text) return -1;
    std::string_view v(text);
    // Both checks run before the lock, so a refused link leaves the stored one untouched.
    if (v.size() > kImageLinkMax || !is_value_word(v)) {
        log_info("set_kml_image_link(): refused, the link must be one word of at most 255 characters, "
                 "without blanks or control characters");
        note_value_refused();
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(text_mutex);
        image_link_buffer.assign(v);
    }
    store_data_recording_settings();
    return 0;
}

std::string get_kml_image_link() {
    std::lock_guard<std::mutex> lock(text_mutex);
    return image_link_buffer;
}

const char* get_default_kml_image_link() { return kDefaultImageLink; }

// ---- descriptions ------------------------------------------------------------------

int set_record_description(const char* text) {
    if (!text) return -1;
    std::string_view v(text);
    // Unlike the link, blanks are allowed. The description is not saved, so it lasts until the
    // next read_data_recording_settings.
    if (v.size() > kRecordDescriptionMax || has_control_character(v)) {
        log_info("set_record_description(): refused, the record description must be at most 255 characters "
                 "without control characters");
        note_value_refused();
        return -1;
    }
    std::lock_guard<std::mutex> lock(text_mutex);
    record_description.assign(v);
    return 0;
}

int get_record_description(char* buf, int size) {
    std::lock_guard<std::mutex> lock(text_mutex);
    return copy_text(record_description, buf, size);
}

// Returns the first problem found, in this order, or nullptr for an acceptable text; "a/..b"
// reports the '/'.
const char* file_description_problem(const char* text) {
    if (!text) return "no text";
    std::string_view v(text);
    if (v.size() > kFileDescriptionMax) return "it is longer than 100 characters";
    if (has_control_character(v)) return "it holds a control character";
    // '/' and ".." are refused because the description goes into a file name, as the message below
    // states.
    if (v.find('/') != std::string_view::npos) return "it holds a '/'";
    if (v.find("..") != std::string_view::npos) return "it holds \"..\"";
    if (v.find_first_of("\"*:<>?\\|") != std::string_view::npos)
        return "it holds a character that the USB drive cannot store in a file name (\" * : < > ? \\ |)";
    return nullptr;
}

int set_file_description(const char* text) {
    if (const char* problem = file_description_problem(text)) {
        log_infof("set_file_description(): refused, the file description must be a plain name and %s", problem);
        note_value_refused();
        return -1;
    }
    std::lock_guard<std::mutex> lock(text_mutex);
    // Not saved to the settings file; read_data_recording_settings puts "File_Name" back.
    file_description.assign(text);
    return 0;
}

int get_file_description(char* buf, int size) {
    std::lock_guard<std::mutex> lock(text_mutex);
    return copy_text(file_description, buf, size);
}

// ---- the settings file ---------------------------------------------------------------

int store_data_recording_settings() {
    // All values are read while text_mutex is held, so the two texts and the numbers are formatted
    // as one consistent set, always in the same key order.
    return write_config_file(kSettingsFile, [] {
        std::string content;
        std::lock_guard<std::mutex> lock(text_mutex);
        char line[300];
        snprintf(line, sizeof line, "RDSI %s\n", data_user_interval_string);
        content += line;
        snprintf(line, sizeof line, "RDST %u\n", data_save_maxtime.load());
        content += line;
        snprintf(line, sizeof line, "SDUD %c\n", data_file_delimiter.load());
        content += line;
        // "%d" as the file has always held it; the reader turns it back into
        // the same unsigned count.
        snprintf(line, sizeof line, "SDMX %d\n", static_cast<int>(data_file_max_records.load()));
        content += line;
        snprintf(line, sizeof line, "SKML %d\n", data_enable_kml_output.load());
        content += line;
        snprintf(line, sizeof line, "SSHP %d\n", data_enable_shp_output.load());
        content += line;
        snprintf(line, sizeof line, "SRPM %d\n", data_enable_rpm_output.load());
        content += line;
        // The link is cut to kImageLinkMax again, so the SKIL line stays within what the reader
        // accepts.
        content += "SKIL " + image_link_buffer.substr(0, kImageLinkMax) + "\n";
        return content;
    });
}

int read_data_recording_settings() {
    // Defaults come first so that keys missing from the file fall back to them: the interval
    // becomes 1 user unit (at least 1 m), the time limit 0 and the link the default. The
    // delimiter, records per file and switches keep their current values.
    apply_interval(0, 1.0f);
    data_save_maxtime.store(0);
    {
        std::lock_guard<std::mutex> lock(text_mutex);
        image_link_buffer = kDefaultImageLink;
    }

    auto on_line = [](std::string_view key, std::string_view value) {
        if (config_key_matches(key, "RDSI")) {
            // A file value passes the same clamping as user input; store 0 keeps this from
            // rewriting the file mid-read.
            apply_interval(0, config_to_float(value));
        } else if (config_key_matches(key, "RDST")) {
            // Same range as set_data_save_maxtime.
            data_save_maxtime.store(check_range_unsigned_int(static_cast<uint32_t>(config_to_int(value)), 0, 1000000));
        } else if (config_key_matches(key, "SDUD")) {
            // A missing value keeps the delimiter in force.
            if (!value.empty() && is_delimiter_char(value[0])) data_file_delimiter.store(value[0]);
            else if (!value.empty()) log_info("read_data_recording_settings(): SDUD ignored, not a delimiter");
        } else if (config_key_matches(key, "SKIL")) {
            // Whole words reach here: a longer link is refused, not cut.
            if (value.size() <= kImageLinkMax && is_value_word(value)) {
                std::lock_guard<std::mutex> lock(text_mutex);
                image_link_buffer.assign(value);
            } else if (!value.empty()) {
                log_info("read_data_recording_settings(): SKIL ignored, not a link of at most 255 characters");
            }
        } else if (config_key_matches(key, "SDMX")) {
            data_file_max_records.store(
                check_range_unsigned_int(static_cast<uint32_t>(config_to_int(value)), 8, UINT32_MAX));
        } else if (config_key_matches(key, "SKML")) {
            // Unlike set_switch, these three keys are stored unchecked.
            data_enable_kml_output.store(config_to_int(value));
        } else if (config_key_matches(key, "SSHP")) {
            data_enable_shp_output.store(config_to_int(value));
        } else if (config_key_matches(key, "SRPM")) {
            data_enable_rpm_output.store(config_to_int(value));
        }
    };
    int rc = read_config_file(kSettingsFile, kMaxLine, on_line, kMaxLine);
    // On a failed read, the file is rewritten from the values now in force.
    if (rc != 0) store_data_recording_settings();

    // The descriptions are reset on every read, since the file never holds them.
    std::lock_guard<std::mutex> lock(text_mutex);
    record_description = "Default_Route";
    file_description = "File_Name";
    return 0;
}

// Builds a text in the user's unit comparing the interval with the distance since the last written
// record: the interval, then that distance, then the odometer and the last written position.
std::string get_data_recording_info() {
    const double odometer = gps_get_odometer_meters();
    const double last = get_last_odometer_m_written();
    char text[256];
    snprintf(text, sizeof text, "fabs(%1.3f) <= %1.3f <== fabs(%1.3f - %1.3f)",
             convert_distance_m_to_user(get_data_save_interval_m()), convert_distance_m_to_user(std::fabs(odometer - last)),
             convert_distance_m_to_user(odometer), convert_distance_m_to_user(last));
    return text;
}

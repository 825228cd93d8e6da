// The data files: names, headers, data lines, RPM lines and the rollover.
#include "recording/data_files.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/common.h"
#include "core/conf_hardware.h"
#include "core/debug.h"
#include "core/language.h"
#include "measurement/color.h"
#include "measurement/retro_settings.h"
#include "measurement/retro_statistics.h"
#include "measurement/threshold.h"
#include "positioning/gps.h"
#include "positioning/gps_values.h"
#include "recording/data_recording.h"
#include "recording/data_writer.h"
#include "recording/recording_settings.h"
#include "recording/road_status.h"

namespace {

// Every queued line must fit this field whole, and add() formats each piece into a buffer of this
// size, so one formatted piece is cut by vsnprintf at 1023 characters.
constexpr size_t kLineSize = 1024;   // the queue's text field
// Size of the description buffer read in start_new_data_save_situation.
constexpr size_t kNameSize = 256;

// Names of the current file set; guarded by names_mutex because the RPM
// lines of the per-scan thread read them while a rollover renames them.
std::mutex names_mutex;
// The stem of every file name, "<description>_<date>_<time>"; set_name builds each file's name
// from it.
std::string base_filename_buf;
// An empty name means that file is not written: ir_filename and ir_rpm_filename on one-file units,
// en_filename when the set has no English copy. queue_line drops lines for an empty name.
std::string csv_filename, rpm_filename, ir_filename, ir_rpm_filename, en_filename;
// True from write_data_headers until close_files; add_rpm_to_rpm_file and add_data_point (through
// data_files_in_use) write nothing while it is false.
bool files_in_use = false;

// Number of the current file set: 0 has no suffix, and each rollover adds one, so the first
// rollover gives "_1".
int csv_file_cntr = 0;
// Numbered records queued into the current set; it also supplies the record-number column and is
// reset by write_data_headers.
std::atomic<uint32_t> file_writes{0};
// Button states as last written in a Road_Condition record; deciding_button compares the live
// states against these.
uint8_t previous_road_condition_active[kRoadConditionCount] = {};

// Read on each call, so a delimiter change takes effect from the next line built.
std::string delimiter() { return get_data_file_delimiter(); }
std::string tr(const char* english) { return lang_translate(english); }

// A text as one field: quoted ("...", a quote doubled) when it holds the
// delimiter or a quote, so a user's text never adds fields to its line.
std::string csv_field(std::string_view text, const std::string& d) {
    // Example with delimiter ",": a,b becomes "a,b" in quotes, and say "hi" becomes "say ""hi"""
    // with each inner quote doubled; text holding neither is returned unchanged.
    if (text.find(d) == std::string_view::npos && text.find('"') == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Appends printf-formatted text to a line.
__attribute__((format(printf, 2, 3))) void add(std::string& line, const char* fmt, ...) {
    char buf[kLineSize];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    line += buf;
}

// A line is one queue entry: it must fit the entry's text field whole.
void queue_line(data_queue_t* queue, std::string line, const std::string& file, int command = DATA_QUEUE_APPEND) {
    if (file.empty()) return;
    // Example: a 1030-byte line is cut to 1022 characters and a newline is appended, giving 1023
    // bytes plus the NUL in the 1024-byte field; a 1023-byte line passes uncut.
    if (line.size() >= kLineSize) {
        log_infof("Data line for %s too long (%zu bytes), cut to %zu", file.c_str(), line.size(), kLineSize - 2);
        line.resize(kLineSize - 2);
        line += '\n';
    }
    // The file name travels with each line, so lines already queued for an old set still reach
    // that set after a rollover.
    QueuePush(queue, line.c_str(), file.c_str(), command);
}

std::string local_date_text(const struct tm& t) {
    char buf[32];
    format_date(buf, sizeof buf, t, 1);
    return buf;
}

std::string local_time_text(const struct tm& t, int for_file) {
    char buf[32];
    format_time(buf, sizeof buf, t, for_file);
    return buf;
}

// Example: with stem S, set_name(0, ".csv") gives S.csv and set_name(2, "_RPM.csv") gives
// S_2_RPM.csv.
std::string set_name(int n, const char* suffix) {
    if (n > 0) return base_filename_buf + "_" + std::to_string(n) + suffix;
    return base_filename_buf + suffix;
}

// File 1 picks the infrared data file; any other value picks the data file.
const std::string& csv_name_of(int file) { return file == 1 ? ir_filename : csv_filename; }

bool is_momentary(int action) {
    return action == ROAD_CONDITION_MOMENTARY || action == ROAD_CONDITION_MOMENTARY_SUMMARY;
}

// The first button whose state differs from what was written, or -1.
int deciding_button() {
    // Scans from button 0 upward, so when several changed, the lowest-numbered one is returned.
    for (unsigned i = 0; i < kRoadConditionCount; ++i)
        if (get_road_condition(i) != previous_road_condition_active[i]) return static_cast<int>(i);
    return -1;
}

// The event name of a road-condition record, or null for an empty column.
const char* road_event_name(int button, bool* data_summary) {
    *data_summary = false;
    // -1 means no button changed; the event column stays empty.
    if (button < 0) return nullptr;
    const int action = get_road_condition_action(button);
    // A button that is on yields a start or flag event; only the momentary-summary action sets
    // data_summary, which makes printfCsvLine write the measurement blocks.
    if (get_road_condition(static_cast<unsigned>(button))) {
        switch (action) {
            case ROAD_CONDITION_ON_OFF: return "Road Condition Start";
            case ROAD_CONDITION_ON_OFF_AUTO_PAUSE: return "Road Condition Start[Data Paused]";
            case ROAD_CONDITION_MOMENTARY_SUMMARY: *data_summary = true; return "Data Flag";
            default: return "Data Flag";
        }
    }
    // A button that is off yields an end event only for the two on/off actions; a momentary button
    // going off gives no event.
    if (action == ROAD_CONDITION_ON_OFF) return "Road Condition End";
    if (action == ROAD_CONDITION_ON_OFF_AUTO_PAUSE) return "Road Condition End[Data Resumed]";
    return nullptr;
}

// Example: tv_sec 2 and tv_nsec 500000000 give 2500 ms.
int64_t ms_of(const struct timespec& t) { return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000; }

// Column 35: the buttons that are on, from 9 down to 0.
std::string road_condition_digits(int type) {
    std::string out;
    // Counts downward, so buttons 9 and 3 on give "93".
    for (int i = static_cast<int>(kRoadConditionCount) - 1; i >= 0; --i) {
        if (!get_road_condition(static_cast<unsigned>(i))) continue;
        const int action = get_road_condition_action(i);
        if (is_momentary(action)) {
            // Momentary buttons appear only in Road_Condition records; numbered records list just
            // the latched buttons.
            if (type != Road_Condition) continue;
            // Only the latest momentary button that is on.
            bool later = false;
            const int64_t mine = ms_of(get_momentary_button_turn_on_time(static_cast<unsigned>(i)));
            // Compares against every other momentary button that is on; a strictly later turn-on
            // hides this one, so two buttons turned on in the same millisecond both appear.
            for (unsigned k = 0; k < kRoadConditionCount; ++k) {
                if (static_cast<int>(k) == i || !get_road_condition(k) || !is_momentary(get_road_condition_action(static_cast<int>(k))))
                    continue;
                if (ms_of(get_momentary_button_turn_on_time(k)) > mine) later = true;
            }
            if (later) continue;
        }
        // One character per button, so the column stays one digit per button only while indexes
        // stay below 10.
        out += static_cast<char>('0' + i);
    }
    return out;
}

// The odometer column: every metre (thousandth of a mile) counts, up to the
// odometer's limit.
void add_odometer(std::string& line, const std::string& d, double m) {
    char text[40];
    gps_format_distance_user(text, sizeof text, m);
    line += text;
    line += d;
}

// Temperature and humidity: a value that was not measured leaves its column empty.
void add_temperature(std::string& line, const std::string& d, float v) {
    // NaN or infinity leaves the column empty, but the delimiter is always added so later columns
    // keep their place.
    if (std::isfinite(v)) add(line, "%5.2f", static_cast<double>(v));
    line += d;
}

void add_humidity(std::string& line, const std::string& d, float v) {
    // "%%" prints a literal percent sign, e.g. 45.04 becomes " 45.0%".
    if (std::isfinite(v)) add(line, "%5.1f%%", static_cast<double>(v));
    line += d;
}

// The eleven columns of stripe s for file f; returns the stripe's valid scans
// and mean through the out-values.
void add_block(std::string& line, const std::string& d, uint32_t f, uint32_t s, uint32_t* valid, float* mean) {
    *valid = get_valid_scans(f, s);
    *mean = get_average_val(f, s, 1);
    add(line, "%u%s", *valid, d.c_str());
    if (*valid > 0) {
        add(line, "%.1f%s", static_cast<double>(get_max_retro(f, s)), d.c_str());
        // The minimum of an interval without a valid scan is no value.
        add(line, "%.1f%s", static_cast<double>(get_min_retro(f, s)), d.c_str());
    } else {
        // Without valid scans the maximum is still written, but the minimum column gets only its
        // delimiter.
        add(line, "%.1f%s", static_cast<double>(get_max_retro(f, s)), d.c_str());
        line += d;
    }
    add(line, "%.1f%s", static_cast<double>(*mean), d.c_str());
    add(line, "%.1f%s", static_cast<double>(get_stddev_val(f, s)), d.c_str());
    char width[32];
    get_formatted_stripe_width(width, sizeof width, s, 1);
    add(line, "%s%s", width, d.c_str());
    add(line, "%.2f%s", static_cast<double>(get_nighttime_contrast(s)), d.c_str());
    add(line, "%.3f%s", static_cast<double>(get_ciex(s)), d.c_str());
    add(line, "%.3f%s", static_cast<double>(get_ciey(s)), d.c_str());
    add(line, "%s%s", get_stripe_color_name(s), d.c_str());
    // Eleven columns in all: valid scans, maximum, minimum, average, deviation, width, contrast,
    // x, y, colour and RPM count; printfCsvLine fills an unused block with exactly eleven
    // delimiters, so both counts must change together.
    add(line, "%u%s", get_rpm_count(s), d.c_str());
}

bool two_stripe_type() {
    // Only these stripe types fill the second measurement block; any other leaves it empty.
    const int t = get_stripetype();
    return t == Double_Solid || t == Skip_Right || t == Skip_Left;
}

std::string threshold_line(const char* label, int index, const retro_threshold_t& t) {
    const std::string d = delimiter();
    std::string line = tr(label);
    if (index >= 0) add(line, "-%d", index);
    // Example with delimiter ";": label "Minimum Marginal Value" and index 2 give "Minimum
    // Marginal Value-2;<min>;<r>;<g>;<b>". The label is not passed through csv_field.
    add(line, "%s%f%s%d%s%d%s%d\n", d.c_str(), static_cast<double>(t.min), d.c_str(), t.red, d.c_str(), t.green,
        d.c_str(), t.blue);
    return line;
}

// One name per data column, in the order printfCsvLine builds the columns; write_csv_header
// translates and quotes each.
const char* const kColumnNames[35] = {
    "Record #", "Odometer", "Date", "Time", "Latitude", "Longitude", "GPS Accuracy", "Vehicle Speed",
    "Temperature", "Humdity", "Valid_Scans_Left", "Retro_Left_Maximum", "Retro_Left_Minimum",
    "Retro_Left_Average", "Retro_Left_StdDev", "Retro_Left_Stripewidth", "Retro_Left_Contrast",
    "Retro_Left_CIE1931_x", "Retro_Left_CIE1931_y", "Retro_Left_Color", "RPMS_Found_Left",
    "Valid_Scans_Right", "Retro_Right_Maximum", "Retro_Right_Minimum", "Retro_Right_Average",
    "Retro_Right_StdDev", "Retro_Right_Stripewidth", "Retro_Right_Contrast", "Retro_Right_CIE1931_x",
    "Retro_Right_CIE1931_y", "Retro_Right_Color", "RPMS_Found_Right", "Two_Stripe_Average", "StripeType",
    "Road_Conditions"};

// In the order add_rpm_to_rpm_file writes its fields: odometer, date, time, latitude, longitude,
// speed, peak number, value.
const char* const kRpmColumnNames[8] = {"Odometer", "Date",         "Time",     "Latitude",
                                        "Longitude", "Vehicle Speed", "Peaknum", "RPM_Value"};

// Date, time, latitude, longitude (shared by data and RPM lines).
void add_time_and_place(std::string& line, const std::string& d) {
    struct tm t{};
    // The time comes from recording_inputs, so the data and RPM lines use the same clock as the
    // file names.
    recording_inputs().local_time(&t);
    add(line, "%s%s%s%s", local_date_text(t).c_str(), d.c_str(), local_time_text(t, 0).c_str(), d.c_str());
    add(line, "%.6f%s%.6f%s", static_cast<double>(gps_get_latitude()), d.c_str(),
        static_cast<double>(gps_get_longitude()), d.c_str());
}

std::string speed_text() {
    char buf[32];
    gps_get_formatted_speed(buf, sizeof buf, 1);
    return buf;
}

// Queues the headers of the English copy with translation off.
void write_english_header(const std::string& name) {
    // Translation is turned back on with 1 afterwards, whatever its state was before the call.
    enable_translation(0);
    write_csv_header(name.c_str(), 0);
    enable_translation(1);
}

}  // namespace

bool english_copy_wanted() {
    const std::string lang = lang_GetCurrentLanguage();
    // No copy when the language name is a substring of "en-US": "en-US", "en", "US" and an empty
    // name all count as English, while "de-DE" gives npos and asks for a copy.
    return std::string_view("en-US").find(lang) == std::string_view::npos;
}

// An odd channel count gives one data file and an even count gives two, e.g. 1 or 3 channels give
// 1 and 2 channels give 2.
int get_num_files_to_write() { return (get_num_channels() % 2) ? 1 : 2; }

void printfENfilename(char* destination, const char* name, int size) {
    if (!destination || size <= 0) return;
    std::string n(name ? name : "");
    // The name is cut to size - 1 characters before the copy name is derived, and snprintf cuts
    // the result to size again.
    if (n.size() > static_cast<size_t>(size - 1)) n.resize(static_cast<size_t>(size - 1));
    const std::string out = english_copy_file_name(n);
    snprintf(destination, static_cast<size_t>(size), "%s", out.c_str());
}

void write_csv_threshold_header(const char* name, const char* label, int index, const retro_threshold_t& threshold) {
    // A null name becomes empty, so queue_line drops the line.
    queue_line(get_csv_queue(), threshold_line(label, index, threshold), name ? name : "");
}

void write_csv_header(const char* name_c, int channel) {
    const std::string name(name_c ? name_c : "");
    const std::string d = delimiter();
    data_queue_t* q = get_csv_queue();
    // Each label/value line puts both sides through csv_field, so a user's description or label
    // containing the delimiter stays one field.
    auto line = [&](const char* label, const std::string& value) {
        queue_line(q, csv_field(tr(label), d) + d + csv_field(value, d) + "\n", name);
    };

    // Only the first header line carries the byte-order mark.
    queue_line(q, std::string(kByteOrderMark) + csv_field(tr("Filename"), d) + d + csv_field(name, d) + "\n", name);
    char buf[kLineSize];
    get_record_description(buf, sizeof buf);
    line("Record Description", buf);
    line("Hardware ID", "Vantorel Z8");
    get_system_software_version(buf, sizeof buf);
    line("Firmware Version", buf);
    line("Units", get_unit_type() == 0 ? "Metric" : "English");
    // Always signed and at least two digits: an offset of -5 gives "-05", and 2 gives "+02".
    snprintf(buf, sizeof buf, "%+03d", gps_get_timezone_offset());
    line("Timezone Offset", buf);
    // The channel argument selects whose calibration factor goes into this file's header.
    snprintf(buf, sizeof buf, "%f", static_cast<double>(get_cal_value(static_cast<uint32_t>(channel))));
    line("Cal Factor", buf);
    snprintf(buf, sizeof buf, "%f", static_cast<double>(get_standard_value()));
    line("Cal Standard Value", buf);
    snprintf(buf, sizeof buf, "%f", static_cast<double>(get_ir_standard_value()));
    line("Cal IR Standard Value", buf);
    get_cal_date_time_stamp(buf, sizeof buf);
    line("Calibration Date and Time", buf);
    // The active colour set chooses both the colour-type line and the thresholds listed below it.
    const int set = get_colorlimits_color();
    line("Stripe Colortype", tr(set == COLORLIMITS_YELLOW ? "Yellow" : "White"));
    write_csv_threshold_header(name.c_str(), "Minimum Good Value", -1, get_threshold(set, THRESHOLD_GOOD));
    // Marginal levels are written highest first, e.g. with three levels the labels end in -2, -1,
    // then -0.
    for (int level = kMarginalLevels - 1; level >= 0; --level)
        write_csv_threshold_header(name.c_str(), "Minimum Marginal Value", level,
                                   get_threshold(set, THRESHOLD_MARGINAL, level));
    write_csv_threshold_header(name.c_str(), "Minimum Valid Value", -1, get_threshold(set, THRESHOLD_VALID));
    const std::string road_label = tr("Road Condition Label and Type");
    // One line per button: its numbered caption, its user label and its action type.
    for (unsigned i = 0; i < kRoadConditionCount; ++i) {
        char label[32];
        get_road_condition_label(i, label, sizeof label);
        std::string text;
        add(text, "%s %u", road_label.c_str(), i);
        queue_line(q, csv_field(text, d) + d + csv_field(label, d) + d +
                          csv_field(road_condition_type_description(get_road_condition_action(static_cast<int>(i))), d) + "\n",
                   name);
    }
    std::string header;
    // The column-title row; no delimiter is added before the first name, so the 35 names give 34
    // delimiters.
    for (int c = 0; c < 35; ++c) {
        if (c) header += d;
        header += csv_field(tr(kColumnNames[c]), d);
    }
    queue_line(q, header + "\n", name);
}

void write_rpm_header(const char* name) {
    // Needs RPM output on and a name; otherwise no header is queued.
    if (!get_data_rpm_enable() || !name) return;
    const std::string d = delimiter();
    std::string line = kByteOrderMark;
    // Every title is followed by the delimiter, so the RPM header ends with one after "RPM_Value".
    for (const char* c : kRpmColumnNames) line += tr(c) + d;
    queue_line(get_rpm_queue(), line + "\n", name);
}

int write_data_headers(int n) {
    const int files = get_num_files_to_write();
    // All four names are built even on one-file units; the infrared ones are simply not written or
    // published there.
    const std::string csv = set_name(n, ".csv"), rpm = set_name(n, "_RPM.csv");
    const std::string ir = set_name(n, "_IR.csv"), ir_rpm = set_name(n, "_IR_RPM.csv");
    // Whether this set has an English copy is decided once, with its header,
    // so a language change in the middle of a file gives no headless copy.
    const std::string en = english_copy_wanted() ? english_copy_file_name(csv) : std::string();

    // Headers first, names after: an RPM line of the per-scan thread never
    // reaches a new file before its header.
    write_csv_header(csv.c_str(), 0);
    if (!en.empty()) write_english_header(en);
    write_rpm_header(rpm.c_str());
    // Infrared data and RPM files exist only when two data files are written.
    if (files > 1) {
        write_csv_header(ir.c_str(), 1);
        write_rpm_header(ir_rpm.c_str());
    }
    {
        // Names are published only after every header is queued, under the same lock the RPM path
        // reads them with.
        std::lock_guard<std::mutex> lock(names_mutex);
        csv_filename = csv;
        rpm_filename = rpm;
        ir_filename = files > 1 ? ir : std::string();
        ir_rpm_filename = files > 1 ? ir_rpm : std::string();
        en_filename = en;
        files_in_use = true;
    }
    // Both the queued count and the writer's written count restart for the new set.
    file_writes.store(0);
    reset_data_records_written();
    return files;
}

// The close marker of the current set: the data file's name, with the
// English copy's name as its text when the set has one, so the translators
// convert the file the set really has. Caller holds names_mutex.
void push_close_marker_locked() {
    // The text field carries the English copy's name, which is empty when the set has none, and
    // the file field carries the data file's name.
    QueuePush(get_csv_queue(), en_filename.c_str(), csv_filename.c_str(), DATA_QUEUE_CLOSE);
}

void close_files() {
    std::lock_guard<std::mutex> lock(names_mutex);
    // A second call finds files_in_use false and queues no second marker.
    if (!files_in_use) return;
    files_in_use = false;
    push_close_marker_locked();
}

void nextCsvFile() {
    {
        std::lock_guard<std::mutex> lock(names_mutex);
        // Closes the current set without checking files_in_use; files_in_use stays true because
        // write_data_headers sets it again.
        push_close_marker_locked();
    }
    // The counter rises before the names are built, so the sets follow S.csv, S_1.csv, S_2.csv.
    ++csv_file_cntr;
    write_data_headers(csv_file_cntr);
}

void start_new_data_save_situation() {
    // Recursive guard, so callers already holding the recording guard can call this.
    std::lock_guard<std::recursive_mutex> guard(recording_guard());
    csv_file_cntr = 0;
    char desc[kNameSize];
    get_file_description(desc, sizeof desc);
    struct tm t{};
    recording_inputs().local_time(&t);
    // Example: description "Route" gives "Route_<date>_<time>", with the time in its file form
    // (for_file 1).
    base_filename_buf = std::string(desc) + "_" + local_date_text(t) + "_" + local_time_text(t, 1);

    const recording_inputs_t& in = recording_inputs();
    // The odometer is reset first so the latched start is the new zero; the first interval record
    // is due one interval later, e.g. start 0 m and interval 100 m give 100 m.
    in.reset_odometer();
    const double start = in.odometer_start_m();
    set_last_odometer_m_written(start);
    set_next_odometer_m_to_write(start + get_data_save_interval_m());

    write_data_headers(0);
    // Cleared after the headers so every button already on counts as changed for the first
    // Road_Condition record.
    for (uint8_t& p : previous_road_condition_active) p = 0;
}

namespace {
// The button a Road_Condition record names (-1: the first that changed);
// set by add_data_point under the recording guard for its own lines.
int record_button = -1;
}  // namespace

std::string printfCsvLine(int type, int file) {
    const std::string d = delimiter();
    // File 1 reads statistics index 1; any other value reads index 0.
    const uint32_t f = file == 1 ? 1u : 0u;
    std::string line;
    line.reserve(512);

    bool data_summary = false;
    // Non-road records name no button; a road record uses the button set by add_data_point, or
    // else the first changed button.
    const int button = type != Road_Condition ? -1 : record_button >= 0 ? record_button : deciding_button();
    const char* event = type == Road_Condition ? road_event_name(button, &data_summary) : nullptr;
    if (type == Exact_Odometer || type == Road_Condition)
        log_infof("printfCsvLine(): type_o_data is %s", data_point_toString(type));

    // 1: record number or road-condition event
    if (type == Road_Condition) {
        // The event is shown in parentheses and quoted when needed; no event leaves the column
        // empty.
        if (event) line += csv_field("(" + tr(event) + ")", d);
    } else {
        // The number is the count before this record is added, so the first record of each set is
        // 0; road-condition records are not numbered.
        add(line, "%u", file_writes.load());
    }
    line += d;
    // 2: odometer by type
    const recording_inputs_t& in = recording_inputs();
    double odo_m;
    switch (type) {
        // Interval records carry the due point rather than the live odometer, and start records
        // the latched start.
        case Normal_Interval: odo_m = get_next_odometer_m_to_write(); break;
        case Start_Odometer: odo_m = in.odometer_start_m(); break;
        default: odo_m = in.odometer_m(); break;
    }
    add_odometer(line, d, odo_m);
    // 3-6
    add_time_and_place(line, d);
    // 7-10
    char acc[32];
    gps_get_formatted_position_error(acc, sizeof acc, 1);
    add(line, "%s%s%s%s", acc, d.c_str(), speed_text().c_str(), d.c_str());
    add_temperature(line, d, in.temperature_user());
    add_humidity(line, d, in.humidity_percent());

    // 11-32: measurement blocks
    const bool blocks = get_data_recording_state() == Recording_State_Active &&
                        (type != Road_Condition || data_summary);
    // Each block's mean weighted by its valid scans, for the two-stripe average.
    double weighted = 0.0;
    uint32_t scans = 0;
    for (uint32_t s = 0; s < 2; ++s) {
        // Block 1 is written whenever blocks are on; block 2 only for two-stripe types.
        if (blocks && (s == 0 || two_stripe_type())) {
            uint32_t v;
            float m;
            add_block(line, d, f, s, &v, &m);
            weighted += static_cast<double>(v) * m;
            scans += v;
        } else {
            // Eleven delimiters keep the following columns in place when a block is empty.
            line += std::string(11, d[0]);
        }
    }
    // 33: two-stripe average
    if (blocks) add(line, "%.1f", scans ? weighted / scans : weighted);
    line += d;
    // 34: stripe type
    char label[64];
    get_stripetype_label(get_stripetype(), label, sizeof label);
    // The stripe label goes through csv_field since it may contain the delimiter.
    line += csv_field(label, d);
    line += d;
    // 35: buttons on
    line += road_condition_digits(type);
    line += "\n";
    return line;
}

int add_data_point(int type, int button) {
    // Holds the recording guard across rollover, line building and the state updates, so
    // record_button and the counts are not mixed between records.
    std::lock_guard<std::recursive_mutex> guard(recording_guard());
    if (!data_files_in_use()) return -1;
    if (type == Road_Condition && (button < 0 || button >= static_cast<int>(kRoadConditionCount)))
        button = deciding_button();
    record_button = type == Road_Condition ? button : -1;
    // Checked before any line is built, so a rollover's headers are queued ahead of this record.
    if (file_writes.load() > get_data_file_max_records()) nextCsvFile();

    std::string csv, ir, en;
    {
        std::lock_guard<std::mutex> lock(names_mutex);
        // Copied under the lock and used afterwards, so one record's lines all go to the same set.
        csv = csv_filename;
        ir = ir_filename;
        en = en_filename;
    }
    data_queue_t* q = get_csv_queue();
    // A data record counts once the writer has it on the stick.
    queue_line(q, printfCsvLine(type, 0), csv, type == Road_Condition ? DATA_QUEUE_APPEND : DATA_QUEUE_RECORD);
    if (!en.empty()) {
        // The English line is rebuilt with translation off, so its labels and events stay English.
        enable_translation(0);
        std::string line = printfCsvLine(type, 0);
        enable_translation(1);
        queue_line(q, std::move(line), en);
    }
    // The infrared line reads statistics index 1.
    if (!ir.empty()) queue_line(q, printfCsvLine(type, 1), ir);
    // Cleared so a later printfCsvLine call made outside this function decides the button itself.
    record_button = -1;

    if (type == Road_Condition) {
        // Only the named button is stored; other changed buttons still differ and are found by
        // later calls.
        if (button >= 0)
            previous_road_condition_active[button] = static_cast<uint8_t>(get_road_condition(static_cast<unsigned>(button)));
    } else {
        // Count and statistics are reset only after every file's line is built, since each line
        // reads the same statistics.
        file_writes.fetch_add(1);
        reset_retro_data();
        gps_reset_stuff_for_new_data_record();
    }
    return 0;
}

int add_rpm_to_rpm_file(uint32_t peak_number, int file, float value) {
    if (!get_data_rpm_enable()) return 0;
    std::string name;
    {
        std::lock_guard<std::mutex> lock(names_mutex);
        // No files in use: the value is dropped and 0 is still returned.
        if (!files_in_use) return 0;
        name = file == 1 ? ir_rpm_filename : rpm_filename;
    }
    const std::string d = delimiter();
    std::string line;
    add_odometer(line, d, recording_inputs().odometer_m());
    add_time_and_place(line, d);
    // The peak number is printed as a signed int.
    add(line, "%s%s%d%s%.1f\n", speed_text().c_str(), d.c_str(), static_cast<int>(peak_number), d.c_str(),
        static_cast<double>(value));
    queue_line(get_rpm_queue(), std::move(line), name);
    return 0;
}

// Records of the current file set that are on the stick: a record queued
// but not (yet) written does not count.
int get_data_file_writes() { return static_cast<int>(std::min(file_writes.load(), data_records_written())); }

bool data_files_in_use() {
    std::lock_guard<std::mutex> lock(names_mutex);
    return files_in_use;
}

std::string get_csv_filename(int file) {
    std::lock_guard<std::mutex> lock(names_mutex);
    return csv_name_of(file);
}

std::string get_rpm_filename(int file) {
    std::lock_guard<std::mutex> lock(names_mutex);
    return file == 1 ? ir_rpm_filename : rpm_filename;
}

std::string get_english_copy_filename() {
    std::lock_guard<std::mutex> lock(names_mutex);
    return en_filename;
}

// An index at or above the button count reads 0; the setter below ignores it.
uint8_t get_previous_road_condition(unsigned i) { return i < kRoadConditionCount ? previous_road_condition_active[i] : 0; }
void set_previous_road_condition(unsigned i, uint8_t on) {
    if (i < kRoadConditionCount) previous_road_condition_active[i] = on;
}

void reset_data_files_for_test() {
    std::lock_guard<std::mutex> lock(names_mutex);
    // Also clears the set counter, the record counts and the written button states, but not
    // record_button.
    base_filename_buf.clear();
    csv_filename.clear();
    rpm_filename.clear();
    ir_filename.clear();
    ir_rpm_filename.clear();
    en_filename.clear();
    files_in_use = false;
    csv_file_cntr = 0;
    file_writes.store(0);
    reset_data_records_written();
    for (uint8_t& p : previous_road_condition_active) p = 0;
}

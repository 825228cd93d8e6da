#include "remote/lib_functions.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "core/common.h"
#include "core/conf_hardware.h"
#include "core/daemon.h"
#include "core/debug.h"
#include "core/general_things.h"
#include "core/language.h"
#include "core/sys_message.h"
#include "core/usb.h"
#include "head/leveling.h"
#include "head/motors.h"
#include "head/integrated_analog.h"
#include "head/scanner_drive.h"
#include "head/laser_manager.h"
#include "head/thermo.h"
#include "measurement/algorithms.h"
#include "measurement/calibration.h"
#include "measurement/color.h"
#include "measurement/retro_statistics.h"
#include "measurement/simulated_data.h"
#include "measurement/retro_settings.h"
#include "measurement/threshold.h"
#include "pru/pru_runtime.h"
#include "recording/data_files.h"
#include "recording/data_recording.h"
#include "recording/data_writer.h"
#include "recording/recording_settings.h"
#include "recording/road_status.h"
#include "positioning/gps.h"
#include "positioning/gps_sim.h"
#include "positioning/gps_values.h"
#include "positioning/ubx.h"
#include "remote/data_pumper.h"
#include "remote/hand_over_queue.h"
#include "video/video.h"
#include "remote/settings_tables.h"
#include "remote/status_log.h"

namespace {

using km = key_match_t;

std::atomic<int> num_JSON_requests{0};

// Why the last value taken on this thread was not of its key's JSON type
// (null: it was); the dispatcher logs it after the setter.
thread_local const char* json_type_note = nullptr;
// The note of a text key given no text: the value is ignored, not taken.
constexpr const char* kNoTextIgnored = "not a JSON text, ignored";

constexpr size_t kRequestIdSize = 32;
constexpr int kRealPrecision = 7;
// Room kept in the reply for its frame and the request id (31 bytes, each
// escaped to at most 6).
constexpr size_t kReplyFrameRoom = 256;

// A real value; a value that is no finite number has no JSON form and
// gives no member.
get_value_t real(double v, int decimals = 0) { return get_value_t::of_real(v, decimals); }
get_value_t integer(json_int_t v) { return get_value_t::of_integer(v); }
get_value_t text(const char* t) { return get_value_t::of_text(t); }
get_value_t text(std::string t) { return get_value_t::of_text(std::move(t)); }

// The common labels, then those of the map, as key/value objects.
json_t* label_array(const lang_map_t* map) {
    json_t* a = json_array();
    addTranslationToJsonArray(lang_GetLabels(LANG_COMMON_LABELS).get(), a);
    addTranslationToJsonArray(map, a);
    return a;
}

get_value_t labels(lang_label_set_t which) { return label_array(lang_GetLabels(which).get()); }

get_value_t system_messages() {
    json_t* a = json_array();
    for (int i = 0; i < 10; ++i) {
        char key[8];
        char text[kJsonTextSize] = {};
        snprintf(key, sizeof key, "MSG%02u", static_cast<unsigned>(i));
        get_sys_message(text, sizeof text, i);
        json_t* o = json_object();
        json_object_set_new(o, "key", json_string(key));
        json_object_set_new(o, "type", json_integer(get_sys_message_priority(i)));
        json_t* value = json_string(text);
        json_object_set_new(o, "value", value ? value : json_string(""));
        json_array_append_new(a, o);
    }
    return a;
}

get_value_t x_plot_values() {
    json_t* a = json_array();
    if (get_x_plot_values(128) != 0.0f)
        for (int i = 0; i < 256; ++i) json_array_append_new(a, json_real(get_x_plot_values_for_UI(i)));
    return a;
}

get_value_t odometer_text(char* t) {
    snprintf(t, kJsonTextSize, "%.3f%s", static_cast<double>(convert_distance_m_to_user(gps_get_odometer_meters())),
             get_user_distance_units());
    return text(t);
}

get_value_t box_coordinates() {
    json_t* a = json_array();
    for (uint32_t i = 0; i < 40; ++i) json_array_append_new(a, json_real(get_box_coordinates(i)));
    return a;
}

get_value_t thresholds() {
    json_t* a = json_array();
    for (int set = 0; set < kColorSets; ++set) {
        json_t* o = json_object();
        Thresholds2Json(o, set);
        json_array_append_new(a, o);
    }
    return a;
}

// The strip chart, newest first; no member unless a recording is active.
get_value_t strip_chart() {
    if (get_data_recording_state() != Recording_State_Active) return nullptr;
    json_t* a = json_array();
    for (const strip_chart_point_t& p : get_strip_chart_points()) {
        json_t* o = json_object();
        json_object_set_new(o, "odometer", json_real(p.odometer));
        json_object_set_new(o, "left", json_real(p.left));
        json_object_set_new(o, "right", json_real(p.right));
        json_array_append_new(a, o);
    }
    return a;
}

// A settings table as a value: the builders set it in an object of their own.
get_value_t settings_table(void (*build)(json_t*, const char*)) {
    json_t* holder = json_object();
    build(holder, "table");
    json_t* table = json_incref(json_object_get(holder, "table"));
    json_decref(holder);
    return table;
}

void set_threshold(const char* key, const json_t* v) {
    readThreshold(key, json_as_text(v));
    store_retro_settings();
    set_valid_values_in_counts();
}

constexpr int kStored = 1;
constexpr uint32_t L = 0;   // stripe 0, left
constexpr uint32_t R = 1;   // stripe 1, right

// ---- the read table ---------------------------------------------------------
// One line per key: the key, how it matches, its index range, its owner's
// getter.
constexpr get_key_t kGetKeys[] = {
    // core: dates and times, unit identity, version
    {"GDAT", km::prefix, 0, [](int, char* t) { gps_get_formatted_date(t, kJsonTextSize, 1); return text(t); }},
    {"GTIM", km::prefix, 0, [](int, char* t) { gps_get_formatted_time(t, kJsonTextSize, 0); return text(t); }},
    // positioning
    {"GALT", km::prefix, 0, [](int, char* t) { gps_get_formatted_altitude(t, kJsonTextSize); return text(t); }},
    {"GERR", km::prefix, 0, [](int, char* t) { gps_get_formatted_position_error(t, kJsonTextSize, 0); return text(t); }},
    {"GFIX", km::prefix, 0, [](int, char* t) { gps_get_formatted_fix_type(t, kJsonTextSize); return text(t); }},
    {"GFNM", km::prefix, 0, [](int, char*) { return integer(gps_get_fix_type()); }},
    {"GLAT", km::prefix, 0, [](int, char* t) { gps_get_formatted_latitude(t, kJsonTextSize); return text(t); }},
    {"GLON", km::prefix, 0, [](int, char* t) { gps_get_formatted_longitude(t, kJsonTextSize); return text(t); }},
    {"GODO", km::prefix, 0, [](int, char* t) { return odometer_text(t); }},
    {"GOFF", km::prefix, 0, [](int, char*) { return integer(gps_get_timezone_offset()); }},
    {"GSAT", km::prefix, 0, [](int, char*) { return integer(gps_get_number_satellites()); }},
    {"GSPD", km::prefix, 0, [](int, char* t) { gps_get_formatted_speed(t, kJsonTextSize, 0); return text(t); }},
    {"GSTR", km::prefix, 0, [](int, char*) { return real(convert_distance_m_to_user(gps_get_odometer_start_m()), 3); }},
    // the direction's 32 bits read as unsigned: -1 reads 4294967295
    {"GDIR", km::prefix, 0, [](int, char*) { return integer(static_cast<uint32_t>(gps_get_odometer_direction())); }},
    {"SSGP", km::prefix, 0, [](int, char*) { return integer(gps_get_simulate_mode()); }},
    {"SNCH", km::prefix, 0, [](int, char*) { return integer(get_num_channels()); }},
    {"SYSN", km::prefix, 0, [](int, char* t) { snprintf(t, 81, "%s", get_serial_number()); return text(t); }},
    {"SSVE", km::prefix, 0, [](int, char* t) { get_system_software_version(t, kJsonTextSize); return text(t); }},
    {"SMSG", km::prefix, 0, [](int, char*) { return system_messages(); }},
    // optical head: lasers and their temperature control
    {"SLP", km::stem, kRetroChannels, [](int i, char*) { return real(get_laser_power(static_cast<uint32_t>(i))); }},
    {"SLT", km::stem, kRetroChannels, [](int i, char*) { return real(get_laser_temperature(static_cast<uint32_t>(i))); }},
    {"SLLT", km::prefix, 0, [](int, char*) { return real(get_target_laser_temperature()); }},
    {"SHTT", km::prefix, 0, [](int, char*) { return real(get_heater_temperature_threshold()); }},
    {"SLAN", km::prefix, 0, [](int, char*) { return text(lang_GetCurrentLanguage()); }},
    {"SGHL", km::prefix, 0, [](int, char*) { return labels(LANG_HOME_LABELS); }},
    {"SGUL", km::prefix, 0, [](int, char*) { return labels(LANG_USER_LABELS); }},
    {"SGSL", km::prefix, 0, [](int, char*) { return labels(LANG_STATUS_LABELS); }},
    {"SGEL", km::prefix, 0, [](int, char*) { return labels(LANG_ENGR_LABELS); }},
    {"SCPU", km::prefix, 0, [](int, char*) { return real(get_cpu_load()); }},
    {"SMEM", km::prefix, 0, [](int, char* t) { get_formatted_memory_usb(t, kJsonTextSize); return text(t); }},
    // measurement settings, thresholds, colour
    {"RCBO", km::prefix, 0, [](int, char*) { return box_coordinates(); }},
    {"RCM", km::stem, kColorMatrixElements, [](int i, char*) { return real(get_color_matrix(i)); }},
    {"RLCX", km::prefix, 0, [](int, char*) { return real(get_ciex(L)); }},
    {"RRCX", km::prefix, 0, [](int, char*) { return real(get_ciex(R)); }},
    {"RLCY", km::prefix, 0, [](int, char*) { return real(get_ciey(L)); }},
    {"RRCY", km::prefix, 0, [](int, char*) { return real(get_ciey(R)); }},
    {"RLCI", km::prefix, 0, [](int, char* t) { get_stripecolor(t, kJsonTextSize, L); return text(t); }},
    {"RRCI", km::prefix, 0, [](int, char* t) { get_stripecolor(t, kJsonTextSize, R); return text(t); }},
    {"RTHR", km::prefix, 0, [](int, char*) { return thresholds(); }},
    {"RPFC", km::prefix, 0, [](int, char*) { return integer(get_colorlimits_color()); }},
    {"RPML", km::prefix, 0, [](int, char*) { return real(get_rpm_limit()); }},
    {"RPMD", km::prefix, 0, [](int, char*) { return real(get_rpm_suppression_distance()); }},
    {"RPMV", km::prefix, 0, [](int, char*) { return real(get_rpm_maxval_distance()); }},
    {"RSNW", km::prefix, 0, [](int, char*) { return real(get_scan_width()); }},
    {"RMIS", km::prefix, 0, [](int, char*) { return real(stripewidth_to_user_units(get_minimum_stripewidth())); }},
    {"RMAS", km::prefix, 0, [](int, char*) { return real(stripewidth_to_user_units(get_maximum_stripewidth())); }},
    {"RSBT", km::prefix, 0, [](int, char*) { return real(get_stripe_threshold()); }},
    {"RCCW", km::prefix, 0, [](int, char*) { return real(get_contrast_check_width()); }},
    {"RYAR", km::prefix, 0, [](int, char*) { return real(get_y_axis_range()); }},
    {"RYMX", km::prefix, 0, [](int, char*) { return real(get_y_axis_max()); }},
    {"STHS", km::prefix, 0, [](int, char*) { return integer(get_target_samples_per_halfscan()); }},
    {"SUNT", km::prefix, 0, [](int, char*) { return integer(get_unit_type()); }},
    {"SCA", km::stem, kRetroChannels, [](int i, char*) { return integer(get_acquire_offset(i)); }},
    // PRU runtime, per-scan measurement, statistics, simulated data
    {"SCMM", km::prefix, 0, [](int, char*) { return integer(get_scanner_alignment_mode()); }},
    {"SSA", km::stem, kRetroChannels, [](int i, char*) { return integer(get_num_data_points(i)); }},
    {"RGXV", km::prefix, 0, [](int, char*) { return x_plot_values(); }},
    // on-board analog inputs
    {"ETMP", km::prefix, 0, [](int, char* t) { get_formatted_temperature(t, kJsonTextSize, 0); return text(t); }},
    {"EHUM", km::prefix, 0, [](int, char* t) { get_formatted_humidity(t, kJsonTextSize); return text(t); }},
    {"SVOL", km::prefix, 0, [](int, char* t) { get_formatted_voltage_mains(t, kJsonTextSize); return text(t); }},
    {"SAMP", km::prefix, 0, [](int, char* t) { get_formatted_amperage_mains(t, kJsonTextSize); return text(t); }},
    // scanner drive
    {"SCT", km::stem, 3, [](int i, char*) { return integer(get_scanner_target_amplitude(static_cast<uint32_t>(i))); }},
    {"SCk", km::stem, 3, [](int i, char*) { return integer(get_scanner_KP_pru(static_cast<uint32_t>(i))); }},
    {"SCi", km::stem, 3, [](int i, char*) { return integer(get_scanner_KI_pru(static_cast<uint32_t>(i))); }},
    {"SCPP", km::prefix, 0, [](int, char*) { return real(get_scanner_phase_proportion()); }},
    {"SCHM", km::prefix, 0, [](int, char*) { return integer(get_scanner_halt_mode()); }},
    {"RSD", km::stem, kRetroChannels, [](int i, char*) { return real(calc_std_deviation(i)); }},
    {"RLAS", km::prefix, 0, [](int, char*) { return real(get_average_stripelength()); }},
    {"RLA", km::stem, kRetroChannels, [](int i, char*) { return real(get_average_val(i, L, 1)); }},
    {"RRA", km::stem, kRetroChannels, [](int i, char*) { return real(get_average_val(i, R, 1)); }},
    {"RLM", km::stem, kRetroChannels, [](int i, char*) { return real(get_max_retro(i, L)); }},
    {"RRM", km::stem, kRetroChannels, [](int i, char*) { return real(get_max_retro(i, R)); }},
    {"RLN", km::stem, kRetroChannels, [](int i, char*) { return real(get_min_retro(i, L)); }},
    {"RRN", km::stem, kRetroChannels, [](int i, char*) { return real(get_min_retro(i, R)); }},
    {"RLF", km::stem, kRetroChannels, [](int i, char*) { return integer(get_valid_scans(i, L)); }},
    {"RRF", km::stem, kRetroChannels, [](int i, char*) { return integer(get_valid_scans(i, R)); }},
    {"RLIR", km::prefix, 0, [](int, char* t) { get_IRRetroVal(t, kJsonTextSize, L); return text(t); }},
    {"RRIR", km::prefix, 0, [](int, char* t) { get_IRRetroVal(t, kJsonTextSize, R); return text(t); }},
    {"RLST", km::prefix, 0, [](int, char* t) { get_formatted_stripe_width(t, kJsonTextSize, L, 0); return text(t); }},
    {"RRST", km::prefix, 0, [](int, char* t) { get_formatted_stripe_width(t, kJsonTextSize, R, 0); return text(t); }},
    {"RLZC", km::prefix, 0, [](int, char* t) { get_formatted_nighttime_contrast(t, kJsonTextSize, L); return text(t); }},
    {"RRZC", km::prefix, 0, [](int, char* t) { get_formatted_nighttime_contrast(t, kJsonTextSize, R); return text(t); }},
    {"RPLC", km::prefix, 0, [](int, char*) { return integer(get_rpm_count(L)); }},
    {"RPRC", km::prefix, 0, [](int, char*) { return integer(get_rpm_count(R)); }},
    {"RPDA", km::prefix, 0, [](int, char*) { return integer(get_plotted_data_type()); }},
    {"SSDC", km::prefix, 0, [](int, char*) { return integer(data_get_simulate_mode()); }},
    {"SSDS", km::prefix, 0, [](int, char*) { return integer(get_simulate_dataset()); }},
    {"SCL", km::stem, kRetroChannels, [](int i, char*) { return real(get_cal_value(i)); }},
    {"SCSV", km::exact, 0, [](int, char*) { return real(get_standard_value()); }},
    {"SVIR", km::exact, 0, [](int, char*) { return real(get_ir_standard_value()); }},
    {"SCDT", km::prefix, 0, [](int, char* t) { get_cal_date_time_stamp(t, kJsonTextSize); return text(t); }},
    {"SCFL", km::prefix, 0, [](int, char*) { return integer(get_flatness()); }},
    {"SCPF", km::prefix, 0, [](int, char*) { return integer(get_calibration_OK()); }},
    {"SCQ", km::stem, kRetroChannels, [](int i, char* t) { get_formatted_cal_value(t, kJsonTextSize, i); return text(t); }},
    // recording settings, road conditions, write queues
    {"ACL", km::stem, kRoadConditionCount, [](int i, char* t) { get_road_condition_label(i, t, kJsonTextSize); return text(t); }},
    {"ACM", km::stem, kRoadConditionCount, [](int i, char*) { return integer(get_road_condition_action(i)); }},
    {"ACN", km::stem, kRoadConditionCount, [](int i, char*) { return integer(get_road_condition(i)); }},
    {"AST", km::stem, kStripeTypeCount, [](int i, char*) { return integer(get_stripetype_on(i)); }},
    {"RDSC", km::prefix, 0, [](int, char* t) { get_record_description(t, kJsonTextSize); return text(t); }},
    {"RDSF", km::prefix, 0, [](int, char* t) { get_file_description(t, kJsonTextSize); return text(t); }},
    {"RDSI", km::prefix, 0, [](int, char*) { return text(get_data_save_interval_user_string()); }},
    {"RDST", km::prefix, 0, [](int, char*) { return integer(get_data_save_maxtime()); }},
    {"SDUD", km::prefix, 0, [](int, char*) { return text(get_data_file_delimiter()); }},
    {"SKIL", km::prefix, 0, [](int, char*) { return text(get_kml_image_link()); }},
    {"SDMX", km::prefix, 0, [](int, char*) { return integer(get_data_file_max_records()); }},
    {"SDQS", km::prefix, 0, [](int, char*) { return integer(get_data_queue_size()); }},
    // recording state, file records, strip chart
    {"RCCO", km::prefix, 0, [](int, char*) { return integer(get_data_recording_state_for_UI()); }},
    {"SDFW", km::prefix, 0, [](int, char*) { return integer(get_data_file_writes()); }},
    {"RSCD", km::prefix, 0, [](int, char*) { return strip_chart(); }},
    // remote interface
    {"RPDC", km::prefix, 0, [](int, char*) { return integer(get_plotted_data_channel()); }},
    // video
    {"VIDL", km::prefix, 0, [](int, char*) { return integer(get_video_record_length()); }},
    {"VIDG", km::prefix, 0, [](int, char*) { return integer(get_video_congestion_control()); }},
    {"VIDH", km::prefix, 0, [](int, char*) { return integer(get_video_command_history()); }},
    {"VIDR", km::prefix, 0, [](int, char*) { return integer(get_video_recording()); }},
    {"SNUM", km::prefix, 0, [](int, char*) { return integer(256); }},
    // levelling motors and levelling control
    {"SLV", km::stem, 2, [](int i, char*) { return real(get_leveling_setpoint(i)); }},
    {"SLO", km::stem, 2, [](int i, char*) { return real(get_distance_sensor_offset(i)); }},
    {"SLC", km::stem, 2, [](int i, char*) { return real(get_distance_sensor_gain(i)); }},
    {"SLTH", km::prefix, 0, [](int, char*) { return real(get_autolevel_threshold()); }},
    {"SLAP", km::prefix, 0, [](int, char*) { return real(get_autolevel_PID_P()); }},
    {"SLTM", km::prefix, 0, [](int, char*) { return integer(leveling_get_mode()); }},
    {"SLAL", km::prefix, 0, [](int, char*) { return integer(get_autolevel()); }},
    {"SLLS", km::prefix, 0, [](int, char*) { return integer(get_autolevel_status()); }},
    {"SMVL", km::prefix, 0, [](int, char*) { return real(get_motor_max_speed()); }},
    {"SMAC", km::prefix, 0, [](int, char*) { return real(get_motor_acceleration()); }},
    {"SMOE", km::prefix, 0, [](int, char*) { return integer(get_motors_enabled()); }},
    // Nothing in the instrument gives this key a value; the client expects an integer.
    {"SRDI", km::exact, 0, [](int, char*) { return integer(0); }},
    // settings tables, status log
    {"SGET", km::prefix, 0, [](int, char*) { return settings_table(build_engineering_settings_table); }},
    {"SGUT", km::prefix, 0, [](int, char*) { return settings_table(build_user_settings_table); }},
    {"SSUR", km::prefix, 0, [](int, char*) { return integer(get_status_log_update_rate()); }},
};

// ---- the write table --------------------------------------------------------
// Which handed-over actions read a key (`reads`), from what each runs on:
// the homing reads the motors' switch and levelling (SMOE, SLAL), the step
// table (SMVL, SMAC) and the test mode that skips it (SLTM); the flatness
// measurement and the calibration read what the head measures (channels,
// lasers and their temperature, data mode and dataset, acquisition window,
// scanners, unit type, correction mode, head height and levelling); the
// calibration also reads every setting it forces or computes with (factors,
// standard values, colour set, stripe type, RPM limit and distances, axis
// range, thresholds, stripe widths and detection, recording state, the
// time zone of its date); the receiver's actions read their own keys, the
// dead-reckoning state and the GPS source (SSGP, GSFN); the scanners'
// start-up reads the drive settings and the channel count. The key that
// asks for an action is taken by its owner while the action is pending or
// running (`owns`): the levelling thread orders SMOE and SLAL after a
// homing, the flatness worker its modes, the GPS thread its receiver
// actions, the scanner thread a halt (which ends a start-up, as built) and
// a restart; a second SCFP while a calibration runs is ignored.
constexpr uint32_t kHoming = kReadByHoming;
constexpr uint32_t kFlat = kReadByFlatness;
constexpr uint32_t kCal = kReadByCalibration;
constexpr uint32_t kRx = kReadByReceiver;
constexpr uint32_t kScan = kReadByScannerStart;
int refuses_flatness(const json_t* v) { return flatness_request_refused(json_as_integer(v)); }
int refuses_calibration(const json_t* v) { return calibration_request_refused(json_as_integer(v)); }
int refuses_firmware_update(const json_t* v) { return json_as_text(v) ? firmware_request_refused() : 0; }

constexpr set_key_t kSetKeys[] = {
    // core: unit identity, restart
    {"SNCH", km::prefix, 0, false, [](int, const json_t* v, const char*) { set_num_channels(static_cast<uint32_t>(json_as_integer(v))); }, kFlat | kCal | kScan},
    {"SYSN", km::prefix, 0, false, [](int, const json_t* v, const char*) { store_serial_number(json_as_text(v)); }},
    // a value that is no text clears a pending language request
    {"SLAN", km::prefix, 0, false, [](int, const json_t* v, const char*) { lang_SetRequestedLanguage(json_as_text(v), "lib_set_value()"); }},
    {"SFWU", km::prefix, 0, false, [](int, const json_t* v, const char*) { if (json_as_text(v)) request_firmware_update(json_as_text(v)); }, 0, 0, refuses_firmware_update},
    {"SSHT", km::prefix, 0, false, [](int, const json_t* v, const char*) { system_reboot(json_as_float(v)); }},
    // optical head: lasers and their temperature control
    {"SLP", km::stem, kRetroChannels, false, [](int i, const json_t* v, const char*) { set_laser_power(static_cast<uint32_t>(i), json_as_whole(v)); }, kFlat | kCal},
    {"SLLT", km::prefix, 0, false, [](int, const json_t* v, const char*) { set_target_laser_temperature(json_as_float(v)); }, kFlat | kCal},
    {"SHTT", km::prefix, 0, false, [](int, const json_t* v, const char*) { set_heater_temperature_threshold(json_as_float(v)); }},
    // positioning
    {"GOFF", km::prefix, 0, false, [](int, const json_t* v, const char*) { gps_set_timezone_offset(json_as_integer(v)); }, kCal},
    {"GSTR", km::prefix, 0, false, [](int, const json_t* v, const char*) { gps_set_odometer_start_from_user(json_as_number(v)); }},
    {"GDIR", km::prefix, 0, false, [](int, const json_t* v, const char*) { gps_set_odometer_direction(json_as_integer(v)); }},
    {"GRTF", km::prefix, 0, false, [](int, const json_t* v, const char*) { gps_request_factory_reset(json_as_integer(v)); }, kRx, kRx},
    {"GEST", km::prefix, 0, false, [](int, const json_t* v, const char*) { gps_set_enable_odo_est(json_as_integer(v)); }},
    {"GDRK", km::prefix, 0, false, [](int, const json_t* v, const char*) { gps_request_deadreckoning(json_as_integer(v)); }, kRx, kRx},
    {"SSGP", km::prefix, 0, false, [](int, const json_t* v, const char*) { gps_set_simulate_mode(json_as_integer(v), kStored); }, kRx},
    // a value that is no text is refused like a name that is no plain name
    {"GSFN", km::prefix, 0, false, [](int, const json_t* v, const char*) { gps_set_sim_filename(json_as_text(v), kStored); }, kRx},
    {"GRDT", km::prefix, 0, false, [](int, const json_t* v, const char*) { gps_set_recording(json_as_flag(v)); }},
    {"GCNT", km::prefix, 0, false, [](int, const json_t* v, const char*) { gps_set_simulate_count(json_as_integer(v)); }},
    {"GSED", km::prefix, 0, false, [](int, const json_t* v, const char*) { gps_set_simulate_speed_base_m_per_s(json_as_float(v)); }},
    // the receiver is talked to by the GPS thread only (set-up, reset, dead reckoning)
    {"GRST", km::prefix, 0, false, [](int, const json_t*, const char*) { log_info("lib_set_value() match GPS_RESTART_KEY"); gps_request_initialize(); }, kRx, kRx},
    // measurement settings, thresholds, colour
    {"RTHR", km::threshold, 0, false, [](int, const json_t* v, const char* key) { set_threshold(key, v); }, kCal},
    {"RCM", km::stem, kColorMatrixElements, false, [](int i, const json_t* v, const char*) { set_color_matrix(i, kStored, json_as_float(v)); }},
    {"RPFC", km::prefix, 0, false, [](int, const json_t* v, const char*) { set_colorlimits_color(json_as_integer(v), kStored); }, kCal},
    {"RPML", km::prefix, 0, false, [](int, const json_t* v, const char*) { set_rpm_limit(json_as_float(v), kStored); }, kCal},
    {"RPMD", km::prefix, 0, false, [](int, const json_t* v, const char*) { set_rpm_suppression_distance(json_as_float(v), kStored); }, kCal},
    {"RPMV", km::prefix, 0, false, [](int, const json_t* v, const char*) { set_rpm_maxval_distance(json_as_float(v), kStored); }, kCal},
    {"RSBT", km::prefix, 0, false, [](int, const json_t* v, const char*) { set_stripe_theshold(json_as_float(v), kStored); }, kCal},
    {"RCCW", km::prefix, 0, false, [](int, const json_t* v, const char*) { set_contrast_check_width(json_as_float(v), kStored); }, kCal},
    {"RSNW", km::prefix, 0, false, [](int, const json_t* v, const char*) { set_scan_width(json_as_float(v), kStored); }, kCal},
    {"RMIS", km::prefix, 0, false, [](int, const json_t* v, const char*) { set_minimum_stripewidth(stripewidth_from_user_units(json_as_float(v)), kStored); }, kCal},
    {"RMAS", km::prefix, 0, false, [](int, const json_t* v, const char*) { set_maximum_stripewidth(stripewidth_from_user_units(json_as_float(v)), kStored); }, kCal},
    {"RYAR", km::prefix, 0, false, [](int, const json_t* v, const char*) { set_y_axis_range(json_as_float(v), kStored); }, kCal},
    {"RYMX", km::prefix, 0, false, [](int, const json_t* v, const char*) { set_y_axis_max(json_as_float(v), kStored); }},
    {"SCA", km::stem, kRetroChannels, false, [](int i, const json_t* v, const char*) { set_acquire_offset(i, json_as_unsigned(v), kStored); }, kFlat | kCal},
    // PRU runtime, statistics, simulated data (SSDC: the per-scan thread
    // writes the sine field again after the mode change's wait)
    {"SCMM", km::prefix, 0, false, [](int, const json_t* v, const char*) { set_scanner_alignment_mode(json_as_integer(v)); }, kFlat | kCal},
    // scanner drive (SCHM hands the halt's turning down of the drive and the
    // start-up to the scanner thread)
    {"SCT", km::stem, 3, false, [](int i, const json_t* v, const char*) { set_scanner_target_amplitude(static_cast<uint32_t>(i), json_as_whole(v)); }, kFlat | kCal | kScan},
    {"SCk", km::stem, 3, false, [](int i, const json_t* v, const char*) { set_scanner_KP_pru(static_cast<uint32_t>(i), json_as_whole(v)); }, kFlat | kCal | kScan},
    {"SCi", km::stem, 3, false, [](int i, const json_t* v, const char*) { set_scanner_KI_pru(static_cast<uint32_t>(i), json_as_whole(v)); }, kFlat | kCal | kScan},
    {"SCPP", km::prefix, 0, false, [](int, const json_t* v, const char*) { set_scanner_phase_proportion(json_as_float(v)); }, kFlat | kCal | kScan},
    {"SCHM", km::prefix, 0, false, [](int, const json_t* v, const char*) { set_scanner_halt_mode(json_as_integer(v)); }, kFlat | kCal | kScan, kScan},
    {"RPDA", km::prefix, 0, false, [](int, const json_t* v, const char*) { set_plotted_data_type(json_as_integer(v)); }},
    // (the scanners' start-up reads the data mode: simulated data post no
    // fault of a mirror and hold no phase)
    {"SSDC", km::prefix, 0, false, [](int, const json_t* v, const char*) { data_request_simulate_mode(json_as_integer(v), kStored); }, kFlat | kCal | kScan},
    {"SSDS", km::prefix, 0, false, [](int, const json_t* v, const char*) { set_simulate_dataset(json_as_integer(v), kStored); }, kFlat | kCal},
    {"SCL", km::stem, kRetroChannels, false, [](int i, const json_t* v, const char*) { set_cal_value(i, kStored, json_as_float(v)); }, kCal},
    {"SCFL", km::prefix, 0, false, [](int, const json_t* v, const char*) { request_flatness(json_as_integer(v), kStored); }, kFlat | kCal, kFlat, refuses_flatness},
    {"SCFP", km::prefix, 0, false, [](int, const json_t* v, const char*) { initialize_calibration(json_as_integer(v)); }, kCal, kCal, refuses_calibration},
    {"SCSV", km::exact, 0, false, [](int, const json_t* v, const char*) { set_standard_value(kStored, json_as_float(v)); }, kCal},
    {"SVIR", km::exact, 0, false, [](int, const json_t* v, const char*) { set_ir_standard_value(kStored, json_as_float(v)); }, kCal},
    {"STHS", km::prefix, 0, false, [](int, const json_t* v, const char*) { set_target_samples_per_halfscan(static_cast<uint32_t>(json_as_integer(v)), kStored); }, kFlat | kCal | kScan},
    {"SUNT", km::prefix, 0, false, [](int, const json_t* v, const char*) { set_unit_type(static_cast<uint32_t>(json_as_integer(v)), kStored); }, kFlat | kCal},
    // recording settings, road conditions
    {"ACL", km::stem, kRoadConditionCount, false, [](int i, const json_t* v, const char*) { if (json_as_text(v)) set_road_condition_label(i, json_as_text(v)); }},
    {"ACM", km::stem, kRoadConditionCount, false, [](int i, const json_t* v, const char*) { set_road_condition_action(i, json_as_integer(v)); }},
    {"ACN", km::stem, kRoadConditionCount, false, [](int i, const json_t* v, const char*) { set_road_condition(i, json_as_flag(v)); }},
    {"AST", km::stem, kStripeTypeCount, false, [](int i, const json_t* v, const char*) { set_stripetype_on(i, json_as_integer(v)); }, kCal},
    {"RDSC", km::prefix, 0, false, [](int, const json_t* v, const char*) { if (json_as_text(v)) set_record_description(json_as_text(v)); }},
    {"RDSF", km::prefix, 0, false, [](int, const json_t* v, const char*) { if (json_as_text(v)) set_file_description(json_as_text(v)); }},
    {"RDSI", km::prefix, 0, false, [](int, const json_t* v, const char*) { set_data_save_interval_from_user(kStored, json_as_float(v)); }},
    {"RDST", km::prefix, 0, false, [](int, const json_t* v, const char*) { set_data_save_maxtime(json_as_integer(v)); }},
    // the delimiter's setter ignores a missing text itself
    {"SDUD", km::prefix, 0, false, [](int, const json_t* v, const char*) { set_data_file_delimiter(json_as_text(v)); }},
    {"SKIL", km::prefix, 0, false, [](int, const json_t* v, const char*) { if (json_as_text(v)) set_kml_image_link(json_as_text(v)); }},
    {"SDMX", km::prefix, 0, false, [](int, const json_t* v, const char*) { set_data_file_max_records(json_as_integer(v)); }},
    {"SKML", km::prefix, 0, false, [](int, const json_t* v, const char*) { set_data_kml_enable(json_as_integer(v)); }},
    {"SSHP", km::prefix, 0, false, [](int, const json_t* v, const char*) { set_data_shp_enable(json_as_integer(v)); }},
    {"SRPM", km::prefix, 0, false, [](int, const json_t* v, const char*) { set_data_rpm_enable(json_as_integer(v)); }},
    // recording state: held while a calibration runs (and dropped should one
    // come otherwise while it runs)
    {"RCCO", km::prefix, 0, false, [](int, const json_t* v, const char*) { if (!get_calibration_busy()) request_data_recording_state(json_as_integer(v)); }, kCal},
    // levelling motors and levelling control (SMOE and SLAL in the order
    // asked; the homings, and what follows one, on the levelling thread)
    {"SLV", km::stem, 2, false, [](int i, const json_t* v, const char*) { set_leveling_setpoint(static_cast<uint32_t>(i), json_as_float(v)); }, kFlat | kCal},
    {"SLO", km::stem, 2, false, [](int i, const json_t* v, const char*) { set_distance_sensor_offset(static_cast<uint32_t>(i), json_as_float(v)); }},
    {"SLC", km::stem, 2, false, [](int i, const json_t* v, const char*) { set_distance_sensor_gain(static_cast<uint32_t>(i), json_as_float(v)); }},
    {"SLTH", km::prefix, 0, false, [](int, const json_t* v, const char*) { set_autolevel_theshold(json_as_float(v)); }},
    {"SLAP", km::prefix, 0, false, [](int, const json_t* v, const char*) { set_autolevel_PID_P(json_as_float(v)); }},
    {"SACC", km::prefix, 0, false, [](int, const json_t* v, const char*) { if (json_as_whole(v) == 1) calibrate_accelerometer(); }},
    {"SMAC", km::prefix, 0, false, [](int, const json_t* v, const char*) { set_motor_acceleration(json_as_float(v)); }, kHoming},
    {"SMOE", km::prefix, 0, false, [](int, const json_t* v, const char*) { request_motors_enabled(json_as_whole(v), kStored); }, kHoming | kFlat | kCal, kHoming},
    {"SMVL", km::prefix, 0, false, [](int, const json_t* v, const char*) { set_motor_max_speed(json_as_float(v)); }, kHoming},
    {"SLTM", km::prefix, 0, false, [](int, const json_t* v, const char*) { leveling_set_mode(json_as_integer(v)); }, kHoming | kFlat | kCal},
    {"SLAL", km::prefix, 0, false, [](int, const json_t* v, const char*) { request_autolevel(json_as_integer(v)); }, kHoming | kFlat | kCal, kHoming},
    // remote interface
    {"RPDC", km::prefix, 0, false, [](int, const json_t* v, const char*) { set_plotted_data_channel(json_as_integer(v)); }},
    // video
    {"VIDL", km::prefix, 0, false, [](int, const json_t* v, const char*) { set_video_record_length(static_cast<uint32_t>(json_as_integer(v))); }},
    {"VIDG", km::prefix, 0, false, [](int, const json_t* v, const char*) { set_video_congestion_control(static_cast<uint32_t>(json_as_integer(v))); }},
    {"VIDH", km::prefix, 0, false, [](int, const json_t* v, const char*) { set_video_command_history(static_cast<uint32_t>(json_as_integer(v))); }},
    {"VIDS", km::prefix, 0, false, [](int, const json_t* v, const char*) { if (json_as_integer(v) == 1) store_video_configuration(); }},
    {"VIDD", km::prefix, 0, false, [](int, const json_t* v, const char*) { if (json_as_integer(v) == 1) set_default_video_configuration_values(); }},
    {"VIDR", km::prefix, 0, false, [](int, const json_t* v, const char*) { set_video_recording(json_as_integer(v)); }},
    {"SSUR", km::prefix, 0, false, [](int, const json_t* v, const char*) { set_status_log_update_rate(json_as_integer(v)); }},
};

// Bytes that a string takes in the reply text, quotes included.
size_t escaped_size(const char* s) {
    size_t n = 2;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p)
        n += (*p < 0x20 || *p == '"' || *p == '\\') ? 6 : 1;
    return n;
}

constexpr size_t dump_flags = JSON_REAL_PRECISION(kRealPrecision);

// Appends a JSON value's text as jansson's dump writes it; false, with
// nothing appended, when jansson cannot write it.
bool jansson_dump(std::string& out, const json_t* value, size_t room) {
    const size_t at = out.size();
    for (;;) {
        out.resize(at + room);
        const size_t n = json_dumpb(value, &out[at], room, dump_flags | JSON_ENCODE_ANY);
        if (n <= room) {
            out.resize(at + n);
            return n > 0;
        }
        room = n;
    }
}

// Writes a JSON string as jansson does: printable ASCII is copied as it
// is, anything else goes through jansson; false, with nothing appended,
// for a text that is not UTF-8.
bool append_json_string(std::string& out, const char* s, size_t length) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    const unsigned char* end = p + length;
    while (p < end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
    if (p == end) {
        out += '"';
        out.append(s, length);
        out += '"';
        return true;
    }
    json_t* j = json_stringn(s, length);
    // Room for the text with every byte escaped, so jansson writes it once.
    const bool ok = j != nullptr && jansson_dump(out, j, 6 * length + 3);
    json_decref(j);
    return ok;
}

bool append_json_string(std::string& out, const char* s) { return append_json_string(out, s, strlen(s)); }

void append_real(std::string& out, double v, int decimals = 0);

// The text of a value, written here in one pass with jansson's layout
// (", " between members, ": " after a name, members in their order, reals
// as append_real): the settings tables are the largest part of a reply,
// and jansson, given a buffer too small, writes a value twice.
bool append_value(std::string& out, const json_t* value) {
    switch (json_typeof(value)) {
        case JSON_OBJECT: {
            out += '{';
            const char* separator = "";
            const char* name;
            json_t* member;
            json_object_foreach(const_cast<json_t*>(value), name, member) {
                out += separator;
                separator = ", ";
                if (!append_json_string(out, name)) return false;
                out += ": ";
                if (!append_value(out, member)) return false;
            }
            out += '}';
            return true;
        }
        case JSON_ARRAY: {
            out += '[';
            for (size_t i = 0; i < json_array_size(value); ++i) {
                if (i > 0) out += ", ";
                if (!append_value(out, json_array_get(value, i))) return false;
            }
            out += ']';
            return true;
        }
        case JSON_STRING: return append_json_string(out, json_string_value(value), json_string_length(value));
        case JSON_INTEGER: {
            char buf[24];
            const auto r = std::to_chars(buf, buf + sizeof buf, json_integer_value(value));
            out.append(buf, r.ptr);
            return true;
        }
        case JSON_REAL: {
            const double v = json_real_value(value);
            if (!std::isfinite(v)) return false;
            append_real(out, v);
            return true;
        }
        case JSON_TRUE: out += "true"; return true;
        case JSON_FALSE: out += "false"; return true;
        case JSON_NULL: out += "null"; return true;
    }
    return false;
}

// Appends a JSON value's text as jansson writes it; false, with nothing
// appended, when jansson cannot write it.
bool append_dump(std::string& out, const json_t* value) {
    const size_t at = out.size();
    if (value != nullptr && append_value(out, value)) return true;
    out.resize(at);
    return false;
}

// A real as jansson writes it: printf's "%.7g", then ".0" when there is
// neither a point nor an exponent, and the exponent without its sign "+"
// and its leading zeros. A value that keeps `decimals` digits after its
// point gets as many more significant digits as its size needs for them.
void append_real(std::string& out, double v, int decimals) {
    char buf[64];
    int precision = kRealPrecision;
    if (decimals > 0 && std::fabs(v) >= 1.0)
        precision = std::max(precision, static_cast<int>(std::log10(std::fabs(v))) + 1 + decimals);
    const auto r = std::to_chars(buf, buf + sizeof buf - 3, v, std::chars_format::general, precision);
    char* end = r.ptr;
    char* e = std::find(buf, end, 'e');
    if (e == end) {
        if (std::find(buf, end, '.') == end) {
            *end++ = '.';
            *end++ = '0';
        }
        out.append(buf, end);
        return;
    }
    out.append(buf, e + 1);
    const char* digits = e + 1;
    if (*digits == '-') out += *digits++;
    else if (*digits == '+') ++digits;
    while (digits + 1 < end && *digits == '0') ++digits;
    out.append(digits, static_cast<size_t>(end - digits));
}

// The members of a reply object, each value written as text once: in the
// order their names first came, a later value of a name in the earlier
// one's place (as a JSON object keeps them).
class reply_members {
public:
    void clear() {
        values_.clear();
        members_.clear();
        slots_.assign(64, -1);
    }
    // Writes the value's text after the others and returns its size; it
    // becomes a member with keep(), or goes with drop_value().
    // Nothing is written for a value without a JSON form (returns 0).
    size_t write_value(const get_value_t& value) {
        pending_ = values_.size();
        return append_get_value(values_, value) ? values_.size() - pending_ : 0;
    }
    void drop_value() { values_.resize(pending_); }
    // The value written last becomes the member `name` (a string that
    // outlives this).
    void keep(const char* name) {
        const text_t value{pending_, values_.size() - pending_};
        const std::string_view key(name);
        int32_t& slot = slot_of(key);
        if (slot >= 0) {
            members_[static_cast<size_t>(slot)].value = value;
            return;
        }
        slot = static_cast<int32_t>(members_.size());
        members_.push_back({key, value});
        if (members_.size() * 2 > slots_.size()) rehash();
    }
    // Appends the object's text.
    void append_to(std::string& out) const {
        out += '{';
        for (size_t i = 0; i < members_.size(); ++i) {
            if (i) out += ", ";
            append_json_string(out, members_[i].name.data());
            out += ": ";
            out.append(values_, members_[i].value.first, members_[i].value.second);
        }
        out += '}';
    }

private:
    using text_t = std::pair<size_t, size_t>;   // offset and size in values_
    struct member_t {
        std::string_view name;
        text_t value;
    };
    int32_t& slot_of(std::string_view key) {
        const size_t mask = slots_.size() - 1;
        for (size_t i = std::hash<std::string_view>{}(key) & mask;; i = (i + 1) & mask)
            if (slots_[i] < 0 || members_[static_cast<size_t>(slots_[i])].name == key) return slots_[i];
    }
    void rehash() {
        slots_.assign(slots_.size() * 2, -1);
        for (size_t m = 0; m < members_.size(); ++m) slot_of(members_[m].name) = static_cast<int32_t>(m);
    }
    std::string values_;
    size_t pending_ = 0;
    std::vector<member_t> members_;
    std::vector<int32_t> slots_;
};

// Answers the keys of one "requestProps" array into answers, keeping the
// answers within budget bytes of reply text. Once a member does not fit, no
// further getter is called (the keys are still counted).
// key_at(i) gives the i-th of count keys (null for one that is no text).
template <typename KeyAt>
void answer_keys(const key_lookup<get_key_t>& lookup, size_t count, KeyAt key_at, reply_members& answers,
                 size_t budget) {
    size_t used = 2;
    size_t left_out = 0;
    for (size_t i = 0; i < count; ++i) {
        num_JSON_requests.fetch_add(1, std::memory_order_relaxed);
        const char* key = key_at(i);   // null for a non-string: skipped
        if (key == nullptr) continue;
        if (left_out) {
            ++left_out;
            continue;
        }
        int index = 0;
        const get_key_t* entry = lookup.find(key, &index);
        if (entry == nullptr) continue;
        if (entry->match == km::stem && (index < 0 || index >= entry->index_count)) continue;
        char text[kJsonTextSize] = {};
        const size_t written = answers.write_value(entry->get(index, text));
        if (written == 0) continue;   // no JSON form (text not UTF-8, real not finite)
        const char* name = strncmp(key, "RTHR", 4) == 0 ? "RTHR" : key;
        size_t size = escaped_size(name) + 4 + written;
        if (used + size > budget) {
            answers.drop_value();
            left_out = 1;
            continue;
        }
        used += size;
        answers.keep(name);
    }
    if (left_out) log_infof("lib_get_value() reply full, %zu keys left out", left_out);
}

// The first bytes of a request id that fit the id buffer, cut at a
// character boundary (the text is valid UTF-8).
void copy_request_id(char* id, const char* text) {
    const std::string_view cut = utf8_prefix(text, kRequestIdSize - 1);
    memcpy(id, cut.data(), cut.size());
    id[cut.size()] = '\0';
}

int copy_reply(const char* text, char* reply, size_t reply_size) {
    size_t len = strlen(text);
    if (len >= reply_size) return -1;
    memcpy(reply, text, len + 1);
    return static_cast<int>(len);
}

// Each port thread keeps its reply's members from request to request, so a
// reply takes no allocation once they have grown.
reply_members& thread_answers() {
    thread_local reply_members answers;
    return answers;
}

// The bytes of reply text that the members may take: room is kept for the
// frame and the request id.
size_t reply_budget(size_t reply_size) {
    return reply_size > kReplyFrameRoom * 2 ? reply_size - 1 - kReplyFrameRoom : reply_size / 2;
}

// Writes the reply: the members when the request asked for any (null: it
// did not), then the request id unless it is empty.
int finish_reply(const reply_members* answers, const char* request_id, char* reply, size_t reply_size) {
    thread_local std::string out;
    out.clear();
    out += '{';
    if (answers) {
        out += "\"responseProps\": ";
        answers->append_to(out);
    }
    if (request_id[0] != '\0') {
        if (answers) out += ", ";
        out += "\"requestId\": ";
        append_json_string(out, request_id);
    }
    out += '}';
    int len = copy_reply(out.c_str(), reply, reply_size);
    if (len < 0) {
        // Cannot happen with the budget above; a valid reply all the same.
        log_info("lib_get_value() reply does not fit its buffer");
        len = copy_reply("{}", reply, reply_size);
    }
    return len;
}

// A read request in its plainest form: one object with at most one member
// "requestProps", an array of texts, and at most one "requestId", a text;
// every text printable ASCII without an escape. Anything else (and a
// request not yet whole) is left to the JSON parser.
struct plain_request_t {
    std::string keys;            // the keys, each ended by a NUL
    std::vector<size_t> starts;  // where each key begins in keys
    std::string id;
    bool has_props = false;
};

bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads the plain request at the start of input (after blanks and NULs, as
// the ports skip them); the bytes it takes, or 0 when the input does not
// begin with one.
size_t scan_plain_request(std::string_view in, plain_request_t& r) {
    r.keys.clear();
    r.starts.clear();
    r.id.clear();
    r.has_props = false;
    bool has_id = false;
    size_t i = 0;
    const size_t n = in.size();
    const auto blanks = [&] {
        while (i < n && is_json_blank(in[i])) ++i;
    };
    const auto take = [&](char c) {
        blanks();
        if (i >= n || in[i] != c) return false;
        ++i;
        return true;
    };
    // A text's characters, or false.
    const auto text = [&](std::string_view* out) {
        if (!take('"')) return false;
        const size_t start = i;
        for (; i < n && in[i] != '"'; ++i)
            if (in[i] < 0x20 || in[i] > 0x7E || in[i] == '\\') return false;
        if (i >= n) return false;
        *out = in.substr(start, i - start);
        ++i;
        return true;
    };
    while (i < n && (is_json_blank(in[i]) || in[i] == '\0')) ++i;
    if (!take('{')) return 0;
    blanks();
    if (i < n && in[i] == '}') return i + 1;
    for (;;) {
        std::string_view name, value;
        if (!text(&name) || !take(':')) return 0;
        if (name == "requestProps" && !r.has_props) {
            r.has_props = true;
            if (!take('[')) return 0;
            blanks();
            if (i < n && in[i] == ']') {
                ++i;
            } else {
                for (;;) {
                    if (!text(&value)) return 0;
                    r.starts.push_back(r.keys.size());
                    r.keys.append(value);
                    r.keys += '\0';
                    if (take(']')) break;
                    if (!take(',')) return 0;
                }
            }
        } else if (name == "requestId" && !has_id) {
            has_id = true;
            if (!text(&value)) return 0;
            r.id.assign(value);
        } else {
            return 0;
        }
        if (take('}')) return i;
        if (!take(',')) return 0;
    }
}

// The request as a log line: control characters escaped, so a request
// cannot forge or split log lines.
std::string printable(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (out.size() > 500) break;
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (is_control_character(c)) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else out.push_back(static_cast<char>(c));
    }
    return out;
}

// Calls fn(member name, key, value) for every key of every "setProps" member
// of a write request. Returns false when a member named so holds no object
// (it is skipped).
template <typename F>
bool for_each_set_prop(const json_t* request, F fn) {
    if (!json_is_object(request)) return false;
    bool all_objects = true;
    const char* name;
    json_t* member;
    json_object_foreach(const_cast<json_t*>(request), name, member) {
        if (strstr(name, "setProps") == nullptr) continue;
        if (!json_is_object(member)) {
            all_objects = false;
            continue;
        }
        const char* key;
        json_t* value;
        json_object_foreach(member, key, value) fn(name, key, value);
    }
    return all_objects;
}

// Identical write requests one after another from one client address are
// logged once, then as a count: when another request comes, when the
// repeats stop for a second (lib_set_value_report_repeats) and every 10 s
// while they go on. The count is charged to the log budget of the address
// whose requests it counts.
constexpr int64_t kRepeatReportMs = 10000;
constexpr int64_t kRepeatQuietMs = 1000;
std::mutex repeat_mutex;
std::string last_request_line;
uint32_t last_request_address = 0;
uint32_t request_repeats = 0;
int64_t repeats_since_ms = 0;
int64_t last_repeat_ms = 0;

std::string repeats_text(uint32_t n) {
    char text[96];
    snprintf(text, sizeof text, "lib_set_value() ... last write request repeated %u times", n);
    return text;
}

void log_request_line(const std::string& line) {
    std::string report;
    const uint32_t address = log_lines_current_address();
    uint32_t report_address = address;
    bool log_line = true;
    {
        std::lock_guard<std::mutex> lock(repeat_mutex);
        const int64_t now = monotonic_ms();
        if (line == last_request_line && address == last_request_address) {
            log_line = false;
            if (request_repeats++ == 0) repeats_since_ms = now;
            last_repeat_ms = now;
            if (now - repeats_since_ms >= kRepeatReportMs) {
                report = repeats_text(request_repeats);
                request_repeats = 0;
            }
        } else {
            if (request_repeats != 0) report = repeats_text(request_repeats);
            report_address = last_request_address;
            request_repeats = 0;
            last_request_line = line;
            last_request_address = address;
        }
    }
    if (!report.empty()) log_info_charged_to(report_address, report.c_str());
    if (log_line) log_info(line.c_str());
}

// Logs a write request as received; when it sets a secret key, logs it
// rebuilt with every secret value masked instead.
void log_set_request(std::span<const set_key_t> table, std::string_view text, const json_t* request) {
    json_t* masked = nullptr;
    for_each_set_prop(request, [&](const char* name, const char* key, const json_t*) {
        int index = 0;
        const set_key_t* entry = find_key(table, key, &index);
        if (entry == nullptr || !entry->secret) return;
        if (masked == nullptr) masked = json_deep_copy(request);
        json_object_set_new(json_object_get(masked, name), key, json_string("****"));
    });
    if (masked == nullptr) {
        log_request_line(printable(text));
        return;
    }
    char* s = json_dumps(masked, JSON_COMPACT);
    log_request_line(s ? printable(s) : "(write request with a secret value)");
    free(s);
    json_decref(masked);
}

// Applies one member; false when it was dropped (no such key, an index out
// of range) or refused (by the dispatcher or by the key's setter).
bool apply_entry(const set_key_t* entry, int index, const char* key, const json_t* value) {
    if (entry == nullptr) return false;
    if (entry->match == km::stem && (index < 0 || index >= entry->index_count)) {
        log_infof("lib_set_value() %.40s: index out of range, ignored", printable(key).c_str());
        return false;
    }
    if (json_is_string(value) && has_control_character(json_string_value(value))) {
        log_infof("lib_set_value() %.40s: text with a control character refused", printable(key).c_str());
        return false;
    }
    json_type_note = nullptr;
    take_value_refused();
    entry->set(index, value, key);
    // A number key takes a value of another kind as 0, and so takes it; a
    // text key ignores it, except the language, which takes no text as
    // "no language asked for".
    bool taken = !take_value_refused();
    if (json_type_note == kNoTextIgnored) {
        if (strcmp(entry->key, "SLAN") == 0) json_type_note = "not a JSON text, the language asked for is cleared";
        else taken = false;
    }
    if (json_type_note) log_infof("lib_set_value() %.40s: %s", printable(key).c_str(), json_type_note);
    json_type_note = nullptr;
    return taken;
}

// During the stop: the member of a request that asks for what can no
// longer start, or null.
const char* refused_member(std::span<const set_key_t> table, const json_t* request) {
    const char* refused = nullptr;
    for_each_set_prop(request, [&](const char*, const char* key, const json_t* value) {
        int index = 0;
        const set_key_t* entry = find_key(table, key, &index);
        if (refused == nullptr && entry != nullptr && entry->refused != nullptr && entry->refused(value) != 0)
            refused = key;
    });
    return refused;
}

// Says why a write request changes nothing at all (not JSON, not an
// object); false then.
bool log_unusable_request(std::string_view text, const json_t* request) {
    if (json_is_object(request)) return true;
    if (request != nullptr) {
        log_info("lib_set_value() refused: the request is not a JSON object, nothing changed");
        return false;
    }
    json_error_t err;
    json_t* again = json_loadb(text.data(), text.size(), 0, &err);
    if (again != nullptr) {
        json_decref(again);
        log_info("lib_set_value() refused: the request is not a JSON object, nothing changed");
        return false;
    }
    log_infof("lib_set_value() refused: %s at byte %d, nothing changed", printable(err.text).c_str(), err.position);
    return false;
}

}  // namespace

get_value_t::get_value_t(get_value_t&& o) noexcept
    : kind(o.kind), integer(o.integer), real(o.real), decimals(o.decimals), text(o.text), owned(std::move(o.owned)),
      json(o.json) {
    o.json = nullptr;
    o.kind = kind_t::none;
}

get_value_t::~get_value_t() { json_decref(json); }

get_value_t get_value_t::of_integer(json_int_t v) {
    get_value_t r;
    r.kind = kind_t::integer;
    r.integer = v;
    return r;
}

get_value_t get_value_t::of_real(double v, int decimals) {
    get_value_t r;
    if (!std::isfinite(v)) return r;
    r.kind = kind_t::real;
    r.real = v;
    r.decimals = decimals;
    return r;
}

get_value_t get_value_t::of_text(const char* t) {
    get_value_t r;
    if (t == nullptr) return r;
    r.kind = kind_t::text;
    r.text = t;
    return r;
}

get_value_t get_value_t::of_text(std::string t) {
    get_value_t r;
    r.kind = kind_t::text;
    r.owned = std::move(t);
    return r;
}

bool append_get_value(std::string& out, const get_value_t& value) {
    switch (value.kind) {
        case get_value_t::kind_t::none: return false;
        case get_value_t::kind_t::integer: {
            char buf[24];
            const auto r = std::to_chars(buf, buf + sizeof buf, value.integer);
            out.append(buf, r.ptr);
            return true;
        }
        case get_value_t::kind_t::real: append_real(out, value.real, value.decimals); return true;
        case get_value_t::kind_t::text: return append_json_string(out, value.text ? value.text : value.owned.c_str());
        case get_value_t::kind_t::json: return append_dump(out, value.json);
    }
    return false;
}

std::span<const get_key_t> get_key_table() { return kGetKeys; }
std::span<const set_key_t> set_key_table() { return kSetKeys; }

bool is_threshold_key(std::string_view key) {
    if (key.empty() || key[0] != 'R' || key.find("RTHR") == std::string_view::npos) return false;
    for (std::string_view other : {"RCCO", "RCM", "RDSC", "RDSF", "RDSI", "RDST"})
        if (key.substr(0, other.size()) == other) return false;
    return true;
}

int key_index(const char* key) {
    size_t len = strnlen(key, 4);
    return len < 4 ? -'0' : static_cast<unsigned char>(key[3]) - '0';
}

int32_t json_as_integer(const json_t* v) {
    if (!json_is_integer(v)) {
        json_type_note = "not a JSON integer, taken as 0";
        return 0;
    }
    json_int_t n = json_integer_value(v);
    if (n < INT32_MIN) return INT32_MIN;
    if (n > INT32_MAX) return INT32_MAX;
    return static_cast<int32_t>(n);
}

double json_as_number(const json_t* v) {
    if (json_is_number(v)) return json_number_value(v);
    json_type_note = "not a JSON number, taken as 0";
    return 0.0;
}

float json_as_float(const json_t* v) {
    double d = json_as_number(v);
    if (d > FLT_MAX) return FLT_MAX;
    if (d < -FLT_MAX) return -FLT_MAX;
    return static_cast<float>(d);
}

int32_t json_as_whole(const json_t* v) { return clamp_to_int(json_as_number(v), INT32_MIN, INT32_MAX); }

uint32_t json_as_unsigned(const json_t* v) { return clamp_to_uint(json_as_number(v), 0, UINT32_MAX); }

int json_as_flag(const json_t* v) { return json_as_integer(v) != 0 ? 1 : 0; }

const char* json_as_text(const json_t* v) {
    if (json_is_string(v)) return json_string_value(v);
    json_type_note = kNoTextIgnored;
    return nullptr;
}

int get_value_with_lookup(const key_lookup<get_key_t>& lookup, const json_t* request, char* reply, size_t reply_size) {
    reply_members& answers = thread_answers();
    char request_id[kRequestIdSize] = "";
    bool answered = false;
    if (json_is_object(request)) {
        const char* name;
        json_t* member;
        json_object_foreach(const_cast<json_t*>(request), name, member) {
            if (strstr(name, "requestProps") != nullptr) {
                answers.clear();   // a later member's answers replace those before
                if (json_is_array(member))
                    answer_keys(
                        lookup, json_array_size(member),
                        [member](size_t i) { return json_string_value(json_array_get(member, i)); }, answers,
                        reply_budget(reply_size));
                answered = true;
            } else if (strstr(name, "requestId") != nullptr) {
                const char* id = json_string_value(member);
                copy_request_id(request_id, id ? id : "");
            }
        }
    }
    return finish_reply(answered ? &answers : nullptr, request_id, reply, reply_size);
}

int get_value_with_table(std::span<const get_key_t> table, const json_t* request, char* reply, size_t reply_size) {
    return get_value_with_lookup(key_lookup<get_key_t>(table), request, reply, reply_size);
}

int set_value_with_table(std::span<const set_key_t> table, std::string_view text, const json_t* request) {
    log_set_request(table, text, request);
    if (!log_unusable_request(text, request)) return -1;
    // Every member is applied in turn, as if it came alone (SCHM 1 then
    // SCHMX 0 halts the scanners, then starts them); each settings file is
    // rewritten once, after all keys are applied.
    // During the stop a request is applied whole or refused whole.
    if (const char* refused = refused_member(table, request)) {
        log_infof("lib_set_value() refused: %.40s cannot start while the daemon stops, nothing changed",
                  printable(refused).c_str());
        return -1;
    }
    // The members in the parser's order, each applied at once or held
    // behind the actions it waits for.
    thread_local std::vector<request_member_t> members;
    members.clear();
    const bool all_objects = for_each_set_prop(request, [&](const char*, const char* key, const json_t* value) {
        int index = 0;
        const set_key_t* entry = find_key(table, key, &index);
        members.push_back({entry, index, key, value});
    });
    config_write_batch batch;
    const hand_over_take_t taken = hand_over_take(members, [](const request_member_t& m) {
        return apply_entry(m.entry, m.index, m.key, m.value);
    });
    return all_objects && taken == hand_over_take_t::taken ? 0 : -1;
}

namespace {
const key_lookup<get_key_t>& daemon_lookup() {
    static const key_lookup<get_key_t> lookup{std::span<const get_key_t>(kGetKeys)};
    return lookup;
}
}  // namespace

int lib_get_value_json(const json_t* request, char* reply, size_t reply_size) {
    return get_value_with_lookup(daemon_lookup(), request, reply, reply_size);
}

int lib_get_value_plain(std::string_view input, char* reply, size_t reply_size, size_t* used) {
    thread_local plain_request_t r;
    *used = scan_plain_request(input, r);
    if (*used == 0) return -1;
    reply_members& answers = thread_answers();
    answers.clear();
    if (r.has_props)
        answer_keys(
            daemon_lookup(), r.starts.size(), [](size_t i) { return r.keys.c_str() + r.starts[i]; }, answers,
            reply_budget(reply_size));
    char request_id[kRequestIdSize] = "";
    copy_request_id(request_id, r.id.c_str());
    return finish_reply(r.has_props ? &answers : nullptr, request_id, reply, reply_size);
}

int lib_set_value_json(std::string_view text, const json_t* request) {
    return set_value_with_table(kSetKeys, text, request);
}

int lib_get_value(const char* request, char* reply) {
    json_t* parsed = json_loads(request ? request : "", 0, nullptr);
    int len = lib_get_value_json(parsed, reply, kJsonReplySize);
    json_decref(parsed);
    return len;
}

int lib_set_value(const char* request) {
    if (request == nullptr) request = "";
    json_t* parsed = json_loads(request, 0, nullptr);
    lib_set_value_json(request, parsed);
    json_decref(parsed);
    return 0;
}

void addTranslationToJsonArray(const lang_map_t* map, json_t* array) {
    if (map == nullptr || array == nullptr) return;
    for (const lang_entry_t& e : map->entries) {
        json_t* o = json_object();
        json_object_set_new(o, "key", json_string(e.key));
        json_object_set_new(o, "value", json_string(lang_translate(e.value).c_str()));
        json_array_append_new(array, o);
    }
}

void translateLables(const lang_map_t* map, json_t* response, const char* key) {
    json_object_set_new(response, key, label_array(map));
}

int num_json_requests() { return num_JSON_requests.exchange(0); }

void lib_set_value_report_repeats() {
    std::string report;
    uint32_t address = 0;
    {
        std::lock_guard<std::mutex> lock(repeat_mutex);
        if (request_repeats == 0 || monotonic_ms() - last_repeat_ms < kRepeatQuietMs) return;
        report = repeats_text(request_repeats);
        address = last_request_address;
        request_repeats = 0;
        last_request_line.clear();
    }
    log_info_charged_to(address, report.c_str());
}

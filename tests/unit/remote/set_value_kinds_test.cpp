// Every key of the daemon's write table takes its value by the kind the
// protocol gives the key: an integer, a real, a negative number and a text
// each leave the owner with what the owner's setter stores when it is
// called with the value that kind makes of them. The kinds are written out
// here from the protocol's key list, not taken from the dispatcher.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/conf_hardware.h"
#include "core/daemon.h"
#include "core/debug.h"
#include "core/language.h"
#include "core/usb.h"
#include "core/usb_test_seams.h"
#include "head/laser_manager.h"
#include "head/leveling.h"
#include "head/motors.h"
#include "head/scanner_drive.h"
#include "head/thermo.h"
#include "measurement/calibration.h"
#include "measurement/color.h"
#include "measurement/retro_settings.h"
#include "measurement/retro_statistics.h"
#include "measurement/simulated_data.h"
#include "measurement/threshold.h"
#include "positioning/gps.h"
#include "positioning/gps_sim.h"
#include "positioning/ubx.h"
#include "pru/pru_runtime.h"
#include "recording/data_recording.h"
#include "recording/recording_settings.h"
#include "recording/road_status.h"
#include "remote/data_pumper.h"
#include "remote/lib_functions.h"
#include "remote/status_log.h"
#include "test_support.h"
#include "video/video.h"

namespace {

// How a key takes its value.
enum class kind_t {
    integer,     // a JSON integer; anything else is 0
    number,      // an integer or a real; anything else is 0.0
    whole,       // a number truncated toward zero
    as_unsigned, // a number truncated, negative values 0
    flag,        // the integer, 1 when not 0
    one,         // runs only for exactly the integer 1
    whole_one,   // runs only when the number truncated is 1
    text,        // a JSON string; anything else is no text
};

// The value as the kind gives it to the owner.
struct arg_t {
    int32_t i = 0;
    double d = 0.0;
    uint32_t u = 0;
    const char* t = nullptr;
    bool run = false;
    float f() const { return static_cast<float>(d); }
};

arg_t taken(kind_t kind, const json_t* v) {
    arg_t a;
    const bool integer = json_is_integer(v);
    const double number = json_is_number(v) ? json_number_value(v) : 0.0;
    switch (kind) {
    case kind_t::integer: a.i = integer ? static_cast<int32_t>(json_integer_value(v)) : 0; break;
    case kind_t::number: a.d = number; break;
    case kind_t::whole: a.i = static_cast<int32_t>(std::trunc(number)); break;
    case kind_t::as_unsigned: a.u = number < 0 ? 0u : static_cast<uint32_t>(number); break;
    case kind_t::flag: a.i = integer && json_integer_value(v) != 0 ? 1 : 0; break;
    case kind_t::one: a.run = integer && json_integer_value(v) == 1; break;
    case kind_t::whole_one: a.run = std::trunc(number) == 1.0; break;
    case kind_t::text: a.t = json_is_string(v) ? json_string_value(v) : nullptr; break;
    }
    return a;
}

std::string box;

// The key's member in a read reply, as text; "(none)" without one.
std::string answer(const char* key) {
    json_t* req = json_pack("{s:[s]}", "requestProps", key);
    char* text = json_dumps(req, 0);
    std::vector<char> reply(kJsonReplySize);
    lib_get_value(text, reply.data());
    free(text);
    json_decref(req);
    json_t* r = json_loads(reply.data(), 0, nullptr);
    const json_t* member = json_object_get(json_object_get(r, "responseProps"), key);
    char* dumped = member ? json_dumps(member, JSON_ENCODE_ANY | JSON_REAL_PRECISION(7)) : nullptr;
    std::string out = dumped ? dumped : "(none)";
    free(dumped);
    json_decref(r);
    return out;
}

std::string file(const char* rel) {
    const std::string path = box + rel;
    return test_support::file_exists(path) ? test_support::read_file(path) : "(no file)";
}

// What the log holds after the last marker line.
int markers = 0;
void log_marker() { log_infof("value kinds marker %d", ++markers); }
std::string log_since_marker() {
    test_support::flush_log();
    const std::string log = test_support::read_file(box + "/home/debian/templogfile");
    const std::string marker = "value kinds marker " + std::to_string(markers);
    const size_t at = log.rfind(marker);
    return at == std::string::npos ? "(marker lost)" : log.substr(at + marker.size());
}

using setter_t = std::function<void(const arg_t&)>;

struct row_t {
    const char* key;
    kind_t kind;
    double m;                            // the integer case; -m the negative one
    setter_t set;                        // the owner's setter
    std::function<void()> base;          // a state that the cases change
    std::function<std::string()> read;   // what the owner keeps
    const char* text = nullptr;          // the text case (m's digits unless given)
    double real = NAN;                   // the real case (m + 0.5 unless given)
};

// A row whose base is the setter given b, read back through the key's getter.
row_t kept(const char* key, kind_t kind, double m, double b, setter_t set, const char* text = nullptr,
           double real = NAN) {
    arg_t base;
    base.i = static_cast<int32_t>(b);
    base.d = b;
    base.u = static_cast<uint32_t>(b);
    base.run = true;
    return {key, kind, m, set, [set, base] { set(base); }, [key] { return answer(key); }, text, real};
}

// A text row: the base text, then the case texts, read back through the getter.
row_t text_row(const char* key, const char* base_text, const char* text, setter_t set,
               std::function<std::string()> read = nullptr) {
    arg_t base;
    base.t = base_text;
    if (!read) read = [key] { return answer(key); };
    return {key, kind_t::text, 7, set, [set, base] { set(base); }, read, text};
}

std::string yes(bool b) { return b ? "yes" : "no"; }

const char* const kThresholdKey = "RTHRYellowGoodred";

std::vector<row_t> rows() {
    using k = kind_t;
    return {
        // core
        kept("SNCH", k::integer, 2, 3, [](const arg_t& a) { set_num_channels(static_cast<uint32_t>(a.i)); }),
        text_row("SYSN", "VR1000", "VR2044", [](const arg_t& a) { if (a.t) store_serial_number(a.t); }),
        text_row("SLAN", "base", "xx-XX", [](const arg_t& a) { lang_SetRequestedLanguage(a.t, "lib_set_value()"); },
                 [] { return lang_GetRequestedFilename(); }),
        {"SFWU", k::text, 7, [](const arg_t& a) { if (a.t) update_firmware(a.t); }, log_marker,
         [] {
             firmware_run_requests();   // the update is the firmware worker's: read after its pass
             return yes(test_support::contains(log_since_marker(), "Firmware Update to pkg7"));
         }, "pkg7"},
        {"SSHT", k::number, 1, [](const arg_t& a) { system_reboot(a.f()); },
         [] { test_support::write_file(box + "/sim/commands.log", ""); },
         [] { return yes(test_support::contains(file("/sim/commands.log"), "systemctl restart")); }, nullptr,
         static_cast<double>(system_reboot_confirmation())},
        // lasers and their temperatures
        kept("SLP0", k::whole, 20, 30, [](const arg_t& a) { set_laser_power(0, a.i); }),
        kept("SLLT", k::number, 30, 45, [](const arg_t& a) { set_target_laser_temperature(a.f()); }),
        kept("SHTT", k::number, 15, 12, [](const arg_t& a) { set_heater_temperature_threshold(a.f()); }),
        // positioning
        kept("GOFF", k::integer, 5, -3, [](const arg_t& a) { gps_set_timezone_offset(a.i); }),
        kept("GSTR", k::number, 3, 9, [](const arg_t& a) { gps_set_odometer_start_from_user(a.f()); }),
        kept("GDIR", k::integer, 1, 0, [](const arg_t& a) { gps_set_odometer_direction(a.i); }),
        {"GEST", k::integer, 1, [](const arg_t& a) { gps_set_enable_odo_est(a.i); }, [] { gps_set_enable_odo_est(0); },
         [] { return std::to_string(gps_get_enable_odo_est()); }},
        // the switch is the GPS thread's: read after its pass
        {"GDRK", k::integer, 1, [](const arg_t& a) { gps_set_deadreckoning(a.i, 1); }, [] { gps_set_deadreckoning(0, 1); },
         [] {
             gps_run_requests();
             return std::to_string(gps_get_deadreckoning());
         }},
        {"GSFN", k::text, 7, [](const arg_t& a) { gps_set_sim_filename(a.t, 1); },
         [] { gps_set_sim_filename("base.ubx", 1); }, [] { return gps_get_sim_filename(); }, "route7.ubx"},
        {"GRDT", k::flag, 1, [](const arg_t& a) { gps_set_recording(a.i); }, [] { gps_set_recording(0); },
         [] { return std::to_string(gps_get_recording()); }},
        {"GCNT", k::integer, 5, [](const arg_t& a) { gps_set_simulate_count(a.i); }, [] { gps_set_simulate_count(9); },
         [] { return std::to_string(gps_get_simulate_count()); }},
        {"GSED", k::number, 3, [](const arg_t& a) { gps_set_simulate_speed_base_m_per_s(a.f()); },
         [] { gps_set_simulate_speed_base_m_per_s(7); },
         [] { return std::to_string(gps_get_simulate_speed_base_m_per_s()); }},
        // measurement settings, thresholds, colour
        text_row(kThresholdKey, "123", "300", [](const arg_t& a) {
            readThreshold(kThresholdKey, a.t);
            store_retro_settings();
            set_valid_values_in_counts();
        }, [] { return answer("RTHR"); }),
        kept("RCM0", k::number, 2, 5, [](const arg_t& a) { set_color_matrix(0, 1, a.f()); }),
        kept("RPFC", k::integer, 1, 2, [](const arg_t& a) { set_colorlimits_color(a.i, 1); }),
        kept("RPML", k::number, 1000, 1200, [](const arg_t& a) { set_rpm_limit(a.f(), 1); }),
        kept("RPMD", k::number, 5, 8, [](const arg_t& a) { set_rpm_suppression_distance(a.f(), 1); }),
        kept("RPMV", k::number, 5, 8, [](const arg_t& a) { set_rpm_maxval_distance(a.f(), 1); }),
        kept("RSBT", k::number, 100, 150, [](const arg_t& a) { set_stripe_theshold(a.f(), 1); }),
        kept("RCCW", k::number, 1, 2, [](const arg_t& a) { set_contrast_check_width(a.f(), 1); }, nullptr, 0.25),
        kept("RSNW", k::number, 2, 3, [](const arg_t& a) { set_scan_width(a.f(), 1); }),
        kept("RMIS", k::number, 1, 0.3, [](const arg_t& a) { set_minimum_stripewidth(stripewidth_from_user_units(a.f()), 1); },
             nullptr, 0.25),
        kept("RMAS", k::number, 1, 0.3, [](const arg_t& a) { set_maximum_stripewidth(stripewidth_from_user_units(a.f()), 1); },
             nullptr, 0.25),
        kept("RYAR", k::number, 100, 200, [](const arg_t& a) { set_y_axis_range(a.f(), 1); }),
        kept("RYMX", k::number, 100, 200, [](const arg_t& a) { set_y_axis_max(a.f(), 1); }),
        kept("SCA0", k::as_unsigned, 100, 150, [](const arg_t& a) { set_acquire_offset(0, a.u, 1); }),
        kept("STHS", k::integer, 300, 250, [](const arg_t& a) { set_target_samples_per_halfscan(static_cast<uint32_t>(a.i), 1); }),
        kept("SUNT", k::integer, 1, 0, [](const arg_t& a) { set_unit_type(static_cast<uint32_t>(a.i), 1); }),
        // PRU runtime, statistics, simulated data, calibration
        kept("SCMM", k::integer, 1, 0, [](const arg_t& a) { set_scanner_alignment_mode(a.i); }),
        kept("RPDA", k::integer, 1, 2, [](const arg_t& a) { set_plotted_data_type(a.i); }),
        kept("SSDC", k::integer, 1, 0, [](const arg_t& a) { data_set_simulate_mode(a.i, 1); }),
        kept("SSDS", k::integer, 1, 2, [](const arg_t& a) { set_simulate_dataset(a.i, 1); }),
        kept("SCL0", k::number, 2, 3, [](const arg_t& a) { set_cal_value(0, 1, a.f()); }),
        kept("SCFL", k::integer, 1, 0, [](const arg_t& a) { build_flatness(a.i, 1); }),
        // 2: no case starts a calibration, which would run on
        {"SCFP", k::integer, 2, [](const arg_t& a) { initialize_calibration(a.i); }, [] {},
         [] { return std::to_string(get_calibration_busy()); }},
        kept("SCSV", k::number, 2, 3, [](const arg_t& a) { set_standard_value(1, a.f()); }),
        kept("SVIR", k::number, 2, 3, [](const arg_t& a) { set_ir_standard_value(1, a.f()); }),
        // scanner drive
        kept("SCT0", k::whole, 30000, 20000, [](const arg_t& a) { set_scanner_target_amplitude(0, a.i); }),
        kept("SCk0", k::whole, 7, 3, [](const arg_t& a) { set_scanner_KP_pru(0, a.i); }),
        kept("SCi0", k::whole, 7, 3, [](const arg_t& a) { set_scanner_KI_pru(0, a.i); }),
        kept("SCPP", k::number, 1, 0.5, [](const arg_t& a) { set_scanner_phase_proportion(a.f()); }, nullptr, 0.25),
        // recording settings, road conditions, recording state
        text_row("ACL0", "Dry", "Wet", [](const arg_t& a) { if (a.t) set_road_condition_label(0, a.t); }),
        kept("ACM0", k::integer, 1, 2, [](const arg_t& a) { set_road_condition_action(0, a.i); }),
        kept("ACN0", k::flag, 1, 0, [](const arg_t& a) { set_road_condition(0, a.i); }),
        kept("AST0", k::integer, 1, 0, [](const arg_t& a) { set_stripetype_on(0, a.i); }),
        text_row("RDSC", "base", "Lane 7", [](const arg_t& a) { if (a.t) set_record_description(a.t); }),
        text_row("RDSF", "Base_1", "Route_7", [](const arg_t& a) { if (a.t) set_file_description(a.t); }),
        kept("RDSI", k::number, 25, 50, [](const arg_t& a) { set_data_save_interval_from_user(1, a.f()); }),
        kept("RDST", k::integer, 100, 200, [](const arg_t& a) { set_data_save_maxtime(a.i); }),
        text_row("SDUD", "|", ";", [](const arg_t& a) { set_data_file_delimiter(a.t); }),
        text_row("SKIL", "http://x/1.png", "http://x/7.png", [](const arg_t& a) { if (a.t) set_kml_image_link(a.t); }),
        kept("SDMX", k::integer, 100, 50, [](const arg_t& a) { set_data_file_max_records(a.i); }),
        {"SKML", k::integer, 1, [](const arg_t& a) { set_data_kml_enable(a.i); }, [] { set_data_kml_enable(0); },
         [] { return std::to_string(get_data_kml_enable()); }},
        {"SSHP", k::integer, 1, [](const arg_t& a) { set_data_shp_enable(a.i); }, [] { set_data_shp_enable(0); },
         [] { return std::to_string(get_data_shp_enable()); }},
        {"SRPM", k::integer, 1, [](const arg_t& a) { set_data_rpm_enable(a.i); }, [] { set_data_rpm_enable(0); },
         [] { return std::to_string(get_data_rpm_enable()); }},
        kept("RCCO", k::integer, 2, 1, [](const arg_t& a) { if (!get_calibration_busy()) request_data_recording_state(a.i); }),
        // levelling
        kept("SLV0", k::number, 150, 250, [](const arg_t& a) { set_leveling_setpoint(0, a.f()); }),
        kept("SLO0", k::number, 100, 200, [](const arg_t& a) { set_distance_sensor_offset(0, a.f()); }),
        kept("SLC0", k::number, 1, 0.5, [](const arg_t& a) { set_distance_sensor_gain(0, a.f()); }),
        kept("SLTH", k::number, 1, 0.5, [](const arg_t& a) { set_autolevel_theshold(a.f()); }, nullptr, 0.25),
        kept("SLAP", k::number, 1, 0.5, [](const arg_t& a) { set_autolevel_PID_P(a.f()); }, nullptr, 0.25),
        {"SACC", k::whole_one, 1, [](const arg_t& a) { if (a.run) calibrate_accelerometer(); },
         [] {
             test_support::write_file(box + "/home/debian/config_files/leveling_settings.txt", "SAO0 123\n");
             read_leveling_settings();
             store_leveling_settings();
         },
         [] { return file("/home/debian/config_files/leveling_settings.txt"); }},
        kept("SMAC", k::number, 40, 20, [](const arg_t& a) { set_motor_acceleration(a.f()); }),
        kept("SMOE", k::whole, 1, 0, [](const arg_t& a) { set_motors_enabled(a.i, 1); }),
        kept("SMVL", k::number, 3, 2, [](const arg_t& a) { set_motor_max_speed(a.f()); }),
        kept("SLTM", k::integer, 1, 2, [](const arg_t& a) { leveling_set_mode(a.i); }),
        kept("SLAL", k::integer, 1, 0, [](const arg_t& a) { set_autolevel(a.i); }),
        // remote interface, status log
        kept("RPDC", k::integer, 1, 2, [](const arg_t& a) { set_plotted_data_channel(a.i); }),
        kept("SSUR", k::integer, 30, 60, [](const arg_t& a) { set_status_log_update_rate(a.i); }),
        // video
        kept("VIDL", k::integer, 600, 300, [](const arg_t& a) { set_video_record_length(static_cast<uint32_t>(a.i)); }),
        kept("VIDG", k::integer, 1, 0, [](const arg_t& a) { set_video_congestion_control(static_cast<uint32_t>(a.i)); }),
        kept("VIDH", k::integer, 1, 0, [](const arg_t& a) { set_video_command_history(static_cast<uint32_t>(a.i)); }),
        kept("VIDR", k::integer, 1, 0, [](const arg_t& a) { set_video_recording(a.i); }),
        {"VIDS", k::one, 1, [](const arg_t& a) { if (a.run) store_video_configuration(); },
         [] { unlink((box + "/home/debian/config_files/video_settings.txt").c_str()); },
         [] { return file("/home/debian/config_files/video_settings.txt"); }},
        {"VIDD", k::one, 1, [](const arg_t& a) { if (a.run) set_default_video_configuration_values(); },
         [] { set_video_record_length(600); }, [] { return answer("VIDL"); }},   // the default is 300
    };
}

// Keys whose action is not run here: their value is checked elsewhere or
// not looked at, and the action needs a peer or a long real-time run.
const std::set<std::string> kNotRun = {
    "GRST",   // any value restarts the receiver's set-up: seconds on its serial line
    "SSGP",   // 0, which a real or a text gives, runs that set-up as well
    "GRTF",   // a factory reset goes out on the receiver's serial line only
    "SCHM",   // halt mode 0 runs a whole scanner start-up
};

std::string legend(const json_t* v) {
    char* s = json_dumps(v, JSON_ENCODE_ANY);
    std::string out = s ? s : "?";
    free(s);
    return out;
}

}  // namespace

TEST(JsonSetKinds, EveryKeyTakesItsValueByItsKind) {
    box = test_support::make_sandbox();
    mkdir((box + "/home/debian/config_files").c_str(), 0700);
    set_num_channels(3);
    read_retro_settings();
    read_data_recording_settings();
    read_road_condition_labels();
    read_leveling_settings();
    read_video_configuration();
    leveling_set_mode(2);   // motors enabled or levelling switched off home nothing
    const std::vector<row_t> table = rows();

    // The rows and the daemon's table name the same keys.
    std::set<const set_key_t*> covered;
    for (const row_t& r : table) {
        int index = 0;
        const set_key_t* e = find_key(set_key_table(), r.key, &index);
        ASSERT_NE(e, nullptr) << r.key;
        covered.insert(e);
    }
    for (const set_key_t& e : set_key_table())
        EXPECT_TRUE(covered.count(&e) || kNotRun.count(e.key)) << e.key << " has no row";

    for (const row_t& r : table) {
        const std::string digits = std::to_string(static_cast<int>(r.m));
        json_t* values[] = {json_integer(static_cast<json_int_t>(r.m)), json_real(std::isnan(r.real) ? r.m + 0.5 : r.real),
                            json_integer(-static_cast<json_int_t>(r.m)), json_string(r.text ? r.text : digits.c_str())};
        for (json_t* v : values) {
            r.base();
            r.set(taken(r.kind, v));
            const std::string expected = r.read();

            r.base();
            json_t* req = json_object();
            json_t* props = json_object();
            json_object_set(props, r.key, v);
            json_object_set_new(req, "setProps", props);
            char* text = json_dumps(req, JSON_REAL_PRECISION(17));
            lib_set_value(text);
            free(text);
            json_decref(req);
            EXPECT_EQ(r.read(), expected) << r.key << " given " << legend(v);
            json_decref(v);
        }
        set_num_channels(3);
        set_unit_type(0, 1);
        leveling_set_mode(2);
    }
}

/*
 * Builds the two settings tables the client shows as JSON arrays: the engineering table, with one
 * entry object per setting and index, and the user table, made of four groups of entries. A
 * setting_descriptor_t gives a setting's key, description, input type, default, range, step and
 * help. The entry builders copy these into an object, translate description and help through
 * lang_translate, and add the owner's current value, read through a getter at build time.
 * append_setting_rows walks setting_row_t rows and expands each into a plain entry, two side
 * entries, one entry per channel or one per colour matrix element, composing indexed keys and
 * descriptions as it goes. Every member goes in through put, so a value with no JSON form drops
 * only that member and the rest of the entry stands.
 */
#include "remote/settings_tables.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/common.h"
#include "core/conf_hardware.h"
#include "core/daemon.h"
#include "core/language.h"
#include "head/laser_manager.h"
#include "head/leveling.h"
#include "head/motors.h"
#include "head/scanner_drive.h"
#include "head/thermo.h"
#include "measurement/color.h"
#include "measurement/retro_settings.h"
#include "measurement/retro_statistics.h"
#include "measurement/simulated_data.h"
#include "measurement/threshold.h"
#include "positioning/gps.h"
#include "positioning/gps_sim.h"
#include "positioning/ubx.h"
#include "pru/pru_runtime.h"
#include "recording/recording_settings.h"
#include "recording/road_status.h"
#include "remote/data_pumper.h"
#include "remote/status_log.h"
#include "video/video.h"

// Used twice: as the default text of SKIL, and spliced into SKIL's help text by string-literal
// concatenation.
#define KML_IMAGE_LINK "http://vantorel.invalid/images/KestoVaneLogo.png"

// clang-format off
const setting_descriptor_t SYSTEM_SCANNER_HALT_MODE = {"SCHM", "Scanner Halt Mode", "number", nullptr, 0, 0, 1, 1,
    "Set this to 1 to shutdown the scanners.  Useful for optical alignment."};
// Each descriptor reads as key, description, input type, default text (set only for text
// settings), default, min, max, step and help. Integer entries send default, min, max and step
// through as_int. Real entries send them as reals. add_setting_string uses only the default text
// of the numeric fields.
const setting_descriptor_t SYSTEM_MOTORS_ENABLED = {"SMOE", "Motors Enabled", "number", nullptr, 0, 0, 1, 1,
    "Set to 1 for normal operation, and to 0 for no motor action."};
const setting_descriptor_t RETRO_PLOTTED_DATA_CHANNEL = {"RPDC", "Channel to Plot", "number", nullptr, 0, 0, 2, 1,
    "Typically we want to plot channel 0 (red), since retro calculations are derived from that channel's data.  However, for debug reasons, you can choose to plot channel 1 (green) or channel 2(blue).  Note that the channels each use their own respective calibration factor."};
const setting_descriptor_t RETRO_DATA_SAVE_MAXTIME = {"RDST", "Data Save Max Time (sec)", "number", nullptr, 0, 0, 1000000, 1,
    "Set this to 0 for normal operation, so data is saved based on the distance interval.  Setting this to a finite value will cause the data to be saved based on time, rather than distance."};
// A side row lists this setting twice, as SLV0 and SLV1. indexed_description puts Front or Rear
// where %s stands, so index 0 reads "System Level Height, Front (mm)" when the translation keeps
// the %s.
const setting_descriptor_t SYSTEM_LEVEL_POSITION = {"SLV", "System Level Height, %s (mm)", "number", nullptr, 200, 90, 500, 0.1f,
    "Adjust the front and rear level heights for proper geometry.  When autoleveling is enabled, the system will attempt to maintain these heights."};
const setting_descriptor_t SYSTEM_FLATNESS = {"SCFL", "System Flatness (0=Off 1=On, 2=Calibrate)", "number", nullptr, 0, 0, 2, 1,
    "The system can do a system flatness calibration to compensate for uneven response depending vs. scan position.  Set the value to 0 to disable, 1 to enable, and 2 to calibrate.  To calibrate, the system should be operating correctly and pointed at a perfectly uniform field."};
const setting_descriptor_t RETRO_PLOTTED_DATA_TYPE = {"RPDA", "Plot Data Type", "number", nullptr, 0, 0, 2, 1,
    "Set to 0 for normal operation, which is dark-subtracted data.  Set to 1 light-values, set to 2 for dark-values."};
// Listed by a labelled channel row. With three channels it gives SLP0, SLP1 and SLP2, described
// with Red, Green and Blue in place of %s. With one channel it gives only SLP0, described with
// Red.
const setting_descriptor_t SYSTEM_LASER_POWER = {"SLP", "System Laser Power, %s", "number", nullptr, 20, 1, 150, 1,
    "Milliwatts of Power for the Laser.  Note: Changing this will require recalibration, both for retro and for color (if applicable)."};
const setting_descriptor_t SYSTEM_SCANNER_TARGET_AMPLITUDE = {"SCT", "Scanner Target Amplitude", "number", nullptr, 30000, 5000, 60000, 10,
    "The amplitude of the scanner, as measured by the 16bit AD converter.  The system will modulate the power to the scanner attempting to maintain this value."};
// Its row shows 5 decimals, so the minimum and step of 0.00001 stay visible. It is an unlabelled
// channel row, so its entries read "Calibration Factor_0", "Calibration Factor_1" and so on.
const setting_descriptor_t SYSTEM_CAL_VALUE = {"SCL", "Calibration Factor", "number", nullptr, 1, 0.00001f, 10000, 0.00001f,
    "This value that converts raw counts to retro readings.  Typically this is automatically set when a user performs a calibration, but can be manually changed here.  Also note that the calibrations for channels for 1 and 2 don't really do anything other than scale the data for plotting, as the color calculations are based of raw counts."};
const setting_descriptor_t SYSTEM_SCANNER_ALIGNMENT_MODE = {"SCMM", "Alignment Mode", "number", nullptr, 0, 0, 1, 1,
    "Set to 0 for normal operation, and set to 1 for alignment mode.  Get the 2 dots to land on top of eachother!"};
const setting_descriptor_t SYSTEM_TARGET_HALFSCAN_SAMPLES = {"STHS", "Scanner Target Acquisitions per Half Scan", "number", nullptr, 300, 260, 320, 1,
    "This sets the AD sampling rate. Tradionally, 300 has been used with the standard 415Hz Scanners.  Unit must be rebooted after a new value has been set."};
// A real row with 2 decimals; the 0.01 to 0.99 range goes to the client as reals.
const setting_descriptor_t SYSTEM_SCANNER_TARGET_PHASE_PROPORTION = {"SCPP", "Scanner Target Phase Proportion", "number", nullptr, 0.5f, 0.01f, 0.99f, 0.01f,
    "Adjust this for optimum scanner control."};
const setting_descriptor_t SYSTEM_ACQUISITION_OFFSET = {"SCA", "Scanner Acquisition Offset", "number", nullptr, 140, 0, 200, 1,
    "This tells the system the true physical mirror position's offset from it's measured position. (The measured position has a lag time.)  This value needs to be manually adjusted, by turning on the laser, setting the system to alignment mode, and adjust the number until the 2 dots fall directly on top of eachother."};
// The key is used as written; its channel entries are SCk0, SCk1 and so on, and SCi's follow the
// same pattern.
const setting_descriptor_t SYSTEM_SCANNER_KP_PRU = {"SCk", "Scanner KP coefficient (PRU)", "number", nullptr, 12, 0, 16, 1,
    "The proportional coefficient of the PID feedback function controlling scanner power.  For single channel systems, this number should be left to the default value.  For multi-channel systems, tuning this number away from the default may improve the system's ability to respond to interference from the other channels.  However, this is considered an advanced setting.  Proceed with caution!"};
const setting_descriptor_t SYSTEM_SCANNER_KI_PRU = {"SCi", "Scanner KI coefficient (PRU)", "number", nullptr, 5, 0, 16, 1,
    "The integral coefficient of the PID feedback function controlling scanner power.  For single channel systems, this number should be left to the default value.  For multi-channel systems, tuning this number away from the default may improve the system's ability to respond to interference from the other channels.   However, this is considered an advanced setting.  Proceed with caution!"};
const setting_descriptor_t SYSTEM_LEVEL_PID_P = {"SLAP", "System Level PID P", "number", nullptr, 0.5f, 0.001f, 2, 0.001f,
    "This is the proportional coefficient used in the autoleveling PID routine.  This value should be set as high as possible before the autolevelers start oscillating."};
// Paired in one row with SLC: for each side the offset entry comes first and the gain entry
// follows, giving SLO0, SLC0, SLO1, SLC1, with 3 and 4 decimals.
const setting_descriptor_t SYSTEM_LEVELER_OFFSET = {"SLO", "System Leveler Offset, %s (counts)", "number", nullptr, -8888.753f, -30000, 30000, 1,
    "This is the offset portion of the conversion from counts to mm.  For the opt2005 sensor, this should be -8888.75.  For the opt2003 sensor, this should be -17777.5"};
const setting_descriptor_t SYSTEM_LEVELER_GAIN = {"SLC", "System Leveler Gain, %s (mm/count)", "number", nullptr, 0.005625f, 0, 2, 0.0001f,
    "This is the gain portion of the conversion from counts to mm. For the opt2005 sensor, this should be 0.005625.  For the opt2003 sensor, this should be 0.002250034"};
const setting_descriptor_t SYSTEM_LEVEL_THRESHOLD = {"SLTH", "System Leveler Min Threshold (mm)", "number", nullptr, 0, 0, 1, 0.001f,
    "The autoleveling routine will only attempt to adjust the level motors if the position error exceeds this value."};
const setting_descriptor_t SYSTEM_MOTOR_MAX_SPEED = {"SMVL", "Max Motor Speed, mm/s", "number", nullptr, 4, 0.1f, 5, 0.1f,
    "This sets the maximum leveling motor velocity.  Note that the system may not be able to achieve the desired maximum velocity, due to stepping resolution.  Also note that increased velocity generally comes at the expense of torque, and too high a velocity could cause stepper motor errors."};
const setting_descriptor_t SYSTEM_MOTOR_ACCELERATION = {"SMAC", "Motor Acceleration, mm/s^2", "number", nullptr, 40, 5, 50, 0.1f,
    "This sets the maximum motor acceleration allowed.  Note that the auto leveling routine has a PID algorithm that often will accelerate and deccelerate the motors much slower than this setting."};
const setting_descriptor_t SYSTEM_TARGET_LASER_TEMPERATURE = {"SLLT", "Target Laser Temperature(C)", "number", nullptr, 40, 20, 50, 0.1f,
    "When the actual laser temperature exceeds this value, the TEC is turned on in an attempt to cool the laser.  Note.... this setting only is for cooling, not heating."};
const setting_descriptor_t SYSTEM_HEATER_TEMPERATURE_THRESHOLD = {"SHTT", "System Heater Temperature Threshold(C)", "number", nullptr, 20, 10, 20, 0.1f,
    "When the system temperature drops below this value, the system heater is activated."};
const setting_descriptor_t SYSTEM_LEVELING_MODE = {"SLTM", "System Leveling Mode", "number", nullptr, 0, 0, 2, 1,
    "Set to 0 for normal operation, 1 for test mode, 2 for simulate mode."};
const setting_descriptor_t GPS_RECORD_DETAILS = {"GRDT", "GPS Record Data to File", "number", nullptr, 0, 0, 1, 1,
    "Set to 0 for normal operation.  Set to 1 to record raw data to debug file."};
// Its row's getter returns 0, so the entry always shows 0, whatever value was last written.
const setting_descriptor_t GPS_RESET_TO_FACTORY = {"GRTF", "GPS Reset To Factory", "number", nullptr, 0, 0, 1, 1,
    "1=Reset"};
const setting_descriptor_t GPS_EST_SPEED = {"GEST", "GPS Estimate distance traveled between GPS updates", "number", nullptr, 0, 0, 1, 1,
    "Provides a finer odometer granularity. Primarily used for one meter data recording. 0=off, 1=on."};
const setting_descriptor_t SYSTEM_SIMULATE_DATA_COLLECTION = {"SSDC", "System Data Simulate Mode", "number", nullptr, 0, 0, 2, 1,
    "0=Normal Operation, 1=Simulated Data, 2=Flatfield Simulated Data"};
const setting_descriptor_t SYSTEM_SIMULATE_DATASET_COLLECTION = {"SSDS", "System Data Simulate Dataset", "number", nullptr, 0, 0, 3, 1,
    "This selects which simulation dataset to use."};
const setting_descriptor_t SYSTEM_SIMULATE_GPS = {"SSGP", "System GPS Simulate Mode", "number", nullptr, 0, 0, 2, 1,
    "0=normal operation, 1=generated data, 2=replay of previously recorded data."};
// A text descriptor: add_setting_string sends "GpsSimulation" as default_value and leaves out min,
// max and step, so the numbers given here are never shown.
const setting_descriptor_t GPS_SIM_FILENAME = {"GSFN", "GPS Simulation Replay Filename", "text", "GpsSimulation", 0, 0, 1, 1,
    "Used To Select Which GPS Simulation File (.ubx) To Playback... do not include .ubx extension."};
// The maximum 2147483648 lies one above the int32 range; as_int holds it there, so the entry's max
// shows as 2147483647.
const setting_descriptor_t GPS_SIM_COUNT = {"GCNT", "GPS Simulate Counter", "number", nullptr, 0, 0, 2147483648.0f, 1,
    "This counter increments the Lat/Long progress"};
const setting_descriptor_t GPS_SIM_SEED = {"GSED", "GPS speed base", "number", nullptr, 26.865f, 0, 200, 0.01f,
    "The simulated speed in m/s.  0.2m/s of speed noise is added to this value"};
const setting_descriptor_t RETRO_STRIPE_THRESHOLD = {"RSBT", "Stripe Threshold", "number", nullptr, 0.5f, 0.01f, 0.9f, 0.01f,
    "The stripe threshold determines at which point the algorithm marks the edge of the stripe.  The value represents the percentage of the peak value."};
const setting_descriptor_t RETRO_CONTRAST_CHECK_WIDTH = {"RCCW", "Contrast Check Width (m)", "number", nullptr, 0.07f, 0, 1, 0.001f,
    "How far to check on either side of the stripe, starting at the stripe boundary, for the minimum value to determine nighttime contrast."};
const setting_descriptor_t RETRO_RPM_SUPPRESSION_DISTANCE = {"RPMD", "RPM Suppression Distance (m)", "number", nullptr, 0.1f, 0.01f, 10, 0.01f,
    "This value sets how far the vehicle must travel before allowing another RPM to be counted."};
const setting_descriptor_t RETRO_RPM_MAXVAL_DISTANCE = {"RPMV", "RPM Maximum Value Search Distance (m)", "number", nullptr, 0.1f, 0.01f, 10, 0.01f,
    "This value sets the maximum distance the vehicle can travel while looking for the maximum value of a single RPM."};
const setting_descriptor_t SYSTEM_STATUS_LOG_UPDATE_RATE = {"SSUR", "Status Log Update (Rate/min)", "number", nullptr, 1, 1, 300, 1,
    "The System writes to a logfile to record various system information.  This value specifies how often the system writes to that logfile."};
// Like GRTF, its row reports a constant 0.
const setting_descriptor_t SYSTEM_CALIBRATE_ACCELERATION = {"SACC", "Calibrate Accelerometer", "number", nullptr, 0, 0, 1, 1,
    "Set this value to 1 to zero out the accelerometer."};
const setting_descriptor_t RETRO_SCAN_WIDTH = {"RSNW", "Scan Width Scale Factor", "number", nullptr, 1, 0.5f, 1.5f, 0.01f,
    "This value is used for the stripewidth calculations.  Make sure the width of the scan at the proper distance equals this number."};
// get_num_channels is both the getter that shows this value and the channel callback that
// build_engineering_settings_table passes to append_setting_rows. So this value decides how many
// channel entries are listed, and whether the colour matrix entries appear at all.
const setting_descriptor_t SYSTEM_NUM_CHANNELS = {"SNCH", "System Number of Channels", "number", nullptr, 1, 1, 3, 1,
    "Set this to 1 for mono units, 3 for color units.  Unit must be rebooted after making this setting."};
const setting_descriptor_t SYSTEM_DATA_KML_IMAGE_LINK = {"SKIL", "KML Image Overlay Link", "text", KML_IMAGE_LINK, 0, 0, 1, 1,
    "Enter location for KML Image Overlay (default=" KML_IMAGE_LINK ")"};
// The default text is shown only as default_value; the entry's value comes from get_serial_number.
const setting_descriptor_t SYSTEM_SERIAL_NUMBER = {"SYSN", "System Serial Number", "text", "VR1000", 0, 0, 1, 1,
    "Unique serial number for this machine. Factory setting only."};
// The three-character key takes the index digit, giving RCM0, RCM1 and so on, one per
// kColorMatrixElements. These entries are listed only when there are exactly three channels.
const setting_descriptor_t RETRO_COLOR_MATRIX = {"RCM", "Color Correction Matrix", "number", nullptr, 1, -10000, 10000, 0.0001f,
    "Sets the 3x# color correction matrix value.  Values 0,1,and 2 are the top row, 3,4,5 are the middle, row, and 6,7,8 are the bottom row."};
// clang-format on

const char* const front_rear[2] = {"Front", "Rear"};
// The labels of labelled channel rows, indexed by channel number; a channel of 3 or above gets no
// label and falls back to the _N suffix.
const char* const RedGreenBlue[3] = {"Red", "Green", "Blue"};

namespace {

// Bounds the composed texts: indexed_key and road_group format into buffers of this size, and
// composed descriptions are cut through utf8_prefix to one byte less.
constexpr size_t kComposedMax = 260;

// Sets a member unless its value has no JSON form (null: text not UTF-8).
void put(json_t* o, const char* name, json_t* value) {
    // json_object_set_new takes over the reference to value. jansson gives null for a text that is
    // not UTF-8 and for a real that is NaN or infinite; skipping null leaves out that one member
    // instead of failing the entry.
    if (value != nullptr) json_object_set_new(o, name, value);
}

// Translates first, then wraps the result. A translation that is not UTF-8 gives null, which put
// and the callers that check for null skip.
json_t* tr(const char* english) { return json_string(lang_translate(english).c_str()); }

// Descriptor numbers are floats; this holds them to the int32 range before they become JSON
// integers, so an out-of-range max, such as GCNT's, shows as INT32_MAX.
json_t* as_int(float v) { return json_integer(clamp_to_int(v, INT32_MIN, INT32_MAX)); }

// Opens every engineering entry and every text entry with key and translated description; the
// caller then adds the remaining members in the order the client receives them.
json_t* new_entry(const char* key, const char* description) {
    json_t* o = json_object();
    put(o, "key", json_string(key));
    put(o, "description", tr(description));
    return o;
}

// Appends one integer entry under the caller's key and description, so plain and indexed entries
// share this path. The value has already been narrowed to int32 by the row's getter.
void integer_entry(json_t* array, const setting_descriptor_t& d, const char* key, const char* description,
                   int32_t value) {
    json_t* o = new_entry(key, description);
    put(o, "input_type", json_string(d.input_type));
    put(o, "default_value", as_int(d.default_value));
    put(o, "min", as_int(d.min));
    put(o, "max", as_int(d.max));
    put(o, "step", as_int(d.step));
    put(o, "value", json_integer(value));
    put(o, "help", tr(d.help));
    json_array_append_new(array, o);
}

// The real counterpart of integer_entry: the four descriptor numbers and the value go in as reals.
// decimals, the digits the client shows, is also sent as a real, so 3 becomes 3.0.
void real_entry(json_t* array, const setting_descriptor_t& d, const char* key, const char* description, float value,
                int decimals) {
    json_t* o = new_entry(key, description);
    put(o, "input_type", json_string(d.input_type));
    put(o, "default_value", json_real(d.default_value));
    put(o, "min", json_real(d.min));
    put(o, "max", json_real(d.max));
    put(o, "step", json_real(d.step));
    put(o, "value", json_real(value));   // NaN or infinite: no member
    put(o, "decimals", json_real(decimals));
    put(o, "help", tr(d.help));
    json_array_append_new(array, o);
}

// Composes the key of one index: "SLV" and 1 give "SLV1". snprintf cuts off anything that does not
// fit the buffer.
std::string indexed_key(const setting_descriptor_t& d, int index) {
    char key[kComposedMax];
    snprintf(key, sizeof key, "%s%d", d.key, index);
    return key;
}

}  // namespace

// Builds the description of one index from the translated text. With a label, and a %s in both the
// English text and its translation, the first %s of the translation is replaced by the label;
// otherwise "_<index>" is appended. Example: SCT, index 2, no label gives "Scanner Target
// Amplitude_2". A text with %s but no label keeps its %s and gets the suffix.
std::string indexed_description(const setting_descriptor_t& d, int index, const char* label) {
    std::string translated = lang_translate(d.description);
    std::string out;
    size_t at = translated.find("%s");
    // Both texts are checked, so a translation that drops the %s falls back to the suffix instead
    // of losing the label's place; only the first %s of the translation is replaced.
    if (label != nullptr && strstr(d.description, "%s") != nullptr && at != std::string::npos) {
        // The label goes in as text: a translation is never used as a format.
        out = translated.substr(0, at) + label + translated.substr(at + 2);
    } else {
        // 16 bytes hold "_" plus any int with its sign and the NUL.
        char suffix[16];
        snprintf(suffix, sizeof suffix, "_%d", index);
        out = translated + suffix;
    }
    // The result is cut through utf8_prefix to kComposedMax - 1, the same bound the composed key
    // has.
    return std::string(utf8_prefix(out, kComposedMax - 1));
}

// The add_setting_* helpers take their arguments in different orders. add_setting_integer_indexed
// takes value, index, label; add_setting_real takes decimals, then value; add_setting_real_indexed
// takes decimals, index, value, label. A swapped index and value still compiles, because int and
// float convert to each other.
void add_setting_integer_key_desc(json_t* array, const setting_descriptor_t& d, const char* key,
                                  const char* description, int32_t value) {
    integer_entry(array, d, key, description, value);
}

// Uses the descriptor's own key and description: one entry, with no index.
void add_setting_integer(json_t* array, const setting_descriptor_t& d, int32_t value) {
    integer_entry(array, d, d.key, d.description, value);
}

// Both the key and the description are composed for the index; a null label gives the _N suffix.
void add_setting_integer_indexed(json_t* array, const setting_descriptor_t& d, int32_t value, int index,
                                 const char* label) {
    integer_entry(array, d, indexed_key(d, index).c_str(), indexed_description(d, index, label).c_str(), value);
}

void add_setting_real_key_desc(json_t* array, const setting_descriptor_t& d, const char* key,
                               const char* description, float value, int decimals) {
    real_entry(array, d, key, description, value, decimals);
}

void add_setting_real(json_t* array, const setting_descriptor_t& d, int decimals, float value) {
    real_entry(array, d, d.key, d.description, value, decimals);
}

void add_setting_real_indexed(json_t* array, const setting_descriptor_t& d, int decimals, int index, float value,
                              const char* label) {
    real_entry(array, d, indexed_key(d, index).c_str(), indexed_description(d, index, label).c_str(), value,
               decimals);
}

// Builds a text entry. A null default text or value reads as empty, and the entry has no min, max,
// step or decimals.
void add_setting_string(json_t* array, const setting_descriptor_t& d, const char* value) {
    json_t* o = new_entry(d.key, d.description);
    put(o, "input_type", json_string(d.input_type));
    put(o, "default_value", json_string(d.default_text ? d.default_text : ""));
    put(o, "value", json_string(value ? value : ""));
    put(o, "help", tr(d.help));
    json_array_append_new(array, o);
}

namespace {

// Appends the entry of one row getter. An integer getter is taken before a real one, and a row
// with neither appends nothing. An unindexed entry calls its getter with 0 and uses the
// descriptor's plain key and description.
void append_one(json_t* array, const setting_descriptor_t& d, int decimals, int32_t (*get_integer)(int),
                float (*get_real)(int), int index, bool indexed, const char* label) {
    if (get_integer != nullptr) {
        if (indexed) add_setting_integer_indexed(array, d, get_integer(index), index, label);
        else add_setting_integer_key_desc(array, d, d.key, d.description, get_integer(0));
    } else if (get_real != nullptr) {
        if (indexed) add_setting_real_indexed(array, d, decimals, index, get_real(index), label);
        else add_setting_real_key_desc(array, d, d.key, d.description, get_real(0), decimals);
    }
}

}  // namespace

// Expands each row by its index kind, in table order. A row with a paired descriptor adds, after
// each main entry, one paired entry at the same index, read through get_paired as a real. channels
// is a callback, so the live channel count decides the channel and colour entries.
void append_setting_rows(json_t* array, const setting_row_t* rows, size_t count, uint32_t (*channels)()) {
    for (size_t r = 0; r < count; ++r) {
        const setting_row_t& row = rows[r];
        const setting_descriptor_t& d = *row.descriptor;
        // one builds the entry, or the main and paired entries, for a single index; every index
        // kind uses it apart from a text row.
        auto one = [&](int index, bool indexed, const char* label) {
            append_one(array, d, row.decimals, row.get_integer, row.get_real, index, indexed, label);
            if (row.paired != nullptr)
                append_one(array, *row.paired, row.paired_decimals, nullptr, row.get_paired, index, indexed, label);
        };
        switch (row.index) {
            case setting_index_t::none:
                // A text getter is read only for unindexed rows, and it is taken before any
                // numeric getter.
                if (row.get_text != nullptr) add_setting_string(array, d, row.get_text().c_str());
                else one(0, false, nullptr);
                break;
            case setting_index_t::side:
                // Two entries, index 0 labelled Front and index 1 labelled Rear.
                for (int s = 0; s < 2; ++s) one(s, true, front_rear[s]);
                break;
            case setting_index_t::channel:
                // The channel count is asked again at each pass.
                for (int c = 0; c < static_cast<int>(channels()); ++c)
                    one(c, true, row.labelled && c < 3 ? RedGreenBlue[c] : nullptr);
                break;
            case setting_index_t::colour:
                // Colour matrix entries appear only with exactly three channels; with one or two
                // channels, none are listed.
                if (channels() == 3)
                    for (int e = 0; e < kColorMatrixElements; ++e) one(e, true, nullptr);
                break;
        }
    }
}

namespace {

using ix = setting_index_t;

// An owner's value shown as a JSON integer: truncated toward zero and held
// to the 32-bit range.
int32_t saturated_int(double v) { return clamp_to_int(v, INT32_MIN, INT32_MAX); }

// clang-format off
// The engineering table, one row per setting in the order the client shows
// them.
const setting_row_t kEngineeringRows[] = {
    {&SYSTEM_SCANNER_HALT_MODE, ix::none, false, -1, [](int) -> int32_t { return get_scanner_halt_mode(); }, nullptr, nullptr},
    {&SYSTEM_MOTORS_ENABLED, ix::none, false, -1, [](int) -> int32_t { return get_motors_enabled(); }, nullptr, nullptr},
    {&RETRO_PLOTTED_DATA_CHANNEL, ix::none, false, -1, [](int) -> int32_t { return get_plotted_data_channel(); }, nullptr, nullptr},
    {&RETRO_DATA_SAVE_MAXTIME, ix::none, false, -1, [](int) -> int32_t { return get_data_save_maxtime(); }, nullptr, nullptr},
    {&SYSTEM_LEVEL_POSITION, ix::side, false, 1, nullptr, [](int s) { return get_leveling_setpoint(s); }, nullptr},
    {&SYSTEM_FLATNESS, ix::none, false, -1, [](int) -> int32_t { return static_cast<int32_t>(get_flatness()); }, nullptr, nullptr},
    {&RETRO_PLOTTED_DATA_TYPE, ix::none, false, -1, [](int) -> int32_t { return get_plotted_data_type(); }, nullptr, nullptr},
    {&SYSTEM_LASER_POWER, ix::channel, true, -1, [](int c) -> int32_t { return saturated_int(get_laser_power(static_cast<uint32_t>(c))); }, nullptr, nullptr},
    {&SYSTEM_SCANNER_TARGET_AMPLITUDE, ix::channel, false, -1, [](int c) -> int32_t { return saturated_int(get_scanner_target_amplitude(static_cast<uint32_t>(c))); }, nullptr, nullptr},
    {&SYSTEM_CAL_VALUE, ix::channel, false, 5, nullptr, [](int c) { return get_cal_value(c); }, nullptr},
    {&SYSTEM_SCANNER_ALIGNMENT_MODE, ix::none, false, -1, [](int) -> int32_t { return get_scanner_alignment_mode(); }, nullptr, nullptr},
    {&SYSTEM_TARGET_HALFSCAN_SAMPLES, ix::none, false, -1, [](int) -> int32_t { return static_cast<int32_t>(get_target_samples_per_halfscan()); }, nullptr, nullptr},
    {&SYSTEM_SCANNER_TARGET_PHASE_PROPORTION, ix::none, false, 2, nullptr, [](int) { return get_scanner_phase_proportion(); }, nullptr},
    {&SYSTEM_ACQUISITION_OFFSET, ix::channel, false, -1, [](int c) -> int32_t { return static_cast<int32_t>(get_acquire_offset(c)); }, nullptr, nullptr},
    {&SYSTEM_SCANNER_KP_PRU, ix::channel, false, -1, [](int c) -> int32_t { return saturated_int(get_scanner_KP_pru(static_cast<uint32_t>(c))); }, nullptr, nullptr},
    {&SYSTEM_SCANNER_KI_PRU, ix::channel, false, -1, [](int c) -> int32_t { return saturated_int(get_scanner_KI_pru(static_cast<uint32_t>(c))); }, nullptr, nullptr},
    {&SYSTEM_LEVEL_PID_P, ix::none, false, 3, nullptr, [](int) { return get_autolevel_PID_P(); }, nullptr},
    {&SYSTEM_LEVELER_OFFSET, ix::side, false, 3, nullptr, [](int s) { return get_distance_sensor_offset(s); }, nullptr,
     &SYSTEM_LEVELER_GAIN, 4, [](int s) { return get_distance_sensor_gain(s); }},
    {&SYSTEM_LEVEL_THRESHOLD, ix::none, false, 0, nullptr, [](int) { return get_autolevel_threshold(); }, nullptr},
    {&SYSTEM_MOTOR_MAX_SPEED, ix::none, false, 1, nullptr, [](int) { return get_motor_max_speed(); }, nullptr},
    {&SYSTEM_MOTOR_ACCELERATION, ix::none, false, 1, nullptr, [](int) { return get_motor_acceleration(); }, nullptr},
    {&SYSTEM_TARGET_LASER_TEMPERATURE, ix::none, false, 1, nullptr, [](int) { return get_target_laser_temperature(); }, nullptr},
    {&SYSTEM_HEATER_TEMPERATURE_THRESHOLD, ix::none, false, 1, nullptr, [](int) { return get_heater_temperature_threshold(); }, nullptr},
    {&RETRO_COLOR_MATRIX, ix::colour, false, 4, nullptr, [](int e) { return get_color_matrix(e); }, nullptr},
    {&SYSTEM_LEVELING_MODE, ix::none, false, -1, [](int) -> int32_t { return leveling_get_mode(); }, nullptr, nullptr},
    {&GPS_RECORD_DETAILS, ix::none, false, -1, [](int) -> int32_t { return gps_get_recording(); }, nullptr, nullptr},
    {&GPS_RESET_TO_FACTORY, ix::none, false, -1, [](int) -> int32_t { return 0; }, nullptr, nullptr},
    {&GPS_EST_SPEED, ix::none, false, -1, [](int) -> int32_t { return gps_get_enable_odo_est(); }, nullptr, nullptr},
    {&SYSTEM_SIMULATE_DATA_COLLECTION, ix::none, false, -1, [](int) -> int32_t { return static_cast<int32_t>(data_get_simulate_mode()); }, nullptr, nullptr},
    {&SYSTEM_SIMULATE_DATASET_COLLECTION, ix::none, false, -1, [](int) -> int32_t { return get_simulate_dataset(); }, nullptr, nullptr},
    {&SYSTEM_SIMULATE_GPS, ix::none, false, -1, [](int) -> int32_t { return gps_get_simulate_mode(); }, nullptr, nullptr},
    {&GPS_SIM_FILENAME, ix::none, false, -1, nullptr, nullptr, [] { return gps_get_sim_filename(); }},
    {&GPS_SIM_COUNT, ix::none, false, -1, [](int) -> int32_t { return gps_get_simulate_count(); }, nullptr, nullptr},
    {&GPS_SIM_SEED, ix::none, false, 3, nullptr, [](int) { return gps_get_simulate_speed_base_m_per_s(); }, nullptr},
    {&RETRO_STRIPE_THRESHOLD, ix::none, false, 2, nullptr, [](int) { return get_stripe_threshold(); }, nullptr},
    {&RETRO_CONTRAST_CHECK_WIDTH, ix::none, false, 3, nullptr, [](int) { return get_contrast_check_width(); }, nullptr},
    {&RETRO_RPM_SUPPRESSION_DISTANCE, ix::none, false, 2, nullptr, [](int) { return get_rpm_suppression_distance(); }, nullptr},
    {&RETRO_RPM_MAXVAL_DISTANCE, ix::none, false, 2, nullptr, [](int) { return get_rpm_maxval_distance(); }, nullptr},
    {&SYSTEM_STATUS_LOG_UPDATE_RATE, ix::none, false, -1, [](int) -> int32_t { return get_status_log_update_rate(); }, nullptr, nullptr},
    {&SYSTEM_CALIBRATE_ACCELERATION, ix::none, false, -1, [](int) -> int32_t { return 0; }, nullptr, nullptr},
    {&RETRO_SCAN_WIDTH, ix::none, false, 2, nullptr, [](int) { return get_scan_width(); }, nullptr},
    {&SYSTEM_NUM_CHANNELS, ix::none, false, -1, [](int) -> int32_t { return static_cast<int32_t>(get_num_channels()); }, nullptr, nullptr},
    {&SYSTEM_DATA_KML_IMAGE_LINK, ix::none, false, -1, nullptr, nullptr, [] { return get_kml_image_link(); }},
    {&SYSTEM_SERIAL_NUMBER, ix::none, false, -1, nullptr, nullptr, [] { return std::string(get_serial_number()); }},
};
// clang-format on

json_t* radio_or_number(const char* key, const char* description, const char* input_type, json_int_t def,
                        json_int_t min, json_int_t max, json_int_t value, const char* help) {
    // Builds a user-table entry whose numbers are all integers, with step fixed at 1; input_type
    // picks "radio" or "number". It translates description and help, works without a descriptor,
    // and returns a new reference that the caller appends.
    json_t* o = json_object();
    put(o, "key", json_string(key));
    put(o, "description", tr(description));
    put(o, "input_type", json_string(input_type));
    put(o, "default_value", json_integer(def));
    put(o, "min", json_integer(min));
    put(o, "max", json_integer(max));
    put(o, "step", json_integer(1));
    put(o, "value", json_integer(value));
    put(o, "help", tr(help));
    return o;
}

// Builds RMIS or RMAS from a width kept in metres. In English units the value is shown in inches,
// width times 39.3701, and the maximum is one metre in inches; in metric units the maximum is 1.0.
// Example: 0.05 m shows as 1.968505, RMIS's English default, and 0.5 m shows as 19.68505, RMAS's.
json_t* stripewidth_entry(const char* key, bool english, const char* metric_desc, const char* english_desc,
                          double metric_default, double english_default, float width_m, const char* help) {
    json_t* o = json_object();
    put(o, "key", json_string(key));
    put(o, "input_type", json_string("number"));
    put(o, "decimals", json_real(2.0));
    put(o, "step", json_real(0.01));
    put(o, "min", json_real(0.0));
    if (english) {
        put(o, "description", tr(english_desc));
        put(o, "default_value", json_real(english_default));
        put(o, "max", json_real(39.3701));
        put(o, "value", json_real(static_cast<double>(width_m) * 39.3701));
    } else {
        put(o, "description", tr(metric_desc));
        put(o, "default_value", json_real(metric_default));
        put(o, "max", json_real(1.0));
        put(o, "value", json_real(width_m));
    }
    put(o, "help", tr(help));
    return o;
}

// Starts a group object with key and translated legend; each group builder adds its own members.
json_t* group(const char* key, const char* legend) {
    json_t* g = json_object();
    put(g, "key", json_string(key));
    put(g, "legend", tr(legend));
    return g;
}

// Builds the retro group: two threshold sets, 0 and 1, each an object filled by Thresholds2Json,
// then the minimum and maximum stripe width. members is set on the group only after it is
// complete.
json_t* retro_group() {
    json_t* g = group("idRetroGroup", "Retro Group");
    put(g, "description", tr("Retro thresholds for"));
    put(g, "help", tr("Retro values below 'valid' are discarded and not included in the average."));
    put(g, "stripewidth", tr("Stripe Width"));
    json_t* members = json_array();
    for (int set = 0; set < 2; ++set) {
        json_t* o = json_object();
        Thresholds2Json(o, set);
        json_array_append_new(members, o);
    }
    // Unit type 1 selects inches, matching SUNT's help, where 1 means English units.
    const bool english = get_unit_type() == 1;
    json_array_append_new(members, stripewidth_entry("RMIS", english, "Minimum Stripewidth(m)", "Minimum Stripewidth(inch)",
                                                     0.05, 1.968505, get_minimum_stripewidth(),
                                                     "If the calculated stripewidth falls below this value, then discard this data and do not include it in the average."));
    json_array_append_new(members, stripewidth_entry("RMAS", english, "Maximum Stripewidth(m)", "Maximum Stripewidth(inch)",
                                                     0.5, 19.68505, get_maximum_stripewidth(),
                                                     "If the calculated stripewidth exceeds this value, then discard this data and do not include it in the average."));
    json_object_set_new(g, "members", members);
    return g;
}

constexpr const char* kRoadHelp =
    "Road Conditions Labels are used to identify the road condition buttons, which in turn are used to annotate the "
    "data. The behavior of the buttons is defined by the Toggle Action setting.";

// Builds the road group: a help object that carries the help text and the Toggle Action
// descriptions as options, then ten label entries, ACL0 to ACL9.
json_t* road_group() {
    // Listed in order of action value, 0 to 3; the second text refers to the first as 0.
    static const char* const kActions[] = {
        "The road condition is manually turned on and off by the user, and the condition persists across data recording intervals. All data in the current interval data is logged when the button is pressed.",
        "Similar to 0, except data recording is paused while the road condition is active. All data in the current interval data is logged when the button is pressed.",
        "The road condition is assumed to be a point condition defined by a single location. Location data only is logged when the button is pressed.",
        "The road condition is assumed to be a point condition defined by a single location. Location data and average stripe data in the interval up to the point is logged when the button is pressed.",
    };
    json_t* g = group("idRoadGroup", "Road Group");
    put(g, "description", tr("Road Condition Label"));
    json_t* help = json_object();
    put(help, "help", tr(kRoadHelp));
    json_t* options = json_array();
    for (const char* a : kActions) {
        json_t* t = tr(a);
        // A translation with no JSON form is dropped, so options can hold fewer than four texts.
        if (t) json_array_append_new(options, t);
    }
    json_object_set_new(help, "options", options);
    json_object_set_new(g, "help", help);
    json_t* members = json_array();
    // Translated once, for all ten entries.
    const std::string label = lang_translate("Road Condition Label");
    for (unsigned i = 0; i < 10; ++i) {
        // text is reused for key, description and default value. json_string copies its argument,
        // so each reuse leaves the members already set unchanged.
        char text[kComposedMax];
        json_t* o = json_object();
        snprintf(text, sizeof text, "ACL%u", i);
        put(o, "key", json_string(text));
        // The translated label followed by "_i", for example "Road Condition Label_3" in English,
        // then cut through utf8_prefix to kComposedMax - 1.
        snprintf(text, sizeof text, "%s_%u", label.c_str(), i);
        put(o, "description", json_string(std::string(utf8_prefix(text, kComposedMax - 1)).c_str()));
        put(o, "input_type", json_string("text"));
        snprintf(text, sizeof text, "Condition_%u", i);
        put(o, "default_value", json_string(text));
        put(o, "maxlength", json_integer(20));
        // Zeroed, so the value starts as an empty text before get_road_condition_label writes into
        // it.
        char value[256] = {};
        get_road_condition_label(i, value, sizeof value);
        put(o, "value", json_string(value));
        put(o, "action", json_integer(get_road_condition_action(static_cast<int>(i))));
        put(o, "index", json_integer(i));
        put(o, "help", tr(kRoadHelp));
        json_array_append_new(members, o);
    }
    json_object_set_new(g, "members", members);
    return g;
}

// Builds the video group from two integer entries: VIDG as a 0/1 radio, and VIDL, the record
// length in seconds, 5 to 60000 with a default of 300.
json_t* video_group() {
    json_t* g = group("idVideoGroup", "Video Group");
    json_t* m = json_array();
    json_array_append_new(m, radio_or_number("VIDG", "Video Congestion Control", "radio", 0, 0, 1, get_video_congestion_control(),
                                             "Turns the camera congestion control on or off. 0=off, 1=on"));
    json_array_append_new(m, radio_or_number("VIDL", "Video Record Length, Seconds", "number", 300, 5, 60000, get_video_record_length(),
                                             "The video system will limit the maximum length of the video according to this value.  In situations where the data recording session is longer than the maximum video record length, then multiple videos will be created.  This setting is useful to prevent massive video files, and also to lessen the impact of a file corruption."));
    json_object_set_new(g, "members", m);
    return g;
}

// Calls lang_ReadDirectory, then lists the installed languages as select options under SLAN, with
// the current language as value.
json_t* language_entry() {
    lang_ReadDirectory();
    json_t* o = json_object();
    put(o, "key", json_string("SLAN"));
    put(o, "description", tr("Current Language"));
    put(o, "input_type", json_string("select"));
    put(o, "value", json_string(lang_GetCurrentLanguage().c_str()));
    put(o, "help", tr("Select from the installed languages."));
    // Each name is a copy taken under the language guard: a reread on
    // another thread cannot pull it away; a missing one ends the list.
    json_t* options = json_array();
    // lang_GetCount is asked again at each pass, so the bound follows the live count.
    for (int32_t j = 0; j < lang_GetCount(); ++j) {
        std::optional<std::string> name = lang_GetLanguage(j);
        if (!name) break;
        json_t* v = json_string(name->c_str());
        // A name that is not UTF-8 is skipped and the list goes on.
        if (v == nullptr) continue;
        json_t* opt = json_object();
        json_object_set_new(opt, "value", v);
        json_array_append_new(options, opt);
    }
    // When no language was listed, the entry has no options member at all and the empty array is
    // released.
    if (json_array_size(options) > 0) json_object_set_new(o, "options", options);
    else json_decref(options);
    return o;
}

// Builds the system group: GOFF, SLAN, SUNT, SDUD, SDMX, SKML, SSHP, SRPM, GDRK, SFWU and SSHT, in
// that order.
json_t* system_group() {
    json_t* g = group("idSystemGroup", "System Group");
    json_t* m = json_array();
    json_array_append_new(m, radio_or_number("GOFF", "Local Timezone Offset", "number", 0, -14, 12, gps_get_timezone_offset(),
                                             "In order to display local time correctly, the Vantorel uses this number to modify the UTC time received from the GPS."));
    json_array_append_new(m, language_entry());
    json_array_append_new(m, radio_or_number("SUNT", "System Units", "radio", 0, 0, 1, get_unit_type(),
                                             "Sets the System to Metric or English Units: 0 = Metric, 1 = English."));
    {
        json_t* o = json_object();
        put(o, "key", json_string("SDUD"));
        put(o, "description", tr("User defined delimiter for .csv files"));
        put(o, "input_type", json_string("select"));
        put(o, "value", json_string(get_data_file_delimiter().c_str()));
        put(o, "help", tr("Match the regional settings on the computer that will import the CSV data. USA (and RFC 4180 compliant locals) use ',', while most of the rest of the world uses ';'.  Most programs (Excel, OpenOffice, etc) also let you select the delimiter when you import the file."));
        // json_pack builds the two options, "," and ";", as a new array, and json_object_set_new
        // takes it over.
        json_object_set_new(o, "options", json_pack("[{s:s},{s:s}]", "value", ",", "value", ";"));
        json_array_append_new(m, o);
    }
    // The maximum 4294967295 is passed as a json_int_t LL literal; the default is 65000 and the
    // minimum 8.
    json_array_append_new(m, radio_or_number("SDMX", "Maximum records per .csv file", "number", 65000, 8, 4294967295LL,
                                             get_data_file_max_records(),
                                             "The largest number of records written to one .csv file; when a file is full, recording goes on in a new file."));
    json_array_append_new(m, radio_or_number("SKML", "Generate *.kml files", "radio", 1, 0, 1, get_data_kml_enable(),
                                             "Enable the generation KML files from the .csv file. 0=off, 1=on"));
    json_array_append_new(m, radio_or_number("SSHP", "Generate *.shp, etc files", "radio", 1, 0, 1, get_data_shp_enable(),
                                             "Enable the generation Shape files (*.shp, *.shx, *.dbf) from the .csv file. 0=off, 1=on"));
    json_array_append_new(m, radio_or_number("SRPM", "Generate *_RPM.csv files", "radio", 1, 0, 1, get_data_rpm_enable(),
                                             "Enable the generation RPM files. 0=off, 1=on"));
    json_array_append_new(m, radio_or_number("GDRK", "GPS Enable Dead-Reckoning", "radio", 0, 0, 1, gps_get_deadreckoning(),
                                             "0=off (disabled), 1=on (enabled)"));
    {
        // The firmware update entry always shows "0.000" as value and as default; nothing is read
        // from an owner.
        json_t* o = json_object();
        put(o, "key", json_string("SFWU"));
        put(o, "description", tr("Update to Firmware X.XXX"));
        put(o, "input_type", json_string("text"));
        put(o, "default_value", json_string("0.000"));
        put(o, "maxlength", json_integer(20));
        put(o, "value", json_string("0.000"));
        put(o, "help", tr("Enter the filename of the update zip file. (Do not include the .zip extension) This file must be in the root directory on the USB flash drive.  The system will update itself the next time the unit is powered on."));
        json_array_append_new(m, o);
    }
    {
        json_t* o = json_object();
        put(o, "key", json_string("SSHT"));
        put(o, "description", tr("System Reboot"));
        put(o, "input_type", json_string("number"));
        put(o, "default_value", json_real(0.0));
        put(o, "min", json_real(0.0));
        put(o, "max", json_real(2.0));
        put(o, "step", json_real(0.1));
        put(o, "value", json_real(0.0));
        // The help ends with system_reboot_confirmation() printed with five decimals. It is
        // appended after translation, so the number itself is never translated; that is why this
        // help goes in through json_string rather than tr.
        char number[32];
        snprintf(number, sizeof number, "%.5f", static_cast<double>(system_reboot_confirmation()));
        const std::string help = lang_translate("To reboot the system, enter this value:") + " " + number;
        put(o, "help", json_string(help.c_str()));
        json_array_append_new(m, o);
    }
    json_object_set_new(g, "members", m);
    return g;
}

}  // namespace

// The same rows that build_engineering_settings_table expands, for callers that walk the table
// themselves.
std::span<const setting_row_t> engineering_setting_rows() { return kEngineeringRows; }

// Rebuilds the engineering array from the owners' current values and sets it under key in
// response, replacing any member of that name; get_num_channels serves as the channel callback.
void build_engineering_settings_table(json_t* response, const char* key) {
    json_t* a = json_array();
    append_setting_rows(a, kEngineeringRows, std::size(kEngineeringRows), get_num_channels);
    json_object_set_new(response, key, a);
}

// Builds the user table from the retro, road, video and system groups, in that order, each built
// fresh from current values and set under key.
void build_user_settings_table(json_t* response, const char* key) {
    json_t* a = json_array();
    json_array_append_new(a, retro_group());
    json_array_append_new(a, road_group());
    json_array_append_new(a, video_group());
    json_array_append_new(a, system_group());
    json_object_set_new(response, key, a);
}

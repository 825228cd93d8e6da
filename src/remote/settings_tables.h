// The settings tables the user-interface client draws its settings screens
// from: the engineering table (key SGET), a flat array with one entry per
// adjustable setting, and the user table (key SGUT), four groups of entries.
// Every entry names the key to write, a translated description, its input
// type, default, limits and step (numbers), the current value and a
// translated help text. Both are built afresh at every request from the
// constant descriptors below and the owners' getters; nothing is cached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <jansson.h>

struct setting_descriptor_t {
    const char* key;           // the key, or an indexed setting's three-character stem
    const char* description;   // English; an indexed one may hold one "%s" for a label
    const char* input_type;    // "number" or "text"
    const char* default_text;  // a text setting's default, else null
    float default_value;
    float min;
    float max;
    float step;
    const char* help;          // English
};

extern const setting_descriptor_t SYSTEM_SCANNER_HALT_MODE;
extern const setting_descriptor_t SYSTEM_MOTORS_ENABLED;
extern const setting_descriptor_t RETRO_PLOTTED_DATA_CHANNEL;
extern const setting_descriptor_t RETRO_DATA_SAVE_MAXTIME;
extern const setting_descriptor_t SYSTEM_LEVEL_POSITION;
extern const setting_descriptor_t SYSTEM_FLATNESS;
extern const setting_descriptor_t RETRO_PLOTTED_DATA_TYPE;
extern const setting_descriptor_t SYSTEM_LASER_POWER;
extern const setting_descriptor_t SYSTEM_SCANNER_TARGET_AMPLITUDE;
extern const setting_descriptor_t SYSTEM_CAL_VALUE;
extern const setting_descriptor_t SYSTEM_SCANNER_ALIGNMENT_MODE;
extern const setting_descriptor_t SYSTEM_TARGET_HALFSCAN_SAMPLES;
extern const setting_descriptor_t SYSTEM_SCANNER_TARGET_PHASE_PROPORTION;
extern const setting_descriptor_t SYSTEM_ACQUISITION_OFFSET;
extern const setting_descriptor_t SYSTEM_SCANNER_KP_PRU;
extern const setting_descriptor_t SYSTEM_SCANNER_KI_PRU;
extern const setting_descriptor_t SYSTEM_LEVEL_PID_P;
extern const setting_descriptor_t SYSTEM_LEVELER_OFFSET;
extern const setting_descriptor_t SYSTEM_LEVELER_GAIN;
extern const setting_descriptor_t SYSTEM_LEVEL_THRESHOLD;
extern const setting_descriptor_t SYSTEM_MOTOR_MAX_SPEED;
extern const setting_descriptor_t SYSTEM_MOTOR_ACCELERATION;
extern const setting_descriptor_t SYSTEM_TARGET_LASER_TEMPERATURE;
extern const setting_descriptor_t SYSTEM_HEATER_TEMPERATURE_THRESHOLD;
extern const setting_descriptor_t SYSTEM_LEVELING_MODE;
extern const setting_descriptor_t GPS_RECORD_DETAILS;
extern const setting_descriptor_t GPS_RESET_TO_FACTORY;
extern const setting_descriptor_t GPS_EST_SPEED;
extern const setting_descriptor_t SYSTEM_SIMULATE_DATA_COLLECTION;
extern const setting_descriptor_t SYSTEM_SIMULATE_DATASET_COLLECTION;
extern const setting_descriptor_t SYSTEM_SIMULATE_GPS;
extern const setting_descriptor_t GPS_SIM_FILENAME;
extern const setting_descriptor_t GPS_SIM_COUNT;
extern const setting_descriptor_t GPS_SIM_SEED;
extern const setting_descriptor_t RETRO_STRIPE_THRESHOLD;
extern const setting_descriptor_t RETRO_CONTRAST_CHECK_WIDTH;
extern const setting_descriptor_t RETRO_RPM_SUPPRESSION_DISTANCE;
extern const setting_descriptor_t RETRO_RPM_MAXVAL_DISTANCE;
extern const setting_descriptor_t SYSTEM_STATUS_LOG_UPDATE_RATE;
extern const setting_descriptor_t SYSTEM_CALIBRATE_ACCELERATION;
extern const setting_descriptor_t RETRO_SCAN_WIDTH;
extern const setting_descriptor_t SYSTEM_NUM_CHANNELS;
extern const setting_descriptor_t SYSTEM_DATA_KML_IMAGE_LINK;
extern const setting_descriptor_t SYSTEM_SERIAL_NUMBER;
extern const setting_descriptor_t RETRO_COLOR_MATRIX;

// Labels of indexed settings (not translated).
extern const char* const front_rear[2];
extern const char* const RedGreenBlue[3];

// ---- entry builders: each appends one entry to array ------------------------
// Integer entries show the descriptor's numbers truncated toward zero and
// saturated to 32 bits; real entries show them as reals with "decimals".
// A member whose text is not valid UTF-8 is left out of its entry.
void add_setting_integer_key_desc(json_t* array, const setting_descriptor_t& d, const char* key,
                                  const char* description, int32_t value);
void add_setting_integer(json_t* array, const setting_descriptor_t& d, int32_t value);
// Indexed: key stem + index ("SLP0"); the description takes the label in
// place of its "%s" when both are there, else gets "_<index>" appended. A
// null label is the form without a label.
void add_setting_integer_indexed(json_t* array, const setting_descriptor_t& d, int32_t value, int index,
                                 const char* label = nullptr);
void add_setting_real_key_desc(json_t* array, const setting_descriptor_t& d, const char* key,
                               const char* description, float value, int decimals);
void add_setting_real(json_t* array, const setting_descriptor_t& d, int decimals, float value);
void add_setting_real_indexed(json_t* array, const setting_descriptor_t& d, int decimals, int index, float value,
                              const char* label = nullptr);
void add_setting_string(json_t* array, const setting_descriptor_t& d, const char* value);

// The description of an indexed entry (translated, at most 259 bytes).
std::string indexed_description(const setting_descriptor_t& d, int index, const char* label);

// ---- the tables ---------------------------------------------------------------
// Set in response, under key, the engineering and the user table.
void build_engineering_settings_table(json_t* response, const char* key);
void build_user_settings_table(json_t* response, const char* key);

// The engineering table's rows, in order, for tests and for owners joining it.
enum class setting_index_t {
    none,      // one entry
    side,      // front and rear (index 0, 1), labels front_rear
    channel,   // one per channel of the unit, labels RedGreenBlue when the row has them
    colour,    // the nine colour-matrix elements, only on a three-channel unit
};
struct setting_row_t {
    const setting_descriptor_t* descriptor;
    setting_index_t index;
    bool labelled;     // channel rows: labels RedGreenBlue (side rows always take front_rear)
    int decimals;      // real entries; -1 for integer and text entries
    int32_t (*get_integer)(int index);
    float (*get_real)(int index);
    std::string (*get_text)();
    // A second setting shown after each index of this one (offset and gain
    // of each distance sensor), with its own decimals and getter.
    const setting_descriptor_t* paired = nullptr;
    int paired_decimals = -1;
    float (*get_paired)(int index) = nullptr;
};
// Appends the entries of rows to array for a unit of `channels` channels.
void append_setting_rows(json_t* array, const setting_row_t* rows, size_t count, uint32_t (*channels)());
std::span<const setting_row_t> engineering_setting_rows();

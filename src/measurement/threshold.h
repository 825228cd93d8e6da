// Retro thresholds: the Valid, three Marginal and Good classes of each
// stripe colour set, with their display colours; the text keys under which
// each component is read and written ("RTHR" keys), their lines in the
// measurement settings file, their JSON description and the colour of a
// value for the live plot.
//
// Every function may be called from any thread: the thresholds are guarded
// by one mutex and handed out as copies, so no reader ever sees a record
// half changed.
#pragma once

#include <cstdint>
#include <string>
#include <jansson.h>

// Threshold colour set (`colorlimits_color`): index of the thresholds in use.
enum colorlimits_color_t : int32_t { COLORLIMITS_WHITE = 0, COLORLIMITS_YELLOW = 1 };
constexpr int kColorSets = 2;
constexpr int kMarginalLevels = 3;

struct retro_threshold_t {
    float min;        // retro value a value must exceed to reach this class
    char name[64];    // "Valid", "Marginal" or "Good", NUL-terminated
    int32_t red;      // display colour (0..255 by convention, not clamped)
    int32_t green;
    int32_t blue;
};

// Which record of a colour set a call names.
enum threshold_class_t { THRESHOLD_VALID = 0, THRESHOLD_MARGINAL = 1, THRESHOLD_GOOD = 2 };

// A display colour (red, green, blue).
struct retro_rgb_t {
    int32_t red;
    int32_t green;
    int32_t blue;
};

// Sets both colour sets to the defaults: Valid 10 (255,0,0), Marginal 50
// (255,255,0) each, Good 80 (0,255,0). Also clears the plot colour.
void init_thresholds();

// Parses one threshold key ("RTHR" colour class component, e.g.
// RTHRYellow1Marginalmin) and sets that component from the value text.
// Malformed keys change nothing, without a log line. A `min` that is not a
// finite number (nan, inf) is refused with a log line and changes nothing.
// Whatever changes nothing (no value too) is noted as a value refused
// (note_value_refused), so a write that asked for it is not taken.
void readThreshold(const char* key, const char* value);
// Sets the component named in the component text ("min", "red", "green" or
// "blue", the first that occurs) of one record; false when the text names
// none (or the value is refused as above).
bool readThresholdStruct(retro_threshold_t& record, const char* component, const char* value);

// Appends the 40 threshold lines of the settings file to out: for colour set
// 0 then 1, Good, Valid, Marginal 0..2, each as min, red, green, blue.
void storeTresholds(std::string& out);
// Reads every line of a file of settings lines whose key contains "RTHR"
// into the thresholds, as the settings reader does; a file that cannot be
// opened changes nothing. The path is an instrument path.
void read_tresholds(const char* path);
// Writes the 40 threshold lines to a new file of that path (replacing it
// whole, never leaving it half written).
void store_tresholds(const char* path);
// Appends one record's four lines under the prefix (e.g. "RTHRWhite").
void writeThresholdStruct(std::string& out, const retro_threshold_t& record, const char* prefix);

// A copy of one record; set is clamped to 0..1 and level to 0..2 (the level
// is used only for THRESHOLD_MARGINAL).
retro_threshold_t get_threshold(int set, threshold_class_t cls, int level = 0);
// Sets every field of one record (the calibration forces and restores
// records this way); the name is copied, at most 63 characters, only when
// given. A set or level out of range changes nothing.
void setThreshold(int set, threshold_class_t cls, int level, const char* name, float min, int32_t red,
                  int32_t green, int32_t blue);

// A calibration puts its own min in force for a record while it runs. The
// user's min stays beside it: a min written meanwhile (readThreshold,
// setThreshold) is the user's, the settings file lines (storeTresholds)
// hold the user's, and the release puts the user's min back in force. The
// other components are never forced. A set out of range changes nothing.
void force_threshold_min(int set, threshold_class_t cls, float min);
void release_threshold_min(int set, threshold_class_t cls);

float get_minimum_valid_value(int set);
float get_minimum_marginal_value(int set, int level);   // level clamped to 0..2
float get_minimum_good_value(int set);

// Colour of a retro value in the colour set in use: grey (150,150,150)
// above the RPM limit, else the colour of the first class whose min the
// value exceeds (Good, Marginal 2, 1, 0, Valid); at or below Valid the last
// colour given for a value above the RPM limit, (0,0,0) before any.
retro_rgb_t GetColorOf(float value);

// "Yellow" for 1, else "White".
const char* getColorKeyName(int set);
// Fills obj with the description of one colour set for the user interface.
void Thresholds2Json(json_t* obj, int set);
// One threshold as a new JSON object {"name","label","min","red","green",
// "blue"}; a null record gives an empty object.
json_t* getThresholdJson(const retro_threshold_t* record, const char* name);

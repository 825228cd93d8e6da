/*
 * Keeps two colour sets of threshold records (Valid, three Marginal, Good), each a min and a
 * display colour, in one table behind threshold_mutex, with a parallel table of forced minima for
 * calibrations. While a min is forced, the record holds the calibration's min and the forced entry
 * holds the user's: user_record and write_user_record swap the two, so text keys, setThreshold and
 * the settings lines see the user's min, while get_threshold, GetColorOf and Thresholds2Json use
 * the min in force. Keys of the form "RTHR" + colour + class + component are parsed by
 * apply_threshold and written back by storeTresholds in the same shape.
 */
#include "measurement/threshold.h"

#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "core/common.h"
#include "core/debug.h"
#include "core/language.h"
#include "measurement/retro_settings.h"
#include "platform/host.h"

namespace {

// Indexed by colour set; apply_threshold also uses the name's length to find where the class word
// starts.
const char* const ColorKeyName[kColorSets] = {"White", "Yellow"};

struct threshold_set_t {
    retro_threshold_t valid;
    retro_threshold_t marginal[kMarginalLevels];
    retro_threshold_t good;
};

std::mutex threshold_mutex;   // guards thresholds, forced_mins and CurrentColor
threshold_set_t thresholds[kColorSets];
// The user's min of a record whose min a calibration forces.
struct forced_min_t {
    bool on = false;
    float user = 0.0f;
};
struct forced_set_t {
    forced_min_t valid;
    forced_min_t marginal[kMarginalLevels];
    forced_min_t good;
};
// Same shape as thresholds, one entry per record; an entry with on set means the record's min is a
// calibration's and user holds the user's.
forced_set_t forced_mins[kColorSets];
// Colour answered for values at or below Valid: the last colour given for a
// value above the RPM limit, black before any.
retro_rgb_t CurrentColor{0, 0, 0};

// Any value other than 1 gives 0, so -1 or 5 both select White.
int clamp_set(int set) { return set == 1 ? 1 : 0; }

// A null name keeps the record's name; snprintf cuts a longer name to 63 characters plus NUL.
void fill(retro_threshold_t& r, const char* name, float min, int32_t red, int32_t green, int32_t blue) {
    if (name != nullptr) snprintf(r.name, sizeof r.name, "%s", name);
    r.min = min;
    r.red = red;
    r.green = green;
    r.blue = blue;
}

// The member of a set (of records, or of forced minima) that a class and
// level name; null for a level out of range.
template <class Set>
auto member_of(Set& s, threshold_class_t cls, int level) -> decltype(&s.valid) {
    switch (cls) {
    case THRESHOLD_VALID: return &s.valid;
    case THRESHOLD_GOOD: return &s.good;
    case THRESHOLD_MARGINAL: return level >= 0 && level < kMarginalLevels ? &s.marginal[level] : nullptr;
    }
    // Reached only for a class value outside the enum.
    return nullptr;
}
retro_threshold_t* record_of(int set, threshold_class_t cls, int level) { return member_of(thresholds[set], cls, level); }
forced_min_t* forced_of(int set, threshold_class_t cls, int level) { return member_of(forced_mins[set], cls, level); }

// Writes a record as the user gave it (under threshold_mutex): while its
// min is forced, the given min is the user's and the forced one stays.
void write_user_record(int set, threshold_class_t cls, int level, const retro_threshold_t& given) {
    retro_threshold_t* r = record_of(set, cls, level);
    forced_min_t* f = forced_of(set, cls, level);
    if (r == nullptr || f == nullptr) return;
    // Read before the copy below overwrites it; e.g. forced 30 and the user gives 60: f->user
    // becomes 60 and the record's min goes back to 30.
    const float in_force = r->min;
    *r = given;
    if (f->on) {
        f->user = given.min;
        r->min = in_force;
    }
}

// A record as the user has it: with the user's min while one is forced.
retro_threshold_t user_record(int set, threshold_class_t cls, int level) {
    // Dereferences without a check: callers hold threshold_mutex and have already found record_of
    // non-null for this class and level.
    retro_threshold_t r = *record_of(set, cls, level);
    const forced_min_t* f = forced_of(set, cls, level);
    if (f->on) r.min = f->user;
    return r;
}

// The format attribute lets the compiler check the arguments against fmt.
void append_line(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void append_line(std::string& out, const char* fmt, ...) {
    char line[160];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    // vsnprintf returns the full length it wanted, so a 200-character line appends only the 159
    // that fit; a negative or zero result appends nothing.
    if (n > 0) out.append(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
}

}  // namespace

void init_thresholds() {
    std::lock_guard<std::mutex> lock(threshold_mutex);
    for (threshold_set_t& s : thresholds) {
        fill(s.valid, "Valid", 10.0f, 255, 0, 0);
        for (retro_threshold_t& m : s.marginal) fill(m, "Marginal", 50.0f, 255, 255, 0);
        fill(s.good, "Good", 80.0f, 0, 255, 0);
    }
    // Clearing the forced minima here means no calibration min outlives a reset.
    for (forced_set_t& f : forced_mins) f = forced_set_t{};
    CurrentColor = {0, 0, 0};
}

bool readThresholdStruct(retro_threshold_t& record, const char* component, const char* value) {
    if (component == nullptr || value == nullptr) return false;
    std::string_view c(component);
    // The component is matched by substring in the order min, red, green, blue; text after the
    // class word such as "min" or "Goodmin" selects min.
    if (c.find("min") != std::string_view::npos) {
        double v = strtod(value, nullptr);
        // The FLT_MAX bound keeps the cast to float below finite; a value text that does not start
        // with a number reads as 0 and is taken.
        if (!std::isfinite(v) || std::fabs(v) > static_cast<double>(FLT_MAX)) {
            log_info("readThreshold(): min value refused, not a finite number");
            return false;
        }
        record.min = static_cast<float>(v);
    } else if (c.find("red") != std::string_view::npos) {
        record.red = config_to_int(value);
    } else if (c.find("green") != std::string_view::npos) {
        record.green = config_to_int(value);
    } else if (c.find("blue") != std::string_view::npos) {
        record.blue = config_to_int(value);
    } else {
        return false;
    }
    return true;
}

namespace {

// Sets the component a threshold key names; false when the key names none,
// or the value is none or refused (nothing changed).
bool apply_threshold(const char* key_text, const char* value) {
    if (key_text == nullptr || value == nullptr) return false;
    std::string_view key(key_text);
    // The first four characters are skipped unchecked; read_tresholds has already matched them to
    // "RTHR".
    if (key.size() < 4) return false;
    std::string_view after_prefix = key.substr(4);
    int set;
    if (after_prefix.find("White") != std::string_view::npos) {
        set = 0;
    } else if (after_prefix.find("Yellow") != std::string_view::npos) {
        set = 1;
    } else {
        return false;
    }
    // The colour name is taken to follow the four-character prefix.
    size_t skip = 4 + strlen(ColorKeyName[set]);
    std::string_view rest = key.size() > skip ? key.substr(skip) : std::string_view();
    threshold_class_t cls;
    int level = 0;
    size_t component_at;
    if (rest.find("Good") != std::string_view::npos) {
        cls = THRESHOLD_GOOD;
        component_at = 4;
    } else if (rest.find("Valid") != std::string_view::npos) {
        cls = THRESHOLD_VALID;
        component_at = 5;
    } else if (rest.find("Marginal") != std::string_view::npos) {
        // rest holds "Marginal", so rest[0] exists; the level digit must come first, so
        // "RTHRWhiteMarginal1min" is refused.
        if (rest[0] < '0' || rest[0] > '2') return false;
        cls = THRESHOLD_MARGINAL;
        level = rest[0] - '0';
        component_at = 9;
    } else {
        return false;
    }
    // A class word found in rest guarantees its length; stay inside anyway.
    std::string component(component_at < rest.size() ? rest.substr(component_at) : std::string_view());
    // Parsing needs no lock; the record is read as the user has it, one component changed and
    // written back, so a forced min stays in force.
    std::lock_guard<std::mutex> lock(threshold_mutex);
    if (record_of(set, cls, level) == nullptr) return false;
    retro_threshold_t changed = user_record(set, cls, level);
    if (!readThresholdStruct(changed, component.c_str(), value)) return false;
    write_user_record(set, cls, level, changed);
    return true;
}

}  // namespace

void readThreshold(const char* key_text, const char* value) {
    if (!apply_threshold(key_text, value)) note_value_refused();
}

void read_tresholds(const char* path) {
    if (path == nullptr) return;
    constexpr unsigned kMaxLine = 99;
    FILE* f = fopen(host_path(path).c_str(), "r");
    read_key_value_lines(
        f, kMaxLine,
        [](std::string_view key, std::string_view value) {
            // The views are copied into strings because readThreshold needs NUL-terminated texts.
            if (config_key_matches(key, "RTHR")) readThreshold(std::string(key).c_str(), std::string(value).c_str());
        },
        kMaxLine);
}

void store_tresholds(const char* path) {
    if (path == nullptr) return;
    std::string out;
    storeTresholds(out);
    // A non-zero return from write_file_atomically is only logged.
    if (write_file_atomically(path, out) != 0) log_infof("store_tresholds(): unable to write %s", path);
}

void writeThresholdStruct(std::string& out, const retro_threshold_t& record, const char* prefix) {
    // With prefix "RTHRWhite" and name "Good" this gives "RTHRWhiteGoodmin 80.000000"; the min has
    // six decimals.
    append_line(out, "%s%smin %f\n", prefix, record.name, static_cast<double>(record.min));
    append_line(out, "%s%sred %d\n", prefix, record.name, record.red);
    append_line(out, "%s%sgreen %d\n", prefix, record.name, record.green);
    append_line(out, "%s%sblue %d\n", prefix, record.name, record.blue);
}

void storeTresholds(std::string& out) {
    // The user's records are copied under the lock and formatted after it, so a calibration under
    // way never saves its forced min.
    threshold_set_t copy[kColorSets];
    {
        std::lock_guard<std::mutex> lock(threshold_mutex);
        for (int s = 0; s < kColorSets; ++s) {
            copy[s].valid = user_record(s, THRESHOLD_VALID, 0);
            copy[s].good = user_record(s, THRESHOLD_GOOD, 0);
            for (int k = 0; k < kMarginalLevels; ++k) copy[s].marginal[k] = user_record(s, THRESHOLD_MARGINAL, k);
        }
    }
    for (int s = 0; s < kColorSets; ++s) {
        char prefix[32];
        snprintf(prefix, sizeof prefix, "%s%s", "RTHR", ColorKeyName[s]);
        writeThresholdStruct(out, copy[s].good, prefix);
        writeThresholdStruct(out, copy[s].valid, prefix);
        for (int k = 0; k < kMarginalLevels; ++k) {
            char level_prefix[40];
            // The level digit sits between colour and class word, e.g. "RTHRWhite0Marginalmin",
            // the order apply_threshold expects.
            snprintf(level_prefix, sizeof level_prefix, "%s%s%d", "RTHR", ColorKeyName[s], k);
            writeThresholdStruct(out, copy[s].marginal[k], level_prefix);
        }
    }
}

retro_threshold_t get_threshold(int set, threshold_class_t cls, int level) {
    std::lock_guard<std::mutex> lock(threshold_mutex);
    // Level 7 becomes 2 and -1 becomes 0; the result carries the min in force, and a class outside
    // the enum gives a zeroed record.
    if (level < 0) level = 0;
    if (level >= kMarginalLevels) level = kMarginalLevels - 1;
    retro_threshold_t* r = record_of(clamp_set(set), cls, level);
    return r ? *r : retro_threshold_t{};
}

void setThreshold(int set, threshold_class_t cls, int level, const char* name, float min, int32_t red,
                  int32_t green, int32_t blue) {
    if (set < 0 || set >= kColorSets) return;
    std::lock_guard<std::mutex> lock(threshold_mutex);
    // Unlike get_threshold, the level is not clamped: a Marginal level out of range returns here.
    if (record_of(set, cls, level) == nullptr) return;
    retro_threshold_t r = user_record(set, cls, level);
    fill(r, name, min, red, green, blue);
    write_user_record(set, cls, level, r);
}

void force_threshold_min(int set, threshold_class_t cls, float min) {
    if (set < 0 || set >= kColorSets) return;
    std::lock_guard<std::mutex> lock(threshold_mutex);
    // Only level 0 is forced, so for THRESHOLD_MARGINAL just Marginal 0 takes the calibration's
    // min.
    retro_threshold_t* r = record_of(set, cls, 0);
    forced_min_t* f = forced_of(set, cls, 0);
    if (r == nullptr || f == nullptr) return;
    // The user's min is saved only on the first force: user 50, force 30, then force 40 keeps 50,
    // and the release restores 50.
    if (!f->on) f->user = r->min;
    f->on = true;
    r->min = min;
}

void release_threshold_min(int set, threshold_class_t cls) {
    if (set < 0 || set >= kColorSets) return;
    std::lock_guard<std::mutex> lock(threshold_mutex);
    retro_threshold_t* r = record_of(set, cls, 0);
    forced_min_t* f = forced_of(set, cls, 0);
    // Releasing a min that is not forced does nothing.
    if (r == nullptr || f == nullptr || !f->on) return;
    r->min = f->user;
    f->on = false;
}

float get_minimum_valid_value(int set) { return get_threshold(set, THRESHOLD_VALID).min; }
float get_minimum_marginal_value(int set, int level) { return get_threshold(set, THRESHOLD_MARGINAL, level).min; }
float get_minimum_good_value(int set) { return get_threshold(set, THRESHOLD_GOOD).min; }

retro_rgb_t GetColorOf(float x) {
    // Both getters are called before the lock is taken.
    float rpm_limit = get_rpm_limit();
    int set = clamp_set(get_colorlimits_color());
    std::lock_guard<std::mutex> lock(threshold_mutex);
    if (x > rpm_limit) {
        CurrentColor = {150, 150, 150};
        return CurrentColor;
    }
    const threshold_set_t& s = thresholds[set];
    const retro_threshold_t* order[] = {&s.good, &s.marginal[2], &s.marginal[1], &s.marginal[0], &s.valid};
    for (const retro_threshold_t* r : order) {
        // Strict comparison from Good down: with defaults 60 gives yellow (Marginal 2, min 50),
        // while exactly 10 exceeds nothing and falls to CurrentColor.
        if (x > r->min) return {r->red, r->green, r->blue};
    }
    return CurrentColor;
}

const char* getColorKeyName(int set) { return set == 1 ? ColorKeyName[1] : ColorKeyName[0]; }

json_t* getThresholdJson(const retro_threshold_t* record, const char* name) {
    json_t* obj = json_object();
    // A null record still returns the new empty object, which the caller owns.
    if (record == nullptr || obj == nullptr) return obj;
    const char* n = name ? name : "";
    json_object_set_new(obj, "name", json_string(n));
    json_object_set_new(obj, "label", json_string(lang_translate(n).c_str()));
    json_object_set_new(obj, "min", json_real(record->min));
    json_object_set_new(obj, "red", json_integer(record->red));
    json_object_set_new(obj, "green", json_integer(record->green));
    json_object_set_new(obj, "blue", json_integer(record->blue));
    return obj;
}

void Thresholds2Json(json_t* obj, int set) {
    if (obj == nullptr) return;
    set = clamp_set(set);
    const char* colour = ColorKeyName[set];
    threshold_set_t copy;
    {
        std::lock_guard<std::mutex> lock(threshold_mutex);
        // Copied under the lock so the JSON, including translations, is built without holding it;
        // the mins are those in force.
        copy = thresholds[set];
    }
    char key[16];
    // "RTHRYellow" is 10 characters, within the 16 of key.
    snprintf(key, sizeof key, "RTHR%s", colour);
    float range = get_y_axis_range();
    float rpm_limit = get_rpm_limit();
    json_object_set_new(obj, "key", json_string(key));
    json_object_set_new(obj, "input_type", json_string("threshold"));
    json_object_set_new(obj, "description", json_string(lang_translate("Retro thresholds for").c_str()));
    json_object_set_new(obj, "label", json_string(lang_translate(colour).c_str()));
    json_object_set_new(obj, "colorname", json_string(colour));
    json_object_set_new(obj, "value", json_string(colour));
    // The smaller of the plot's y range and the RPM limit.
    json_object_set_new(obj, "maxvalue", json_real(range < rpm_limit ? range : rpm_limit));
    json_object_set_new(
        obj, "help",
        json_string(lang_translate("Retro values below 'valid' are discarded and not included in the average.").c_str()));
    json_t* children = json_array();
    json_array_append_new(children, getThresholdJson(&copy.good, "Good"));
    json_array_append_new(children, getThresholdJson(&copy.valid, "Valid"));
    for (int k = 0; k < kMarginalLevels; ++k) {
        // Named "0Marginal" to "2Marginal", digit first as in the settings keys.
        const std::string name = std::to_string(k) + "Marginal";
        json_array_append_new(children, getThresholdJson(&copy.marginal[k], name.c_str()));
    }
    json_object_set_new(obj, "children", children);
}

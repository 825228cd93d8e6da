/*
 * Keeps the ten road-condition buttons' labels, actions and on/off states and the selected stripe
 * type, with labels and actions saved as ACLn and ACMn lines of road_settings. Labels sit in fixed
 * arrays behind label_mutex, while actions, button states and the stripe bitmask are atomics read
 * without it. Reading first restores the defaults and then applies the file line by line, and
 * every label or action change rewrites the whole file. A stripe-type change writes a record under
 * the recording guard before the new type applies.
 */
#include "recording/road_status.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "core/common.h"
#include "core/debug.h"
#include "core/language.h"
#include "recording/data_files.h"
#include "recording/data_recording.h"

namespace {

constexpr const char* kSettingsFile = "road_settings";
constexpr unsigned kMaxLine = 99;

constexpr const char* kActionTexts[4] = {"on-off", "on-off(auto_pause)", "momentary", "momentary(data summary)"};
constexpr const char* kStripeLabels[kStripeTypeCount] = {"Single_Solid", "Single_Skip", "Double_Solid",
                                                         "Skip_Right",   "Skip_Left",   "Edge_Line"};

std::mutex label_mutex;   // leaf lock of the label texts
char road_condition_label[kRoadConditionCount][kRoadConditionLabelMax + 1];
std::atomic<int> road_condition_type[kRoadConditionCount];
std::atomic<uint8_t> road_condition_active[kRoadConditionCount];
// A bitmask: set_stripetype_on leaves at most one bit set, 1 << type, or none.
std::atomic<int> stripetype{1 << Single_Solid};

// Label i = at most 20 bytes of the text, cut before a UTF-8 sequence that
// would not fit. Caller holds label_mutex.
void put_label_locked(unsigned i, std::string_view text) {
    const std::string_view label = utf8_prefix(text, kRoadConditionLabelMax);
    memcpy(road_condition_label[i], label.data(), label.size());
    road_condition_label[i][label.size()] = '\0';
}

void set_defaults() {
    std::lock_guard<std::mutex> lock(label_mutex);
    for (unsigned i = 0; i < kRoadConditionCount; ++i) {
        // Default labels are "Condition_0" to "Condition_9"; every action returns to 0 (on-off)
        // and every button to off.
        snprintf(road_condition_label[i], sizeof road_condition_label[i], "%s_%u", "Condition", i);
        road_condition_type[i].store(0);
        road_condition_active[i].store(0);
    }
}

int clamp_action(int action) {
    // The cast turns a negative action into a huge unsigned value, so -1 clamps to 3.
    return static_cast<int>(check_range_unsigned_int(static_cast<uint32_t>(action), 0, 3));
}

}  // namespace

const char* road_condition_type_description(int action) {
    return action >= 0 && action < 4 ? kActionTexts[action] : "";
}

int store_road_condition_labels() {
    return write_config_file(kSettingsFile, [] {
        std::string content;
        std::lock_guard<std::mutex> lock(label_mutex);
        for (unsigned i = 0; i < kRoadConditionCount; ++i) {
            // Blanks become '_' in the array itself, since each value is one word of the file:
            // "Lane closed" would otherwise read back as "Lane".
            std::replace(road_condition_label[i], road_condition_label[i] + strlen(road_condition_label[i]), ' ', '_');
            const std::string n = std::to_string(i);
            // Label 2 "Pothole" with action 1 gives the lines "ACL2 Pothole" and "ACM2 1".
            content += "ACL" + n + " " + road_condition_label[i] + "\n";
            content += "ACM" + n + " " + std::to_string(road_condition_type[i].load()) + "\n";
        }
        return content;
    });
}

int read_road_condition_labels() {
    // Defaults first, so a label or action missing from the file keeps its default.
    set_defaults();
    // Whole value words: the label is cut to 20 characters here, at a
    // character boundary.
    auto on_line = [](std::string_view key, std::string_view value) {
        int i = config_key_index(key, "ACL", kRoadConditionCount);
        if (i >= 0) {
            // A line without a value, or with a control character, keeps the
            // label in force.
            if (value.empty()) return;
            if (has_control_character(value)) {
                log_infof("read_road_condition_labels(): ACL%d ignored, the label holds a control character", i);
                return;
            }
            std::lock_guard<std::mutex> lock(label_mutex);
            put_label_locked(static_cast<unsigned>(i), value);
            return;
        }
        i = config_key_index(key, "ACM", kRoadConditionCount);
        if (i >= 0 && !value.empty()) road_condition_type[i].store(clamp_action(config_to_int(value)));
    };
    int rc = read_config_file(kSettingsFile, kMaxLine, on_line, kMaxLine);
    // A failed read rewrites the file with the values now in force; the result is 0 either way.
    if (rc != 0) store_road_condition_labels();
    return 0;
}

int set_road_condition_label(unsigned i, const char* text) {
    if (i >= kRoadConditionCount) return 0;
    std::string_view v = text ? std::string_view(text) : std::string_view();
    // A null text counts as empty; a text over 20 characters is not refused but cut.
    if (v.empty() || has_control_character(v)) {
        log_infof("set_road_condition_label(%u): refused, a label must be a text of 1 to 20 characters "
                  "without control characters",
                  i);
        note_value_refused();
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(label_mutex);
        put_label_locked(i, v);
    }
    // Written after the lock is released: store_road_condition_labels takes label_mutex itself,
    // and one thread cannot lock a std::mutex twice.
    store_road_condition_labels();
    return 0;
}

int get_road_condition_label(unsigned i, char* buf, int size) {
    if (!buf || size <= 0) return 0;
    if (i >= kRoadConditionCount) {
        buf[0] = '\0';
        return 0;
    }
    std::lock_guard<std::mutex> lock(label_mutex);
    // A label longer than the buffer is cut at size - 1 bytes: size 8 and "Condition_3" give
    // "Conditi" and 7.
    size_t n = std::min<size_t>(strlen(road_condition_label[i]), static_cast<size_t>(size - 1));
    memcpy(buf, road_condition_label[i], n);
    buf[n] = '\0';
    return static_cast<int>(n);
}

int set_road_condition_action(unsigned i, int action) {
    if (i >= kRoadConditionCount) return 0;
    road_condition_type[i].store(clamp_action(action));
    store_road_condition_labels();
    return 0;
}

int get_road_condition_action(int i) {
    if (i < 0 || i >= static_cast<int>(kRoadConditionCount)) return -1;
    return road_condition_type[i].load();
}

void set_road_condition(unsigned i, int on) {
    if (i >= kRoadConditionCount) return;
    road_condition_active[i].store(on != 0 ? 1 : 0);
}

unsigned get_road_condition(unsigned i) { return i < kRoadConditionCount ? road_condition_active[i].load() : 0u; }

int set_stripetype_on(unsigned i, int on) {
    if (i >= kStripeTypeCount) return 0;
    // An on of 2 clears the selection just as 0 does; i = 2 with on = 1 gives mask 4.
    int mask = on == 1 ? 1 << i : 0;
    // A change of type closes the interval measured with the old type: its
    // record is written (while a recording's files are in use) before the
    // new type takes effect. The recording guard keeps a sampler record
    // from falling between the two.
    std::lock_guard<std::recursive_mutex> guard(recording_guard());
    // Compared under the guard, so an unchanged type writes no record, and two callers cannot both
    // write one for the same change.
    if (mask == stripetype.load()) return 0;
    add_data_point(Normal_Interval);
    stripetype.store(mask);
    return 0;
}

int get_stripetype_on(unsigned i) {
    if (i >= kStripeTypeCount) return 0;
    return (stripetype.load() >> i) & 1;
}

int get_stripetype() {
    int mask = stripetype.load();
    // The lowest set bit wins; no bit gives Single_Solid.
    for (unsigned i = 0; i < kStripeTypeCount; ++i)
        if (mask & (1 << i)) return static_cast<int>(i);
    return Single_Solid;
}

int get_stripetype_label(int type, char* buf, int size) {
    if (!buf || size <= 0) return 0;
    buf[0] = '\0';
    if (type < 0 || type >= static_cast<int>(kStripeTypeCount)) return 0;
    const std::string label = lang_translate(kStripeLabels[type]);
    // The translation may be longer than the English label, so it is cut to size - 1 bytes at a
    // UTF-8 character boundary.
    const std::string_view cut = utf8_prefix(label, static_cast<size_t>(size - 1));
    memcpy(buf, cut.data(), cut.size());
    buf[cut.size()] = '\0';
    return static_cast<int>(cut.size());
}

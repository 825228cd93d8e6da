// Road conditions and stripe type: the ten road-condition buttons with
// which the crew annotates the data (labels, actions, on/off states; labels
// and actions kept in the settings file road_settings) and the selected
// stripe type.
//
// Words are read without a lock by the sampler, the per-scan thread and the
// formatter; the labels are copied in and out under a short lock.
#pragma once

#include <cstdint>

// Button behaviour.
enum road_condition_action_t : int {
    ROAD_CONDITION_ON_OFF = 0,             // "on-off"
    ROAD_CONDITION_ON_OFF_AUTO_PAUSE = 1,  // "on-off(auto_pause)"
    ROAD_CONDITION_MOMENTARY = 2,          // "momentary"
    ROAD_CONDITION_MOMENTARY_SUMMARY = 3,  // "momentary(data summary)"
};

enum stripe_type_t : int {
    Single_Solid = 0,
    Single_Skip = 1,
    Double_Solid = 2,
    Skip_Right = 3,
    Skip_Left = 4,
    Edge_Line = 5,
};

constexpr unsigned kRoadConditionCount = 10;
constexpr unsigned kRoadConditionLabelMax = 20;
constexpr unsigned kStripeTypeCount = 6;

// The text of an action as the data-file header shows it (not translated);
// an empty text for a value outside 0..3.
const char* road_condition_type_description(int action);

// Defaults, then the file (written with the defaults when it cannot be
// read). Button states are all off. Returns 0.
int read_road_condition_labels();
// Writes road_settings whole; blanks in the labels become "_" (in memory
// too). Returns 0, or -1 (logged) when nothing could be written.
int store_road_condition_labels();

// i above 9: nothing. Keeps up to 20 characters of the text (never a split
// UTF-8 character) as label i and writes the file. An empty text or one
// with a control character is refused with a log line; returns -1 then.
int set_road_condition_label(unsigned i, const char* text);
// Copies label i (at most 20 characters, never more than size - 1) and a
// NUL; an empty text and 0 for i above 9.
int get_road_condition_label(unsigned i, char* buf, int size);
// i of 10 or more: nothing; else the action clamped as an unsigned number to
// 0..3 (a negative action gives 3), then the file is written. Returns 0.
int set_road_condition_action(unsigned i, int action);
// -1 for i outside 0..9.
int get_road_condition_action(int i);

// Button state: on for any non-zero value. Not stored.
void set_road_condition(unsigned i, int on);
unsigned get_road_condition(unsigned i);

// i above 5: nothing. Selects type i when on is 1, else clears the
// selection (the type in force is then Single_Solid). Returns 0.
int set_stripetype_on(unsigned i, int on);
int get_stripetype_on(unsigned i);
// The lowest selected type; Single_Solid when none is selected.
int get_stripetype();
// The type's label translated into the current language, at most size - 1
// characters and a NUL; returns the length (0 for a type outside 0..5).
int get_stripetype_label(int type, char* buf, int size);

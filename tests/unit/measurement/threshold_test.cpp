// Retro thresholds: the key grammar, the colour of a value and the JSON
// description the user interface edits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "measurement_fixture.h"
#include "measurement/threshold.h"

namespace {

using Thresholds = MeasurementSandbox;

// Holds every threshold record of both colour sets in one fixed slot order, so a test can compare
// the whole threshold state before and after a call.
struct Snapshot {
    retro_threshold_t r[2][5];   // Valid, Marginal 0..2, Good per set
};

// Reads each record through get_threshold; Marginal level k goes to slot 1 + k, so for example
// Marginal 2 of set 1 lands in r[1][3].
Snapshot snapshot() {
    Snapshot s;
    for (int set = 0; set < 2; ++set) {
        s.r[set][0] = get_threshold(set, THRESHOLD_VALID);
        for (int k = 0; k < 3; ++k) s.r[set][1 + k] = get_threshold(set, THRESHOLD_MARGINAL, k);
        s.r[set][4] = get_threshold(set, THRESHOLD_GOOD);
    }
    return s;
}

// A NaN min is counted as equal to another NaN, because == is false for NaN; the name is compared
// by content with strcmp, not by pointer.
bool same(const retro_threshold_t& a, const retro_threshold_t& b) {
    bool min_same = (std::isnan(a.min) && std::isnan(b.min)) || a.min == b.min;
    return min_same && strcmp(a.name, b.name) == 0 && a.red == b.red && a.green == b.green && a.blue == b.blue;
}

// Each case starts from init_thresholds and builds the expected snapshot by changing just the one
// component the key names, then compares all ten records, so a key that touches any other record
// or component also fails; a set of -1 leaves the expected snapshot equal to the fresh one, so any
// change at all fails.
TEST_F(Thresholds, KeysSetExactlyTheComponentTheyName) {
    struct Case {
        const char* key;
        const char* value;
        int set;    // -1: nothing changes
        int slot;   // 0 Valid, 1..3 Marginal 0..2, 4 Good
        char field; // 'm'in, 'r'ed, 'g'reen, 'b'lue
        float expected;
    } cases[] = {
        {"RTHRYellowGoodred", "300", 1, 4, 'r', 300},
        {"RTHRWhiteGoodmin", "not a number", 0, 4, 'm', 0},
        {"RTHRWhiteValidblue", "7", 0, 0, 'b', 7},
        {"RTHRYellow1Marginalmin", "33.5", 1, 2, 'm', 33.5f},
        {"RTHRWhite2Marginalgreen", "-9", 0, 3, 'g', -9},
        {"RTHRWhite0Marginalmin", "1e30", 0, 1, 'm', 1e30f},   // not range-limited
        {"RTHRWhite3Marginalmin", "20", -1, 0, 0, 0},          // no level 3
        {"RTHRWhiteXMarginalmin", "20", -1, 0, 0, 0},
        {"RTHRBlueGoodmin", "5", -1, 0, 0, 0},                 // no such colour
        {"RTHRWhiteGreatmin", "5", -1, 0, 0, 0},               // no such class
        {"RTHRWhiteGoodcolour", "5", -1, 0, 0, 0},             // no component
        {"RTHRWhiteGoodmin", "nan", -1, 0, 0, 0},              // refused
        {"RTHRWhiteGoodmin", "-inf", -1, 0, 0, 0},             // refused
        {"RTHRWhiteValidmin", "1e39", -1, 0, 0, 0},            // beyond a real of the file
        {"RTH", "5", -1, 0, 0, 0},
        {"", "5", -1, 0, 0, 0},
        {"White", "5", -1, 0, 0, 0},
        {"RTHRWhite", "5", -1, 0, 0, 0},
        {"RTHRWhite0Marginal", "5", -1, 0, 0, 0},
    };
    // Resetting before every case keeps a change made by an earlier case from showing up in a
    // later comparison.
    for (const Case& c : cases) {
        init_thresholds();
        Snapshot expected = snapshot();
        if (c.set >= 0) {
            retro_threshold_t& r = expected.r[c.set][c.slot];
            switch (c.field) {
            // A min keeps its float value, while colour channels are cast to int32_t, so 300 for
            // red is expected to be stored as 300 and not limited to a byte.
            case 'm': r.min = c.expected; break;
            case 'r': r.red = static_cast<int32_t>(c.expected); break;
            case 'g': r.green = static_cast<int32_t>(c.expected); break;
            default: r.blue = static_cast<int32_t>(c.expected); break;
            }
        }
        readThreshold(c.key, c.value);
        Snapshot got = snapshot();
        for (int set = 0; set < 2; ++set)
            for (int slot = 0; slot < 5; ++slot)
                EXPECT_TRUE(same(got.r[set][slot], expected.r[set][slot])) << c.key << " " << c.value << " set " << set
                                                                          << " slot " << slot;
    }
    // Either a null key or a null value must leave the thresholds as they were; only the White
    // Good record is checked here.
    init_thresholds();
    Snapshot before = snapshot();
    readThreshold(nullptr, "5");
    readThreshold("RTHRWhiteGoodmin", nullptr);
    Snapshot after = snapshot();
    EXPECT_TRUE(same(after.r[0][4], before.r[0][4]));
}

// The steps run in order and share state: after 1500.5 goes above the RPM limit, values at or
// below Valid give grey instead of black, so the two 10.0 steps expect different colours.
TEST_F(Thresholds, ColourOfAValue) {
    read_retro_settings();   // RPM limit 1500, White set, default thresholds
    struct Step {
        float value;
        retro_rgb_t expected;
    } steps[] = {
        {80.5f, {0, 255, 0}},        // above Good
        {80.0f, {255, 255, 0}},      // equal to Good: the Marginal 2 colour
        {1500.0f, {0, 255, 0}},      // equal to the RPM limit: Good
        {50.0f, {255, 0, 0}},        // equal to the Marginal levels: Valid
        {10.0f, {0, 0, 0}},          // at Valid, before any RPM: black
        {-1.0f, {0, 0, 0}},
        {1500.5f, {150, 150, 150}},  // above the RPM limit: grey
        {10.0f, {150, 150, 150}},    // at or below Valid now keeps the grey
        {std::nanf(""), {150, 150, 150}},
    };
    // GetColorOf returns a retro_rgb_t, and each channel is checked on its own so that a failure
    // shows the value that caused it.
    for (const Step& s : steps) {
        retro_rgb_t c = GetColorOf(s.value);
        EXPECT_EQ(c.red, s.expected.red) << s.value;
        EXPECT_EQ(c.green, s.expected.green) << s.value;
        EXPECT_EQ(c.blue, s.expected.blue) << s.value;
    }
    // The colour set in use decides.
    readThreshold("RTHRYellow2Marginalmin", "60");
    readThreshold("RTHRYellow2Marginalred", "1");
    readThreshold("RTHRYellow2Marginalgreen", "2");
    readThreshold("RTHRYellow2Marginalblue", "3");
    // While the White set is in use, the Yellow changes have no effect: 70 is between White's
    // Marginal levels at 50 and Good at 80, so it gets the Marginal 2 colour, yellow, whose blue
    // is 0.
    EXPECT_EQ(GetColorOf(70.0f).blue, 0);
    // Switching to set 1 puts Yellow in use: 70 is now at or above Yellow's Marginal 2 level of 60
    // and below Good at 80, so it gets the 1, 2, 3 colour just stored.
    set_colorlimits_color(1, 0);
    retro_rgb_t c = GetColorOf(70.0f);
    EXPECT_EQ(c.red, 1);
    EXPECT_EQ(c.green, 2);
    EXPECT_EQ(c.blue, 3);
}

TEST_F(Thresholds, JsonDescribesOneColourSet) {
    read_retro_settings();
    readThreshold("RTHRYellowValidmin", "12.5");
    json_t* obj = json_object();
    // Set index 1 selects Yellow, so every string field names Yellow, and the Valid min of 12.5
    // set just before must show up in the child records.
    Thresholds2Json(obj, 1);
    EXPECT_STREQ(json_string_value(json_object_get(obj, "key")), "RTHRYellow");
    EXPECT_STREQ(json_string_value(json_object_get(obj, "input_type")), "threshold");
    EXPECT_STREQ(json_string_value(json_object_get(obj, "description")), "Retro thresholds for");
    EXPECT_STREQ(json_string_value(json_object_get(obj, "label")), "Yellow");
    EXPECT_STREQ(json_string_value(json_object_get(obj, "colorname")), "Yellow");
    EXPECT_STREQ(json_string_value(json_object_get(obj, "value")), "Yellow");
    EXPECT_DOUBLE_EQ(json_real_value(json_object_get(obj, "maxvalue")), 1500.0);   // RPM limit below the range
    EXPECT_STREQ(json_string_value(json_object_get(obj, "help")),
                 "Retro values below 'valid' are discarded and not included in the average.");
    json_t* children = json_object_get(obj, "children");
    // The children come in the order Good, Valid, then Marginal 0 to 2, which is not the slot
    // order of Snapshot.
    ASSERT_EQ(json_array_size(children), 5u);
    struct Child {
        const char* name;
        double min;
        int r, g, b;
    } expected[] = {{"Good", 80, 0, 255, 0},
                    {"Valid", 12.5, 255, 0, 0},
                    {"0Marginal", 50, 255, 255, 0},
                    {"1Marginal", 50, 255, 255, 0},
                    {"2Marginal", 50, 255, 255, 0}};
    for (size_t i = 0; i < 5; ++i) {
        json_t* ch = json_array_get(children, i);
        EXPECT_STREQ(json_string_value(json_object_get(ch, "name")), expected[i].name);
        EXPECT_STREQ(json_string_value(json_object_get(ch, "label")), expected[i].name);
        EXPECT_DOUBLE_EQ(json_real_value(json_object_get(ch, "min")), expected[i].min);
        EXPECT_EQ(json_integer_value(json_object_get(ch, "red")), expected[i].r);
        EXPECT_EQ(json_integer_value(json_object_get(ch, "green")), expected[i].g);
        EXPECT_EQ(json_integer_value(json_object_get(ch, "blue")), expected[i].b);
        // A client forms a key from "key", the child's name and a component:
        // it names exactly this record.
        std::string key = std::string("RTHRYellow") + expected[i].name + "min";
        // The values written are Good 100, Valid 101 and Marginal 102 to 104; the checks below
        // read them back by their getters.
        readThreshold(key.c_str(), std::to_string(100 + i).c_str());
    }
    json_decref(obj);
    EXPECT_FLOAT_EQ(get_minimum_good_value(1), 100.0f);
    EXPECT_FLOAT_EQ(get_minimum_valid_value(1), 101.0f);
    for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(get_minimum_marginal_value(1, k), 102.0f + static_cast<float>(k));
    // White's Good level still has its default of 80, so the Yellow keys changed only set 1.
    EXPECT_FLOAT_EQ(get_minimum_good_value(0), 80.0f);

    // A range below the RPM limit is the editor's maximum; other sets read White.
    set_y_axis_range(300.0f, 0);
    obj = json_object();
    // A set index of 7 does not exist, and the result is the White description; a range of 300,
    // below the RPM limit of 1500, becomes maxvalue.
    Thresholds2Json(obj, 7);
    EXPECT_STREQ(json_string_value(json_object_get(obj, "key")), "RTHRWhite");
    EXPECT_DOUBLE_EQ(json_real_value(json_object_get(obj, "maxvalue")), 300.0);
    json_decref(obj);
    // A null object must simply be ignored, and getThresholdJson with a null argument still
    // returns an empty object that has to be released.
    Thresholds2Json(nullptr, 0);   // nothing to fill
    obj = getThresholdJson(nullptr, "Good");
    EXPECT_EQ(json_object_size(obj), 0u);
    json_decref(obj);
    EXPECT_STREQ(getColorKeyName(1), "Yellow");
    // A negative index also gets the White key name.
    EXPECT_STREQ(getColorKeyName(-3), "White");
}

TEST_F(Thresholds, StoredLinesReadBackUnchanged) {
    read_retro_settings();
    // A null name is passed here, and the reload comparison below checks that the names read back
    // the same as before.
    setThreshold(0, THRESHOLD_GOOD, 0, nullptr, 123.456789f, 1, 2, 3);
    setThreshold(1, THRESHOLD_MARGINAL, 2, nullptr, 0.000001f, -4, 256, 99999);
    setThreshold(1, THRESHOLD_MARGINAL, 3, "Broken", 1.0f, 0, 0, 0);   // no level 3: nothing
    setThreshold(2, THRESHOLD_VALID, 0, "Broken", 1.0f, 0, 0, 0);      // no set 2: nothing
    std::string lines;
    storeTresholds(lines);
    // 40 lines are 2 sets times 5 records times 4 components (min, red, green, blue).
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 40);
    // 123.456789f is stored as the nearest float, which prints with six decimals as 123.456787;
    // the blue value of 99999 is written without limiting.
    EXPECT_NE(lines.find("RTHRWhiteGoodmin 123.456787\n"), std::string::npos);
    EXPECT_NE(lines.find("RTHRYellow2Marginalblue 99999\n"), std::string::npos);
    Snapshot before = snapshot();
    store_retro_settings();
    read_retro_settings();
    Snapshot after = snapshot();
    for (int set = 0; set < 2; ++set)
        for (int slot = 0; slot < 5; ++slot) {
            // Mins are written with six decimals, so 0.000001f comes back only within 1e-6; the
            // min is copied over afterwards so that same() checks only the name and the colours.
            EXPECT_NEAR(after.r[set][slot].min, before.r[set][slot].min, 1e-6f);
            after.r[set][slot].min = before.r[set][slot].min;
            EXPECT_TRUE(same(after.r[set][slot], before.r[set][slot])) << set << " " << slot;
        }
    // A name of more than 63 characters is cut, and stays terminated.
    setThreshold(0, THRESHOLD_VALID, 0, std::string(100, 'N').c_str(), 1.0f, 0, 0, 0);
    // The cut name has 63 characters plus its terminator.
    EXPECT_EQ(strlen(get_threshold(0, THRESHOLD_VALID).name), 63u);
}

// A threshold file of its own: written whole, read back into the
// thresholds (only its RTHR lines), and a missing file changes nothing.
TEST_F(Thresholds, ThresholdFileRoundTrip) {
    read_retro_settings();
    setThreshold(1, THRESHOLD_GOOD, 0, nullptr, 321.5f, 7, 8, 9);
    // The path is given without the sandbox prefix, but the file is read back under root_, so
    // writing goes through the test's sandbox.
    store_tresholds("/home/debian/thresholds.txt");
    std::string text = test_support::read_file(root_ + "/home/debian/thresholds.txt");
    // A file of its own holds the same 40 threshold lines as the stored settings.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 40);

    init_thresholds();
    // Two lines are added after the stored text: RPML is not a threshold key, and
    // RTHRWhiteValidred follows the file's own White Valid red line, so reading it must override
    // that line.
    test_support::write_file(root_ + "/home/debian/thresholds.txt", text + "RPML 5\nRTHRWhiteValidred 12\n");
    read_tresholds("/home/debian/thresholds.txt");
    EXPECT_FLOAT_EQ(get_minimum_good_value(1), 321.5f);
    EXPECT_EQ(get_threshold(1, THRESHOLD_GOOD).blue, 9);
    EXPECT_EQ(get_threshold(0, THRESHOLD_VALID).red, 12) << "the last line wins";
    EXPECT_NE(get_rpm_limit(), 5.0f) << "only threshold lines are read";

    const Snapshot before = snapshot();
    // A file that does not exist must leave every record as it was.
    read_tresholds("/home/debian/no_such_file.txt");
    const Snapshot after = snapshot();
    for (int set = 0; set < 2; ++set)
        for (int slot = 0; slot < 5; ++slot) EXPECT_TRUE(same(after.r[set][slot], before.r[set][slot]));
}

}  // namespace

/*
 * Tests the road-condition store, which keeps a label and an action for each index 0 to 9 in
 * road_settings.txt and a separate on/off flag per button, and also tests the one-of-six
 * stripe-type selection. The store lives in free functions with shared state. SetUp resets it in a
 * fresh sandbox: it creates the config directory, selects Single_Solid and loads the labels, which
 * writes the default file when none exists. The tests then change values through the setters and
 * check them through the getters, the file text, or a reload with read_road_condition_labels.
 */
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/debug.h"
#include "recording/road_status.h"
#include "test_support.h"

namespace {

class RoadStatus : public ::testing::Test {
protected:
    // The config directory must exist before the load so the defaults file can be written, and the
    // stripe selection is reset because it is shared between tests.
    void SetUp() override {
        root = test_support::make_sandbox();
        mkdir((root + "/home/debian/config_files").c_str(), 0700);
        set_stripetype_on(Single_Solid, 1);
        read_road_condition_labels();
    }
    std::string file() const { return root + "/home/debian/config_files/road_settings.txt"; }
    // A 64-byte buffer is larger than the 20-character label cap, so this helper never shortens
    // what the store returns.
    static std::string label(unsigned i) {
        char buf[64];
        get_road_condition_label(i, buf, sizeof buf);
        return buf;
    }
    std::string root;
};

TEST_F(RoadStatus, MissingFileIsWrittenWithTheDefaults) {
    std::string expected;
    // Default text is ten pairs, a label line then an action line, e.g. i = 0 gives "ACL0
    // Condition_0\nACM0 0\n".
    for (unsigned i = 0; i < 10; ++i)
        expected += "ACL" + std::to_string(i) + " Condition_" + std::to_string(i) + "\nACM" + std::to_string(i) + " 0\n";
    EXPECT_EQ(test_support::read_file(file()), expected);
    for (unsigned i = 0; i < 10; ++i) {
        EXPECT_EQ(label(i), "Condition_" + std::to_string(i));
        EXPECT_EQ(get_road_condition_action(static_cast<int>(i)), 0);
        EXPECT_EQ(get_road_condition(i), 0u);
    }
}

TEST_F(RoadStatus, LabelsAreStoredAsOneWordAndCutToTwentyCharacters) {
    // The blank becomes an underscore so the label stays one word in the file, and the setter
    // rewrites the file at once.
    EXPECT_EQ(set_road_condition_label(3, "Wet Road"), 0);
    EXPECT_EQ(label(3), "Wet_Road");
    EXPECT_NE(test_support::read_file(file()).find("ACL3 Wet_Road\nACM3 0\n"), std::string::npos);

    // Twenty-five letters are stored as the first twenty, through "t".
    EXPECT_EQ(set_road_condition_label(4, "abcdefghijklmnopqrstuvwxy"), 0);
    EXPECT_EQ(label(4), "abcdefghijklmnopqrst");
    // 19 characters and a two-byte one: cut before it, never inside.
    EXPECT_EQ(set_road_condition_label(5, "abcdefghijklmnopqrs\xc3\xa9"), 0);
    EXPECT_EQ(label(5), "abcdefghijklmnopqrs");

    // Empty text, an embedded newline, a tab and null are each refused with -1, and label 6 keeps
    // its default.
    for (const char* bad : {"", "two\nlines", "tab\there", static_cast<const char*>(nullptr)})
        EXPECT_EQ(set_road_condition_label(6, bad), -1);
    EXPECT_EQ(label(6), "Condition_6");
    // Index 10 is past the last slot: the setter still returns 0 but stores nothing, and reading
    // it gives empty text.
    EXPECT_EQ(set_road_condition_label(10, "Ignored"), 0);
    EXPECT_EQ(label(10), "");
    // The buffer starts as "x" to show that an out-of-range read clears it.
    char buf[8] = "x";
    EXPECT_EQ(get_road_condition_label(12, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    // With room for 4 bytes the copy is cut to 3 characters plus the terminator, and the return
    // value is the length written.
    EXPECT_EQ(get_road_condition_label(3, buf, 4), 3);
    EXPECT_STREQ(buf, "Wet");

    // The file is read back: a label longer than 20 is cut, only the
    // fourth character of the key counts, actions are clamped as unsigned.
    test_support::write_file(file(), "ACL0 abcdefghijklmnopqrstuvwxy\n"
                                     "ACL12 Ice\n"
                                     "ACM1 7\n"
                                     "ACM2 -1\n"
                                     "ACM3 2\n"
                                     "ACL4\n"
                                     "ACLX Nothing\n"
                                     "ACL5 bad\x01label\n");
    read_road_condition_labels();
    EXPECT_EQ(label(0), "abcdefghijklmnopqrst");
    EXPECT_EQ(label(1), "Ice");
    // Tracing the file: "ACL12 Ice" lands in slot 1 because the key's fourth character is '1', so
    // slot 1 reads "Ice". "ACM1 7" is clamped to 3, and "ACM2 -1" also ends at 3.
    EXPECT_EQ(get_road_condition_action(1), 3);
    EXPECT_EQ(get_road_condition_action(2), 3);
    EXPECT_EQ(get_road_condition_action(3), 2);
    EXPECT_EQ(label(4), "Condition_4");   // a line without value keeps the default
    EXPECT_EQ(label(5), "Condition_5");   // a control character is refused
}

TEST_F(RoadStatus, ActionsClampAndIndexesOutsideTheRangeAreIgnored) {
    const struct {
        int in;
        int out;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {7, 3}, {-1, 3}};
    for (const auto& c : cases) {
        EXPECT_EQ(set_road_condition_action(9, c.in), 0);
        EXPECT_EQ(get_road_condition_action(9), c.out) << c.in;
    }
    // The file keeps the last clamped value of slot 9.
    EXPECT_NE(test_support::read_file(file()).find("ACM9 3\n"), std::string::npos);
    // Writing index 10 is accepted but ignored, and reads outside 0..9 return -1.
    EXPECT_EQ(set_road_condition_action(10, 1), 0);
    EXPECT_EQ(get_road_condition_action(-1), -1);
    EXPECT_EQ(get_road_condition_action(10), -1);

    // Only action types 0 to 3 have a description; any other value gives empty text.
    EXPECT_STREQ(road_condition_type_description(0), "on-off");
    EXPECT_STREQ(road_condition_type_description(1), "on-off(auto_pause)");
    EXPECT_STREQ(road_condition_type_description(2), "momentary");
    EXPECT_STREQ(road_condition_type_description(3), "momentary(data summary)");
    EXPECT_STREQ(road_condition_type_description(4), "");
    EXPECT_STREQ(road_condition_type_description(-1), "");
}

TEST_F(RoadStatus, ButtonStatesAreFlagsAndAllOffAfterARestart) {
    // Any nonzero value is stored as flag 1, and index 10 is ignored.
    set_road_condition(2, 5);
    set_road_condition(7, 1);
    set_road_condition(10, 1);
    EXPECT_EQ(get_road_condition(2), 1u);
    EXPECT_EQ(get_road_condition(7), 1u);
    EXPECT_EQ(get_road_condition(10), 0u);
    set_road_condition(7, 0);
    EXPECT_EQ(get_road_condition(7), 0u);

    set_road_condition_label(2, "Gravel");
    set_road_condition_action(2, 1);
    // A reload clears every button flag but keeps the label and action that the setters wrote to
    // the file.
    read_road_condition_labels();
    EXPECT_EQ(get_road_condition(2), 0u);
    EXPECT_EQ(label(2), "Gravel");
    EXPECT_EQ(get_road_condition_action(2), 1);
}

TEST_F(RoadStatus, StripeTypeIsOneBitOrNone) {
    EXPECT_EQ(get_stripetype(), Single_Solid);
    // Single_Solid is position 0 of the selection, as the label table below confirms.
    EXPECT_EQ(get_stripetype_on(0), 1);

    set_stripetype_on(Double_Solid, 1);
    EXPECT_EQ(get_stripetype(), Double_Solid);
    // Selecting Double_Solid sets only position 2.
    for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(get_stripetype_on(i), i == 2 ? 1 : 0) << i;

    set_stripetype_on(Double_Solid, 2);   // any value but 1 clears the selection
    // With nothing selected, get_stripetype still reports Single_Solid while every position reads
    // 0.
    EXPECT_EQ(get_stripetype(), Single_Solid);
    for (unsigned i = 0; i < 7; ++i) EXPECT_EQ(get_stripetype_on(i), 0) << i;

    set_stripetype_on(Edge_Line, 1);
    // Position 6 is out of range, so the Edge_Line selection stays.
    set_stripetype_on(6, 1);
    EXPECT_EQ(get_stripetype(), Edge_Line);

    const struct {
        int type;
        int size;
        const char* text;
    } labels[] = {{0, 32, "Single_Solid"}, {1, 32, "Single_Skip"}, {2, 32, "Double_Solid"}, {3, 32, "Skip_Right"},
                  {4, 32, "Skip_Left"},    {5, 32, "Edge_Line"},   {2, 7, "Double"},        {6, 32, ""},
                  {-1, 32, ""}};
    // The label getter returns the length it wrote. For example, size 7 gives "Double", six
    // characters and a terminator. Types 6 and -1 give empty text and 0, overwriting "junk".
    for (const auto& l : labels) {
        char buf[32] = "junk";
        EXPECT_EQ(get_stripetype_label(l.type, buf, l.size), static_cast<int>(strlen(l.text)));
        EXPECT_STREQ(buf, l.text) << l.type;
    }
}

}  // namespace

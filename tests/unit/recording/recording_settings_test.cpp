/*
 * Tests the data-recording settings: how the save interval is turned from user units into clamped
 * metres, how the settings file is written and read back, how the numeric setters clamp, and which
 * delimiter, link, file and record description texts are refused. The settings are process-wide
 * state, so SetUp puts back the values a file read leaves alone, and it deletes the settings file
 * and the log before each test. A read of the file takes its values in the unit type in force at
 * that moment. Every test gets a new sandbox root, under which the settings file and the log are
 * kept.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/debug.h"
#include "measurement/retro_settings.h"
#include "positioning/gps.h"
#include "recording/recording_settings.h"
#include "gps_wiring.h"
#include "test_support.h"

namespace {

class RecordingSettings : public ::testing::Test {
protected:
    void SetUp() override {
        root = test_support::make_sandbox();
        mkdir((root + "/home/debian/config_files").c_str(), 0700);
        // The hooks installed here carry the unit type into the settings, and they carry interval
        // changes into the recording; DirectionChangeReachesTheRecordingInterval depends on them.
        wire_gps_to_recording();
        // The values that survive a read of the file go back to their
        // process-start defaults.
        set_unit_type(UNIT_METRIC, 0);
        set_data_file_delimiter(",");
        set_data_file_max_records(65000);
        set_data_kml_enable(1);
        set_data_shp_enable(1);
        set_data_rpm_enable(1);
        // With no file present, the first read takes the missing-file path and writes the
        // defaults. The log is flushed and then deleted so that log() shows only this test's
        // lines.
        unlink(file().c_str());
        flush_logbuffer();
        unlink(log_path().c_str());
    }
    std::string file() const { return root + "/home/debian/config_files/data_recording_settings.txt"; }
    std::string log_path() const { return root + "/home/debian/templogfile"; }
    std::string log() const {
        flush_logbuffer();
        return test_support::read_file(log_path());
    }
    std::string file_description() const {
        // 300 bytes is more than the 255-character limit tested below, so these helpers never cut
        // a description.
        char buf[300];
        get_file_description(buf, sizeof buf);
        return buf;
    }
    std::string record_description() const {
        char buf[300];
        get_record_description(buf, sizeof buf);
        return buf;
    }
    std::string root;
};

// The exact text a read writes when the file is missing: one key and value per line, in the
// writer's order, with the interval as text in user units.
const std::string kDefaultFile =
    "RDSI 1.000\nRDST 0\nSDUD ,\nSDMX 65000\nSKML 1\nSSHP 1\nSRPM 1\n"
    "SKIL http://vantorel.invalid/images/KestoVaneLogo.png\n";

TEST_F(RecordingSettings, MissingFileIsWrittenWithTheDefaultsAndDescriptionsReset) {
    set_file_description("Morning_Run");
    set_record_description("Route 9");
    read_data_recording_settings();
    EXPECT_EQ(test_support::read_file(file()), kDefaultFile);
    // In metric, "1.000" is 1 km, which is 1000 m. The strip chart step is a tenth of that: 100 m.
    EXPECT_EQ(get_data_save_interval_m(), 1000.0f);
    EXPECT_EQ(get_data_save_interval_user_string(), "1.000");
    EXPECT_EQ(get_strip_chart_update_meters(), 100.0f);
    EXPECT_EQ(file_description(), "File_Name");
    EXPECT_EQ(record_description(), "Default_Route");
    EXPECT_NE(log().find("set_data_save_interval_m(1.000000,0) = 1000.000000"), std::string::npos) << log();
}

// The user value is clamped to 0.001 to 10 in user units and its sign is dropped, and NaN goes to
// the floor. For example, 0.0004 km becomes 0.001 km, which is 1 m, with a 0.1 m strip step. 25 km
// becomes 10 km, which is 10000 m.
TEST_F(RecordingSettings, IntervalIsClampedInUserUnitsAndAtLeastOneMetre) {
    const struct {
        float in;
        float metres;
        const char* text;
        float strip;
    } cases[] = {
        {0.0f, 1.0f, "0.001", 0.1f},          // 0.001 km
        {0.0004f, 1.0f, "0.001", 0.1f},
        {25.0f, 10000.0f, "10.000", 1000.0f}, // 10 km at most
        {-5.0f, 5000.0f, "5.000", 500.0f},    // the sign comes from the odometer, not the user
        {0.05f, 50.0f, "0.050", 5.0f},
        {std::nanf(""), 1.0f, "0.001", 0.1f},
        {std::numeric_limits<float>::infinity(), 10000.0f, "10.000", 1000.0f},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(set_data_save_interval_from_user(0, c.in), 0);
        EXPECT_FLOAT_EQ(get_data_save_interval_m(), c.metres) << c.in;
        EXPECT_EQ(get_data_save_interval_user_string(), c.text) << c.in;
        EXPECT_FLOAT_EQ(get_strip_chart_update_meters(), c.strip) << c.in;
    }
    // With store flag 0 only memory changes; with flag 1 the whole file is rewritten.
    EXPECT_FALSE(test_support::file_exists(file())) << "store flag 0 writes nothing";
    set_data_save_interval_from_user(1, 0.25f);
    EXPECT_EQ(test_support::read_file(file()).substr(0, 11), "RDSI 0.250\n");
    EXPECT_EQ(data_update_interval(), 1);
    EXPECT_FLOAT_EQ(get_data_save_interval_m(), 250.0f);
}

TEST_F(RecordingSettings, IntervalFollowsTheUnitTypeOfTheMoment) {
    set_data_save_interval_from_user(1, 1.0f);   // one km, stored as "1.000"
    set_unit_type(UNIT_ENGLISH, 0);
    // In English units the same 0.001 floor means 0.001 mi, which is 1.60934 m, and the strip step
    // is a tenth of that, 0.160934 m.
    set_data_save_interval_from_user(0, 0.0f);
    EXPECT_FLOAT_EQ(get_data_save_interval_m(), 1.60934f);   // 0.001 mi is above 1 m
    EXPECT_EQ(get_data_save_interval_user_string(), "0.001");
    EXPECT_FLOAT_EQ(get_strip_chart_update_meters(), 0.160934f);
    // The stored text is read in the units in force when it is read: the
    // kilometre becomes a mile.
    read_data_recording_settings();
    // The stored "1.000" is now read as miles: 1609.34 m.
    EXPECT_FLOAT_EQ(get_data_save_interval_m(), 1609.34f);
    EXPECT_EQ(get_data_save_interval_user_string(), "1.000");
    set_unit_type(UNIT_METRIC, 0);
}

// Direction 0 flips the interval's sign and direction 1 restores it. The change reaches the
// interval through the hook installed in SetUp.
TEST_F(RecordingSettings, DirectionChangeReachesTheRecordingInterval) {
    gps_set_odometer_direction(1);
    const float up = get_data_save_interval_m();
    ASSERT_GT(up, 0.0f);
    gps_set_odometer_direction(0);
    EXPECT_FLOAT_EQ(get_data_save_interval_m(), -up);
    gps_set_odometer_direction(1);
    EXPECT_FLOAT_EQ(get_data_save_interval_m(), up);
}

// Each setter takes an int but keeps an unsigned value, so -1 wraps to a huge number before the
// clamps apply. For maxtime, -1 hits the 1000000 cap. For max records, 3 is raised to the floor of
// 8, and since there is no cap, -1 stays 4294967295. Any nonzero switch becomes 1.
TEST_F(RecordingSettings, SettersClampAsUnsignedAndStoreTheWholeFile) {
    const struct {
        int (*set)(int);
        int in;
        long long out;
        long long (*get)();
    } cases[] = {
        {set_data_save_maxtime, -1, 1000000, [] { return (long long)get_data_save_maxtime(); }},
        {set_data_save_maxtime, 2000000, 1000000, [] { return (long long)get_data_save_maxtime(); }},
        {set_data_save_maxtime, 30, 30, [] { return (long long)get_data_save_maxtime(); }},
        {set_data_file_max_records, 3, 8, [] { return (long long)get_data_file_max_records(); }},
        {set_data_file_max_records, -1, 4294967295LL, [] { return (long long)get_data_file_max_records(); }},
        {set_data_file_max_records, 500, 500, [] { return (long long)get_data_file_max_records(); }},
        {set_data_kml_enable, -1, 1, [] { return (long long)get_data_kml_enable(); }},
        {set_data_kml_enable, 0, 0, [] { return (long long)get_data_kml_enable(); }},
        {set_data_shp_enable, 7, 1, [] { return (long long)get_data_shp_enable(); }},
        {set_data_shp_enable, 0, 0, [] { return (long long)get_data_shp_enable(); }},
        {set_data_rpm_enable, 0, 0, [] { return (long long)get_data_rpm_enable(); }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.set(c.in), 0);
        EXPECT_EQ(c.get(), c.out) << c.in;
    }
    set_data_file_delimiter(";");
    set_kml_image_link("https://maps.example.invalid/logo.png");
    set_data_save_interval_from_user(1, 0.02f);
    // Storing the interval rewrites the whole file, so every value set earlier appears in it, in
    // key order.
    EXPECT_EQ(test_support::read_file(file()),
              "RDSI 0.020\nRDST 30\nSDUD ;\nSDMX 500\nSKML 0\nSSHP 0\nSRPM 0\n"
              "SKIL https://maps.example.invalid/logo.png\n");

    // A count beyond the signed range survives the file's "%d" form.
    set_data_file_max_records(-1);
    set_data_save_maxtime(0);
    // Max time 0 is kept in memory only; the read brings back the delimiter, interval, link and
    // the unsigned record count from the file.
    read_data_recording_settings();
    EXPECT_EQ(get_data_file_max_records(), 4294967295u);
    EXPECT_EQ(get_data_file_delimiter(), ";");
    EXPECT_FLOAT_EQ(get_data_save_interval_m(), 20.0f);
    EXPECT_EQ(get_kml_image_link(), "https://maps.example.invalid/logo.png");
}

// The reader clamps numbers as the setters do: 3 records become 8, -1 seconds become 1000000, and
// -5 km becomes 5000 m. For the delimiter it keeps only the first character. Switches are kept
// exactly as read.
TEST_F(RecordingSettings, ReaderMatchesKeysInItsOrderAndClamps) {
    std::string link(255, 'k');
    test_support::write_file(file(), "XSDMX 3\n"
                                     "RDST -1\n"
                                     "RDSI -5\n"
                                     "SDUD ;x\n"
                                     "SKML 7\n"
                                     "SSHP 0\n"
                                     "junk line\n"
                                     "SDMXSKIL 9\n"   // SKIL is tested before SDMX
                                     "SRPM\n"
                                     "SKIL " + link + "\n");
    read_data_recording_settings();
    EXPECT_EQ(get_data_file_max_records(), 8u);
    EXPECT_EQ(get_data_save_maxtime(), 1000000);
    EXPECT_FLOAT_EQ(get_data_save_interval_m(), 5000.0f);
    EXPECT_EQ(get_data_file_delimiter(), ";");
    EXPECT_EQ(get_data_kml_enable(), 7);   // the file's switches are not clamped
    EXPECT_EQ(get_data_shp_enable(), 0);
    EXPECT_EQ(get_data_rpm_enable(), 0);   // a key without value reads as 0
    EXPECT_EQ(get_kml_image_link(), link);   // a whole 255-character link line is read

    // Keys absent from the file take their defaults at each read.
    test_support::write_file(file(), "SDMX 100\n");
    read_data_recording_settings();
    // A key missing from the file is not left at its earlier value: max time goes back to 0, the
    // link to its default and the interval to 1000 m.
    EXPECT_EQ(get_data_save_maxtime(), 0);
    EXPECT_EQ(get_kml_image_link(), get_default_kml_image_link());
    EXPECT_FLOAT_EQ(get_data_save_interval_m(), 1000.0f);
    EXPECT_EQ(get_data_file_max_records(), 100u);
}

// A refused text makes the setter return -1 and leaves both the value in memory and the file
// unchanged. A null delimiter returns 0 and changes nothing.
TEST_F(RecordingSettings, TextsThatWouldBreakTheFileAreRefusedAndNothingChanges) {
    read_data_recording_settings();
    std::string before = test_support::read_file(file());

    EXPECT_EQ(set_data_file_delimiter(nullptr), 0);
    // Characters that occur inside fields (numbers, dates, times, texts).
    for (const char* bad : {"", " ", "\t", "\n", "\x7f", ".", "-", "+", ":", "_", "0", "9", "a", "Z", "\"", "'", "\xc3\xa9"})
        EXPECT_EQ(set_data_file_delimiter(bad), -1) << int(bad[0]);
    EXPECT_EQ(get_data_file_delimiter(), ",");

    // A link over 255 characters, an empty link, or one holding a blank, tab or newline is
    // refused. A newline would put a second key line, such as SDMX, into the file.
    const std::string bad_links[] = {std::string(256, 'k'), "http://a b", "http://a\nSDMX 8", "", "x\ty"};
    for (const std::string& bad : bad_links) EXPECT_EQ(set_kml_image_link(bad.c_str()), -1) << bad;
    EXPECT_EQ(set_kml_image_link(nullptr), -1);
    EXPECT_EQ(get_kml_image_link(), get_default_kml_image_link());
    EXPECT_EQ(test_support::read_file(file()), before);
    EXPECT_NE(log().find("set_kml_image_link(): refused"), std::string::npos);

    // Only the first character is kept: ";b" sets ";".
    EXPECT_EQ(set_data_file_delimiter(";b"), 0);   // the first character counts
    EXPECT_EQ(get_data_file_delimiter(), ";");
    EXPECT_NE(log().find("set_data_file_delimiter(): refused, \".\" can occur inside a field"), std::string::npos);
}

TEST_F(RecordingSettings, FileDescriptionMustBeAPlainName) {
    const struct {
        std::string text;
        bool accepted;
    } cases[] = {
        {"Morning_Run", true},
        {"Route 9 $(x) `y`; & 'q'", true},   // quoted or passed whole wherever it goes
        {"Stra\xc3\x9f" "e", true},
        {"a.b", true},
        {"", true},
        {std::string(100, 'n'), true},
        {std::string(101, 'n'), false},
        {"../x", false},
        {"..", false},
        {"a/b", false},
        {"/abs", false},
        {"x\ny", false},
        {"x\ry", false},
        {"a\tb", false},
        {"a\x7f", false},
        {"a:b", false},
        {"a\"b", false},
        {"a\\b", false},
        {"a|b", false},
        {"a*b", false},
        {"a?b", false},
        {"a<b>", false},
    };
    for (const auto& c : cases) {
        // The value is reset each round so that a refusal shows up as "Previous" left in place.
        ASSERT_EQ(set_file_description("Previous"), 0);
        EXPECT_EQ(set_file_description(c.text.c_str()), c.accepted ? 0 : -1) << c.text;
        EXPECT_EQ(file_description(), c.accepted ? c.text : "Previous") << c.text;
    }
    EXPECT_EQ(set_file_description(nullptr), -1);
    EXPECT_EQ(file_description(), "Previous");
    EXPECT_NE(log().find("set_file_description(): refused, the file description must be a plain name and it holds a '/'"),
              std::string::npos);
}

// A record description may hold up to 255 characters and no newline. A refused one keeps the
// earlier text.
TEST_F(RecordingSettings, RecordDescriptionAndCopiesAreBounded) {
    EXPECT_EQ(set_record_description("Route 9, lane 2"), 0);
    EXPECT_EQ(set_record_description("two\nlines"), -1);
    EXPECT_EQ(set_record_description(std::string(256, 'r').c_str()), -1);
    EXPECT_EQ(record_description(), "Route 9, lane 2");
    EXPECT_EQ(set_record_description(std::string(255, 'r').c_str()), 0);
    EXPECT_EQ(record_description(), std::string(255, 'r'));

    char small[4];
    // The return value is the number of bytes copied. A 4-byte buffer holds "rrr" plus the NUL,
    // and size 0 copies nothing and returns 0.
    EXPECT_EQ(get_record_description(small, sizeof small), 3);
    EXPECT_STREQ(small, "rrr");
    EXPECT_EQ(get_record_description(small, 0), 0);
    set_file_description("Stra\xc3\x9f" "e");
    char five[5];
    // Never half a character: "Stra" and the NUL, not "Stra\xc3".
    EXPECT_EQ(get_file_description(five, sizeof five), 4);
    EXPECT_STREQ(five, "Stra");
}

}  // namespace

// Settings tables, the console's line handling, the status page and log,
// and the colour-panel analysis.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <jansson.h>

#include "core/conf_hardware.h"
#include "core/debug.h"
#include "core/stick_files.h"
#include "head/leveling.h"
#include "head/motors.h"
#include "head/scanner_drive.h"
#include "head/thermo.h"
#include "measurement/retro_settings.h"
#include "positioning/gps_sim.h"
#include "recording/recording_settings.h"
#include "remote/color_coords.h"
#include "remote/debug_port.h"
#include "remote/lib_functions.h"
#include "remote/settings_table_keys.h"
#include "remote/settings_tables.h"
#include "remote/status_log.h"
#include "remote/status_page.h"
#include "video/video.h"
#include "test_support.h"

namespace {

using test_support::split;

// A malformed expected string yields null and a test failure that shows the text.
json_t* parse(const char* text) {
    json_t* j = json_loads(text, 0, nullptr);
    EXPECT_NE(j, nullptr) << text;
    return j;
}

// The entries an entry builder appended, as an array.
template <typename F>
json_t* built(F build) {
    // The builder appends to a fresh array, and the caller owns the returned reference and must
    // json_decref it.
    json_t* a = json_array();
    build(a);
    return a;
}

std::string dump(const json_t* j) {
    // Sorted keys keep failure messages stable, JSON_ENCODE_ANY allows non-object values, and the
    // string jansson allocates is freed here.
    char* s = json_dumps(j, JSON_SORT_KEYS | JSON_ENCODE_ANY);
    std::string out = s ? s : "(null)";
    free(s);
    return out;
}

// Linear search returning the first entry whose "key" matches; an entry without a string key
// compares as empty text.
json_t* by_key(const json_t* array, const char* key) {
    size_t i;
    json_t* e;
    json_array_foreach(array, i, e) if (std::string(json_string_value(json_object_get(e, "key")) ?: "") == key) return e;
    return nullptr;
}

std::vector<std::string> keys_of(const json_t* array) {
    std::vector<std::string> out;
    size_t i;
    json_t* e;
    // A missing key shows as "?" so an order comparison points at the gap.
    json_array_foreach(array, i, e) out.push_back(json_string_value(json_object_get(e, "key")) ?: "?");
    return out;
}

}  // namespace

TEST(SettingsTables, EntriesMatchTheClientsExamples) {
    test_support::make_sandbox();
    const struct {
        const char* legend;
        json_t* entry;
        const char* expected;
    } cases[] = {
        {"integer entry", built([](json_t* a) { add_setting_integer_key_desc(a, SYSTEM_SCANNER_HALT_MODE, "SCHM", "Scanner Halt Mode", 0); }),
         R"([{"key": "SCHM", "description": "Scanner Halt Mode", "input_type": "number", "default_value": 0, "min": 0, "max": 1, "step": 1, "value": 0, "help": "Set this to 1 to shutdown the scanners.  Useful for optical alignment."}])"},
        {"real entry", built([](json_t* a) { add_setting_real_key_desc(a, SYSTEM_SCANNER_TARGET_PHASE_PROPORTION, "SCPP", "Scanner Target Phase Proportion", 0.5f, 2); }),
         R"([{"key": "SCPP", "description": "Scanner Target Phase Proportion", "input_type": "number", "default_value": 0.5, "min": 0.01, "max": 0.99, "step": 0.01, "value": 0.5, "decimals": 2.0, "help": "Adjust this for optimum scanner control."}])"},
        {"float limits saturate", built([](json_t* a) { add_setting_integer_key_desc(a, GPS_SIM_COUNT, "GCNT", "GPS Simulate Counter", 5); }),
         R"([{"key": "GCNT", "description": "GPS Simulate Counter", "input_type": "number", "default_value": 0, "min": 0, "max": 2147483647, "step": 1, "value": 5, "help": "This counter increments the Lat/Long progress"}])"},
        {"text entry has no limits", built([](json_t* a) { add_setting_string(a, GPS_SIM_FILENAME, "route7"); }),
         R"([{"key": "GSFN", "description": "GPS Simulation Replay Filename", "input_type": "text", "default_value": "GpsSimulation", "value": "route7", "help": "Used To Select Which GPS Simulation File (.ubx) To Playback... do not include .ubx extension."}])"},
        {"text not UTF-8 leaves the member out", built([](json_t* a) { add_setting_string(a, SYSTEM_SERIAL_NUMBER, "VR\xff"); }),
         R"([{"key": "SYSN", "description": "System Serial Number", "input_type": "text", "default_value": "VR1000", "help": "Unique serial number for this machine. Factory setting only."}])"},
    };
    // Each case's entry was built during initialization and is released at the end of its loop
    // pass. For the serial-number case the invalid text leaves out "value" entirely.
    for (const auto& c : cases) {
        json_t* expected = parse(c.expected);
        // Reals as the JSON port writes them (seven digits), then compared as values.
        char* text = json_dumps(c.entry, JSON_REAL_PRECISION(7));
        json_t* sent = parse(text);
        // json_equal treats an integer and a real as different, so "decimals": 2.0 and integer
        // limits also check each member's kind.
        EXPECT_TRUE(json_equal(sent, expected)) << c.legend << "\n  got " << dump(sent) << "\n want " << dump(expected);
        free(text);
        json_decref(sent);
        json_decref(expected);
        json_decref(c.entry);
    }
    // SCL's smallest limit is a real, not cut to zero, with five decimals.
    json_t* a = built([](json_t* x) { add_setting_real_indexed(x, SYSTEM_CAL_VALUE, 5, 0, 1.0f, nullptr); });
    json_t* scl = json_array_get(a, 0);
    // SCL's minimum with five decimals is 1e-5 and must stay a real.
    EXPECT_TRUE(json_is_real(json_object_get(scl, "min")));
    EXPECT_NEAR(json_real_value(json_object_get(scl, "min")), 1e-5, 1e-9);
    EXPECT_EQ(json_real_value(json_object_get(scl, "decimals")), 5.0);
    json_decref(a);
}

TEST(SettingsTables, IndexedKeysAndDescriptions) {
    test_support::make_sandbox();
    const struct {
        const setting_descriptor_t* d;
        int index;
        const char* label;
        const char* description;
    } cases[] = {
        {&SYSTEM_LEVEL_POSITION, 1, "Rear", "System Level Height, Rear (mm)"},
        {&SYSTEM_LEVELER_GAIN, 0, "Front", "System Leveler Gain, Front (mm/count)"},
        {&SYSTEM_LASER_POWER, 2, "Blue", "System Laser Power, Blue"},
        {&SYSTEM_LASER_POWER, 3, nullptr, "System Laser Power, %s_3"},
        {&SYSTEM_SCANNER_TARGET_AMPLITUDE, 0, "Red", "Scanner Target Amplitude_0"},   // no "%s": the index form
        {&SYSTEM_LEVEL_POSITION, 0, "%n%s%x", "System Level Height, %n%s%x (mm)"},  // a label is never a format
    };
    // The label replaces "%s" verbatim. With no label, "%s" stays and "_" plus the index is
    // appended. A description without "%s" takes the "_index" form and ignores the label.
    for (const auto& c : cases) EXPECT_EQ(indexed_description(*c.d, c.index, c.label), c.description);
    json_t* a = built([](json_t* x) { add_setting_integer_indexed(x, SYSTEM_LASER_POWER, 20, 0, "Red"); });
    // The key is the base key followed by the index, here 0.
    EXPECT_STREQ(json_string_value(json_object_get(json_array_get(a, 0), "key")), "SLP0");
    json_decref(a);
}

// Every row of the engineering table, for each channel count: the order of
// the client, and entries whose kinds and limits hang together.
TEST(SettingsTables, EngineeringTableOrderKindsAndLimits) {
    test_support::make_sandbox();
    // Static so the capture-free lambda below can read the current channel count.
    static int channels;
    for (int n = 1; n <= 3; ++n) {
        channels = n;
        json_t* table = json_array();
        const auto rows = engineering_setting_rows();
        // The callable gives the channel count that decides how many indexed rows the table gets.
        append_setting_rows(table, rows.data(), rows.size(), [] { return static_cast<uint32_t>(channels); });
        EXPECT_EQ(keys_of(table), settings_keys::engineering_order(n)) << n << " channels";
        size_t i;
        json_t* e;
        json_array_foreach(table, i, e) {
            const std::string key = json_string_value(json_object_get(e, "key"));
            const bool text = std::string(json_string_value(json_object_get(e, "input_type"))) == "text";
            json_t* def = json_object_get(e, "default_value");
            json_t* decimals = json_object_get(e, "decimals");
            // Text entries carry a string default and no min or step.
            if (text) {
                EXPECT_TRUE(json_is_string(def)) << key;
                EXPECT_EQ(json_object_get(e, "min"), nullptr) << key;
                EXPECT_EQ(json_object_get(e, "step"), nullptr) << key;
                continue;
            }
            // For numeric entries the default's kind decides all four limits and the value, and
            // "decimals" exists only for reals.
            const bool real = json_is_real(def);
            for (const char* m : {"min", "max", "step", "value"})
                EXPECT_EQ(json_is_real(json_object_get(e, m)), real) << key << " " << m;
            EXPECT_EQ(decimals != nullptr && json_is_real(decimals), real) << key;
            // Every default lies within the entry's min and max.
            EXPECT_LE(json_number_value(json_object_get(e, "min")), json_number_value(def)) << key;
            EXPECT_LE(json_number_value(def), json_number_value(json_object_get(e, "max"))) << key;
            EXPECT_NE(json_string_value(json_object_get(e, "help")), nullptr) << key;
        }
        json_decref(table);
    }
    // The image link's default is the recording settings' own.
    EXPECT_STREQ(SYSTEM_DATA_KML_IMAGE_LINK.default_text, get_default_kml_image_link());
    // The help text is built from the same default as the row's default_text.
    EXPECT_EQ(std::string(SYSTEM_DATA_KML_IMAGE_LINK.help),
              std::string("Enter location for KML Image Overlay (default=") + get_default_kml_image_link() + ")");
}

// The rows of the head, GPS-simulation and video settings show their
// owners' current values with the table's decimals.
TEST(SettingsTables, RowsShowTheOwnersValues) {
    test_support::make_sandbox();
    // Values go in through their owners' setters, so the table must read them back from there.
    set_leveling_setpoint(1, 250.5f);
    set_distance_sensor_offset(0, -17777.5f);
    set_distance_sensor_gain(1, 0.00225f);
    set_scanner_phase_proportion(0.42f);
    set_motor_max_speed(2.5f);
    set_target_laser_temperature(35.5f);
    gps_set_sim_filename("route7", 0);
    json_t* holder = json_object();
    build_engineering_settings_table(holder, "SGET");
    const json_t* table = json_object_get(holder, "SGET");
    const struct {
        const char* key;
        double value;
        double decimals;
    } cases[] = {
        {"SLV1", 250.5, 1}, {"SLO0", -17777.5, 3}, {"SLC1", 0.00225, 4}, {"SCPP", 0.42, 2},
        {"SMVL", 2.5, 1},   {"SLLT", 35.5, 1},
    };
    for (const auto& c : cases) {
        const json_t* e = by_key(table, c.key);
        ASSERT_NE(e, nullptr) << c.key;
        // The tolerance allows for floats widened to doubles.
        EXPECT_NEAR(json_real_value(json_object_get(e, "value")), c.value, 1e-6) << c.key;
        EXPECT_EQ(json_real_value(json_object_get(e, "decimals")), c.decimals) << c.key;
    }
    EXPECT_STREQ(json_string_value(json_object_get(by_key(table, "SLO1"), "description")),
                 "System Leveler Offset, Rear (counts)");
    EXPECT_STREQ(json_string_value(json_object_get(by_key(table, "GSFN"), "value")), "route7");
    json_decref(holder);

    set_video_record_length(120);
    holder = json_object();
    build_user_settings_table(holder, "SGUT");
    // The third group of the user table holds the video members.
    const json_t* video = json_object_get(json_array_get(json_object_get(holder, "SGUT"), 2), "members");
    EXPECT_EQ(keys_of(video), (std::vector<std::string>{"VIDG", "VIDL"}));
    EXPECT_EQ(json_integer_value(json_object_get(by_key(video, "VIDL"), "value")), 120);
    // VIDL's minimum is 5.
    EXPECT_EQ(json_integer_value(json_object_get(by_key(video, "VIDL"), "min")), 5);
    json_decref(holder);
}

TEST(SettingsTables, UserTableGroupsAndUnits) {
    test_support::make_sandbox();
    // Unit 0 is checked against metre texts and unit 1 against inch texts.
    for (uint32_t unit : {0u, 1u}) {
        set_unit_type(unit, 0);
        // 0.1 m in inches is 0.1 × 39.3701 = 3.93701, the 1 m maximum becomes 39.3701, and the
        // 0.05 default becomes 1.968505.
        set_minimum_stripewidth(0.1f, 0);
        json_t* holder = json_object();
        build_user_settings_table(holder, "SGUT");
        json_t* groups = json_object_get(holder, "SGUT");
        EXPECT_EQ(keys_of(groups), (std::vector<std::string>{"idRetroGroup", "idRoadGroup", "idVideoGroup", "idSystemGroup"}));
        json_t* rmis = by_key(json_object_get(json_array_get(groups, 0), "members"), "RMIS");
        ASSERT_NE(rmis, nullptr);
        // Max and default are compared exactly, the converted value with a tolerance.
        EXPECT_EQ(json_real_value(json_object_get(rmis, "max")), unit ? 39.3701 : 1.0);
        EXPECT_EQ(json_real_value(json_object_get(rmis, "default_value")), unit ? 1.968505 : 0.05);
        EXPECT_NEAR(json_real_value(json_object_get(rmis, "value")), unit ? 3.93701 : 0.1, 1e-6);
        EXPECT_STREQ(json_string_value(json_object_get(rmis, "description")),
                     unit ? "Minimum Stripewidth(inch)" : "Minimum Stripewidth(m)");

        json_t* acl3 = by_key(json_object_get(json_array_get(groups, 1), "members"), "ACL3");
        ASSERT_NE(acl3, nullptr);
        EXPECT_STREQ(json_string_value(json_object_get(acl3, "default_value")), "Condition_3");
        EXPECT_STREQ(json_string_value(json_object_get(acl3, "description")), "Road Condition Label_3");
        EXPECT_EQ(json_integer_value(json_object_get(acl3, "index")), 3);
        // The road group's help lists four options.
        EXPECT_EQ(json_array_size(json_object_get(json_object_get(json_array_get(groups, 1), "help"), "options")), 4u);

        json_t* system = json_object_get(json_array_get(groups, 3), "members");
        EXPECT_EQ(keys_of(system), (std::vector<std::string>{"GOFF", "SLAN", "SUNT", "SDUD", "SDMX", "SKML", "SSHP",
                                                             "SRPM", "GDRK", "SFWU", "SSHT"}));
        // SDMX's maximum 4294967295 does not fit a 32-bit int yet stays an integer.
        EXPECT_EQ(json_integer_value(json_object_get(by_key(system, "SDMX"), "max")), 4294967295LL);
        EXPECT_TRUE(json_is_real(json_object_get(by_key(system, "SSHT"), "max")));
        EXPECT_TRUE(json_is_integer(json_object_get(by_key(system, "SUNT"), "value")));
        EXPECT_EQ(json_integer_value(json_object_get(by_key(system, "SUNT"), "value")), unit);
        json_decref(holder);
    }
}

// The largest request a colour unit can get stays one valid JSON reply
// within the reply buffer: whole members are left out, never cut.
TEST(SettingsTables, LargestReplyStaysValidJson) {
    test_support::make_sandbox();
    // Three channels give the largest tables. The count is shared state, so it is set back to 1 at
    // the end for the console test's channel check.
    set_num_channels(3);
    std::vector<char> reply(kJsonReplySize);
    // The reply is written into the buffer and its length returned.
    int len = lib_get_value(R"({"requestProps": ["SGET", "SGUT", "RTHR", "SMSG", "SGEL", "SGSL", "SGHL", "SGUL"]})", reply.data());
    ASSERT_GT(len, 0);
    EXPECT_LT(static_cast<size_t>(len), kJsonReplySize);
    // The reply is parsed by length, not by a terminator.
    json_t* j = json_loadb(reply.data(), static_cast<size_t>(len), 0, nullptr);
    ASSERT_NE(j, nullptr);
    json_t* sget = json_object_get(json_object_get(j, "responseProps"), "SGET");
    ASSERT_TRUE(json_is_array(sget));
    // The full engineering table survived within the size limit.
    EXPECT_EQ(json_array_size(sget), settings_keys::engineering_order(3).size());
    json_decref(j);
    set_num_channels(1);
}

TEST(DebugConsole, LineParsing) {
    using K = console_line_t;
    const struct {
        const char* legend;
        std::string bytes;
        K::kind_t kind;
        const char* key;
        const char* value;
    } cases[] = {
        {"read", "SLTH?\r\n", K::read, "SLTH", ""},
        {"read of any length", "SG?\r\n", K::read, "SG", ""},
        {"write", "SLTH 0.5\r\n", K::write, "SLTH", "0.5"},
        {"text value typed with quotes", "GSFN \"abc\"\r\n", K::write, "GSFN", "\"abc\""},
        {"LF only", "SLTH?\n", K::ignore, "", ""},
        {"empty line", "\r\n", K::ignore, "", ""},
        {"no question mark, no blank", "SLTHX 0.5\r\n", K::ignore, "", ""},
        {"bare key", "SLTH\r\n", K::ignore, "", ""},
        {"one byte", "\r", K::ignore, "", ""},
    };
    // Reads need a key followed by "?" and CRLF, writes need a key, a blank and a value. Per the
    // cases, a line ending in LF only, an empty line, a bare key, one byte and "SLTHX 0.5" are all
    // ignored.
    for (const auto& c : cases) {
        // A fresh memory per case so no cursor-up carries over.
        std::string previous;
        K got = parse_console_line(c.bytes, previous);
        EXPECT_EQ(got.kind, c.kind) << c.legend;
        EXPECT_EQ(got.key, c.key) << c.legend;
        EXPECT_EQ(got.value, c.value) << c.legend;
    }
    // Cursor-up repeats the remembered line, read or write; an ignored line
    // is not remembered.
    std::string previous;
    parse_console_line("SNCH?\r\n", previous);
    // This LF-only line is ignored and so does not replace the remembered "SNCH?".
    parse_console_line("SNCH\n", previous);
    EXPECT_EQ(parse_console_line("\x1b[A\r\n", previous).key, "SNCH");
    parse_console_line("SSUR 5\r\n", previous);
    // Cursor-up works even without CRLF and repeats the write with its value.
    K again = parse_console_line("\x1b[A", previous);
    EXPECT_EQ(again.kind, K::write);
    EXPECT_EQ(again.value, "5");
}

TEST(DebugConsole, ReadsAndWritesGoThroughTheDispatchers) {
    std::string box = test_support::make_sandbox();
    std::string previous;
    // The lambda shares `previous` across calls, as a real console session would.
    auto run = [&](const std::string& bytes) { return run_console_line(parse_console_line(bytes, previous)); };
    // A read answers with the JSON reply ending in "\n\r".
    EXPECT_EQ(run("SNCH?\r\n"), "{\"responseProps\": {\"SNCH\": 1}}\n\r");
    // A write answers with nothing.
    EXPECT_EQ(run("SSUR 7\r\n"), "");
    EXPECT_EQ(get_status_log_update_rate(), 7);
    // A key or value cannot smuggle in another key.
    EXPECT_EQ(run("XXXX\", \"SSUR?\r\n"), "{\"responseProps\": {}}\n\r");
    // Both writes with trailing JSON text are refused, so the rate stays 7 and the channel count
    // 1.
    EXPECT_EQ(run("SSUR 5, \"SNCH\": 3\r\n"), "");
    EXPECT_EQ(run("SSUR 2}, \"x\": {\"SNCH\": 3\r\n"), "");
    EXPECT_EQ(get_status_log_update_rate(), 7);
    EXPECT_EQ(get_num_channels(), 1u);
    // Every write is logged as the set port logs it, control characters escaped.
    run("SSUR 9\r\n");
    run("SSUR 3\nforged line\r\n");
    // The log is flushed before the file is read.
    test_support::flush_log();
    const std::string log = test_support::read_file(box + "/home/debian/templogfile");
    EXPECT_TRUE(test_support::contains(log, "{\"setProps\":{\"SSUR\": 9}}")) << log;
    // The newline is stored as backslash-n, and that write does not change the rate, which stays
    // 9.
    EXPECT_TRUE(test_support::contains(log, "{\"setProps\":{\"SSUR\": 3\\nforged line}}")) << log;
    EXPECT_FALSE(test_support::contains(log, "\nforged line"));
    EXPECT_EQ(get_status_log_update_rate(), 9);
}

TEST(StatusLog, RateClampsAndRoundTrips) {
    const struct {
        int set;
        uint32_t period_ms;
        int reads;
    } cases[] = {{1, 60000, 1}, {4, 15000, 4}, {0, 60000, 1}, {1000, 200, 300}, {-1, 200, 300}, {7, 8571, 7}, {249, 240, 250}};
    for (const auto& c : cases) {
        set_status_log_update_rate(c.set);
        EXPECT_EQ(get_status_log_update_period_ms(), c.period_ms) << c.set;
        EXPECT_EQ(get_status_log_update_rate(), c.reads) << c.set;
    }
    // The rate is shared state, so it is put back to 1.
    set_status_log_update_rate(1);
}

TEST(StatusLog, HeaderAndRowsKeepTheirColumns) {
    std::string box = test_support::make_sandbox();
    // The final line end is dropped before splitting into columns.
    const std::vector<std::string> header = split(status_log_header().substr(0, status_log_header().size() - 1));
    ASSERT_EQ(header.size(), 56u);
    EXPECT_EQ(header[0], "Date");
    EXPECT_EQ(header[10], "PCB Temp(\xC2\xB0" "C)");
    EXPECT_EQ(header[31], "PRU0 Samples0");
    EXPECT_EQ(header[55], "MotTravRe");
    const std::string row = status_log_row();
    ASSERT_EQ(row.back(), '\n');
    const std::vector<std::string> fields = split(row.substr(0, row.size() - 1));
    EXPECT_EQ(fields.size(), 56u) << row;
    EXPECT_TRUE(std::regex_match(fields[0], std::regex(R"(\d{4}-\d\d-\d\d)"))) << fields[0];
    EXPECT_TRUE(std::regex_match(fields[1], std::regex(R"(\d\d:\d\d:\d\d)"))) << fields[1];
    // Field 3 has six decimals.
    EXPECT_TRUE(std::regex_match(fields[3], std::regex(R"(-?\d+\.\d{6})"))) << fields[3];
    // Every owner's column holds its value in the column's form.
    for (size_t i = 8; i < fields.size(); ++i) {
        const char* form = (i == 13 || i == 16 || (i >= 31 && i <= 36) || i == 52 || i == 53) ? R"(\d+)"
                           : i == 15                                                     ? R"(.+)"
                                                                                         : R"(-?\d+\.\d)";
        EXPECT_TRUE(std::regex_match(fields[i], std::regex(form))) << header[i] << " = '" << fields[i] << "'";
    }
}

// The file is only ever appended to: a header that falls due again (after a
// failed append, or a new start) never truncates the rows already there, and
// a file that starts empty gets its header before the first row.
TEST(StatusLog, RowsAlreadyWrittenAreNeverLost) {
    std::string box = test_support::make_sandbox();
    const std::string path = box + "/status";   // the instrument path "/status"
    auto lines = [&] { return split(test_support::read_file(path), '\n'); };
    bool due = true;
    // With the header due, the file gets the header and a row, and the flag is cleared.
    ASSERT_EQ(status_log_write("/status", &due), 0);
    EXPECT_FALSE(due);
    status_log_write("/status", &due);
    status_log_write("/status", &due);
    // Four pieces: the header, two rows, and the empty text after the last newline.
    EXPECT_EQ(lines().size(), 4u);   // header, two rows, and the empty text after the last "\n"

    due = true;   // as after a failed append
    // The header is due again but the file already has text, so nothing is truncated and no second
    // header is written. That leaves one header and four rows.
    status_log_write("/status", &due);
    status_log_write("/status", &due);
    auto after = lines();
    EXPECT_EQ(after.size(), 5u);
    EXPECT_EQ(test_support::count_of(test_support::read_file(path), "Date,Time"), 1u);

    // A file that cannot be opened: the header falls due, nothing else changes.
    bool row_due = false;
    // An open failure returns -1 and sets the flag so the header is tried again next time.
    EXPECT_EQ(status_log_write("/missing/status", &row_due), -1);
    EXPECT_TRUE(row_due);

    // A new file (another stick) written in the middle of a run starts with the header.
    const std::string fresh = box + "/status2";
    bool no_header_due = false;
    // The flag is clear, but the file is new, so the header still comes first.
    status_log_write("/status2", &no_header_due);
    auto f = split(test_support::read_file(fresh), '\n');
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0].substr(0, 9), "Date,Time");
    EXPECT_EQ(split(f[1]).size(), 56u);
}

// A status file on the stick that is a link gets no row: the file it
// points at stays as it was, and the stick takes no more writes.
TEST(StatusLog, ALinkedStatusFileOnTheStickIsNeverWritten) {
    std::string box = test_support::make_sandbox();
    const std::string outside = box + "/sim/outside";
    test_support::write_file(outside, "outside\n");
    mkdir((box + "/home/debian/USB_Storage/Vantorel_Log").c_str(), 0755);
    // The stick's status file is a symbolic link to a file outside the stick directory.
    ASSERT_EQ(symlink(outside.c_str(), (box + "/home/debian/USB_Storage/Vantorel_Log/status").c_str()), 0);
    // Both with and without the header due, the write is refused.
    for (bool due : {true, false}) EXPECT_EQ(status_log_write(kStatusLogPath, &due), -1);
    EXPECT_EQ(test_support::read_file(outside), "outside\n");
    // The refusal is remembered for the stick and cleared afterwards so later tests can write.
    EXPECT_EQ(stick_write_refused(), 1);
    stick_forget_refusal();
}

TEST(StatusPage, LinesMatchTheirLayout) {
    test_support::make_sandbox();
    const std::string page = build_status_page();
    // The page starts with a 6-byte cursor-home sequence, so line splitting begins at byte 6.
    ASSERT_EQ(page.substr(0, 6), "\x1b[0;0H");
    EXPECT_LT(page.size(), kStatusPageSize);
    const struct {
        const char* legend;
        const char* pattern;
    } lines[] = {
        {"version", R"(SSVE           = .{26,} \(System Software Version\))"},
        {"date and time", R"(GDAT,GTIM      = \d{4}-\d\d-\d\d \d\d:\d\d:\d\d +\(Program Uptime = \d+ seconds\))"},
        {"message", R"(System Message = .{80})"},
        {"cpu", R"(SCPU,xxxx,SMEM = \d{5}\.\d\d \d{5} .{11} \(CPU Utilization,JSON#,System Memory Available\))"},
        {"mains", R"(SAMP,SVOL,xxxx = \d{5}\.\d\d \d{5}\.\d\d \d{5}\.\d\d \(System Amps, System Volts, System Watts\))"},
        {"recording", R"(RCCO,VIDR      = \d{8} \d{8}          \(Data Collection Status,Video Recording Status\))"},
        {"records", R"(SDFW           = \d{8} +\(Number of Records in Current File\) )"},
        {"pcb", "STMP           = [-0-9.]{8,}                   \\(PCB Temp\\(\xC2\xB0" "C\\)\\)"},
        {"outside", "ETMP,EHUM      = [-0-9.]{8,} [-0-9.]{8,}          \\(Outside Temp\\(\xC2\xB0" "C\\), Outside Humidity\\)"},
        {"heights", R"(Heights        = [-0-9.]{8,} [-0-9.]{8,}          \(Sensor Heights\(mm\), F and R\))"},
        {"acceleration", R"(Accelerometer  = ([-0-9.]{8,} ){3}\(Current Accelerometer X,Y,Z\))"},
        {"peak acceleration", R"(Accelerometer  = ([-0-9.]{8,} ){3}\(Peak Accelerometer X,Y,Z\))"},
        {"limit switches", R"(Limit Switches = [01]{4} +\(F Upper, F Lower, R Upper, R Lower\))"},
        {"motor travel", R"(Motor Travel   = [-0-9.]{8,} [-0-9.]{8,}          \(Front, Rear Motor\) )"},
        {"samples", R"(SSA0,SSA1,SSA2 = \d{8} \d{8} \d{8} \(PRU0 Samples\))"},
        {"zero crossing", R"(SSZ0,SSZ1,SSZ2 = \d{5}\.\d\d \d{5}\.\d\d \d{5}\.\d\d \(PRU0 Zero Crossing\))"},
        {"laser temperature", R"(SLT0,SLT1,SLT2 = ([-0-9.]{8,} ){3}\(Actual Laser Temperature\))"},
        {"tec", R"(STE0,STE1,STE2 = ([-0-9.]{8,} ){3}\(TEC Power\(W\)\), Fan=[01])"},
        {"laser power", R"(SLP0,SLP1,SLP2 = ([-0-9.]{8,} ){3}\(System Laser Power, %s\))"},
        {"tuned", R"(SCG0,SCG1,SCG2 = ([-0-9.]{8,} ){3}\(Scanner Tuned Frequency\(Hz\)\))"},
        {"amplitude", R"(SCU0,SCU1,SCU2 = ([-0-9.]{8,} ){3}\(Scanner Actual Amplitude\))"},
        {"drive power", R"(xxx0,xxx1,xxx2 = ([-0-9.]{8,} ){3}\(Scanner Drive Power\))"},
        {"average left", R"(RLA0,RLA1,RLA2 = ([-0-9.]{8,} ){3}\(Average Scan Value\(Left\)\))"},
        {"boundaries", R"(               = \d{5} \d{5} \d{5} \d{5}    Stripe Boundary Indexes)"},
        {"rpm count", R"(RPLC           = \d{8}                   \(RPM Count, Left\))"},
        {"gps", R"(GPS NAV status: .*)"},
    };
    std::vector<std::string> page_lines;
    size_t start = 6;
    // Only text ended by "\r\n" counts as a line.
    for (size_t at; (at = page.find("\r\n", start)) != std::string::npos; start = at + 2)
        page_lines.push_back(page.substr(start, at - start));
    // Each line is there, after the one before it.
    size_t next = 0;
    for (const auto& l : lines) {
        size_t at = next;
        while (at < page_lines.size() && !std::regex_match(page_lines[at], std::regex(l.pattern))) ++at;
        EXPECT_LT(at, page_lines.size()) << l.legend << "\n" << page;
        // On a miss the position stays put, so the later patterns are still searched from there.
        if (at < page_lines.size()) next = at + 1;
    }
    // No dead reckoning: no ESF line.
    EXPECT_FALSE(test_support::contains(page, "GPS ESF status"));
}

namespace {

color_profile_t profile(int (*f)(int)) {
    color_profile_t p{};
    // One value per sample from f, for all kProfileSamples samples.
    for (int k = 0; k < kProfileSamples; ++k) p[k] = f(k);
    return p;
}

// Nineteen sharp valleys ten samples apart, flat after the last.
int panels(int k) {
    // Peaks of 1000 at multiples of ten fall linearly to 500 halfway between, e.g. k = 3 gives
    // 700. From k = 195 on the value stays 500.
    if (k > 195) k = 195;
    int m = k % 10;
    return 1000 - 100 * std::min(m, 10 - m);
}

}  // namespace

TEST(ColorCoords, BendsAndPanelMiddles) {
    // A constant profile has no bends, and every edge slot stays 0.
    const color_bends_t flat = find_color_bends(profile([](int) { return 500; }));
    EXPECT_EQ(flat.count, 0);
    for (int e : flat.edges) EXPECT_EQ(e, 0);

    const color_bends_t target = find_color_bends(profile(panels));
    // The panel profile yields 19 edges 10 samples apart from 1, and panel centres from 6.
    EXPECT_EQ(target.count, 19);
    for (int e = 0; e < kPanelEdges; ++e) EXPECT_EQ(target.edges[e], 1 + 10 * e) << e;
    for (int m = 0; m < kPanels; ++m) EXPECT_EQ(target.centres[m], 6 + 10 * m) << m;

    // Within a run below the threshold the first most negative sample counts.
    color_profile_t run{};
    // `d1` and `v` are running sums, so the profile's second difference at k equals d2[k]. Samples
    // 10 to 13 are negative, the first -120 is at 11, and +50 at 14 closes the run.
    const int d2[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -90, -120, -120, -85, 50};
    int32_t d1 = 0, v = 0;
    for (int k = 1; k < kProfileSamples; ++k) {
        d1 += k < 15 ? d2[k] : 0;
        v += d1;
        run[k] = v;
    }
    const color_bends_t one = find_color_bends(run);
    EXPECT_EQ(one.edges[0], 11);
    EXPECT_EQ(one.count, 1);
    // The remaining slots find nothing past the closed bend.
    EXPECT_EQ(one.edges[1], 0);

    // A bend that never closes is kept but not counted, and every later slot
    // finds it again.
    color_profile_t open{};
    // Flat until 249, then a falling parabola whose second difference stays -200, so the run below
    // the threshold never closes.
    for (int k = 0; k < kProfileSamples; ++k) open[k] = k < 250 ? 0 : -100 * (k - 249) * (k - 249);
    const color_bends_t unclosed = find_color_bends(open);
    EXPECT_EQ(unclosed.count, 0);
    EXPECT_EQ(unclosed.edges[0], unclosed.edges[18]);
    EXPECT_GT(unclosed.edges[0], 249);
}

TEST(ColorCoords, TextOfOneCycle) {
    // Channel 0 has panels, channel 1 is a ramp with no bends (hence its error line), and channel
    // 2 is constant 7. Each panel line gives the three profiles' values at channel 0's centre. For
    // example, Panel_00 at centre 6 gives 600, 6 and 7, and Panel_17 at centre 176 gives 600, 176
    // and 7.
    color_profile_t avg[3] = {profile(panels), profile([](int k) { return k; }), profile([](int) { return 7; })};
    color_bends_t bends[3] = {find_color_bends(avg[0]), find_color_bends(avg[1]), find_color_bends(avg[2])};
    const std::string colour = color_coords_text(avg, bends, 3);
    // The text starts by clearing the screen and homing the cursor.
    EXPECT_EQ(colour.substr(0, 10), "\x1b[2J\x1b[0;0H");
    EXPECT_FALSE(test_support::contains(colour, "Channel 0 error"));
    EXPECT_TRUE(test_support::contains(colour, "Channel 1 error, 0 peaks found\r\n"));
    EXPECT_TRUE(test_support::contains(colour, "Panel_00,00600,00006,00007\r\n"));
    EXPECT_TRUE(test_support::contains(colour, "Panel_17,00600,00176,00007\r\n"));
    EXPECT_EQ(test_support::count_of(colour, "Panel_"), 18u);

    // A mono unit: only channel 0 is measured and reported.
    color_profile_t flat[3] = {profile([](int) { return 42; }), {}, {}};
    color_bends_t none[3] = {find_color_bends(flat[0]), {}, {}};
    // With one channel only channel 0 is checked, so a single error line appears, and the panel
    // lines show 42 with zeros in the other columns.
    const std::string mono = color_coords_text(flat, none, 1);
    EXPECT_EQ(test_support::count_of(mono, " error, "), 1u);
    EXPECT_TRUE(test_support::contains(mono, "Channel 0 error, 0 peaks found\r\n"));
    EXPECT_TRUE(test_support::contains(mono, "Panel_05,00042,00000,00000\r\n"));
}

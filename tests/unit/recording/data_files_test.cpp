// The data files byte for byte: names, headers, data and RPM lines, the
// rollover, the English copy and the infrared files.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/common.h"
#include "core/conf_hardware.h"
#include "core/language.h"
#include "measurement/retro_settings.h"
#include "recording_fixture.h"

using namespace rec_test;

namespace {

constexpr const char* kBase = "Run_2024-05-06_14_30_00";

class DataFiles : public RecordingFixture {
protected:
    void SetUp() override {
        RecordingFixture::SetUp();
        read_retro_settings();   // thresholds, calibration values and date at their defaults
        ASSERT_EQ(set_file_description("Run"), 0);
        set_record_description("Route 9");
    }
    void TearDown() override {
        set_num_channels(1);
        set_data_file_max_records(65000);
        lang_SetRequestedLanguage("en-US", "test");
        lang_ReadRequestedLanguage();
        RecordingFixture::TearDown();
    }
    // The texts queued for one file, joined.
    static std::string file_text(const std::vector<entry_t>& entries, const std::string& name) {
        std::string out;
        for (const entry_t& e : entries)
            if (e.file == name && e.command != DATA_QUEUE_CLOSE) out += e.text;
        return out;
    }
    static std::string one_decimal(double v) {
        char b[64];
        snprintf(b, sizeof b, "%.1f", v);
        return b;
    }
};

// The header of a fresh unit's data file with the default settings.
std::string expected_header(const std::string& name, const std::string& translated_filename = "Filename") {
    char version[256];
    get_system_software_version(version, sizeof version);
    auto ff = [](double v) {
        char b[64];
        snprintf(b, sizeof b, "%f", v);
        return std::string(b);
    };
    std::string h = std::string("\xEF\xBB\xBF") + translated_filename + "," + name + "\n" +
                    "Record Description,Route 9\n"
                    "Hardware ID,Vantorel Z8\n"
                    "Firmware Version," + version + "\n"
                    "Units,Metric\n"
                    "Timezone Offset,+00\n"
                    "Cal Factor," + ff(get_cal_value(0)) + "\n"
                    "Cal Standard Value," + ff(get_standard_value()) + "\n"
                    "Cal IR Standard Value," + ff(get_ir_standard_value()) + "\n"
                    "Calibration Date and Time,06-24-2015 11:44:06\n"
                    "Stripe Colortype,White\n"
                    "Minimum Good Value,80.000000,0,255,0\n"
                    "Minimum Marginal Value-2,50.000000,255,255,0\n"
                    "Minimum Marginal Value-1,50.000000,255,255,0\n"
                    "Minimum Marginal Value-0,50.000000,255,255,0\n"
                    "Minimum Valid Value,10.000000,255,0,0\n";
    for (int i = 0; i < 10; ++i)
        h += "Road Condition Label and Type " + std::to_string(i) + ",Condition_" + std::to_string(i) +
             (i == 3 ? ",momentary(data summary)\n" : ",on-off\n");
    h += "Record #,Odometer,Date,Time,Latitude,Longitude,GPS Accuracy,Vehicle Speed,Temperature,Humdity,"
         "Valid_Scans_Left,Retro_Left_Maximum,Retro_Left_Minimum,Retro_Left_Average,Retro_Left_StdDev,"
         "Retro_Left_Stripewidth,Retro_Left_Contrast,Retro_Left_CIE1931_x,Retro_Left_CIE1931_y,Retro_Left_Color,"
         "RPMS_Found_Left,Valid_Scans_Right,Retro_Right_Maximum,Retro_Right_Minimum,Retro_Right_Average,"
         "Retro_Right_StdDev,Retro_Right_Stripewidth,Retro_Right_Contrast,Retro_Right_CIE1931_x,"
         "Retro_Right_CIE1931_y,Retro_Right_Color,RPMS_Found_Right,Two_Stripe_Average,StripeType,Road_Conditions\n";
    return h;
}

TEST_F(DataFiles, HeaderAndFirstLinesByteForByte) {
    set_road_condition_action(3, ROAD_CONDITION_MOMENTARY_SUMMARY);
    set_data_recording_state(2);
    const auto entries = drain();
    const std::string csv = std::string(kBase) + ".csv";
    EXPECT_EQ(get_csv_filename(0), csv);
    EXPECT_EQ(get_english_copy_filename(), "") << "no English copy in English";
    // The Start_Odometer record is formatted before the state turns Active:
    // its 22 measurement columns and column 33 are empty.
    EXPECT_EQ(file_text(entries, csv),
              expected_header(csv) + "0,0.000,2024-05-06,14:30:00,0.000000,0.000000,0.00,0,21.50, 40.0%," +
                  std::string(23, ',') + "Single_Solid,\n");
    // One queue entry per header line: 27 entries before the first record.
    int header_entries = 0;
    for (const entry_t& e : entries) header_entries += e.file == csv && split(e.text).size() != 35;
    EXPECT_EQ(header_entries, 26);   // line 27 has 35 columns too

    // RPM file: header with a delimiter after each name, then lines of eight values.
    add_rpm_to_rpm_file(3, 0, 1234.56f);
    data_queue_entry_t e;
    std::string rpm;
    while (QueuePop(get_rpm_queue(), &e) == 0) {
        EXPECT_STREQ(e.file_name, (std::string(kBase) + "_RPM.csv").c_str());
        rpm += e.text;
    }
    EXPECT_EQ(rpm, "\xEF\xBB\xBFOdometer,Date,Time,Latitude,Longitude,Vehicle Speed,Peaknum,RPM_Value,\n"
                   "0.000,2024-05-06,14:30:00,0.000000,0.000000,0,3,1234.6\n");
}

TEST_F(DataFiles, MeasurementBlocksFollowStateAndStripeType) {
    set_data_recording_state(2);
    drain();
    auto set_stats = [] {
        retro_average_t& a = averaged_retro(0);
        a.valid_scans[0] = 4;
        a.mean_retro[0] = 100.0f;
        a.max[0] = 150;
        a.min[0] = 60;
        a.valid_scans[1] = 0;
        a.mean_retro[1] = 0.0f;
        a.min[1] = 2147483647;   // as reset: no valid scan
    };
    set_stats();
    std::vector<std::string> l = split(printfCsvLine(Normal_Interval, 0));
    ASSERT_EQ(l.size(), 35u);
    EXPECT_EQ(l[10], "4");
    EXPECT_EQ(l[11], one_decimal(150.0 * get_cal_value(0)));
    EXPECT_EQ(l[12], one_decimal(60.0 * get_cal_value(0)));
    EXPECT_EQ(l[13], "100.0");
    EXPECT_EQ(l[15], "   0.0") << "width %6.1f";
    EXPECT_EQ(l[19], "NA");
    for (int c = 21; c < 32; ++c) EXPECT_EQ(l[c], "") << "single stripe: no right block, column " << c + 1;
    EXPECT_EQ(l[32], "100.0");
    EXPECT_EQ(l[33], "Single_Solid");

    // A two-stripe type writes the right block; an interval without a
    // valid scan has no minimum (the reset value is no measurement).
    set_stripetype_on(2, 1);
    const std::vector<std::string> change = data_lines(drain());
    ASSERT_EQ(change.size(), 1u) << "the change writes one record, of the old type";
    EXPECT_EQ(split(change[0])[33], "Single_Solid");
    set_stripetype_on(2, 1);
    EXPECT_TRUE(data_lines(drain()).empty()) << "the same type again writes nothing";
    // A change of the colour set writes the interval's record too.
    set_colorlimits_color(1, 0);
    EXPECT_EQ(data_lines(drain()).size(), 1u);
    set_colorlimits_color(0, 0);
    drain();
    set_stats();
    l = split(printfCsvLine(Normal_Interval, 0));
    EXPECT_EQ(l[21], "0");
    EXPECT_EQ(l[23], "");
    EXPECT_EQ(l[32], "100.0") << "(4 x 100 + 0 x 0) / 4";
    EXPECT_EQ(l[33], "Double_Solid");

    set_data_recording_state(1);
    l = split(printfCsvLine(Normal_Interval, 0));
    for (int c = 10; c < 33; ++c) EXPECT_EQ(l[c], "") << "paused, column " << c + 1;
}

TEST_F(DataFiles, RolloverAfterMaxRecordsPlusOne) {
    set_data_file_max_records(8);
    set_data_recording_state(2);
    drive_to(80.0f);   // records 1..8
    auto entries = drain();
    EXPECT_EQ(data_lines(entries).size(), 9u);
    // The next record of any type starts set 1, after the first file's close marker.
    set_road_condition(0, 1);
    cycle();
    entries = drain();
    const std::string first = std::string(kBase) + ".csv", second = std::string(kBase) + "_1.csv";
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].command, DATA_QUEUE_CLOSE);
    EXPECT_EQ(entries[0].file, first);
    EXPECT_EQ(file_text(entries, second).rfind(expected_header(second).substr(0, 40), 0), 0u);
    EXPECT_EQ(summary(entries), "C H R(Road Condition Start)");
    drive_to(90.0f);
    EXPECT_EQ(summary(drain()), "R0");
    EXPECT_EQ(get_data_file_writes(), 0);   // queued but never written: not counted
    set_data_recording_state(0);
    entries = drain();
    EXPECT_EQ(entries.back().file, second);
    EXPECT_EQ(entries.back().command, DATA_QUEUE_CLOSE);
}

TEST_F(DataFiles, EnglishCopyHasUntranslatedTextsAndTheSameData) {
    test_support::write_file(box + "/home/debian/language/xx-XX.csv",
                             "\"Filename\",\"Dateiname\"\n\"Data Flag\",\"Markierung\"\n\"Single_Solid\",\"Einfach\"\n");
    lang_ReadDirectory();
    ASSERT_EQ(lang_SetRequestedLanguage("xx-XX", "test"), 0);
    lang_ReadRequestedLanguage();
    ASSERT_EQ(lang_GetCurrentLanguage(), "xx-XX");
    set_road_condition_action(3, ROAD_CONDITION_MOMENTARY_SUMMARY);

    set_data_recording_state(2);
    set_road_condition(3, 1);
    cycle();
    const auto entries = drain();
    const std::string csv = std::string(kBase) + ".csv", en = std::string(kBase) + "-EN.csv";
    EXPECT_EQ(get_english_copy_filename(), en);
    const std::string data = file_text(entries, csv), copy = file_text(entries, en);
    EXPECT_EQ(copy.substr(0, expected_header(en).size()), expected_header(en));
    EXPECT_EQ(data.rfind("\xEF\xBB\xBF" "Dateiname,", 0), 0u);
    EXPECT_NE(data.find("(Markierung)"), std::string::npos);
    EXPECT_NE(copy.find("(Data Flag)"), std::string::npos);
    // The same record line once the texts are put back.
    auto last_line = [](const std::string& t) {
        size_t p = t.rfind('\n', t.size() - 2);
        return t.substr(p + 1);
    };
    std::string translated = last_line(data);
    translated.replace(translated.find("Markierung"), 10, "Data Flag");
    translated.replace(translated.find("Einfach"), 7, "Single_Solid");
    EXPECT_EQ(translated, last_line(copy));
    EXPECT_NE(last_line(copy).find(",Single_Solid,3\n"), std::string::npos);
}

// Whether a set has an English copy is decided with its header: the close
// marker names the copy the set really has, whatever the language is by then.
TEST_F(DataFiles, CloseMarkerNamesTheEnglishCopyOfItsOwnSet) {
    set_data_file_max_records(8);
    set_data_recording_state(2);
    drive_to(75.0f);                  // records 0..7 in the first set
    lang_ReadLanguage("de-DE.csv");   // in the middle of the first set
    drive_to(95.0f);                  // record 8, then the rollover to a set with a copy
    lang_ReadLanguage("en-US.csv");
    set_data_recording_state(0);
    std::vector<entry_t> markers;
    for (const entry_t& e : drain())
        if (e.command == DATA_QUEUE_CLOSE) markers.push_back(e);
    ASSERT_EQ(markers.size(), 2u);
    const std::string first = std::string(kBase) + ".csv", second = std::string(kBase) + "_1.csv";
    EXPECT_EQ(markers[0].file, first);
    EXPECT_EQ(markers[0].text, "") << "started in English: no copy";
    EXPECT_EQ(markers[1].file, second);
    EXPECT_EQ(markers[1].text, std::string(kBase) + "_1-EN.csv");
}

TEST_F(DataFiles, TwoChannelUnitsWriteInfraredFiles) {
    set_num_channels(2);
    set_data_recording_state(2);
    drive_to(10.0f);
    const auto entries = drain();
    const std::string ir = std::string(kBase) + "_IR.csv";
    EXPECT_EQ(get_num_files_to_write(), 2);
    EXPECT_EQ(get_csv_filename(1), ir);
    EXPECT_EQ(get_rpm_filename(1), std::string(kBase) + "_IR_RPM.csv");
    const std::string text = file_text(entries, ir);
    EXPECT_EQ(text.rfind("\xEF\xBB\xBF" "Filename," + ir + "\n", 0), 0u);
    EXPECT_NE(text.find("\n1,0.010,2024-05-06,"), std::string::npos);
}

TEST_F(DataFiles, NamesAndRecordsOutsideARecording) {
    char buf[16];
    printfENfilename(buf, "File_Name_2024.csv", sizeof buf);
    EXPECT_STREQ(buf, "File_Name_2024-");   // cut to the buffer, never past it
    char big[64];
    printfENfilename(big, "a.b/File.csv", sizeof big);
    EXPECT_STREQ(big, "a.b/File-EN.csv");
    // Before the first recording and after a stop nothing is written.
    EXPECT_EQ(add_data_point(Normal_Interval), -1);
    set_data_recording_state(2);
    set_data_recording_state(0);
    drain();
    EXPECT_EQ(add_data_point(Normal_Interval), -1);
    add_rpm_to_rpm_file(1, 0, 5.0f);
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(QueueLength(get_rpm_queue()), 1) << "only the header line of the RPM file";
}

}  // namespace

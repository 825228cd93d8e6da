// The measurement settings file: defaults, clamps, key matching, the
// per-channel values, the texts that could break the file, and rewrites
// from several threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <thread>

#include "measurement_fixture.h"
#include "core/language.h"
#include "measurement/threshold.h"

namespace {

using Settings = MeasurementSandbox;

// The file a first start must write: every default, in the file's order.
std::vector<std::string> default_lines() {
    std::vector<std::string> l;
    // Per-channel lines are written for all three channels, whatever the unit's channel count: an
    // acquire offset of 140 and a calibration factor of 1.0.
    for (int c = 0; c < 3; ++c) {
        l.push_back("SCA" + std::to_string(c) + " 140");
        l.push_back("SCL" + std::to_string(c) + " 1.000000");
    }
    // i % 4 == 0 picks elements 0, 4 and 8, the diagonal of the 3x3 matrix, so the default is the
    // identity.
    for (int i = 0; i < 9; ++i) l.push_back("RCM" + std::to_string(i) + (i % 4 == 0 ? " 1.000000" : " 0.000000"));
    l.push_back("SCDT 06-24-2015 11:44:06");
    l.push_back("SCSV 1.000000");
    l.push_back("SVIR 1.000000");
    // Each colour has a Good record, a Valid record and three Marginal records, four lines each: 2
    // × 5 × 4 = 40 lines.
    for (std::string colour : {"White", "Yellow"}) {
        auto rec = [&](const std::string& prefix, const char* min, int r, int g, int b) {
            l.push_back(prefix + "min " + min);
            l.push_back(prefix + "red " + std::to_string(r));
            l.push_back(prefix + "green " + std::to_string(g));
            l.push_back(prefix + "blue " + std::to_string(b));
        };
        rec("RTHR" + colour + "Good", "80.000000", 0, 255, 0);
        rec("RTHR" + colour + "Valid", "10.000000", 255, 0, 0);
        for (int k = 0; k < 3; ++k) rec("RTHR" + colour + std::to_string(k) + "Marginal", "50.000000", 255, 255, 0);
    }
    // "SLAN " keeps its trailing space: the default language name is empty.
    for (const char* kv : {"RPML 1500.000000", "RPMD 0.100000", "RPMV 0.100000", "RYAR 2000.000000",
                           "RYMX 2000.000000", "RSNW 1.000000", "RMIS 0.050000", "RMAS 0.500000",
                           "RSBT 0.500000", "SUNT 0", "SLAN ", "SSDC 0", "SSDS 0", "SCFL 0", "RPFC 0",
                           "RCCW 0.070000", "STHS 300"})
        l.push_back(kv);
    // 3 tables of 330 entries with a three-digit index, as in RFR000 to RFB329, give 990 lines.
    // With 6 channel lines, 9 matrix, 3 calibration, 40 threshold and 17 other lines, that makes
    // 1065.
    for (const char* key : {"RFR", "RFG", "RFB"}) {
        for (int i = 0; i < 330; ++i) {
            char line[32];
            snprintf(line, sizeof line, "%s%03d 4095", key, i);
            l.push_back(line);
        }
    }
    return l;
}

TEST_F(Settings, FirstStartWritesEveryDefaultInOrder) {
    ASSERT_FALSE(test_support::file_exists(settings_path()));
    read_retro_settings();
    std::vector<std::string> expected = default_lines();
    ASSERT_EQ(expected.size(), 1065u);
    EXPECT_EQ(settings_lines(), expected);
    // The default SUNT 0 selects the metric texts.
    EXPECT_STREQ(get_user_distance_units(), "km");
    EXPECT_STREQ(get_user_speed_units(), "km/h");
    // The file just written reads back as the same defaults.
    read_retro_settings();
    EXPECT_EQ(settings_lines(), expected);
}

// One row of the clamp table: the key for the failure message, the getter, and the value expected
// after reading.
struct FloatCase {
    const char* what;
    float (*get)();
    float expected;
};

TEST_F(Settings, BadValuesReadBackClamped) {
    write_settings(
        "RPML 0\n"                    // below 1
        "RPMD 1e30\n"                 // huge
        "RPMV nan\n"                  // NaN gives the minimum
        "RYAR -5\n"
        "RYMX abc\n"                  // no number: 0, then clamped
        "RSNW inf\n"
        "RMIS -inf\n"
        "RMAS 7\n"
        "RSBT 0.0001\n"
        "SCSV 0\n"
        "SVIR 20000\n"
        "RCCW 0.2\n"
        "RCCW 0.3\n"                  // a key twice takes its last value
        "SUNT 5\n"
        "STHS 400\n"
        "STHS 99999999999999999999\n" // beyond any integer type
        "SCFL 7\n"
        "RPFC 9\n"
        "SCA0 500\n"
        "SCA2 77\n"
        "SCA9 10\n"                   // no such channel
        "SCAx 10\n"
        "SCL1 2.0\n"                  // channel 1 on a one-channel unit
        "RCM4 -20000\n"
        "RCM9 5\n"
        "RFR330 1\n"                  // beyond the table
        "RFR-01 1\n"
        "RFG005 5000\n"               // used unchanged
        "RTHRWhiteGoodmin nan\n"      // refused: the default stays
        "RTHRYellowValidmin 1e30\n"
        "RTHRWhiteValidred 99999999999\n"
        "SCDT 2024-05-06_14:30:00\n" +
        std::string(300, 'Z') + "\n"  // a line longer than the reader's buffer
        "\n"
        "NOKEY 12\n");
    read_retro_settings();
    // The count thresholds are derived only by this call, so the saturation checks below depend on
    // it.
    set_valid_values_in_counts();   // as the start-up does next

    // Each expected value is the nearest bound or the last value. RPML 0 rises to 1, RPMD 1e30
    // falls to 10, RYMX "abc" reads as 0 and rises to 200, RSNW inf falls to 1.5, SVIR 20000 falls
    // to 10000, and the second RCCW line, 0.3, wins.
    const FloatCase floats[] = {
        {"RPML", get_rpm_limit, 1.0f},
        {"RPMD", get_rpm_suppression_distance, 10.0f},
        {"RPMV", get_rpm_maxval_distance, 0.01f},
        {"RYAR", get_y_axis_range, 100.0f},
        {"RYMX", get_y_axis_max, 200.0f},
        {"RSNW", get_scan_width, 1.5f},
        {"RMIS", get_minimum_stripewidth, 0.0f},
        {"RMAS", get_maximum_stripewidth, 1.0f},
        {"RSBT", get_stripe_threshold, 0.01f},
        {"SCSV", get_standard_value, 1.0f},
        {"SVIR", get_ir_standard_value, 10000.0f},
        {"RCCW", get_contrast_check_width, 0.3f},
    };
    for (const FloatCase& c : floats) EXPECT_FLOAT_EQ(c.get(), c.expected) << c.what;

    // SUNT 5 reads as unit type 1, and the unit texts follow it.
    EXPECT_EQ(get_unit_type(), 1u);
    EXPECT_STREQ(get_user_distance_units(), "mi");
    EXPECT_STREQ(get_user_speed_units(), "mph");
    // The last STHS value, beyond any integer, ends at 320; SCFL 7 and RPFC 9 end at 1.
    EXPECT_EQ(get_target_samples_per_halfscan(), 320u);
    EXPECT_EQ(get_flatness(), 1u);
    EXPECT_EQ(get_colorlimits_color(), 1);
    // SCA0 500 is clamped to 200, and the SCA2 line is ignored on a mono unit.
    EXPECT_EQ(get_acquire_offset(0), 200u);
    EXPECT_EQ(get_acquire_offset(2), 200u);    // reads channel 0 on this unit
    EXPECT_FLOAT_EQ(get_cal_value(1), 1.0f);   // reads channel 0 on this unit
    // RCM4 -20000 is clamped to -10000, and RCM9, beyond the nine elements, leaves RCM0 at its
    // default.
    EXPECT_FLOAT_EQ(get_color_matrix(4), -10000.0f);
    EXPECT_FLOAT_EQ(get_color_matrix(0), 1.0f);
    // RFR330 and RFR-01 are refused, so channel 0 keeps 4095 at both ends. RFG005 keeps 5000 even
    // though it is above the default 4095.
    EXPECT_EQ(get_flatness_table_entry(0, 0), 4095);
    EXPECT_EQ(get_flatness_table_entry(0, 329), 4095);
    EXPECT_EQ(get_flatness_table_entry(1, 5), 5000);
    // A NaN threshold is refused and the default 80 stays. 1e30 is kept as a float, and
    // 99999999999 as a colour component is held at INT32_MAX.
    EXPECT_FLOAT_EQ(get_minimum_good_value(0), 80.0f);
    EXPECT_FLOAT_EQ(get_minimum_valid_value(1), 1e30f);
    EXPECT_EQ(get_threshold(0, THRESHOLD_VALID).red, INT32_MAX);
    char date[80];
    get_cal_date_time_stamp(date, sizeof date);
    // The date is taken whole because it holds no space.
    EXPECT_STREQ(date, "2024-05-06_14:30:00");

    // Nothing was stored back while reading.
    EXPECT_EQ(settings_lines().front(), "RPML 0");
    // The huge threshold never reaches an integer conversion unclamped.
    EXPECT_EQ(get_count_thresholds(0).valid_counts[1], kMaxThresholdCounts);
    // The RPM limit was clamped to 1 before conversion, and at factor 1 that gives 1 count.
    EXPECT_EQ(get_count_thresholds(0).rpm_limit_counts, 1);
}

TEST_F(Settings, KeysMatchBySubstringInTheFixedOrder) {
    write_settings(
        "xxRPMLyy 1234\n"        // merely contains RPML
        "RTHRWhiteRPMLGoodmin 5\n" // a threshold key, whatever else it holds
        "SCL0SCA1 2.5\n");       // SCA comes before SCL: channel index is '0', SCA0
    read_retro_settings();
    // "xxRPMLyy" contains RPML and is taken as it.
    EXPECT_FLOAT_EQ(get_rpm_limit(), 1234.0f);
    // The RPM limit is still 1234, not 5, so the line holding both RTHR and RPML went only to the
    // threshold.
    EXPECT_FLOAT_EQ(get_minimum_good_value(0), 5.0f);
    // "SCL0SCA1" matches SCA first. The value 2.5 becomes the whole offset 2, and the calibration
    // factor stays 1.0.
    EXPECT_EQ(get_acquire_offset(0), 2u);
    EXPECT_FLOAT_EQ(get_cal_value(0), 1.0f);
}

TEST_F(Settings, ChannelCountDecidesPerChannelLines) {
    write_settings("SCL1 2.0\nSCL2 4.0\nSCA1 11\nSCA2 22\n");
    read_retro_settings();
    EXPECT_FLOAT_EQ(get_cal_value(1), 1.0f);
    // On a mono unit every per-channel line for channels 1 and 2 is skipped, and a getter asked
    // for them answers with channel 0.
    EXPECT_EQ(get_acquire_offset(1), 140u) << "a mono unit reads channel 0";
    // A mono unit's setters refuse channels 1 and 2.
    set_acquire_offset(1, 33, 0);
    EXPECT_EQ(get_acquire_offset(0), 140u);
    set_channels(3);
    // Changing the channel count does not reread the file; the values for channel 1 arrive only at
    // the next read.
    EXPECT_EQ(get_acquire_offset(1), 140u);
    read_retro_settings();
    EXPECT_FLOAT_EQ(get_cal_value(1), 2.0f);
    EXPECT_FLOAT_EQ(get_cal_value(2), 4.0f);
    EXPECT_EQ(get_acquire_offset(1), 11u);
    EXPECT_EQ(get_acquire_offset(2), 22u);
    // Setters check the index the same way.
    set_cal_value(3, 1, 8.0f);
    set_acquire_offset(3, 10, 1);
    EXPECT_FLOAT_EQ(get_cal_value(0), 1.0f);
    EXPECT_EQ(get_acquire_offset(0), 140u);
    EXPECT_EQ(settings_text(), "SCL1 2.0\nSCL2 4.0\nSCA1 11\nSCA2 22\n");   // nothing was stored
}

TEST_F(Settings, CountThresholdsFollowFactorAndClamp) {
    set_channels(2);
    read_retro_settings();
    set_valid_values_in_counts();
    // Defaults at factor 1: the thresholds themselves.
    channel_count_thresholds_t t = get_count_thresholds(1);
    // At the default factor 1.0 each count equals its threshold.
    EXPECT_EQ(t.valid_counts[0], 10);
    EXPECT_EQ(t.marginal_counts[1][2], 50);
    EXPECT_EQ(t.good_counts[0], 80);
    EXPECT_EQ(t.rpm_limit_counts, 1500);

    // With factor 0.5 on channel 1, good 80 becomes 160 counts and RPM 1500 becomes 3000. The
    // valid threshold of -1e30 ends at 0 counts.
    set_cal_value(1, 0, 0.5f);     // counts = value / factor
    readThreshold("RTHRWhiteValidmin", "-1e30");
    set_valid_values_in_counts();
    t = get_count_thresholds(1);
    EXPECT_EQ(t.valid_counts[0], 0);
    EXPECT_EQ(t.good_counts[0], 160);
    EXPECT_EQ(t.rpm_limit_counts, 3000);
    // Channel 0 keeps its own factor and counts.
    EXPECT_EQ(get_count_thresholds(0).good_counts[0], 80);

    // set_valid_values_in_counts is not called again here, yet channel 0's counts already
    // saturate. The smallest quotient, valid 10 / 0.00001 = 1e6, is held at kMaxThresholdCounts,
    // like every larger one.
    set_cal_value(0, 0, 0.0f);     // clamped to 0.00001: everything saturates
    t = get_count_thresholds(0);
    EXPECT_EQ(t.valid_counts[1], kMaxThresholdCounts);
    EXPECT_EQ(t.marginal_counts[0][0], kMaxThresholdCounts);
    EXPECT_EQ(t.good_counts[1], kMaxThresholdCounts);
    EXPECT_EQ(t.rpm_limit_counts, kMaxThresholdCounts);
    EXPECT_FLOAT_EQ(get_cal_value(0), 0.00001f);
}

TEST_F(Settings, StoreAndReadGiveBackEverySetting) {
    set_channels(3);
    read_retro_settings();
    // Every setter is called with store flag 0, and a single store_retro_settings writes them all
    // at once.
    set_rpm_limit(1234.5f, 0);
    set_rpm_suppression_distance(0.25f, 0);
    set_rpm_maxval_distance(2.5f, 0);
    set_y_axis_range(3000.0f, 0);
    set_y_axis_max(4000.0f, 0);
    set_scan_width(1.25f, 0);
    set_minimum_stripewidth(0.1f, 0);
    set_maximum_stripewidth(0.75f, 0);
    set_stripe_theshold(0.4f, 0);
    set_contrast_check_width(0.09f, 0);
    set_colorlimits_color(1, 0);
    set_unit_type(1, 0);
    set_target_samples_per_halfscan(280, 0);
    set_acquire_offset(1, 99, 0);
    set_cal_value(2, 0, 1.75f);
    set_color_matrix(3, 0, 0.125f);
    set_standard_value(0, 500.0f);
    set_ir_standard_value(0, 250.0f);
    set_flatness_mode(1, 0);
    set_flatness_table_entry(2, 329, 8190);
    // A date with an underscore has no space, so the whole text survives a read.
    ASSERT_EQ(set_cal_date_time("2025-01-02_03:04:05", 0), 0);
    // readThreshold takes a key and value text as a file line would give them.
    readThreshold("RTHRYellow2Marginalmin", "123.456789");
    readThreshold("RTHRWhiteGoodblue", "77");
    store_retro_settings();
    retro_settings_t before = get_retro_settings();
    std::string text_before = settings_text();

    read_retro_settings();   // defaults first, then the file
    retro_settings_t after = get_retro_settings();
    // Reading the stored file and storing nothing leaves the text byte for byte.
    EXPECT_EQ(settings_text(), text_before);
    EXPECT_FLOAT_EQ(after.rpm_limit, 1234.5f);
    EXPECT_FLOAT_EQ(after.scan_width, 1.25f);
    EXPECT_EQ(after.unit_type, 1u);
    EXPECT_EQ(after.colorlimits_color, 1);
    EXPECT_EQ(after.target_samples_per_halfscan, 280u);
    EXPECT_STREQ(after.cal_date_time, "2025-01-02_03:04:05");
    EXPECT_EQ(after.flatness_table[2][329], 8190);
    EXPECT_EQ(after.good[0].blue, 77);
    // The value is written with six decimals and read back as a float, so it is compared within
    // 1e-6.
    EXPECT_NEAR(after.marginal[1][2].min, 123.456789f, 1e-6f);
    EXPECT_EQ(get_acquire_offset(1), 99u);
    EXPECT_FLOAT_EQ(get_cal_value(2), 1.75f);
    EXPECT_FLOAT_EQ(get_color_matrix(3), 0.125f);
    // Everything written with six decimals comes back as written.
    for (float retro_settings_t::*f : {&retro_settings_t::rpm_suppression_distance,
                                          &retro_settings_t::rpm_maxval_distance, &retro_settings_t::y_axis_range,
                                          &retro_settings_t::y_axis_max, &retro_settings_t::minimum_stripewidth,
                                          &retro_settings_t::maximum_stripewidth, &retro_settings_t::stripe_threshold,
                                          &retro_settings_t::contrast_check_width, &retro_settings_t::standard_value,
                                          &retro_settings_t::ir_standard_value})
        EXPECT_NEAR(after.*f, before.*f, 1e-6f);
}

TEST_F(Settings, DefaultCalibrationDateReadsBackAsItsFirstWord) {
    read_retro_settings();
    read_retro_settings();
    char date[80];
    // The default SCDT holds a space, so the read keeps "06-24-2015". The call returns the copied
    // length, 10.
    EXPECT_EQ(get_cal_date_time_stamp(date, sizeof date), 10);
    EXPECT_STREQ(date, "06-24-2015");
    // A 5-byte buffer takes 4 characters and the terminator, and the call returns 4; a size of 0
    // returns 0.
    EXPECT_EQ(get_cal_date_time_stamp(date, 5), 4);
    EXPECT_STREQ(date, "06-2");
    EXPECT_EQ(get_cal_date_time_stamp(date, 0), 0);
}

TEST_F(Settings, TextsThatWouldBreakTheFileAreRefused) {
    read_retro_settings();
    ASSERT_EQ(set_cal_date_time("2025-01-02_03:04:05", 1), 0);
    const std::string stored = settings_text();
    // Refused texts: an empty one, a space, a newline, a control character, a tab, and 80
    // characters. The 79-character text at the end of the test is accepted.
    const std::string bad[] = {"", "2025-01-02 03:04:05", "2025\n-01", "date\x01", "tab\there",
                               std::string(80, '7')};
    for (const std::string& text : bad) {
        EXPECT_EQ(set_cal_date_time(text.c_str(), 1), -1) << text;
    }
    EXPECT_EQ(set_cal_date_time(nullptr, 1), -1);
    char date[80];
    get_cal_date_time_stamp(date, sizeof date);
    EXPECT_STREQ(date, "2025-01-02_03:04:05");
    // Each refusal leaves both the value in memory and the file as they were.
    EXPECT_EQ(settings_text(), stored);
    EXPECT_EQ(set_cal_date_time(std::string(79, '7').c_str(), 0), 0);
}

TEST_F(Settings, LanguageNameIsRequestedAndTheLoadedOneStored) {
    // The hook lets a language load call store_retro_settings.
    set_language_store_hook(store_retro_settings);   // as the daemon's start-up wires it
    // Each line is read in turn; a refused name leaves the request before.
    struct Case {
        const char* line;
        const char* requested;
    } cases[] = {
        {"SLAN fr-FR", "fr-FR"},
        {"SLAN ../../etc/passwd", "fr-FR"},
        {"SLAN a/b", "fr-FR"},
        {"SLAN de-DE", "de-DE"},
        {"SLAN ..", "de-DE"},
        {"SLAN", "de-DE"},
    };
    // Each read keeps the previous request when the name holds a slash, is "..", or has no value;
    // the request survives the reread of defaults.
    for (const Case& c : cases) {
        write_settings(std::string(c.line) + "\n");
        read_retro_settings();
        // The request is the name with ".csv" added.
        EXPECT_EQ(lang_GetRequestedFilename(), std::string(c.requested) + ".csv") << c.line;
    }
    // Until a language is loaded the file keeps none; loading the request
    // stores its name.
    store_retro_settings();
    // Only a loaded language is stored, so SLAN stays empty while de-DE is only requested.
    EXPECT_EQ(stored_value("SLAN"), "");
    lang_ReadDirectory();
    ASSERT_EQ(lang_IsNewLanguageRequested(), 1);
    lang_ReadRequestedLanguage();
    // Loading the request calls the hook, which writes the name.
    EXPECT_EQ(stored_value("SLAN"), "de-DE");
    lang_Init();   // back to English for the tests that follow
}

TEST_F(Settings, SettersClampStoreWhenAskedAndKeepUnitTextsInStep) {
    read_retro_settings();
    const std::string defaults = settings_text();
    set_y_axis_range(1e9f, 0);
    set_target_samples_per_halfscan(0, 0);
    set_unit_type(7, 0);
    set_stripe_theshold(std::nanf(""), 0);
    // With store flag 0 the file keeps the defaults, while memory holds the clamped values. 1e9
    // falls to 50000, 0 samples rise to 260, unit 7 becomes 1 and NaN takes the minimum 0.01.
    EXPECT_EQ(settings_text(), defaults);   // no store flag, no write
    EXPECT_FLOAT_EQ(get_y_axis_range(), 50000.0f);
    EXPECT_EQ(get_target_samples_per_halfscan(), 260u);
    EXPECT_STREQ(get_user_speed_units(), "mph");
    EXPECT_FLOAT_EQ(get_stripe_threshold(), 0.01f);

    set_colorlimits_color(1, 1);
    // A store writes every current value, so the unstored RYAR 50000 from above is now in the file
    // too.
    EXPECT_EQ(stored_value("RPFC"), "1");
    EXPECT_EQ(stored_value("RYAR"), "50000.000000");
    set_unit_type(0, 1);
    EXPECT_EQ(stored_value("SUNT"), "0");
    EXPECT_STREQ(get_user_distance_units(), "km");
}

TEST_F(Settings, StripeWidthsInTheUsersUnits) {
    read_retro_settings();
    EXPECT_FLOAT_EQ(stripewidth_to_user_units(get_minimum_stripewidth()), 0.05f);
    set_unit_type(1, 0);
    // 0.05 m / 0.0254 = 1.968505 inches once the unit type is 1.
    EXPECT_NEAR(stripewidth_to_user_units(get_minimum_stripewidth()), 1.968505f, 1e-6f);
    // 4 inches entered by the user are stored in metres.
    set_maximum_stripewidth(stripewidth_from_user_units(4.0f), 1);
    // 4 inches × 0.0254 = 0.1016 m, stored with six decimals.
    EXPECT_FLOAT_EQ(get_maximum_stripewidth(), 0.1016f);
    EXPECT_EQ(stored_value("RMAS"), "0.101600");
    // 100 inches is more than a metre: clamped like any width.
    set_maximum_stripewidth(stripewidth_from_user_units(100.0f), 0);
    // 100 inches is 2.54 m, which is held at the 1.0 m ceiling.
    EXPECT_FLOAT_EQ(get_maximum_stripewidth(), 1.0f);
}

TEST_F(Settings, ConcurrentStoresLeaveTheLatestValuesInTheFile) {
    read_retro_settings();
    std::vector<std::thread> threads;
    // Three threads store 25 times each while the fourth only reads. Each store writes the whole
    // file from the current values.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 25; ++i) {
                switch (t) {
                case 0: set_rpm_limit(1000.0f + static_cast<float>(i), 1); break;
                case 1: set_y_axis_max(5000.0f + static_cast<float>(i), 1); break;
                case 2: readThreshold("RTHRWhiteGoodmin", std::to_string(100 + i).c_str()); store_retro_settings(); break;
                default: (void)get_retro_settings(); (void)get_count_thresholds(0); (void)GetColorOf(90.0f); break;
                }
            }
        });
    }
    for (std::thread& th : threads) th.join();
    // The line count shows that no rewrite was torn or merged. Each thread's last value, from i =
    // 24, is in the file.
    EXPECT_EQ(settings_lines().size(), 1065u);
    EXPECT_EQ(stored_value("RPML"), "1024.000000");
    EXPECT_EQ(stored_value("RYMX"), "5024.000000");
    EXPECT_EQ(stored_value("RTHRWhiteGoodmin"), "124.000000");
}

}  // namespace

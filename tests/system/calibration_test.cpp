// A calibration seen from outside: the daemon on simulated measurement data,
// driven through the JSON ports only.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "harness.h"
#include "test_support.h"

using namespace std::chrono_literals;
using harness::Daemon;
using harness::Sandbox;

namespace {

std::string value(const std::string& key) { return harness::get_value(key); }

// The settings a calibration forces, as the client reads them.
const std::vector<std::string> kForced = {"RPML", "RYAR", "RMIS", "RMAS", "RPFC", "AST0", "AST1", "AST2", "AST3", "RTHR", "RCCO"};

}  // namespace

TEST(CalibrationBlackBox, SimulatedStandardCalibratesChannelZero) {
    Sandbox box;
    mkdir(box.path("home/debian/config_files").c_str(), 0700);
    box.write("home/debian/config_files/retro_settings.txt", "SSDC 2\n");   // simulated data, mode 2
    Daemon d(box);
    // Measuring simulated data (the scanners count as operating from then on).
    ASSERT_TRUE(harness::wait_until([] { return value("SSDC") == "2"; }, 20s)) << box.log();
    // Some forced settings away from their defaults first.
    ASSERT_TRUE(harness::set_props(R"({"RPML": 2500, "RYAR": 3000, "RMIS": 0.08, "SCSV": 1000})"));
    ASSERT_TRUE(harness::wait_until([] { return value("SCSV") == "1000.0"; }, 15s)) << value("SCSV");
    const std::vector<std::string> before = harness::get_values(kForced);
    ASSERT_NE(before[0], "");
    EXPECT_EQ(value("SCPF"), "0");

    ASSERT_TRUE(harness::set_props(R"({"SCFP": 1})"));
    // While it runs (its forced range in force), a standard and a second
    // calibration: the calibration is ignored, the standard applied once the
    // run has ended.
    ASSERT_TRUE(harness::wait_until([] { return value("RYAR") == "1000.0"; }, 15s));
    ASSERT_TRUE(harness::set_props(R"({"SCSV": 443, "SCFP": 1})"));
    ASSERT_TRUE(harness::wait_until([] { const std::string v = value("SCPF"); return v == "2" || v == "1"; }, 40s))
        << box.log();
    EXPECT_TRUE(harness::wait_until([] { return value("SCSV") == "443.0"; }, 15s)) << value("SCSV");
    EXPECT_EQ(value("SCPF"), "2") << value("SMSG");

    // The simulated standard reads 21508 counts in channel 0.
    const double factor = std::stod(value("SCL0"));
    EXPECT_NEAR(factor, 1000.0 / 21508.0, 1e-6);
    EXPECT_EQ(value("SCQ0"), "\"0.046494\"");
    EXPECT_TRUE(std::regex_match(value("SCDT"), std::regex(R"("\d{4}-\d\d-\d\d_\d\d:\d\d:\d\d")"))) << value("SCDT");
    EXPECT_TRUE(test_support::contains(value("SMSG"), "System Calibration Good")) << value("SMSG");
    // The settings file is rewritten once the result is known.
    EXPECT_TRUE(harness::wait_until([&] {
        return test_support::contains(box.read("home/debian/config_files/retro_settings.txt"), "\nSCL0 0.046494\n");
    }, 15s));

    EXPECT_EQ(harness::get_values(kForced), before);
    EXPECT_EQ(test_support::count_of(box.log(), "Calibration already running, request ignored"), 1u) << box.log();
    EXPECT_TRUE(harness::wait_until([&] { return test_support::contains(box.log(), "Issued: System Calibration Good"); }, 5s));
    EXPECT_EQ(test_support::count_of(box.log(), "Issued: System Calibration Good"), 1u) << box.log();
    EXPECT_EQ(d.quit(25s), 0);
}

// A stop during a calibration on a bare road, after the user's factors and a
// write of a setting it reads during it: the calibration ends with the stop
// and posts nothing, the write is applied when it has ended, and the next
// start reads the user's values and that write, never the calibration's
// forced ones.
TEST(CalibrationBlackBox, StopDuringACalibrationKeepsTheUsersSettings) {
    Sandbox box;
    mkdir(box.path("home/debian/config_files").c_str(), 0700);
    const std::string file = "home/debian/config_files/retro_settings.txt";
    const std::vector<std::string> kept = {"SCL0", "RPML", "RYAR", "RMIS", "RMAS"};
    std::vector<std::string> before;
    {
        Daemon d(box);
        ASSERT_TRUE(harness::set_props(R"({"SCL0": 1.5, "SCL1": 1.5, "SCL2": 1.5, "SCSV": 443})"));
        ASSERT_TRUE(harness::wait_until([] { return value("SCSV") == "443.0"; }, 15s)) << value("SCSV");
        before = harness::get_values(kept);
        ASSERT_EQ(before[0], "1.5");

        ASSERT_TRUE(harness::set_props(R"({"SCFP": 1})"));
        ASSERT_TRUE(harness::wait_until([] { return value("RYAR") == "1000.0"; }, 15s));   // forced
        // The calibration reads the suppression distance: the write waits
        // until it ends (here: at the stop).
        ASSERT_TRUE(harness::set_props(R"({"RPMD": 2.0})"));
        const std::string during = box.read(file);
        EXPECT_FALSE(test_support::contains(during, "\nRPMD 2.000000\n")) << during;
        EXPECT_TRUE(test_support::contains(during, "\nSCL0 1.500000\n")) << during;
        EXPECT_TRUE(test_support::contains(during, "\nRYAR 2000.000000\n")) << during;
        // Into the check windows, where a calibration left alone ends with
        // "no data" within the stop's ten seconds.
        std::this_thread::sleep_for(11s);
        EXPECT_EQ(d.quit(40s), 0);
    }
    const std::string log = box.log();
    EXPECT_TRUE(test_support::contains(log, "Calibration stopped before its end")) << log;
    EXPECT_FALSE(test_support::contains(log, "calibrate FAIL")) << log;

    Daemon d(box);
    ASSERT_TRUE(harness::wait_until([] { return value("RPMD") != ""; }, 20s));
    EXPECT_EQ(harness::get_values(kept), before);
    EXPECT_EQ(value("RPMD"), "2.0");
}

namespace {

// Channel 0's stored flatness table (RFR000 .. RFR329), as the settings file holds it.
std::vector<int> stored_flatness_table(const Sandbox& box) {
    std::vector<int> table;
    for (const std::string& line : test_support::lines_of(box.read("home/debian/config_files/retro_settings.txt"))) {
        int i = 0, v = 0;
        if (sscanf(line.c_str(), "RFR%d %d", &i, &v) == 2 && i == static_cast<int>(table.size())) table.push_back(v);
    }
    return table;
}

size_t entries_differing(const std::vector<int>& a, const std::vector<int>& b) {
    size_t n = a.size() == b.size() ? 0 : 330;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) n += a[i] != b[i];
    return n;
}

}  // namespace

// A flatness measurement of a uniform road, then the sine field asked in the
// same request and 0.3 s after it: the measurement ends before the data mode
// changes, so the table stored is the road's own (two measurements of it
// differ by the noise in a few of the 330 entries; the sine field's differs
// in all of them). Then the units asked with a measurement, and distances
// after them.
TEST(CalibrationBlackBox, DataModeAskedDuringAFlatnessMeasurementFollowsIt) {
    Sandbox box;
    mkdir(box.path("home/debian/config_files").c_str(), 0700);
    box.write("home/debian/config_files/retro_settings.txt", "SSDC 0\nSCFL 0\n");
    box.write("home/debian/config_files/hardware_settings.txt", "SNCH 1\n");
    box.write("sim/scene.txt", "no_stripes\n");
    Daemon d(box);
    ASSERT_TRUE(harness::wait_until([&] { return test_support::contains(box.log(), "Scanner 0 Resonant Frequency of"); }, 60s))
        << box.log();
    const auto measured = [&](const std::string& request, std::chrono::milliseconds then, const char* later) {
        const std::string before = box.read("home/debian/config_files/retro_settings.txt");
        EXPECT_TRUE(harness::set_props(request));
        if (later != nullptr) {
            std::this_thread::sleep_for(then);   // into the measurement's second
            EXPECT_TRUE(harness::set_props(later));
        }
        EXPECT_TRUE(harness::wait_until([&] { return box.read("home/debian/config_files/retro_settings.txt") != before &&
                                                      harness::get_value("SCFL") == "1"; }, 15s));
        std::vector<int> table;
        EXPECT_TRUE(harness::wait_until([&] { return (table = stored_flatness_table(box)).size() == 330; }, 5s));
        return table;
    };
    const std::vector<int> road = measured(R"({"SCFL": 2})", 0ms, nullptr);
    const std::vector<int> again = measured(R"({"SCFL": 2})", 0ms, nullptr);
    const size_t noise = entries_differing(road, again);
    EXPECT_LT(noise, 165u);

    EXPECT_LE(entries_differing(measured(R"({"SCFL": 2, "SSDC": 2})", 0ms, nullptr), road), noise + 30);
    ASSERT_TRUE(harness::wait_until([] { return harness::get_value("SSDC") == "2"; }, 10s));
    ASSERT_TRUE(harness::set_props(R"({"SSDC": 0})"));
    ASSERT_TRUE(harness::wait_until([] { return harness::get_value("SSDC") == "0"; }, 10s));
    EXPECT_LE(entries_differing(measured(R"({"SCFL": 2})", 300ms, R"({"SSDC": 2})"), road), noise + 30);
    ASSERT_TRUE(harness::wait_until([] { return harness::get_value("SSDC") == "2"; }, 10s));

    // A page of settings asked with a measurement: the units follow it, and
    // the distances after them, which no action reads, are taken in them.
    ASSERT_TRUE(harness::set_props(R"({"SSDC": 0})"));
    ASSERT_TRUE(harness::wait_until([] { return harness::get_value("SSDC") == "0"; }, 10s));
    measured(R"({"SCFL": 2, "SUNT": 1, "RDSI": 1, "GSTR": 10})", 0ms, nullptr);
    EXPECT_TRUE(harness::wait_until([] { return harness::get_value("GSTR") == "10.0"; }, 5s)) << harness::get_value("GSTR");
    EXPECT_EQ(harness::get_value("SUNT"), "1");
    EXPECT_TRUE(harness::wait_until([&] { return test_support::contains(box.log(), "set_data_save_interval_m(1.000000,1) = 1609.3"); }, 5s))
        << box.log();
    EXPECT_EQ(d.quit(30s), 0);
}

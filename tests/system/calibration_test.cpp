// A calibration seen from outside: the daemon on simulated measurement data,
// driven through the JSON ports only.
#include <gtest/gtest.h>

#include <cmath>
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
    ASSERT_TRUE(harness::set_props(R"({"SCFP": 1})"));   // while one runs: ignored
    ASSERT_TRUE(harness::wait_until([] { const std::string v = value("SCPF"); return v == "2" || v == "1"; }, 40s))
        << box.log();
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
    EXPECT_EQ(d.quit(25s), 0);
}

// A stop during a calibration on a bare road, after the user's factors and a
// write of another setting during it: the calibration ends with the stop and
// posts nothing, and the next start reads the user's values, never the
// calibration's forced ones.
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
        ASSERT_TRUE(harness::set_props(R"({"RPMD": 2.0})"));
        ASSERT_TRUE(harness::wait_until([&] { return test_support::contains(box.read(file), "\nRPMD 2.000000\n"); }, 15s));
        const std::string during = box.read(file);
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

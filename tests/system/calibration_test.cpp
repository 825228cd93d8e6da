// A calibration seen from outside: the daemon on simulated measurement data,
// driven through the JSON ports only.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <sys/stat.h>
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

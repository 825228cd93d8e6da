// The whole instrument on a simulated road, measuring (data simulate mode
// 0): a three-channel unit finds its mirrors' resonance, homes and levels its
// head, its lasers come to temperature, the receiver gives a fix, and a
// recording with video runs along a road with a white and a yellow edge line
// of known width and brightness. The files on the stick are then read back
// against the scene.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "test_support.h"

using namespace std::chrono_literals;
using harness::Daemon;
using harness::Peer;
using harness::Receiver;
using harness::Sandbox;
using harness::set_props;
using harness::wait_until;
using test_support::contains;
using test_support::count_of;
using test_support::split;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

bool log_has(const Sandbox& box, const std::string& what) { return contains(box.log(), what); }

}  // namespace

TEST(Drive, AKilometreOfRoadInModeZero) {
    Sandbox box;
    harness::prepare_drive_sandbox(box);   // the white line at 0.30 m, the yellow one at 0.70 m
    Receiver rx(box, {"--speed", "28", "--start", "2024-05-01 10:00:00"});
    ASSERT_TRUE(rx.linked());
    Peer camera(box, "camera-sim");
    Peer runner(box, "recorder-runner");
    Daemon d(box, {}, box.path("sim/bin"));

    ASSERT_TRUE(wait_until([&] { return contains(d.stdout_text(), "Ports Ready"); }, 30s)) << box.log();
    ASSERT_TRUE(wait_until([&] { return log_has(box, "Motors Homed"); }, 60s)) << box.log();
    ASSERT_TRUE(set_props(R"({"SLAL": 1, "SSUR": 300, "RDSI": 0.02, "RDSF": "Drive"})"));
    ASSERT_TRUE(wait_until([&] { return count_of(box.log(), " Done Initializing") == 3; }, 60s)) << box.log();
    for (int ch = 0; ch < 3; ++ch)
        EXPECT_TRUE(log_has(box, "Scanner " + std::to_string(ch) + " Resonant Frequency of")) << ch;
    ASSERT_TRUE(wait_until([&] { return harness::get_value("SLLS") == "1"; }, 30s)) << harness::get_value("SLLS");
    EXPECT_EQ(harness::get_value("SLAL"), "1");
    EXPECT_TRUE(log_has(box, "Successful GPS Odometer parse read"));
    EXPECT_FALSE(log_has(box, "Laser Temperature Out of Range"));

    ASSERT_TRUE(set_props(R"({"RCCO": 2})"));
    ASSERT_TRUE(wait_until([&] { return log_has(box, "from Recording_State_Stopped to Recording_State_Active"); }, 10s))
        << box.log();
    std::this_thread::sleep_for(15s);
    ASSERT_TRUE(set_props(R"({"AST2": 1})"));   // another stripe type
    std::this_thread::sleep_for(5s);
    ASSERT_TRUE(set_props(R"({"ACN3": 1})"));   // a road-condition button on
    std::this_thread::sleep_for(10s);
    ASSERT_TRUE(set_props(R"({"ACN3": 0})"));
    std::this_thread::sleep_for(7s);
    ASSERT_TRUE(set_props(R"({"RCCO": 0})"));
    ASSERT_TRUE(wait_until([&] { return log_has(box, "Data Recording Stopped"); }, 10s)) << box.log();
    ASSERT_TRUE(wait_until([&] { return count_of(box.read("sim/translators.log"), "\n") >= 2; }, 30s))
        << box.read("sim/translators.log");
    std::this_thread::sleep_for(1s);

    // The data file: every record whole.
    const std::string data_dir = "sim/usb/Vantorel_Data/";
    std::string data_name, rpm_name;
    {
        std::string ls;
        FILE* p = popen(("ls " + box.path(data_dir)).c_str(), "r");
        char buf[512];
        while (p && fgets(buf, sizeof buf, p)) ls += buf;
        if (p) pclose(p);
        for (const std::string& n : lines_of(ls)) {
            if (n.rfind("Drive_", 0) != 0) continue;
            if (contains(n, "_RPM")) rpm_name = n;
            else if (n.ends_with(".csv") && !contains(n, "-EN")) data_name = n;
        }
    }
    ASSERT_FALSE(data_name.empty()) << box.read("sim/translators.log");
    const std::vector<std::string> lines = lines_of(box.read(data_dir + data_name));
    ASSERT_GT(lines.size(), 27u);
    std::vector<std::vector<std::string>> records;
    for (size_t i = 27; i < lines.size(); ++i) {
        std::vector<std::string> f = split(lines[i], ',');
        ASSERT_EQ(f.size(), 35u) << lines[i];
        records.push_back(f);
    }

    // Numbered records in order every 20 m over about a kilometre; the
    // temperature and humidity columns filled; the white line seen in every
    // interval after the start, at its width within one sample spacing at
    // each edge (a sample spans at most pi/2 * 1 m / 300 of road).
    const double spacing_cm = 100.0 * M_PI / 2.0 / 300.0;
    size_t numbered = 0;
    bool type_changed = false, button_record = false, button_on = false;
    for (const std::vector<std::string>& f : records) {
        EXPECT_FALSE(f[8].empty()) << "temperature";
        EXPECT_TRUE(f[9].ends_with("%")) << f[9];
        if (!f[0].empty() && f[0][0] == '(') {
            button_record |= f[0] == "(Road Condition Start)" && f[34] == "3";
            continue;
        }
        EXPECT_EQ(f[0], std::to_string(numbered));
        if (numbered > 0 && f[10] != "") {
            EXPECT_GT(std::stoi(f[10]), 0) << "valid scans, record " << f[0];
            EXPECT_NEAR(std::stod(f[15]), harness::kDriveWhiteWidth * 100.0, spacing_cm * 2) << "record " << f[0];
        }
        type_changed |= f[33] != records.front()[33];
        button_on |= f[34] == "3";
        ++numbered;
    }
    EXPECT_GT(numbered, 40u);
    EXPECT_GT(std::stod(records.back()[1]), 0.9) << "about a kilometre";
    EXPECT_TRUE(type_changed);
    EXPECT_TRUE(button_record);
    EXPECT_TRUE(button_on);

    // The RPM file, the translators once each for the file, the video.
    EXPECT_FALSE(rpm_name.empty());
    const std::string calls = box.read("sim/translators.log");
    EXPECT_EQ(count_of(calls, "\n"), 2u) << calls;
    EXPECT_EQ(count_of(calls, data_name), 2u) << calls;
    EXPECT_TRUE(contains(box.read("sim/recorder.log"), "recorder start")) << box.read("sim/recorder.log");
    // The video file is named by the description and the recorder's start,
    // the day of the data file: Drive_<MM-DD-YYYY>_<HH_MM_SS>.mpg (its time
    // may be a second or two after the data file's).
    const std::string start = data_name.substr(6, 19);   // YYYY-MM-DD_HH_MM_SS
    const std::string day = "Drive_" + start.substr(5, 2) + "-" + start.substr(8, 2) + "-" + start.substr(0, 4) + "_";
    int videos = 0;
    for (const std::string& n : test_support::files_in(box.path("sim/usb/Vantorel_Videos")))
        videos += n.rfind(day, 0) == 0 && n.ends_with(".mpg");
    EXPECT_GE(videos, 1) << day;

    // Nothing that acts on the machine was run: those commands are emulated.
    for (const std::string& l : lines_of(box.read("sim/commands.log"))) {
        if (l.rfind("run: ", 0) != 0) continue;
        const std::string cmd = split(l.substr(5), ' ')[0];
        for (const char* machine : {"mount", "umount", "sudo", "systemctl", "date", "renice", "hwclock", "reboot",
                                    "shutdown", "ln", "timedatectl", "file", "kill", "pkill"})
            EXPECT_NE(cmd, machine) << l;
    }
    EXPECT_TRUE(contains(box.read("sim/commands.log"), "emulated: mount "));
    // The status log: its header line and rows of 56 values. At start-up
    // the rate is one row a minute; the rate set above counts from the row
    // after the first period.
    ASSERT_TRUE(wait_until([&] { return lines_of(box.read("sim/usb/Vantorel_Log/status")).size() >= 3; }, 70s));
    EXPECT_EQ(d.quit(40s), 0);
    const std::vector<std::string> status = lines_of(box.read("sim/usb/Vantorel_Log/status"));
    EXPECT_EQ(split(status.back(), ',').size(), 56u) << status.back();
}

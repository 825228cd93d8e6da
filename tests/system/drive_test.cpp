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
using harness::Sandbox;
using harness::set_props;
using harness::wait_until;
using test_support::contains;
using test_support::count_of;
using test_support::lines_of;
using test_support::split;

namespace {

// The scene's lines (harness::kTwoLineRoad): widths in metres, and channel
// 0's counts on each line, the road's included.
constexpr double kWhiteWidth = 0.10, kYellowWidth = 0.15;
constexpr double kWhiteRetro = 439 + 4, kYellowRetro = 256 + 4;

bool log_has(const Sandbox& box, const std::string& what) { return contains(box.log(), what); }

}  // namespace

TEST(Drive, AKilometreOfRoadInModeZero) {
    Sandbox box;
    // Besides levelling, the status-log rate and the file description: both
    // lines measured (a two-stripe type) and the user's language German, so
    // the data files get an English copy; the recording starts with a 3D fix
    // and every laser at its temperature.
    harness::Mode0Drive drive;
    harness::Mode0Options options;
    options.more_props = R"(, "AST2": 1, "SLAN": "de-DE")";
    options.at_temperature = true;
    harness::start_mode0_drive(box, &drive, options);
    ASSERT_EQ(drive.failed, "") << box.log();
    Daemon& d = *drive.daemon;
    for (int ch = 0; ch < 3; ++ch)
        EXPECT_TRUE(log_has(box, "Scanner " + std::to_string(ch) + " Resonant Frequency of")) << ch;
    EXPECT_EQ(harness::get_value("SLAL"), "1");
    EXPECT_TRUE(log_has(box, "Successful GPS Odometer parse read"));
    EXPECT_FALSE(log_has(box, "Laser Temperature Out of Range"));

    std::this_thread::sleep_for(15s);
    ASSERT_TRUE(set_props(R"({"AST4": 1})"));   // another stripe type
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

    // The data file (German) and its English copy: the same records.
    const std::string data_dir = "sim/usb/Vantorel_Data/";
    std::string data_name, english_name, rpm_name;
    for (const std::string& n : test_support::files_in(box.path(data_dir))) {
        if (n.rfind("Drive_", 0) != 0) continue;
        if (contains(n, "_RPM")) rpm_name = n;
        else if (n.ends_with("-EN.csv")) english_name = n;
        else if (n.ends_with(".csv")) data_name = n;
    }
    ASSERT_FALSE(data_name.empty()) << box.read("sim/translators.log");
    ASSERT_EQ(english_name, data_name.substr(0, data_name.size() - 4) + "-EN.csv");
    const std::vector<std::string> lines = lines_of(box.read(data_dir + english_name));
    ASSERT_GT(lines.size(), 27u);
    EXPECT_EQ(lines_of(box.read(data_dir + data_name)).size(), lines.size());
    std::vector<std::vector<std::string>> records;
    for (size_t i = 27; i < lines.size(); ++i) {
        std::vector<std::string> f = split(lines[i], ',');
        ASSERT_EQ(f.size(), 35u) << lines[i];
        records.push_back(f);
    }

    // Numbered records in order every 20 m over about a kilometre along the
    // simulated route; the temperature and humidity columns filled; in every
    // interval after the start both lines seen, each at its width within one
    // sample spacing at each edge (the width runs between the centres of the
    // edge samples, so it reads short, never long; a sample spans at most
    // pi/2 * 1 m / 300 of road), the white one brighter, night contrast
    // against the dark road, and the colour classes.
    const double spacing_cm = 100.0 * M_PI / 2.0 / 300.0;
    size_t numbered = 0;
    bool type_changed = false, button_record = false, button_on = false;
    double last_lon = -1e9;
    size_t caught_up_records = 0;
    for (const std::vector<std::string>& f : records) {
        EXPECT_FALSE(f[8].empty()) << "temperature";
        EXPECT_TRUE(f[9].ends_with("%")) << f[9];
        if (!f[0].empty() && f[0][0] == '(') {
            button_record |= f[0] == "(Road Condition Start)" && f[34] == "3";
            continue;
        }
        EXPECT_EQ(f[0], std::to_string(numbered));
        // East along the route; a record caught up after a late receiver
        // message may share its position with the one before.
        EXPECT_GE(std::stod(f[5]), last_lon) << "the route runs east, record " << f[0];
        // Such a record, written a cycle after the one before, may have had
        // no scan of its own. Its position is the one before, or the next
        // fix's when one came in that cycle: a few metres on, where the
        // next interval's record stands 20 m on.
        const double metres_on =
            (std::stod(f[5]) - last_lon) * M_PI / 180.0 * 6371000.0 * std::cos(std::stod(f[4]) * M_PI / 180.0);
        const bool caught_up = metres_on < 10.0 && f[10] == "0" && f[21] == "0";
        caught_up_records += caught_up;
        last_lon = std::stod(f[5]);
        if (numbered > 0 && !caught_up) {
            SCOPED_TRACE("record " + f[0]);
            EXPECT_GT(std::stoi(f[10]), 0) << "valid scans, left";
            EXPECT_GT(std::stoi(f[21]), 0) << "valid scans, right";
            for (const auto& [col, width] : {std::pair{15, kWhiteWidth}, std::pair{26, kYellowWidth}}) {
                EXPECT_LE(std::stod(f[col]), width * 100.0 + 0.05) << col;
                EXPECT_GT(std::stod(f[col]), width * 100.0 - 2.0 * spacing_cm) << col;
            }
            EXPECT_NEAR(std::stod(f[13]), kWhiteRetro, 10.0);
            EXPECT_NEAR(std::stod(f[24]), kYellowRetro, 10.0);
            EXPECT_GT(std::stod(f[13]), std::stod(f[24])) << "the brighter line reads higher";
            for (int col : {16, 27}) {   // night contrast against the dark road, at most 1
                EXPECT_GT(std::stod(f[col]), 0.9) << col;
                EXPECT_LE(std::stod(f[col]), 1.0) << col;
            }
            EXPECT_EQ(f[19], "White");
            EXPECT_EQ(f[30], "Yellow");
        }
        type_changed |= f[33] != records.front()[33];
        button_on |= f[34] == "3";
        ++numbered;
    }
    EXPECT_GT(numbered, 40u);
    EXPECT_LE(caught_up_records * 10, numbered) << "records without a scan of their own";
    EXPECT_EQ(records.front()[33], "Double_Solid");
    EXPECT_GT(std::stod(records.back()[1]), 0.9) << "about a kilometre";
    EXPECT_TRUE(type_changed);
    EXPECT_TRUE(button_record);
    EXPECT_TRUE(button_on);
    // The positions: the distance from the first to the last record along
    // the parallel matches the odometer (the receiver drives due east).
    {
        const double lat = std::stod(records.front()[4]) * M_PI / 180.0;
        const double dlon = (std::stod(records.back()[5]) - std::stod(records.front()[5])) * M_PI / 180.0;
        const double km = 6371.0 * std::cos(lat) * dlon;
        const double odo = std::stod(records.back()[1]) - std::stod(records.front()[1]);
        EXPECT_NEAR(km, odo, 0.05 * odo) << "km along the route against the odometer";
    }

    // The RPM file, the translators once each for the file, the video.
    EXPECT_FALSE(rpm_name.empty());
    const std::string calls = box.read("sim/translators.log");
    EXPECT_EQ(count_of(calls, "\n"), 2u) << calls;
    EXPECT_EQ(count_of(calls, english_name), 2u) << calls;
    // The recorder ran the command file's command (the camera's stream, the
    // account's password) and ended when the recording stopped.
    const std::string recorder = box.read("sim/recorder.log");
    EXPECT_TRUE(contains(recorder, "recorder start")) << recorder;
    EXPECT_TRUE(contains(recorder, "(password matches)")) << recorder;
    EXPECT_TRUE(contains(recorder, "rtsp://127.0.0.1:")) << recorder;
    EXPECT_TRUE(contains(recorder, "recorder end")) << recorder;
    // The video file is named by the description and the recorder's start,
    // the day of the data file: Drive_<MM-DD-YYYY>_<HH_MM_SS>.mpg (its time
    // may be a second or two after the data file's).
    const std::string start = data_name.substr(6, 19);   // YYYY-MM-DD_HH_MM_SS
    const std::string day = "Drive_" + start.substr(5, 2) + "-" + start.substr(8, 2) + "-" + start.substr(0, 4) + "_";
    int videos = 0;
    for (const std::string& n : test_support::files_in(box.path("sim/usb/Vantorel_Videos")))
        if (n.rfind(day, 0) == 0 && n.ends_with(".mpg")) {
            ++videos;
            EXPECT_FALSE(box.read("sim/usb/Vantorel_Videos/" + n).empty()) << "the recorder's output, " << n;
        }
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

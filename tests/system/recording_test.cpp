// A recording seen from outside: the daemon with the simulated stick, the
// simulated receiver driving at 20 m/s and simulated measurement data,
// started and stopped over the JSON set port.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "harness.h"
#include "test_support.h"

using namespace std::chrono_literals;
using harness::Daemon;
using harness::Sandbox;

namespace {

using harness::Receiver;
using harness::set_props;
using test_support::contains;
using test_support::count_of;
using test_support::files_in;
using test_support::lines_of;
using test_support::split;

}  // namespace

TEST(Recording, ThirtySecondsAtTwentyMetresPerSecond) {
    Sandbox box;
    harness::prepare_recording_sandbox(box);
    Receiver rx(box, {"--speed", "20", "--start", "2024-05-01 10:00:00"});
    ASSERT_TRUE(rx.linked());
    Daemon d(box, {}, box.path("sim/bin"));

    ASSERT_TRUE(harness::wait_until([&] { return contains(d.stdout_text(), "Ports Ready"); }, 30s)) << box.log();
    ASSERT_TRUE(harness::wait_until([&] { return contains(box.log(), "Successful GPS Odometer parse read"); }, 30s))
        << box.log();
    // File descriptions that are not plain names are refused over the port.
    ASSERT_TRUE(set_props(R"({"RDSF": "../x"})"));
    ASSERT_TRUE(set_props(R"({"RDSF": "a/b"})"));
    ASSERT_TRUE(set_props(R"({"RDSF": "x\ny"})"));
    ASSERT_TRUE(harness::wait_until(
        [&] {
            const std::string log = box.log();
            return count_of(log, "set_file_description(): refused, the file description must be a plain name") == 2 &&
                   contains(log, "lib_set_value() RDSF: text with a control character refused");
        },
        5s)) << box.log();
    // A German crew: the data file is translated, the English copy is not.
    ASSERT_TRUE(set_props("{\"SLAN\": \"de-DE\", \"RDSI\": 0.05, \"RDSF\": \"Route_9\"}"));
    ASSERT_TRUE(harness::wait_until([&] { return contains(box.log(), "set_data_save_interval_m(0.050000,1)"); }, 15s));
    std::this_thread::sleep_for(2s);   // the language loads within a second

    ASSERT_TRUE(set_props("{\"RCCO\": 2}"));
    ASSERT_TRUE(harness::wait_until(
        [&] { return contains(box.log(), "from Recording_State_Stopped to Recording_State_Active"); }, 15s));
    std::this_thread::sleep_for(30s);
    ASSERT_TRUE(set_props("{\"RCCO\": 0}"));
    ASSERT_TRUE(harness::wait_until([&] { return contains(box.log(), "Data Recording Stopped"); }, 15s)) << box.log();

    const std::string data_dir = box.path("sim/usb/Vantorel_Data");
    // The translators run on the finished file within a writer cycle.
    // Both calls, each a line of their log, awaited: a loaded machine starts them late.
    ASSERT_TRUE(harness::wait_until([&] { return count_of(box.read("sim/translators.log"), "\n") >= 2; }, 30s))
        << box.read("sim/translators.log");
    std::this_thread::sleep_for(500ms);
    const std::vector<std::string> names = files_in(data_dir);
    std::string data_file, en_file, rpm_file;
    for (const std::string& n : names) {
        if (n.rfind("Route_9_", 0) != 0) continue;
        if (n.find("_RPM.csv") != std::string::npos) rpm_file = n;
        else if (n.find("-EN.csv") != std::string::npos) en_file = n;
        else if (n.size() > 4 && n.compare(n.size() - 4, 4, ".csv") == 0) data_file = n;
    }
    ASSERT_FALSE(data_file.empty()) << data_dir;
    for (const std::string& n : names) {   // the recording's files and the translators' output
        if (n == "kml.out" || n == "shape.out") continue;
        EXPECT_EQ(n.rfind("Route_9_", 0), 0u) << n;
    }
    std::vector<std::string> on_stick = files_in(box.path("sim/usb"));
    std::sort(on_stick.begin(), on_stick.end());
    EXPECT_EQ(on_stick, (std::vector<std::string>{"Vantorel_Data", "Vantorel_Log", "Vantorel_Videos"}))
        << "nothing beside the stick's folders";
    ASSERT_FALSE(en_file.empty());
    ASSERT_FALSE(rpm_file.empty());
    EXPECT_EQ(en_file, data_file.substr(0, data_file.size() - 4) + "-EN.csv");

    // The English copy: the Part's header lines, then the records.
    const std::vector<std::string> copy = lines_of(box.read("sim/usb/Vantorel_Data/" + en_file));
    ASSERT_GT(copy.size(), 28u);
    EXPECT_EQ(copy[0], "\xEF\xBB\xBF" "Filename," + en_file);
    const char* const labels[] = {"Record Description,", "Hardware ID,Vantorel Z8", "Firmware Version,1.4123",
                                  "Units,Metric", "Timezone Offset,", "Cal Factor,", "Cal Standard Value,",
                                  "Cal IR Standard Value,", "Calibration Date and Time,", "Stripe Colortype,White",
                                  "Minimum Good Value,", "Minimum Marginal Value-2,", "Minimum Marginal Value-1,",
                                  "Minimum Marginal Value-0,", "Minimum Valid Value,"};
    for (size_t i = 0; i < std::size(labels); ++i)
        EXPECT_EQ(copy[i + 1].rfind(labels[i], 0), 0u) << "line " << i + 2 << ": " << copy[i + 1];
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(copy[16 + i], "Road Condition Label and Type " + std::to_string(i) + ",Condition_" + std::to_string(i) +
                                    ",on-off");
    EXPECT_EQ(copy[26].rfind("Record #,Odometer,Date,Time,Latitude,Longitude,GPS Accuracy,Vehicle Speed,", 0), 0u);
    EXPECT_EQ(split(copy[26], ',').size(), 35u);

    // One record per interval of the odometer: Start, the intervals, Exact.
    std::vector<std::string> records(copy.begin() + 27, copy.end());
    ASSERT_GE(records.size(), 3u);
    for (const std::string& r : records) EXPECT_EQ(split(r, ',').size(), 35u) << r;
    const double start_km = std::stod(split(records.front(), ',')[1]);
    const double stop_km = std::stod(split(records.back(), ',')[1]);
    const double expected = (stop_km - start_km) / 0.05;
    const double normal = static_cast<double>(records.size()) - 2.0;
    EXPECT_GT(stop_km - start_km, 0.4) << "about 600 m in 30 s";
    EXPECT_LE(std::abs(normal - expected), 1.0) << "records " << normal << ", distance / interval " << expected;
    for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(split(records[i], ',')[0], std::to_string(i));

    // The data file holds the same records, with the German texts.
    const std::vector<std::string> data = lines_of(box.read("sim/usb/Vantorel_Data/" + data_file));
    EXPECT_EQ(data.size(), copy.size());
    EXPECT_EQ(data[0].rfind("\xEF\xBB\xBF", 0), 0u);

    // The RPM file: its header line.
    const std::string rpm = box.read("sim/usb/Vantorel_Data/" + rpm_file);
    EXPECT_EQ(rpm.substr(0, 3), "\xEF\xBB\xBF");

    // The translators, once for the finished file, with its path as one
    // argument: the English copy's, since the language is not English.
    const std::vector<std::string> calls = lines_of(box.read("sim/translators.log"));
    ASSERT_EQ(calls.size(), 2u) << box.read("sim/translators.log");
    const std::string full = "/home/debian/USB_Storage/Vantorel_Data/" + en_file;
    bool kml = false, shp = false;
    for (const std::string& c : calls) {
        std::vector<std::string> args;
        std::istringstream in(c);
        std::string a;
        while (std::getline(in, a, '\t')) args.push_back(a);
        if (args[0] == "node") {
            kml = true;
            ASSERT_EQ(args.size(), 6u) << c;
            EXPECT_EQ(args[3], box.path(full.substr(1)));
        } else {
            shp = true;
            ASSERT_EQ(args.size(), 3u) << c;
            EXPECT_EQ(args[2], box.path(full.substr(1)));
        }
    }
    EXPECT_TRUE(kml && shp);

    EXPECT_EQ(d.quit(25s), 0);
}

namespace {

// Starts a recording of simulated data driving at 20 m/s; returns once it runs.
void start_recording(const Sandbox& box, Daemon& d) {
    ASSERT_TRUE(harness::wait_until([&] { return contains(d.stdout_text(), "Ports Ready"); }, 30s)) << box.log();
    ASSERT_TRUE(harness::wait_until([&] { return contains(box.log(), "Successful GPS Odometer parse read"); }, 30s));
    ASSERT_TRUE(set_props("{\"RDSI\": 0.02, \"RCCO\": 2}"));
    ASSERT_TRUE(harness::wait_until(
        [&] { return contains(box.log(), "from Recording_State_Stopped to Recording_State_Active"); }, 15s));
}

// Every line of a data file is whole: the 27 header lines, then records of
// 35 columns, and the file ends with its last line's newline.
void expect_whole_lines(const std::string& text) {
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const std::vector<std::string> lines = lines_of(text);
    ASSERT_GE(lines.size(), 28u);
    for (size_t i = 26; i < lines.size(); ++i) EXPECT_EQ(split(lines[i], ',').size(), 35u) << "line " << i + 1;
}

std::string data_file_of(const Sandbox& box) {
    const std::vector<std::string> names = harness::data_file_names(box);
    return names.empty() ? "" : box.read("sim/usb/Vantorel_Data/" + names.front());
}

}  // namespace

TEST(Recording, PulledStickStopsTheRecordingAndKeepsWhatWasWritten) {
    Sandbox box;
    harness::prepare_recording_sandbox(box);
    Receiver rx(box, {"--speed", "20", "--start", "2024-05-01 10:00:00"});
    Daemon d(box, {}, box.path("sim/bin"));
    start_recording(box, d);
    std::this_thread::sleep_for(6s);
    const std::string before = data_file_of(box);
    expect_whole_lines(before);
    EXPECT_GT(lines_of(before).size(), 27u + 3u) << "records of about 120 m at 20 m intervals";

    ASSERT_EQ(system(("rm -rf '" + box.path("sim/usb") + "'").c_str()), 0);
    ASSERT_TRUE(harness::wait_until(
        [&] {
            return contains(box.log(), "System Message Warning Issued: Collection Stopped, No USB Drive Present");
        },
        5s)) << box.log();
    const std::string log = box.log();
    EXPECT_TRUE(contains(log, "set_data_recording_state() from Recording_State_Active to Recording_State_Stopped"));
    // The closing records could not reach the stick: the writer says so.
    EXPECT_TRUE(harness::wait_until([&] { return contains(box.log(), "Error writing data record to USB drive"); }, 15s));
    EXPECT_EQ(d.quit(25s), 0);
}

namespace {

// The running-time totals file's two values; false while it is missing.
bool read_totals(const Sandbox& box, unsigned* on, unsigned* laser) {
    return sscanf(box.read("home/debian/odometer").c_str(), "TotalOnTime(s) %u TotalLaserTime(s) %u", on, laser) == 2;
}

}  // namespace

// A kill -9 during a recording: every data line is whole, the running-time
// totals of the last minute mark are in their file whole, and the next start
// counts on from them.
TEST(Recording, KilledDaemonLeavesWholeLinesAndItsRunningTotals) {
    Sandbox box;
    harness::prepare_recording_sandbox(box);
    box.write("home/debian/odometer", "TotalOnTime(s) 1000\r\nTotalLaserTime(s) 500\r\n");
    Receiver rx(box, {"--speed", "20", "--start", "2024-05-01 10:00:00"});
    const auto started = std::chrono::steady_clock::now();
    Daemon d(box, {}, box.path("sim/bin"));
    start_recording(box, d);
    std::this_thread::sleep_for(2s);

    // The totals are written at each minute mark; wait for one that counted
    // time of this recording.
    unsigned on = 0, laser = 0;
    ASSERT_TRUE(harness::wait_until([&] { return read_totals(box, &on, &laser) && laser > 500; }, 65s))
        << box.read("home/debian/odometer");
    const auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    d.signal(SIGKILL);
    d.wait_exit(5s);

    expect_whole_lines(data_file_of(box));
    EXPECT_EQ(count_of(d.stdout_text(), "Ports Ready"), 1u) << d.stdout_text();
    EXPECT_EQ(box.read("home/debian/odometer"),
              "TotalOnTime(s) " + std::to_string(on) + "\r\nTotalLaserTime(s) " + std::to_string(laser) + "\r\n");
    EXPECT_GT(on, 1000u);
    EXPECT_LE(on - 1000, static_cast<unsigned>(up.count()) + 1);
    EXPECT_LE(laser - 500, on - 1000) << "laser time counts only while recording";

    // The next start takes the totals up and counts on from them.
    Daemon again(box, {}, box.path("sim/bin"));
    const std::string start_line = "Starting Up: Total System Odometer Time(s)=" + std::to_string(on) +
                                   ", Total Laser Time(s)=" + std::to_string(laser);
    ASSERT_TRUE(harness::wait_until([&] { return contains(box.log(), start_line); }, 15s)) << box.log();
    ASSERT_TRUE(harness::wait_until([&] { return contains(again.stdout_text(), "Ports Ready"); }, 30s));
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(again.quit(25s), 0);
    EXPECT_EQ(count_of(again.stdout_text(), "Ports Ready"), 1u) << again.stdout_text();
    const std::string log = box.log();
    const size_t stop = log.rfind("Shutting Down, Total System Odometer Time(s)=");
    ASSERT_NE(stop, std::string::npos);
    unsigned on_after = 0, laser_after = 0;
    ASSERT_EQ(sscanf(log.c_str() + stop, "Shutting Down, Total System Odometer Time(s)=%u, Total Laser Time(s)=%u",
                     &on_after, &laser_after), 2);
    EXPECT_GE(on_after, on + 2);
    EXPECT_EQ(laser_after, laser) << "no recording in the second run";
}

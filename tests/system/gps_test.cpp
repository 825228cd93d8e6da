// The GPS receiver seen from outside: the daemon against the simulated
// u-blox receiver on a pseudo-terminal (tools/ubx-sim).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "harness.h"
#include "ubx_frames.h"
#include "test_support.h"

using namespace std::chrono_literals;
using harness::Daemon;
using harness::Sandbox;

namespace {

using harness::Receiver;
using test_support::contains;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        if (!l.empty()) out.push_back(l);
    return out;
}

// The set-up frames of a receiver found at 9600 baud, written out from the
// receiver's protocol description: CFG-PRT at the slow speed, the sixteen
// configuration messages, dead reckoning off, and the save.
const std::vector<std::string> kSlowPathFrames = [] {
    std::vector<std::string> f = {
        "B5 62 06 00 14 00 01 00 00 00 D0 08 00 00 00 84 03 00 07 00 03 00 00 00 00 00 84 E8",
    };
    f.insert(f.end(), std::begin(test_support::kConfigurationFrames), std::end(test_support::kConfigurationFrames));
    f.insert(f.end(), {
        "B5 62 06 23 28 00 02 00 4C 66 C0 00 00 00 00 00 05 1C 0C 00 01 00 00 00 00 00 FF 00 00 00 00 00 00 01 00 00 00 "
        "00 00 00 00 00 00 00 00 00 F3 F4",
        "B5 62 06 08 06 00 C8 00 01 00 01 00 DE 6A",
        "B5 62 06 5C 04 00 14 00 00 00 7A 1C",
        "B5 62 06 01 08 00 10 10 00 00 00 00 00 00 2F 93",
        "B5 62 06 01 08 00 10 02 00 00 00 00 00 00 21 31",
        "B5 62 06 09 0D 00 00 00 00 00 FF FF 00 00 00 00 00 00 01 1B A9",
    });
    return f;
}();

std::string log_of(const Sandbox& box) { return box.read("home/debian/templogfile"); }

// Checks the frames of a set-up that ended with `want.back()` against the
// daemon's log and the receiver's record (sim/rx.log). The daemon sends each
// frame once, in order, and goes on when no acknowledgement comes in time.
// A receiver that the machine's load kept from reading for that long may
// still take the frame later, or lose it to the flush before the daemon's
// next frame: a frame the daemon saw no acknowledgement for may be missing
// from the record. Every acknowledged frame is there, and nothing else.
void expect_frames_sent_once_in_order(const Sandbox& box, const std::vector<std::string>& want) {
    std::vector<bool> acknowledged;
    for (const std::string& l : lines(log_of(box))) {
        const size_t at = l.find("GPS ClassId=0x");
        if (at == std::string::npos) continue;
        const size_t k = acknowledged.size();
        if (k < want.size()) {
            char head[48];
            snprintf(head, sizeof head, "GPS ClassId=0x%02lx MessageId=0x%02lx ",
                     strtoul(want[k].substr(6, 2).c_str(), nullptr, 16), strtoul(want[k].substr(9, 2).c_str(), nullptr, 16));
            EXPECT_EQ(l.compare(at, strlen(head), head), 0) << "send " << k << ": " << l;
        }
        acknowledged.push_back(!contains(l, "Not Acknowledged") && contains(l, "Acknowledged, "));
    }
    ASSERT_EQ(acknowledged.size(), want.size()) << log_of(box);

    // The record is complete once the last frame is in it: frames still
    // waiting on the line before it were read or flushed away by then.
    ASSERT_TRUE(harness::wait_until(
        [&] {
            const std::vector<std::string> got = lines(box.read("sim/rx.log"));
            return !got.empty() && got.back() == want.back();
        },
        60s))
        << box.read("sim/rx.log");
    // The record must be the frames sent, in order, less some that were not
    // acknowledged. Two frames in a row may be the same bytes (the speed
    // change is sent at the old speed and again at the new one), so a frame
    // of the record is not simply taken by the first frame sent that equals
    // it: fits[i][j] says whether the record from j on can be the frames
    // sent from i on.
    const std::vector<std::string> got = lines(box.read("sim/rx.log"));
    std::vector<std::vector<char>> fits(want.size() + 1, std::vector<char>(got.size() + 1, 0));
    fits[want.size()][got.size()] = 1;
    for (size_t i = want.size(); i-- > 0;)
        for (size_t j = got.size() + 1; j-- > 0;)
            fits[i][j] = (j < got.size() && got[j] == want[i] && fits[i + 1][j + 1]) || (!acknowledged[i] && fits[i + 1][j]);
    std::string sent;
    for (size_t i = 0; i < want.size(); ++i) sent += (acknowledged[i] ? "acknowledged " : "unanswered   ") + want[i] + "\n";
    EXPECT_TRUE(fits[0][0]) << "the record is not the frames sent, in order, less unanswered ones.\nSent:\n"
                            << sent << "Record:\n"
                            << box.read("sim/rx.log");
}

void quit_and_expect_stop(const Sandbox& box, Daemon& d) {
    EXPECT_EQ(d.quit(25s), 0);
    EXPECT_TRUE(contains(log_of(box), "GPS Thread Stopped")) << log_of(box);
}

}  // namespace

TEST(GpsReceiver, FactoryReceiverIsMovedToFastBaudConfiguredAndGivesTheClock) {
    Sandbox box;
    Receiver rx(box, {"--baud", "9600", "--speed", "20", "--start", "2024-05-01 10:00:00", "--log",
                      box.path("sim/rx.log")});
    ASSERT_TRUE(rx.linked());
    Daemon d(box);

    ASSERT_TRUE(harness::wait_until([&] { return contains(log_of(box), "GPS done initializing"); }, 60s))
        << log_of(box);
    std::string log = log_of(box);
    EXPECT_TRUE(contains(log, "GPS set to slow baud rate")) << log;
    EXPECT_TRUE(contains(log, "GPS found data gap, will now send command to set GPS at fast baud rate. Count=")) << log;
    expect_frames_sent_once_in_order(box, kSlowPathFrames);

    // A valid fix sets the daemon's clock from GPS time, once.
    ASSERT_TRUE(harness::wait_until([&] { return contains(box.read("sim/commands.log"), "date -u -s"); }, 20s));
    const std::string cmds = box.read("sim/commands.log");
    EXPECT_TRUE(contains(cmds, "emulated: date -u -s '2024-05-01 10:00:")) << cmds;
    ASSERT_TRUE(harness::wait_until([&] { return contains(log_of(box), "Successful GPS Odometer parse read"); }, 20s));
    log = log_of(box);
    EXPECT_TRUE(contains(log, "Setting System UTC Time from GPS to 2024-05-01 10:00:")) << log;
    // The switch is logged at the first high-rate message, which may follow
    // the first odometer read.
    EXPECT_TRUE(harness::wait_until(
        [&] { return contains(log_of(box), "GPS Switching to High Navigation Rate Sentence."); }, 20s))
        << log_of(box);
    // The log's own stamps now follow GPS time, the machine's clock does not.
    EXPECT_TRUE(contains(log, "\n2024-05-01 10:00:")) << log;
    EXPECT_GT(time(nullptr), 1767225600);  // 2026-01-01

    quit_and_expect_stop(box, d);
    // Other threads run commands meanwhile (the status log's USB check while no stick is in).
    EXPECT_EQ(test_support::count_of(box.read("sim/commands.log"), "date -u -s"), 1u) << "no second clock step";
}

TEST(GpsReceiver, SilentReceiverEndsTheSetUpWithinItsBoundAndNothingSpins) {
    Sandbox box;
    Receiver rx(box, {"--silent"});
    ASSERT_TRUE(rx.linked());
    Daemon d(box);

    ASSERT_TRUE(harness::wait_until([&] { return contains(log_of(box), "GPS Thread Started"); }, 30s)) << log_of(box);
    // The set-up's bound: about 7 s without any answer.
    ASSERT_TRUE(harness::wait_until(
        [&] { return contains(log_of(box), "GPS receiver did not answer, set-up will be tried again"); }, 16s))
        << log_of(box);
    const std::string log = log_of(box);
    EXPECT_TRUE(contains(log, "GPS NavPVT Sentence Not Found")) << log;
    EXPECT_TRUE(contains(log, "GPS ClassId=0x06 MessageId=0x09 No Response 0 Bytes_Read")) << log;
    EXPECT_FALSE(contains(log, "GPS done initializing\n") && contains(log, "Acknowledged")) << log;

    // The thread now waits for the receiver without using the processor.
    const double cpu0 = harness::cpu_seconds(d.pid(), "vrel_gps");
    ASSERT_GE(cpu0, 0.0);
    std::this_thread::sleep_for(2s);
    EXPECT_LT(harness::cpu_seconds(d.pid(), "vrel_gps") - cpu0, 0.1);

    quit_and_expect_stop(box, d);
}

TEST(GpsReceiver, NoReceiverDeviceAtAll) {
    Sandbox box;
    Daemon d(box);
    ASSERT_TRUE(harness::wait_until(
        [&] { return contains(log_of(box), "GPS receiver did not answer, set-up will be tried again"); }, 25s))
        << log_of(box);
    const double cpu0 = harness::cpu_seconds(d.pid(), "vrel_gps");
    ASSERT_GE(cpu0, 0.0);
    std::this_thread::sleep_for(2s);
    EXPECT_LT(harness::cpu_seconds(d.pid(), "vrel_gps") - cpu0, 0.1);
    quit_and_expect_stop(box, d);
}

// Dead reckoning switched on in the settings file: the five messages go out
// at start, at the port's start-up speed, and again inside the set-up; reading
// the file changes neither the file nor the system zone.
TEST(GpsReceiver, DeadReckoningFromTheSettingsFile) {
    Sandbox box;
    mkdir(box.path("home/debian/config_files").c_str(), 0700);
    box.write("home/debian/config_files/gps_settings.txt", "GOFF 2\nGDRK 1\nGEST 0\n");
    Receiver rx(box, {"--baud", "9600", "--log", box.path("sim/rx.log")});
    ASSERT_TRUE(rx.linked());
    Daemon d(box);
    ASSERT_TRUE(harness::wait_until([&] { return contains(log_of(box), "GPS done initializing"); }, 60s))
        << log_of(box);

    const char* const dr_on[] = {
        "B5 62 06 23 28 00 02 00 4C 66 C0 00 00 00 00 00 05 1C 0C 00 01 00 00 00 00 00 FF 00 00 00 00 00 00 01 00 "
        "00 00 00 00 00 00 00 00 00 00 01 F4 F5",
        "B5 62 06 08 06 00 E8 03 01 00 01 00 01 39",
        "B5 62 06 5C 04 00 00 00 00 00 66 CC",
        "B5 62 06 01 08 00 10 10 00 01 00 00 00 00 30 98",
        "B5 62 06 01 08 00 10 02 00 01 00 00 00 00 22 36",
    };
    std::vector<std::string> want(std::begin(dr_on), std::end(dr_on));
    want.insert(want.end(), std::begin(kSlowPathFrames), std::begin(kSlowPathFrames) + 17);
    want.insert(want.end(), std::begin(dr_on), std::end(dr_on));
    want.push_back(kSlowPathFrames[22]);
    expect_frames_sent_once_in_order(box, want);

    EXPECT_EQ(box.read("home/debian/config_files/gps_settings.txt"), "GOFF 2\nGDRK 1\nGEST 0\n");
    EXPECT_FALSE(contains(box.read("sim/commands.log"), "cp ")) << box.read("sim/commands.log");
    quit_and_expect_stop(box, d);
}

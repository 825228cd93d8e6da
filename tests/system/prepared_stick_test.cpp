// A prepared stick, seen from outside: its folders and files are symbolic
// links to a folder elsewhere on the unit. Nothing the daemon writes or
// copies goes through them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "test_support.h"

using namespace std::chrono_literals;
using harness::Daemon;
using harness::Sandbox;
using harness::wait_until;
using test_support::contains;

namespace {

// Every file below a folder, with its bytes.
std::map<std::string, std::string> contents_below(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        out[e.path().string()] = e.is_regular_file() ? test_support::read_file(e.path()) : "(folder)";
    return out;
}

}  // namespace

// The stick comes in after the start (so no start-up rotation moves the
// links away): its data and videos folders lead outside, and in its log
// folder the log, the status log and an older log lead to files outside.
// A recording started on it stops with the message, a log line names the
// refused link, and after the shutdown nothing outside has changed nor was
// copied to on-board storage.
TEST(PreparedStick, LinksOnTheStickTakeNothingOutsideAndStopTheRecording) {
    Sandbox box;
    harness::prepare_recording_sandbox(box);
    rmdir(box.path("sim/usb").c_str());
    const std::string outside = box.path("sim/outside");
    for (const char* dir : {"sim/outside", "sim/outside/data", "sim/outside/videos", "sim/outside/log"})
        mkdir(box.path(dir).c_str(), 0755);
    box.write("sim/outside/log/logfile", "a log outside the stick\n");
    box.write("sim/outside/log/status", "a status outside the stick\n");
    box.write("sim/outside/log/secret", "on-board secret\n");
    const auto before = contents_below(outside);
    box.write("sim/mmc.free_kb", "1000000");   // room for the shutdown copy

    harness::Receiver rx(box, {"--speed", "20", "--start", "2024-05-01 10:00:00"});
    ASSERT_TRUE(rx.linked());
    Daemon d(box, {}, box.path("sim/bin"));
    const std::string onboard_log = "home/debian/templogfile";
    ASSERT_TRUE(wait_until([&] { return contains(d.stdout_text(), "Ports Ready"); }, 30s)) << box.read(onboard_log);
    ASSERT_TRUE(wait_until([&] { return contains(box.read(onboard_log), "No USB Memory Found"); }, 30s));
    ASSERT_TRUE(harness::set_props(R"({"SSUR": 300})"));   // a status row every 200 ms

    // The prepared stick, made beside and put in whole.
    const std::string stick = box.path("sim/usb.new");
    mkdir(stick.c_str(), 0755);
    mkdir((stick + "/Vantorel_Log").c_str(), 0755);
    const std::pair<const char*, std::string> links[] = {
        {"Vantorel_Data", outside + "/data"},
        {"Vantorel_Videos", outside + "/videos"},
        {"Vantorel_Log/logfile", outside + "/log/logfile"},
        {"Vantorel_Log/status", outside + "/log/status"},
        {"Vantorel_Log/logfile_01", outside + "/log/secret"},
    };
    for (const auto& [at, to] : links) ASSERT_EQ(symlink(to.c_str(), (stick + "/" + at).c_str()), 0) << at;
    ASSERT_EQ(rename(stick.c_str(), box.path("sim/usb").c_str()), 0);
    ASSERT_TRUE(wait_until([&] { return contains(box.read(onboard_log), "USB drive found"); }, 10s));
    EXPECT_TRUE(wait_until(
        [&] {
            return contains(box.read(onboard_log),
                            "USB drive cannot be written: /home/debian/USB_Storage/Vantorel_Videos is a symbolic link");
        },
        5s))
        << box.read(onboard_log);

    ASSERT_TRUE(wait_until([&] { return contains(box.read(onboard_log), "Successful GPS Odometer parse read"); }, 30s));
    ASSERT_TRUE(harness::set_props(R"({"RDSI": 0.02, "RCCO": 2})"));
    ASSERT_TRUE(wait_until(
        [&] {
            return contains(box.read(onboard_log),
                            "System Message Error Issued: Collection Stopped, USB Drive Cannot Be Written");
        },
        10s))
        << box.read(onboard_log);
    EXPECT_EQ(harness::get_value("RCCO"), "0");
    EXPECT_EQ(d.quit(25s), 0);

    EXPECT_EQ(contents_below(outside), before);
    const std::string forensics = box.path("home/debian/Logfiles_Forensics");
    for (const auto& [path, text] : contents_below(box.path("home/debian")))
        EXPECT_NE(text, "on-board secret\n") << path;
    EXPECT_TRUE(contains(box.read(onboard_log), "Finished forensics logfile and statusfile copy")) << forensics;
}

// Named pipes on the stick where the daemon opens files: the replay file
// (read by the GPS thread, never by the set port's thread) and an older
// log, which the shutdown copies on board. No thread waits on them: a write
// after the switch to replay is applied at once, the switch is refused with
// a log line, and the daemon stops in order.
TEST(PreparedStick, NamedPipesAtTheReplayFileAndAnOlderLogHoldNothingUp) {
    Sandbox box;
    mkdir(box.path("home/debian/config_files").c_str(), 0700);
    mkdir(box.path("sim/usb").c_str(), 0755);
    mkdir(box.path("sim/usb/Vantorel_Log").c_str(), 0755);
    box.write("sim/usb/Vantorel_Log/logfile", "the log of an earlier run\n");
    // The start-up rotation moves them on: logfile_01 and logfile_02.
    ASSERT_EQ(mkfifo(box.path("sim/usb/Vantorel_Log/logfile_01").c_str(), 0666), 0);
    ASSERT_EQ(mkfifo(box.path("sim/usb/Vantorel_Log/drive.ubx").c_str(), 0666), 0);
    box.write("sim/mmc.free_kb", "1000000");   // room for the shutdown copy
    harness::Receiver rx(box, {"--baud", "230400", "--configured", "--speed", "20", "--start", "2024-05-01 10:00:00"});
    ASSERT_TRUE(rx.linked());
    Daemon d(box);
    ASSERT_TRUE(wait_until([&] { return contains(d.stdout_text(), "Ports Ready"); }, 30s)) << box.log();

    ASSERT_TRUE(harness::set_props(R"({"GSFN": "drive", "SSGP": 2})"));
    ASSERT_TRUE(harness::set_props(R"({"GSFN": "after"})"));
    const auto asked = std::chrono::steady_clock::now();
    const std::string settings = "home/debian/config_files/gpssim_settings.txt";
    ASSERT_TRUE(wait_until([&] { return box.read(settings) == "SSGP 0\nGSFN after\n"; }, 3s)) << box.read(settings);
    const double applied_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    RecordProperty("write_after_replay_switch_applied_ms", static_cast<int>(applied_s * 1000));
    ASSERT_TRUE(wait_until(
        [&] {
            return contains(box.log(), "USB drive cannot be written: /home/debian/USB_Storage/Vantorel_Log/drive.ubx "
                                       "is not a regular file, refused");
        },
        60s))
        << box.log();
    EXPECT_EQ(harness::get_value("SSGP"), "0");

    const auto stop = std::chrono::steady_clock::now();
    EXPECT_EQ(d.quit(25s), 0);
    const double stop_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - stop).count();
    RecordProperty("ordered_stop_ms", static_cast<int>(stop_s * 1000));
    EXPECT_TRUE(contains(d.stdout_text(), "Vantorel Stopped"));
    const std::string log = box.log();
    EXPECT_TRUE(contains(log, "Forensics copy of /home/debian/USB_Storage/Vantorel_Log/logfile_02 failed")) << log;
    EXPECT_TRUE(contains(log, "Finished forensics logfile and statusfile copy")) << log;
    EXPECT_EQ(box.read("home/debian/Logfiles_Forensics/logfile_01"), "the log of an earlier run\n");
    struct stat st;
    EXPECT_TRUE(lstat(box.path("sim/usb/Vantorel_Log/drive.ubx").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
    std::printf("write after SSGP 2 applied in %.0f ms; ordered stop took %.1f s\n", applied_s * 1000, stop_s);
}

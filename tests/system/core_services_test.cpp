// Unit identity, serial ports, the USB stick, firmware staging and the
// start-up message of the running daemon, seen from outside.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "harness.h"
#include "pty_link.h"
#include "test_support.h"

using namespace std::chrono_literals;
using harness::Daemon;
using harness::Sandbox;
using test_support::LinkedPty;
using test_support::expect_line_settings;

namespace {

const char* const kStartLine = "Starting Vantorel Library Software Version 1.4123";

bool quit_and_wait(Daemon& d) { return d.quit(20s) == 0; }

// A firmware package "<name>.zip" at the top of the stick whose update.bin
// unpacks to `bytes` zero bytes (zipped from a sparse file made here, which
// goes again once zipped).
bool stage_zeros_package(const Sandbox& box, const std::string& name, off_t bytes) {
    mkdir(box.path("sim/usb").c_str(), 0755);
    mkdir(box.path("sim/zeros").c_str(), 0755);
    const std::string member = box.path("sim/zeros/update.bin");
    box.write("sim/zeros/update.bin", "");
    if (truncate(member.c_str(), bytes) != 0) return false;
    const std::string zip = box.path("sim/usb") + "/" + name + ".zip";
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (chdir(box.path("sim/zeros").c_str()) == 0)
            execlp("zip", "zip", "-q", "-1", zip.c_str(), "update.bin", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    const bool made = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    unlink(member.c_str());
    return made;
}

// Whether an unzip process works in this sandbox (its command line names it).
bool unzip_runs_in(const Sandbox& box) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return false;
    bool found = false;
    while (struct dirent* e = readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        FILE* f = fopen((std::string("/proc/") + e->d_name + "/cmdline").c_str(), "r");
        if (f == nullptr) continue;
        char buf[4096];
        const std::string cmdline(buf, fread(buf, 1, sizeof buf, f));
        fclose(f);
        if (cmdline.rfind("unzip", 0) == 0 && cmdline.find(box.dir()) != std::string::npos) found = true;
    }
    closedir(proc);
    return found;
}

}  // namespace

// Two starts on one sandbox with a stick: a dualie, then a colour unit.
TEST(CoreServices, StickIdentityAndSerialPortsOverTwoStarts) {
    Sandbox box;
    mkdir(box.path("sim/usb").c_str(), 0755);
    mkdir(box.path("home/debian/config_files").c_str(), 0700);
    box.write("home/debian/config_files/hardware_settings.txt", "SNCH 2\n");
    box.write("home/debian/config_files/serial_number.txt", "VR2044\r\n");
    LinkedPty lasers(box.path("dev/ttyO4"));
    LinkedPty gps(box.path("dev/ttyO5"));
    ASSERT_GE(lasers.master, 0);
    ASSERT_GE(gps.master, 0);
    const std::string stick_log = "sim/usb/Vantorel_Log/logfile";
    {
        Daemon d(box);
        ASSERT_TRUE(harness::wait_until([&] { return box.read(stick_log).find(kStartLine) != std::string::npos; }, 15s))
            << box.read(stick_log) << box.read("home/debian/templogfile");
        std::string log = box.read(stick_log);
        EXPECT_NE(log.find("System Message Information Issued: Dualie Vantorel OK"), std::string::npos) << log;
        EXPECT_NE(log.find("current serial_number:VR2044\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("USB drive found"), std::string::npos) << log;
        EXPECT_EQ(log.find("No USB Memory Found"), std::string::npos) << log;
        EXPECT_EQ(box.read("home/debian/templogfile").find(kStartLine), std::string::npos);
        for (const char* folder : {"Vantorel_Videos", "Vantorel_Data", "Vantorel_Log"})
            EXPECT_TRUE(box.exists(std::string("sim/usb/") + folder)) << folder;
        EXPECT_EQ(box.read("sim/usb/Vantorel_Log/config_files_bak/hardware_settings.txt"), "SNCH 2\n");
        EXPECT_EQ(box.read("sim/usb/Vantorel_Log/config_files_bak/serial_number.txt"), "VR2044\r\n");

        expect_line_settings(lasers.master, B115200, 0, 1, "ttyO4");
        // The receiver's port opens at 9600 baud; the GPS set-up then moves
        // it to 230400 baud with one-character blocking reads.
        ASSERT_TRUE(harness::wait_until([&] {
            return box.read(stick_log).find("GPS setting up serial port parameters for fast baud rate") !=
                   std::string::npos;
        }, 20s)) << box.read(stick_log);
        expect_line_settings(gps.master, B230400, 1, 0, "ttyO5");
        ASSERT_TRUE(quit_and_wait(d));
    }

    box.write("home/debian/config_files/hardware_settings.txt", "SNCH 3\n");
    {
        Daemon d(box);
        // Once the first run's log is archived, a start line in the log is
        // this run's.
        ASSERT_TRUE(harness::wait_until([&] { return box.exists("sim/usb/Vantorel_Log/logfile_01") &&
                                                     box.read(stick_log).find(kStartLine) != std::string::npos; }, 15s))
            << box.read(stick_log);
        EXPECT_NE(box.read(stick_log).find("System Message Information Issued: Color Vantorel OK"), std::string::npos);
        // The first run's log was archived; the backup was replaced, not nested.
        EXPECT_NE(box.read("sim/usb/Vantorel_Log/logfile_01").find("Dualie Vantorel OK"), std::string::npos);
        EXPECT_EQ(box.read("sim/usb/Vantorel_Log/config_files_bak/hardware_settings.txt"), "SNCH 3\n");
        EXPECT_FALSE(box.exists("sim/usb/Vantorel_Log/config_files_bak/config_files"));
        ASSERT_TRUE(quit_and_wait(d));
    }
}

// A long unpacking (1.5 GB of zeros) holds up neither the stick check nor
// the stop. The stick pulled during it is noticed as always (SMEM reads
// "None"), the unpacking ends with "Firmware Update Failed" and nothing
// staged, and the stick put back is found. A stop during the next one ends
// it: once the daemon has exited, no unzip runs and nothing of it is on
// board; the package staged before stays.
TEST(CoreServices, FirmwareUnpackingEndsWithAPulledStickAndWithTheStop) {
    Sandbox box;
    ASSERT_TRUE(stage_zeros_package(box, "big", 1500000000));
    mkdir(box.path("home/debian/Firmware_Update").c_str(), 0755);
    box.write("home/debian/Firmware_Update/staged_before", "old package\n");
    const std::string none = "\"None      \"";
    const auto unpacking = [&] { return box.exists("home/debian/Firmware_Update.new/update.bin"); };
    const auto nothing_half_staged = [&] {
        return !box.exists("home/debian/Firmware_Update.new") && !box.exists("home/debian/Firmware_Update.zip") &&
               !box.exists("home/debian/Firmware_Update.zip.tmp") &&
               box.read("home/debian/Firmware_Update/staged_before") == "old package\n";
    };
    const auto seconds_since = [](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    };
    Daemon d(box);
    ASSERT_TRUE(harness::wait_until([&] { return test_support::contains(d.stdout_text(), "Ports Ready"); }, 30s));
    ASSERT_TRUE(harness::wait_until([&] { return harness::get_value("SMEM").find("MB") != std::string::npos; }, 10s));

    ASSERT_TRUE(harness::set_props(R"({"SFWU": "big"})"));
    ASSERT_TRUE(harness::wait_until(unpacking, 30s)) << box.log();
    box.write("sim/scene.txt", "stick out\n");
    auto t = std::chrono::steady_clock::now();
    ASSERT_TRUE(harness::wait_until([&] { return harness::get_value("SMEM") == none; }, 20s)) << box.log();
    printf("SMEM read None %.2f s after the pull\n", seconds_since(t));
    EXPECT_TRUE(harness::wait_until([&] { return !unzip_runs_in(box) && nothing_half_staged(); }, 10s)) << box.log();
    EXPECT_TRUE(harness::wait_until([&] {
        return test_support::contains(box.log(), "System Message Warning Issued: Firmware Update Failed");
    }, 10s)) << box.log();
    box.write("sim/scene.txt", "stick in\n");
    t = std::chrono::steady_clock::now();
    ASSERT_TRUE(harness::wait_until([&] { return harness::get_value("SMEM").find("MB") != std::string::npos; }, 20s));
    printf("SMEM read a size %.2f s after the stick was put back\n", seconds_since(t));

    ASSERT_TRUE(harness::set_props(R"({"SFWU": "big"})"));
    ASSERT_TRUE(harness::wait_until(unpacking, 30s)) << box.log();
    t = std::chrono::steady_clock::now();
    ASSERT_EQ(d.quit(60s), 0);
    printf("the daemon exited %.2f s after quit\n", seconds_since(t));
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(unzip_runs_in(box));
    EXPECT_TRUE(nothing_half_staged());
    const std::string log = box.log();
    EXPECT_TRUE(test_support::contains(log, "Firmware Update ended: the USB drive was removed, nothing staged")) << log;
    EXPECT_TRUE(test_support::contains(log, "Firmware Update ended by the stop, nothing staged")) << log;
    EXPECT_FALSE(test_support::contains(log, "Firmware Update OK")) << log;
}

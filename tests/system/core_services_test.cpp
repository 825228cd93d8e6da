// Unit identity, serial ports, the USB stick and the start-up message of the
// running daemon, seen from outside.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "pty_link.h"

using namespace std::chrono_literals;
using harness::Daemon;
using harness::Sandbox;
using test_support::LinkedPty;
using test_support::expect_line_settings;

namespace {

const char* const kStartLine = "Starting Vantorel Library Software Version 1.4123";

bool quit_and_wait(Daemon& d) { return d.quit(20s) == 0; }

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

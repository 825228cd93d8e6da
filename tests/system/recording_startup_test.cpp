// Data recording at the daemon's start-up, seen from outside: the road
// settings are read (and written with their defaults when missing) and the
// writer thread runs.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

#include "harness.h"

using namespace std::chrono_literals;
using harness::Daemon;
using harness::Sandbox;

TEST(RecordingStartup, RoadSettingsAreReadAndTheWriterRuns) {
    Sandbox box;
    mkdir(box.path("sim/usb").c_str(), 0755);   // the stick is in: the log goes to it
    Daemon d(box, {}, box.path("sim/bin"));
    const std::string log = "sim/usb/Vantorel_Log/logfile";
    ASSERT_TRUE(harness::wait_until(
        [&] { return box.read(log).find("Data Writing Thread Started, PID=") != std::string::npos; }, 20s))
        << box.read(log) << box.read("home/debian/templogfile");
    EXPECT_NE(harness::thread_names(d.pid()).find("vrel_writing"), std::string::npos);

    std::string road = box.read("home/debian/config_files/road_settings.txt");
    EXPECT_EQ(road.substr(0, 29), "ACL0 Condition_0\nACM0 0\nACL1 ") << road;
    EXPECT_NE(road.find("ACL9 Condition_9\nACM9 0\n"), std::string::npos) << road;

    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(15s), 0);
}

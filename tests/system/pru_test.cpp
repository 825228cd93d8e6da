// The PRU runtime in the running daemon: the start-up waits for the PRUs,
// the per-scan thread runs, and the shutdown stops the PRUs in order.
#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>

#include "harness.h"

using namespace std::chrono_literals;
using harness::Daemon;
using harness::Sandbox;

// With the stick inserted the start-up's USB check finds it at once (without
// one it tries five times a second apart before the threads start).
TEST(DaemonPru, PruIsReadyAndStopsCleanlyOnQuit) {
    Sandbox box;
    mkdir(box.path("sim/usb").c_str(), 0755);
    const std::string log_file = "sim/usb/Vantorel_Log/logfile";
    Daemon d(box);
    // Bounded for a hang only: how soon it comes is a benchmark's matter.
    ASSERT_TRUE(harness::wait_until([&] { return box.read(log_file).find("PRU is ready") != std::string::npos; }, 30s))
        << box.read(log_file);

    std::string log = box.read(log_file);
    const size_t waiting = log.find("Waiting for PRU to become Ready");
    const size_t pru = log.find("PRU Thread Started, PID=");
    const size_t pru0 = log.find("PRU0 Thread Started, PID=");
    const size_t ready = log.find("PRU is ready");
    EXPECT_TRUE(waiting < ready && pru < pru0 && pru0 < ready) << log;
    EXPECT_NE(box.read("sim/commands.log").find("emulated: renice -7 -p "), std::string::npos);

    EXPECT_EQ(d.quit(20s), 0);
    log = box.read(log_file);
    const size_t stopping = log.find("********Stopping Vantorel with Signal = 2");
    const size_t pru_down = log.find("Wow, even the PRUs are shutdown now");
    const size_t done = log.find("Done Shutting Down, Terminating");
    EXPECT_TRUE(stopping < pru_down && pru_down < done && done != std::string::npos) << log;
    EXPECT_NE(log.find("PRU0 Thread Stopped"), std::string::npos) << log;
}

TEST(DaemonPru, MissingProgramFilesStillReachReadyAndStop) {
    Sandbox box;
    box.remove("home/debian/prucode0.bin");
    box.remove("home/debian/prucode1.bin");
    Daemon d(box);
    ASSERT_TRUE(harness::wait_until([&] { return box.read("home/debian/templogfile").find("PRU is ready") != std::string::npos; }, 30s));
    EXPECT_EQ(d.quit(20s), 0);
    EXPECT_NE(box.read("home/debian/templogfile").find("Wow, even the PRUs are shutdown now"), std::string::npos);
}

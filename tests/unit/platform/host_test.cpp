/*
 * Tests of the host layer that lets the daemon run off its board. The sandbox root comes from an
 * environment variable, and instrument paths are mapped under it. Commands are run, emulated or
 * refused, and each outcome goes to the sandbox's commands.log. A clock offset is seen only
 * through host_realtime. Emulated GPIO banks keep directions, levels and a timed trace. The path
 * and command tests need test_support::make_sandbox first, and the GPIO test needs bbbio_reset
 * first, so that no earlier test's state remains.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sys/stat.h>

#include "platform/bbbio.h"
#include "platform/host.h"
#include "test_support.h"

namespace {

TEST(Root, RefusesUnsetEmptyAndSlash) {
    // Every one of these values fails init: the empty string, a bare root written with one or two
    // slashes, and a path that does not exist.
    for (const char* value : {"", "/", "//", "/no/such/vantorel/root"}) {
        setenv("VANTOREL_ROOT", value, 1);
        EXPECT_EQ(host_root_init(), -1) << value;
    }
    // Unset only after the loop, so the last call checks a missing variable rather than the
    // leftover path that does not exist.
    unsetenv("VANTOREL_ROOT");
    EXPECT_EQ(host_root_init(), -1);
}

TEST(Root, MapsInstrumentPathsIntoTheSandbox) {
    std::string root = test_support::make_sandbox();
    EXPECT_EQ(host_path("/home/debian/templogfile"), root + "/home/debian/templogfile");
    // A relative name passes through unmapped.
    EXPECT_EQ(host_path("relative/name"), "relative/name");
}

TEST(Commands, FileCommandsRunInTheSandboxMachineCommandsAreEmulated) {
    std::string root = test_support::make_sandbox();
    EXPECT_EQ(run_command({"mkdir", "/home/debian/newdir"}), 0);
    EXPECT_TRUE(test_support::file_exists(root + "/home/debian/newdir"));
    // The status 1 is test's own answer for a missing directory, so the command really ran inside
    // the sandbox.
    EXPECT_EQ(run_command({"test", "-d", "/home/debian/nothere"}), 1);

    // Never run: each would act on the machine.
    EXPECT_EQ(run_command({"sudo", "renice", "-2", "-p", "1"}), 0);
    EXPECT_EQ(run_command({"systemctl", "restart", "vantorel.service"}), 0);
    // Refused: unknown programs, relative paths, paths that climb out.
    EXPECT_EQ(run_command({"sh", "-c", "true"}), 127);
    EXPECT_EQ(run_command({"rm", "-r", "relative"}), 127);
    // The path begins under /home, but its ".." steps would leave the sandbox.
    EXPECT_EQ(run_command({"rm", "-r", "/home/../../etc"}), 127);

    // The log keeps call order, and each line is prefixed with what was done to the command.
    std::string log = test_support::read_file(root + "/sim/commands.log");
    EXPECT_EQ(log,
              "run: mkdir /home/debian/newdir\n"
              "run: test -d /home/debian/nothere\n"
              "emulated: sudo renice -2 -p 1\n"
              "emulated: systemctl restart vantorel.service\n"
              "refused: sh -c true\n"
              "refused: rm -r relative\n"
              "refused: rm -r /home/../../etc\n");
}

TEST(Clock, OffsetMovesOnlyTheDaemonsView) {
    test_support::make_sandbox();
    struct timespec before;
    clock_gettime(CLOCK_REALTIME, &before);
    host_set_clock_offset(3600.0);
    struct timespec seen = host_realtime();
    // The 2 s tolerance covers the time between the two reads and a second boundary falling
    // between them.
    EXPECT_NEAR(static_cast<double>(seen.tv_sec - before.tv_sec), 3600.0, 2.0);
    // After a NaN the offset stays at 3600 s, as the next check shows.
    host_set_clock_offset(std::nan(""));   // ignored
    EXPECT_NEAR(static_cast<double>(host_realtime().tv_sec - before.tv_sec), 3600.0, 2.0);
    host_set_clock_offset(0);
    struct timespec machine;
    clock_gettime(CLOCK_REALTIME, &machine);
    // With the offset back at 0, the machine's own clock is still within 2 s of the first read, so
    // the offset never moved it.
    EXPECT_NEAR(static_cast<double>(machine.tv_sec - before.tv_sec), 0.0, 2.0);
}

TEST(Gpio, RegistersKeepDirectionsLevelsAndATimedTrace) {
    bbbio_reset();
    BBBIO_sys_Enable_GPIO(BBBIO_GPIO2);
    BBBIO_GPIO_set_dir(BBBIO_GPIO2, 0, 0x02030078u);
    // The second mask makes bits inputs and the third makes them outputs: 0x02030078 with bit 0x08
    // cleared gives 0x02030070.
    BBBIO_GPIO_set_dir(BBBIO_GPIO2, 0x00000008u, 0);   // one bit back to input
    EXPECT_EQ(bbbio_direction_outputs(BBBIO_GPIO2), 0x02030070u);
    EXPECT_TRUE(bbbio_enabled(BBBIO_GPIO2));
    EXPECT_FALSE(bbbio_enabled(BBBIO_GPIO3));
    BBBIO_GPIO_high(BBBIO_GPIO2, 0x20000);
    EXPECT_EQ(BBBIO_GPIO_get(BBBIO_GPIO2, 0x20000), 0x20000u);
    BBBIO_GPIO_low(BBBIO_GPIO2, 0x20000);
    EXPECT_EQ(BBBIO_GPIO_get(BBBIO_GPIO2, 0x20000), 0u);
    // This call leaves no entry in the trace, which still holds four.
    BBBIO_GPIO_high(7, 1);   // no such bank: ignored

    auto trace = bbbio_trace();
    ASSERT_EQ(trace.size(), 4u);
    // The high and low writes are the last two entries, kind 1 then 0, with time stamps that never
    // go back.
    EXPECT_EQ(trace[2].kind, 1);
    EXPECT_EQ(trace[3].kind, 0);
    EXPECT_LE(trace[2].t_us, trace[3].t_us);
}

}  // namespace

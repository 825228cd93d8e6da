#include <gtest/gtest.h>

#include <vector>

#include "core/general_things.h"
#include "platform/bbbio.h"
#include "test_support.h"

namespace {

// Drives the tick with synthetic 10 ms stamps, so minutes pass at once.
class Housekeeping : public ::testing::Test {
protected:
    void SetUp() override {
        root = test_support::make_sandbox();
        bbbio_reset();
        flashers(1);
    }
    void start(time_t seconds) {
        now = {seconds, 0};
        general_things_start(now);
    }
    // Runs whole seconds of ticks in one recording state.
    void run_seconds(int seconds, int recording_state, int ports_ready = 0) {
        for (int s = 0; s < seconds; ++s)
            for (int t = 0; t < 100; ++t) {
                general_things_tick(now, recording_state, ports_ready);
                now.tv_nsec += 10000000L;
                if (now.tv_nsec >= 1000000000L) {
                    now.tv_nsec = 0;
                    now.tv_sec += 1;
                }
            }
    }
    // Levels the flasher was driven to, in order.
    std::vector<int> flasher_events() {
        std::vector<int> out;
        for (const auto& e : bbbio_trace())
            if (e.bank == BBBIO_GPIO0 && e.mask == 0x400) out.push_back(e.kind);
        return out;
    }
    std::string root;
    struct timespec now{};
};

TEST_F(Housekeeping, TotalsWrittenAtTheMinuteMark) {
    test_support::write_file(root + "/home/debian/odometer", "TotalOnTime(s) 1000\r\nTotalLaserTime(s) 200\r\n");
    start(6000 - 45);      // the minute mark comes 45 s after the start
    run_seconds(25, 0);
    run_seconds(20, 2);    // 20 s recording (laser time)
    run_seconds(1, 0);     // tick 0 of second 6000 writes the file
    EXPECT_EQ(test_support::read_file(root + "/home/debian/odometer"), "TotalOnTime(s) 1045\r\nTotalLaserTime(s) 220\r\n");
    EXPECT_EQ(get_program_uptime(), 45u);
}

TEST_F(Housekeeping, MissingTotalsStartAtZero) {
    uint32_t on = 7, laser = 7;
    read_odometer_total_time(&on, &laser);
    EXPECT_EQ(on, 0u);
    EXPECT_EQ(laser, 0u);
}

TEST_F(Housekeeping, FlasherPatternFollowsTheRecordingState) {
    const struct {
        int state;
        std::vector<int> levels;   // one second, starting from a fresh module state
    } cases[] = {
        {2, {0, 1, 0, 1}},          // active: toggles every 250 ms
        {0, {0, 1}},                // stopped: every 500 ms (the toggle carries on from above)
        {1, {0, 1, 0, 0, 1, 0}},    // paused: toggles at 3, 28, 53, 78; forced low at 63, 88
    };
    start(100);
    for (const auto& c : cases) {
        bbbio_reset();
        run_seconds(1, c.state);
        EXPECT_EQ(flasher_events(), c.levels) << "state " << c.state;
    }
}

TEST_F(Housekeeping, DisabledFlasherStaysLow) {
    start(100);
    flashers(0);
    run_seconds(2, 2);
    for (int level : flasher_events()) EXPECT_EQ(level, 0);
    EXPECT_EQ(flasher_events().size(), 8u);
}

TEST_F(Housekeeping, HeartbeatAndPortsReadyOnce) {
    start(100);
    testing::internal::CaptureStdout();
    run_seconds(1, 0, 0);
    run_seconds(2, 0, 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Ports Ready\n");
    int toggles = 0;
    int expected = 0;   // the first toggle drives it low
    for (const auto& e : bbbio_trace()) {
        if (e.bank != BBBIO_GPIO2 || e.mask != 0x20000) continue;
        EXPECT_EQ(e.kind, expected);
        expected = 1 - expected;
        ++toggles;
    }
    EXPECT_EQ(toggles, 30);   // 100 ms high, 100 ms low for 3 s
}

}  // namespace

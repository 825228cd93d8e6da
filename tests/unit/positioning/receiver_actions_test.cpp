// What the JSON set port asks of the receiver (set-up, factory reset,
// dead-reckoning switch), handed to the GPS thread: the order the receiver
// sees, one run per kind pending, and the dead-reckoning setting stored at
// once. The simulated receiver (tools/ubx-sim) records every frame it took.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/common.h"
#include "core/conf_hardware.h"
#include "positioning/gps.h"
#include "positioning/gps_sim.h"
#include "positioning/ubx.h"
#include "test_support.h"

namespace {

template <typename F>
bool wait_for(F cond, double seconds) {
    const double end = timespec_to_double(monotonic_now()) + seconds;
    while (timespec_to_double(monotonic_now()) < end) {
        if (cond()) return true;
        usleep(20000);
    }
    return cond();
}

// The receiver's record reduced to the actions it shows: "S" a set-up (its
// CFG-NAV5), "D+" / "D-" a dead-reckoning switch on / off (CFG-NAVX5 with
// useAdr 1 / 0, also sent inside a set-up), "F" the revert to factory
// settings (CFG-CFG clearing everything).
std::string actions_seen(const std::string& rx_log) {
    std::string out;
    for (const std::string& line : test_support::lines_of(rx_log)) {
        std::istringstream in(line);
        std::vector<unsigned> b;
        for (unsigned v; in >> std::hex >> v;) b.push_back(v);
        if (b.size() < 8 || b[2] != 0x06) continue;
        const char* token = nullptr;
        if (b[3] == 0x24) token = "S";
        else if (b[3] == 0x23 && b.size() >= 6 + 40 + 2) token = b[6 + 39] != 0 ? "D+" : "D-";
        else if (b[3] == 0x09 && b[6] == 0xFF) token = "F";
        if (token == nullptr) continue;
        if (!out.empty()) out += ' ';
        out += token;
    }
    return out;
}

// The set port's setters, by the key and value a request names.
void ask(const std::string& what) {
    if (what == "GRST") gps_request_initialize();
    else if (what == "GRTF") gps_request_factory_reset(1);
    else if (what == "GDRK 1") gps_request_deadreckoning(1);
    else if (what == "GDRK 0") gps_request_deadreckoning(0);
    else FAIL() << "no such request " << what;
}

// A fresh sandbox with a configured receiver at 230400 baud on port 1, the
// port at that speed as a set-up leaves it, nothing pending and dead
// reckoning off.
class ReceiverActions : public ::testing::Test {
protected:
    void SetUp() override {
        test_support::flush_log();  // earlier lines go to the earlier sandbox
        root_ = test_support::make_sandbox();
        mkdir((root_ + "/home/debian/config_files").c_str(), 0700);
        gps_sim_reset_for_test();
        gps_reset_records();
        gps_clear_requests_for_test();
        gps_request_deadreckoning(0);
        gps_clear_requests_for_test();
        sim_ = test_support::start_receiver(
            root_, {"--baud", "230400", "--configured", "--log", root_ + "/sim/rx.log"});
        ASSERT_GT(sim_, 0);
        struct stat st;
        ASSERT_EQ(lstat((root_ + "/dev/ttyO5").c_str(), &st), 0) << test_support::read_file(root_ + "/sim/ubx-sim.out");
        fill_serial_port_table();
        ASSERT_GE(open_serial_ports(), 1);
        ASSERT_EQ(serial_port_update_parameters(1, B230400, 1, 0), 0);
    }
    void TearDown() override {
        // Later tests of this process start with dead reckoning off and
        // nothing pending.
        gps_request_deadreckoning(0);
        gps_clear_requests_for_test();
        if (sim_ > 0) {
            kill(sim_, SIGTERM);
            int status;
            waitpid(sim_, &status, 0);
            sim_ = -1;
        }
    }
    std::string rx() { return actions_seen(test_support::read_file(root_ + "/sim/rx.log")); }
    // Waits for the receiver to have taken `want` (it may take the last frame
    // after the sender stopped waiting for its answer).
    std::string rx_once(const std::string& want) {
        wait_for([&] { return rx() == want; }, 10.0);
        return rx();
    }
    bool stored(int dr) { return test_support::contains(settings(), "\nGDRK " + std::to_string(dr) + "\n"); }
    std::string settings() { return test_support::read_file(root_ + "/home/debian/config_files/gps_settings.txt"); }
    std::string root_;
    pid_t sim_ = -1;
};

// The receiver ends as the requests' order leaves it; a kind asked again
// before it ran runs once, behind what was asked in between; a
// dead-reckoning setting is stored when asked, before anything runs.
TEST_F(ReceiverActions, RunInTheOrderAsked) {
    struct {
        std::vector<std::string> asks;
        const char* receiver_took;
    } cases[] = {
        {{"GRST", "GRTF"}, "S D- F"},          // left at factory settings
        {{"GRTF", "GRST"}, "F S D-"},          // configured again
        {{"GRTF", "GRST", "GRTF"}, "S D- F"},  // one reset, the last asked
        {{"GDRK 1", "GRTF"}, "D+ F"},
        {{"GDRK 1", "GDRK 0"}, "D-"},          // one switch, the setting last asked
    };
    for (const auto& c : cases) {
        std::string legend;
        for (const auto& a : c.asks) legend += a + ", ";
        SCOPED_TRACE(legend);
        if (&c != &cases[0]) SetUp();
        for (const auto& a : c.asks) {
            ask(a);
            if (a.rfind("GDRK", 0) == 0) {
                const int value = a.back() - '0';
                EXPECT_TRUE(stored(value)) << settings();
                EXPECT_EQ(gps_get_deadreckoning(), value);
            }
        }
        EXPECT_EQ(rx(), "");  // nothing went out before the GPS thread's turn
        gps_run_requests();
        EXPECT_EQ(rx_once(c.receiver_took), c.receiver_took);
        EXPECT_EQ(gps_run_requests(), 0);  // nothing left over
        TearDown();
    }
}

// Asked before the GPS thread runs, an action runs on its first pass. A
// dead-reckoning switch asked while a set-up runs there is stored at once,
// and stays stored when the daemon stops before the switch had its turn.
TEST_F(ReceiverActions, AskedBeforeTheThreadAndStoredWhileASetUpRuns) {
    gps_clear_stop_for_test();
    ask("GRTF");
    std::thread gps([] { process_gps_messages(nullptr); });
    // The thread's own first set-up follows the reset.
    ASSERT_TRUE(wait_for([] { return gps_setup_running() == 1; }, 10.0));
    ask("GDRK 1");
    EXPECT_TRUE(stored(1)) << settings();
    EXPECT_EQ(gps_setup_running(), 1);
    shutdown_gps();
    gps.join();
    gps_clear_stop_for_test();
    EXPECT_TRUE(stored(1)) << settings();
    EXPECT_EQ(gps_get_deadreckoning(), 1);
    // The stored setting went out at the thread's start, then the reset on
    // its first pass, before its own set-up.
    const std::string took = rx();
    EXPECT_EQ(took.substr(0, 4), "D- F") << took;
}

}  // namespace

// The thread "vrel_gps" against the simulated receiver (tools/ubx-sim) on a
// pseudo-terminal: set-up, fix, rates and the odometer over a drive; and the
// actions the JSON set port hands to the thread, as the receiver takes them.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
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
#include "positioning/gps_test_seams.h"
#include "positioning/gps_sim.h"
#include "positioning/gps_values.h"
#include "positioning/ubx.h"
#include "test_support.h"

namespace {

double read_value(const std::string& file, const std::string& key) {
    std::string text = test_support::read_file(file);
    size_t p = text.find(key + " ");
    return p == std::string::npos ? -1.0 : atof(text.c_str() + p + key.size() + 1);
}

template <typename F>
bool wait_for(F cond, double seconds) {
    const double end = timespec_to_double(monotonic_now()) + seconds;
    while (timespec_to_double(monotonic_now()) < end) {
        if (cond()) return true;
        usleep(20000);
    }
    return cond();
}

// Runs once per process: the thread's stop flag stays set after shutdown.
TEST(GpsThread, DriveWithAConfiguredReceiver) {
    test_support::flush_log();
    const std::string root = test_support::make_sandbox();
    mkdir((root + "/home/debian/config_files").c_str(), 0700);
    const std::string state = root + "/sim/state";
    pid_t sim = test_support::start_receiver(root, {"--baud", "230400", "--configured", "--speed", "30", "--move-after", "8",
                                      "--stop-after", "16", "--start", "2024-05-01 10:00:00", "--state", state,
                                      "--log", root + "/sim/rx.log"});
    ASSERT_GT(sim, 0);
    struct stat link_st;
    ASSERT_EQ(lstat((root + "/dev/ttyO5").c_str(), &link_st), 0) << test_support::read_file(root + "/sim/ubx-sim.out");
    fill_serial_port_table();
    ASSERT_EQ(open_serial_ports(), 1);  // the receiver's; the lasers' port has no peer here
    std::thread gps([] { process_gps_messages(nullptr); });

    EXPECT_TRUE(wait_for([] { return get_current_gps_data().receiver_ready == 1; }, 30.0));
    test_support::flush_log();
    const std::string log = test_support::read_file(root + "/home/debian/templogfile");
    EXPECT_NE(log.find("GPS already at correct baudrate"), std::string::npos) << log;
    // The odometer starts at the first NAV-ODO taken, while the vehicle stands.
    EXPECT_TRUE(wait_for([] { return gps_get_msg_counters().odo > 0; }, 30.0));
    EXPECT_EQ(read_value(state, "distance_m"), 0.0) << "the set-up ended after the vehicle set off";

    // Moving: a 3D fix at 108 km/h, with the receiver's message rates. A
    // slow machine reads the receiver's messages late: each value is
    // awaited.
    EXPECT_TRUE(wait_for([&] { return read_value(state, "time") > 11.0; }, 20.0));
    char fix[64] = "";
    char speed[64] = "";
    EXPECT_TRUE(wait_for([&] {
        gps_get_formatted_fix_type(fix, sizeof fix);
        gps_get_formatted_speed(speed, sizeof speed, 0);
        return std::string(fix) == "3D Fix" && std::string(speed) == "108km/h";
    }, 10.0)) << fix << ", " << speed;
    // The rates are counts of one second of the GPS thread: on a loaded or
    // emulated machine a second may take a late burst, so they are awaited
    // over several seconds, each second's three rates taken together.
    auto near = [](float rate, float want) { return std::fabs(rate - want) <= 1.0f; };
    EXPECT_TRUE(wait_for([&] {
        return near(gps_get_navpvt_freq(), 5.0f) && near(gps_get_hnrpvt_freq(), 20.0f) && near(gps_get_navodo_freq(), 5.0f);
    }, 10.0)) << get_gps_freq_status_string();
    EXPECT_EQ(gps_hnr_available(), 1);

    // Stopped: the odometer shows the distance driven, within 1 %, once the
    // daemon has read what the receiver sent.
    EXPECT_TRUE(wait_for([&] { return read_value(state, "time") > 17.0; }, 15.0));
    const double driven = read_value(state, "distance_m");
    EXPECT_NEAR(driven, 240.0, 0.5);
    EXPECT_TRUE(wait_for([&] { return std::fabs(gps_get_odometer_meters() - driven) <= driven * 0.01; }, 10.0))
        << gps_get_odometer_meters() << " m of " << driven << " m";

    // A set-up asked for from another thread (as the JSON set port does)
    // while the GPS thread reads: the reader stands aside, every message is
    // acknowledged, and the stream goes on afterwards.
    const auto log_text = [&] {
        test_support::flush_log();
        return test_support::read_file(root + "/home/debian/templogfile");
    };
    auto count = [](const std::string& s, const std::string& what) {
        size_t n = 0;
        for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
        return n;
    };
    const std::string before = log_text();
    EXPECT_EQ(count(before, "GPS done initializing"), 1u);
    gps_initialize();
    const std::string second = log_text().substr(before.size());
    EXPECT_EQ(count(second, "GPS done initializing"), 1u);
    // A reader that kept reading would take nearly every answer of the 22
    // messages; a simulator that the machine's load keeps from answering
    // within the acknowledgement window costs one now and then.
    EXPECT_LE(count(second, "No Response"), 5u) << second;
    EXPECT_EQ(count(second, "Acknowledged, ") + count(second, "No Response"), 22u) << second;
    const uint32_t loops = gps_get_msg_counters().loop;
    EXPECT_TRUE(wait_for([&] { return gps_get_msg_counters().loop > loops + 10; }, 10.0));

    // Factory reset only for 1; the receiver's odometer reset is NAV-RESETODO.
    // The set-up's last frame, the save, is in the receiver's record first:
    // the receiver may take it after the daemon stopped waiting for its answer.
    const std::string save = "B5 62 06 09 0D 00 00 00 00 00 FF FF 00 00 00 00 00 00 01 1B A9\n";
    EXPECT_TRUE(wait_for(
        [&] {
            const std::string rx = test_support::read_file(root + "/sim/rx.log");
            return rx.size() >= save.size() && rx.compare(rx.size() - save.size(), save.size(), save) == 0;
        },
        10.0))
        << test_support::read_file(root + "/sim/rx.log");
    const size_t frames = test_support::read_file(root + "/sim/rx.log").size();
    reset_gps_to_factory(0);
    reset_gps_to_factory(2);
    usleep(100000);
    EXPECT_EQ(test_support::read_file(root + "/sim/rx.log").size(), frames);
    reset_gps_to_factory(1);
    gps_ubx_reset_odometer();
    EXPECT_TRUE(wait_for(
        [&] {
            return test_support::read_file(root + "/sim/rx.log").substr(frames) ==
                   "B5 62 06 09 0D 00 FF FF 00 00 00 00 00 00 FF FF 00 00 01 19 98\nB5 62 01 10 00 00 11 34\n";
        },
        10.0))
        << test_support::read_file(root + "/sim/rx.log").substr(frames);

    shutdown_gps();
    gps.join();
    kill(sim, SIGTERM);
    int status;
    waitpid(sim, &status, 0);
    test_support::flush_log();
    EXPECT_NE(test_support::read_file(root + "/home/debian/templogfile").find("GPS Thread Stopped"),
              std::string::npos);
}

// ---- what the JSON set port asks of the receiver -------------------------------
// The set-up, the factory reset and the dead-reckoning switch, handed to the
// GPS thread: the order the receiver sees, one run per kind pending, and the
// dead-reckoning setting stored at once.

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
        gps_clear_stop_for_test();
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
    ask("GRTF");
    std::thread gps([] { process_gps_messages(nullptr); });
    // The thread's own first set-up follows the reset.
    EXPECT_TRUE(wait_for([] { return gps_setup_running() == 1; }, 10.0));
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

// The scanner drive on the simulated mirrors, with the start-up's waits run
// on a stepped clock: each wait makes the scans that fit into it, and every
// scan steps the phase controllers as the per-scan thread does.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "core/common.h"
#include "core/general_things.h"
#include "core/language.h"
#include "core/sys_message.h"
#include "head/scanner_drive.h"
#include "platform/epwm.h"
#include "pru/pru_fixture.h"

namespace {

double sim_seconds = 0.0;
double stop_at_s = -1.0;   // shutdown_scanner_thread at this simulated time
// SCHM requests of another client, made at this simulated time in the
// order given (none while empty).
double ask_at_s = -1.0;
std::vector<int> asked_halt_modes;
uint32_t state_when_asked = 0;
// A PWM register of channel 0 set wrong after the start-up's own set-up
// (offset 0: none).
uint32_t wrong_offset = 0;
uint16_t wrong_value = 0;
// The program uptime follows the simulated time (the housekeeping tick),
// and the amplitude supervision of "vrel_scanner" runs during the sleeps,
// as it does beside a restart that another thread runs.
bool uptime_follows = false;
bool supervise_in_sleeps = false;
double supervised_until = 0.0;

// The measurement settings the start-up reads: their default samples per
// half scan, and the width table builds it asks for.
constexpr uint32_t kSamplesPerHalfScan = 300;
int width_table_builds = 0;
uint32_t samples_per_halfscan() { return kSamplesPerHalfScan; }
int count_width_table_build() {
    ++width_table_builds;
    return 0;
}

void follow_uptime() {
    if (!uptime_follows) return;
    struct timespec stamp{1000 + static_cast<time_t>(sim_seconds), 0};
    general_things_tick(stamp, 0, 0);
}

void stepped_sleep(long ms) {
    if (wrong_offset != 0) write_register_16(host_map_pwm_window(host_mem_open(), 0), wrong_offset, wrong_value);
    const double until = sim_seconds + ms * 0.001;
    while (sim_seconds < until) {
        pru_sim_step(1);
        sim_seconds += get_pwm_tbprd(0) / 25e6;
        for (uint32_t c = 0; c < get_num_channels(); ++c) scanner_calculate_PID(c);
        follow_uptime();
        if (supervise_in_sleeps && sim_seconds >= supervised_until + 0.02) {
            supervised_until += 0.02;
            scanner_supervision_tick();
        }
        if (ask_at_s >= 0 && sim_seconds >= ask_at_s) {
            ask_at_s = -1.0;
            state_when_asked = get_scanner_state(0);
            for (int h : asked_halt_modes) set_scanner_halt_mode(h);
        }
        if (stop_at_s >= 0 && sim_seconds >= stop_at_s) {
            shutdown_scanner_thread();
            stop_at_s = -1.0;
        }
    }
}

std::string newest_message() {
    char t[256];
    get_sys_message(t, sizeof t, 0);
    return t;
}

// The messages posted after a marker message, newest first.
std::vector<std::string> messages_after(const std::string& marker) {
    std::vector<std::string> out;
    for (int age = 0; age < 10; ++age) {
        char t[256];
        get_sys_message(t, sizeof t, age);
        if (test_support::contains(t, marker)) return out;
        out.emplace_back(t);
    }
    ADD_FAILURE() << "marker " << marker << " has left the ring";
    return out;
}

class ScannerDrive : public PruStarted {
protected:
    float resonance_ = 447.3f;
    sim_scene_t scene() const override {
        sim_scene_t s;
        s.mirrors_only = true;   // the scanners read no sample
        s.resonance_hz[0] = resonance_;
        return s;
    }
    void SetUp() override {
        PruStarted::SetUp();
        simulate(0);
        set_scanner_drive_hooks({samples_per_halfscan, count_width_table_build});
        width_table_builds = 0;
        scanner_reset();
        epwm_sim_reset();
        ASSERT_EQ(scanner_map_pwm_windows(), 0);
        mkdir((box_ + "/home/debian/config_files").c_str(), 0700);
        read_scanner_settings();
        sim_seconds = 0.0;
        stop_at_s = -1.0;
        ask_at_s = -1.0;
        wrong_offset = 0;
        uptime_follows = false;
        supervise_in_sleeps = false;
        scanner_set_sleep(stepped_sleep);
    }
    void TearDown() override {
        scanner_set_sleep(nullptr);
        scanner_reset();
        PruStarted::TearDown();
    }
    // The data simulate mode word.
    void simulate(uint32_t mode) { pru_store(sh_->simulate_mode, mode); }
    // Uptime from now on follows the simulated time.
    void follow_uptime_from_now() {
        general_things_start({1000 + static_cast<time_t>(sim_seconds), 0});
        uptime_follows = true;
    }
    // A restart as another thread runs it, with the supervision going on.
    void restart_beside_supervision() {
        supervised_until = sim_seconds;
        supervise_in_sleeps = true;
        set_scanner_halt_mode(0);
        scanner_run_requests();   // the scanner thread's pass runs the start-up
        supervise_in_sleeps = false;
    }
    void supervise_seconds(int s) {
        for (int k = 0; k < 50 * s; ++k) {
            stepped_sleep(20);
            scanner_supervision_tick();
        }
    }
};

class ScannerDriveOffSweep : public ScannerDrive {
protected:
    sim_scene_t scene() const override {
        sim_scene_t s = ScannerDrive::scene();
        s.resonance_hz[0] = 600.0f;
        return s;
    }
};

TEST(ScannerRules, PeriodOfAFrequency) {
    const struct {
        float hz;
        uint16_t period;
    } cases[] = {{395.0f, 63290}, {450.0f, 55555}, {500.0f, 49999}, {0.0f, 65535},
                 {NAN, 65535},    {5000.0f, 5000}, {1e9f, 5000},    {381.0f, 65535}};
    for (const auto& c : cases) EXPECT_EQ(calculate_pwm_period(c.hz), c.period) << c.hz;
}

TEST_F(ScannerDrive, DrivePowerAndPeriodWords) {
    write_pwm_tbprd(0, calculate_pwm_period(500.0f));
    EXPECT_EQ(get_pwm_tbprd(0), 50000u);   // never above 500 Hz
    write_pwm_tbprd(0, calculate_pwm_period(395.0f));
    set_scanner_power(0, 0);
    EXPECT_EQ(get_pwm_cmp(0), 0xF7390001u);
    set_scanner_power(0, 9999);   // hands the drive to the PRU's loop, nothing else
    EXPECT_EQ(word(51) & 1u, 1u);
    EXPECT_EQ(get_pwm_cmp(0), 0xF7390001u);
    set_scanner_power(0, 5000);   // clamped to 3000, loop off
    EXPECT_EQ(word(51) & 1u, 0u);
    EXPECT_EQ(get_pwm_cmp(0), ((63290u - 3000u) << 16) + 3000u - 65535u);
    const uint32_t before = get_pwm_cmp(0);
    set_scanner_power(1, 100);    // channel 1 is not on this unit
    EXPECT_EQ(get_pwm_cmp(0), before);
}

TEST_F(ScannerDrive, StartUpLocksAtTheResonanceAndSetsUpThePwmUnit) {
    EXPECT_EQ(get_scanner_halt_mode(), 1);
    start_scanners();
    EXPECT_EQ(get_scanner_state(0), static_cast<uint32_t>(Scanner_State_Running));
    EXPECT_NEAR(get_tuned_scanner_freq(0), resonance_, 0.5f);
    EXPECT_NEAR(sim_seconds, 21.0, 6.0);   // the start-up's own waits
    EXPECT_EQ(width_table_builds, 1);      // once channel 0's resonance is found
    EXPECT_EQ(get_scanner_halt_mode(), 0);
    EXPECT_EQ(get_scanners_initialized(), 1);
    const struct {
        uint32_t offset;
        uint16_t value;
    } regs[] = {{0x200, 0x0432}, {0x206, 0}, {0x208, 0}, {0x20E, 0}, {0x216, 0x0420},
                {0x218, 0x0180}, {0x232, 9}, {0x234, 1}, {0x238, 1}};
    for (const auto& r : regs) EXPECT_EQ(epwm_sim_register(0, r.offset), r.value) << std::hex << r.offset;
    EXPECT_EQ(epwm_sim_register(1, 0x200), 0u);   // only this unit's channel

    // Running: the phase stays locked, the amplitude loop holds the target.
    supervise_seconds(2);
    EXPECT_NEAR(get_scanner_phase_offset(0), 2 * 0.5f * kSamplesPerHalfScan, 6.0f);
    EXPECT_NEAR(get_average_scanner_amplitude(0), 30000.0f, 1000.0f);
    EXPECT_GT(get_scanner_drive_power(0), 1.0f);
    EXPECT_EQ(get_scanners_operating_ok(), 1);
    EXPECT_TRUE(test_support::contains(newest_message(), "Scanner 0 Amplitude OK")) << newest_message();

    // Halted: the mirror is off and the unit is not operating.
    set_scanner_halt_mode(1);
    EXPECT_EQ(get_scanner_halt_mode(), 1);
    EXPECT_EQ(get_scanners_operating_ok(), 0);
    EXPECT_EQ(scanner_run_requests(), 0);   // the scanner thread turns the drive down
    EXPECT_EQ(get_pwm_tbprd(0), 63290u);
    set_scanner_halt_mode(0);   // asks the scanner thread for the whole start-up again
    set_scanner_halt_mode(0);
    EXPECT_EQ(get_scanner_halt_mode(), 1) << "the caller does not wait for the start-up";
    EXPECT_EQ(scanner_run_requests(), 1);
    EXPECT_EQ(get_scanner_state(0), static_cast<uint32_t>(Scanner_State_Running));
    EXPECT_EQ(scanner_run_requests(), 0) << "two asks, one start-up";
    EXPECT_NEAR(get_tuned_scanner_freq(0), resonance_, 0.5f);
}

TEST_F(ScannerDrive, OperatingOnlyOnceRunningAndInRange) {
    // Flags as "vrel_scanner" sets them when it starts: not yet operating.
    EXPECT_EQ(get_scanners_operating_ok(), 0);
    simulate(1);
    EXPECT_EQ(get_scanners_operating_ok(), 1);
    EXPECT_EQ(get_scanners_initialized(), 1);
    simulate(0);
}

TEST_F(ScannerDriveOffSweep, NoLockTurnsTheScannersOffAndSaysSo) {
    start_scanners();
    EXPECT_EQ(get_scanner_state(0), static_cast<uint32_t>(Scanner_State_Off));
    EXPECT_TRUE(test_support::contains(newest_message(), "Error, Scanner 0 Resonant Frequency Not Found"))
        << newest_message();
    EXPECT_EQ(get_sys_message_priority(0), SYS_MSG_ERROR);
    EXPECT_EQ(get_pwm_tbprd(0), 63290u);
    EXPECT_EQ(get_scanner_halt_mode(), 1);
    EXPECT_EQ(get_scanners_initialized(), 0);
    EXPECT_EQ(get_scanners_operating_ok(), 0);
}

// The mirror follows what the PWM unit makes of the drive words: a unit set
// up wrong drives it off its resonance, or not at all, and nothing locks.
TEST_F(ScannerDrive, WronglySetUpPwmUnitFindsNoResonance) {
    const struct {
        const char* legend;
        uint32_t offset;
        uint16_t value;
    } cases[] = {
        {"time base clock not divided (twice the frequency)", 0x200, 0x0032},
        {"compare A sets nothing", 0x216, 0x0400},
    };
    for (const auto& c : cases) {
        wrong_offset = c.offset;
        wrong_value = c.value;
        start_scanners();
        EXPECT_EQ(get_scanner_state(0), static_cast<uint32_t>(Scanner_State_Off)) << c.legend;
        EXPECT_TRUE(test_support::contains(newest_message(), "Error, Scanner 0 Resonant Frequency Not Found"))
            << c.legend << ": " << newest_message();
    }
}

TEST_F(ScannerDrive, ShutdownDuringAStartUpEndsItWithinASecond) {
    stop_at_s = 5.0;   // in the middle of the sweep
    start_scanners();
    EXPECT_LT(sim_seconds, 6.0);
    EXPECT_EQ(get_scanner_state(0), static_cast<uint32_t>(Scanner_State_Off));
    EXPECT_EQ(get_pwm_tbprd(0), 63290u);
}

// SCHM asked while a start-up runs (the scanner thread's, here this
// thread's) takes effect as after it: a halt ends it at once, halted and
// with no fault; a restart after the halt runs the start-up again; a
// restart alone finds channel 0 running and leaves it.
TEST_F(ScannerDrive, HaltModeAskedDuringAStartUp) {
    const struct {
        const char* legend;
        double at_s;            // into the start-up
        std::vector<int> asked;
        uint32_t state_then;    // the start-up's state when asked
        bool runs_again;        // the scanner thread's next pass starts it up again
    } cases[] = {
        {"halt in the upward sweep", 3.0, {1}, Scanner_State_Off, false},
        {"halt in the downward sweep", 12.0, {1}, Scanner_State_Off, false},
        {"halt with the amplitude loop settling", 20.0, {1}, Scanner_State_Settling, false},
        {"halt in the phase search", 22.0, {1}, Scanner_State_Phase_Search, false},
        {"halt in the last settling", 24.2, {1}, Scanner_State_Settling, false},
        {"halt, then restart, in the sweep", 3.0, {1, 0}, Scanner_State_Off, true},
        {"halt, then restart, in the phase search", 22.0, {1, 0}, Scanner_State_Phase_Search, true},
        {"restart in the sweep", 3.0, {0}, Scanner_State_Off, false},
        {"restart in the phase search", 22.0, {0}, Scanner_State_Phase_Search, false},
    };
    for (const auto& c : cases) {
        set_sys_message("start-up marker", SYS_MSG_INFO);
        const double begun = sim_seconds;
        ask_at_s = begun + c.at_s;
        asked_halt_modes = c.asked;
        start_scanners();
        ASSERT_LT(ask_at_s, 0.0) << c.legend << ": the start-up ended before the request";
        EXPECT_EQ(state_when_asked, c.state_then) << c.legend;
        EXPECT_TRUE(messages_after("start-up marker").empty()) << c.legend << ": " << newest_message();
        const bool halted = c.asked.front() == 1;
        if (halted) {
            EXPECT_LT(sim_seconds, begun + c.at_s + 0.5) << c.legend << ": the start-up went on";
            EXPECT_EQ(get_scanner_halt_mode(), 1) << c.legend;
            EXPECT_EQ(get_pwm_tbprd(0), 63290u) << c.legend;
            EXPECT_EQ(word(51) & 1u, 0u) << c.legend << ": the amplitude loop left on";
        } else {
            EXPECT_EQ(get_scanner_state(0), static_cast<uint32_t>(Scanner_State_Running)) << c.legend;
        }
        EXPECT_EQ(scanner_run_requests(), c.runs_again ? 1 : 0) << c.legend;
        if (halted && !c.runs_again) {
            stepped_sleep(30000);
            EXPECT_EQ(get_scanner_halt_mode(), 1) << c.legend << ": the halt did not stand";
            set_scanner_halt_mode(0);   // a later restart follows the halt
            EXPECT_EQ(scanner_run_requests(), 1) << c.legend;
        }
        EXPECT_EQ(get_scanner_state(0), static_cast<uint32_t>(Scanner_State_Running)) << c.legend;
        EXPECT_NEAR(get_tuned_scanner_freq(0), resonance_, 0.5f) << c.legend;
        EXPECT_TRUE(messages_after("start-up marker").empty()) << c.legend << ": " << newest_message();
        set_scanner_halt_mode(1);   // the next case starts from a halt
    }
}

// A restart asked while a start-up that fails still runs follows it: the
// start-up runs again (and fails again, each time with its fault).
TEST_F(ScannerDriveOffSweep, RestartAskedDuringAFailingStartUpRunsItAgain) {
    ask_at_s = 22.0;   // in the phase search
    asked_halt_modes = {0};
    start_scanners();
    EXPECT_EQ(state_when_asked, static_cast<uint32_t>(Scanner_State_Phase_Search));
    EXPECT_EQ(get_scanner_halt_mode(), 1);
    set_sys_message("first failure marker", SYS_MSG_INFO);
    EXPECT_EQ(scanner_run_requests(), 1);
    EXPECT_TRUE(test_support::contains(newest_message(), "Error, Scanner 0 Resonant Frequency Not Found"))
        << newest_message();
    EXPECT_EQ(scanner_run_requests(), 0);
}

// A restart (halt mode 1, then 0) runs beside the supervision: the
// amplitude is away from its target during the start-up, which is no fault.
TEST_F(ScannerDrive, RestartPostsNoAmplitudeMessages) {
    follow_uptime_from_now();
    start_scanners();
    supervise_seconds(10);
    ASSERT_EQ(get_scanners_operating_ok(), 1);
    for (int restart = 0; restart < 2; ++restart) {
        set_sys_message("restart marker", SYS_MSG_INFO);
        set_scanner_halt_mode(1);
        supervise_seconds(10);
        restart_beside_supervision();
        ASSERT_EQ(get_scanner_state(0), static_cast<uint32_t>(Scanner_State_Running));
        supervise_seconds(10);
        for (const std::string& m : messages_after("restart marker"))
            EXPECT_FALSE(test_support::contains(m, "Amplitude")) << "restart " << restart << ": " << m;
        EXPECT_EQ(get_scanners_operating_ok(), 1);
    }
}

// Scanner messages are translated by their format, then filled in.
TEST_F(ScannerDrive, MessagesAreTranslatedBeforeTheChannelIsFilledIn) {
    test_support::write_file(box_ + "/home/debian/language/xx-XX.csv",
                             "\"Warning, Scanner %u Amplitude Error of %f\",\"Warnung, Scanner %u Amplitudenfehler %f\"\n"
                             "\"Scanner %u Amplitude OK\",\"Scanner %u Amplitude in Ordnung\"\n"
                             "\"Error, Scanner %u Resonant Frequency Not Found\",\"Fehler, Scanner %u ohne Resonanz\"\n");
    lang_ReadDirectory();
    lang_SetRequestedLanguage("xx-XX", "test");
    lang_ReadRequestedLanguage();
    follow_uptime_from_now();
    start_scanners();
    supervise_seconds(10);
    set_scanner_target_amplitude_pru(0, 50000);   // the PRU's loop leaves the target the daemon checks
    supervise_seconds(5);
    EXPECT_TRUE(test_support::contains(newest_message(), "Warnung, Scanner 0 Amplitudenfehler ")) << newest_message();
    set_scanner_target_amplitude_pru(0, 30000);
    supervise_seconds(5);
    EXPECT_TRUE(test_support::contains(newest_message(), "Scanner 0 Amplitude in Ordnung")) << newest_message();
    wrong_offset = 0x216;   // no drive: no resonance
    wrong_value = 0;
    set_scanner_halt_mode(1);
    set_scanner_halt_mode(0);
    scanner_run_requests();
    EXPECT_TRUE(test_support::contains(newest_message(), "Fehler, Scanner 0 ohne Resonanz")) << newest_message();
    lang_SetRequestedLanguage("no-such", "test");   // back to English for the tests that follow
    lang_ReadRequestedLanguage();
    lang_Close();
}

TEST_F(ScannerDrive, SettingsAreClampedStoredAndPushed) {
    const std::string file = box_ + "/home/debian/config_files/scanner_settings.txt";
    EXPECT_EQ(test_support::read_file(file),
              "SCT0 30000\nSCk0 12\nSCi0 5\nSCT1 30000\nSCk1 12\nSCi1 5\nSCT2 30000\nSCk2 12\nSCi2 5\nSCPP 0.500000\n");
    set_scanner_target_amplitude(0, 70000);
    set_scanner_phase_proportion(1.5f);
    set_scanner_KP_pru(0, 16);
    set_scanner_KI_pru(0, 7);
    set_scanner_target_amplitude(9, 10000);   // no such channel: nothing
    set_scanner_KP_pru(1, 3);                  // channel 1 is not on this unit
    EXPECT_EQ(test_support::read_file(file),
              "SCT0 60000\nSCk0 16\nSCi0 7\nSCT1 30000\nSCk1 12\nSCi1 5\nSCT2 30000\nSCk2 12\nSCi2 5\nSCPP 0.990000\n");
    EXPECT_EQ(word(52), 60000u);                    // the clamped target reaches the PRU
    EXPECT_EQ(word(55), (7u << 16) | 12u);          // K 16 is kept here but not taken by the PRU
    EXPECT_EQ(get_scanner_KP_pru(0), 16u);
    EXPECT_EQ(get_scanner_KP_pru(1), 0u);
    EXPECT_EQ(get_scanner_target_amplitude(2), 60000u);   // beyond the count: the last channel
    EXPECT_FLOAT_EQ(get_scanner_phase_proportion(), 0.99f);

    test_support::write_file(file, "SCT0 1\nSCk0 -4\nSCi2 99\nSCPP nonsense\nSCT9 7000\nSCTX 8000\n");
    read_scanner_settings();
    EXPECT_EQ(get_scanner_target_amplitude(0), 5000u);
    EXPECT_EQ(get_scanner_KP_pru(0), 0u);
    EXPECT_FLOAT_EQ(get_scanner_phase_proportion(), 0.01f);
    EXPECT_EQ(word(52), 5000u);
}

}  // namespace

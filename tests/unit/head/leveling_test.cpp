// Levelling control: settings file and clamps, conversions, the height
// rings, the dead band, sensor errors, test and simulate modes, and the
// closed loop on the simulated head driven by the test's clock.
#include <chrono>
#include <cmath>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "head/scanner_drive.h"
#include "leveling_fixture.h"

namespace {

using test_support::contains;
using test_support::count_of;

TEST_F(Leveling, FreshFileOfFifteenLines) {
    EXPECT_EQ(settings_file("leveling_settings"),
              "SLV0 200.000000\nSLO0 -8888.752930\nSLC0 0.005625\n"
              "SLV1 200.000000\nSLO1 -8888.752930\nSLC1 0.005625\n"
              "SAO0 20000.000000\nSAG0 0.001100\nSAO1 20000.000000\nSAG1 0.001100\nSAO2 20000.000000\nSAG2 0.001100\n"
              "SLAP 0.500000\nSLTH 0.000000\nSLTM 0\n");
    // The thread's period comes from the sensors' bandwidth (loop period 1000: 19.53 Hz).
    EXPECT_FLOAT_EQ(get_ground_sensor(1).tick_ms, 1000.0f / (40000.0f / 2048.0f));
    EXPECT_EQ(leveling_period_us(), 51199u);   // 51.19999 ms in single precision, truncated
    EXPECT_TRUE(contains(log(), "General Leveling Thread Started, PID="));
}

TEST_F(Leveling, SettersClampAndStore) {
    const std::string fresh = settings_file("leveling_settings");
    set_leveling_setpoint(2, 300.0f);   // no such sensor
    set_distance_sensor_offset(7, 1.0f);
    set_distance_sensor_gain(2, 1.0f);
    leveling_set_mode(1);               // test mode is not stored
    EXPECT_EQ(leveling_get_mode(), 1);
    EXPECT_EQ(settings_file("leveling_settings"), fresh);

    set_leveling_setpoint(0, 600.0f);
    set_leveling_setpoint(1, 10.0f);
    set_distance_sensor_offset(0, -40000.0f);
    set_distance_sensor_gain(1, 3.0f);
    set_autolevel_theshold(NAN);
    set_autolevel_PID_P(5.0f);
    leveling_set_mode(7);
    EXPECT_FLOAT_EQ(get_leveling_setpoint(0), 500.0f);
    EXPECT_FLOAT_EQ(get_leveling_setpoint(-48), 90.0f);   // any index but 0 reads the rear
    EXPECT_FLOAT_EQ(get_distance_sensor_offset(0), -30000.0f);
    EXPECT_FLOAT_EQ(get_distance_sensor_gain(9), 2.0f);
    EXPECT_FLOAT_EQ(get_autolevel_threshold(), 0.0f);
    EXPECT_FLOAT_EQ(get_autolevel_PID_P(), 2.0f);
    EXPECT_FLOAT_EQ(get_ground_sensor(1).pid_gain, 2.0f);
    EXPECT_EQ(leveling_get_mode(), 2);
    const std::string stored = settings_file("leveling_settings");
    for (const char* line : {"SLV0 500.000000\n", "SLV1 90.000000\n", "SLO0 -30000.000000\n", "SLC1 2.000000\n",
                             "SLAP 2.000000\n", "SLTM 2\n"})
        EXPECT_TRUE(contains(stored, line)) << line;
    leveling_set_mode(-1);   // as unsigned: clamped to 2
    EXPECT_EQ(leveling_get_mode(), 2);

    // The reader clamps and ignores other index characters and keys.
    write_settings_file("leveling_settings",
                        "SLV0 10\nSLV7 300\nSLC1 -1\nSAO2 0\nSAG1 5\nSLAP 0\nSLTH 0.25\nSLTM 9\nXYZ 3\n");
    read_leveling_settings();
    EXPECT_FLOAT_EQ(get_leveling_setpoint(0), 90.0f);
    EXPECT_FLOAT_EQ(get_leveling_setpoint(1), 200.0f);
    EXPECT_FLOAT_EQ(get_distance_sensor_gain(1), 0.0f);
    EXPECT_FLOAT_EQ(get_accel_axis(2).axis_offset, 1.0f);
    EXPECT_FLOAT_EQ(get_accel_axis(1).axis_gain, 1.0f);
    EXPECT_FLOAT_EQ(get_autolevel_PID_P(), 0.001f);
    EXPECT_FLOAT_EQ(get_autolevel_threshold(), 0.25f);
    EXPECT_EQ(leveling_get_mode(), 2);
}

TEST_F(Leveling, HeightsAndAccelerationsFromRawReadings) {
    struct {
        uint32_t raw;
        float mm;
    } cases[] = {{0, -1.0f}, {9, -1.0f}, {10, 50.0555f}, {26667, 200.0013f}, {65535, 418.6336f}};
    for (const auto& c : cases) {
        set_raw(c.raw, c.raw);
        EXPECT_NEAR(get_distance_sensor_height(0, 0), c.mm, 2e-3) << c.raw;
        EXPECT_NEAR(get_distance_sensor_height(5, 0), c.mm, 2e-3) << c.raw;
    }
    set_word(48, 20909);   // axis X at 1 g
    set_word(50, 19000);
    EXPECT_NEAR(get_acceleration(0), 0.9999f, 1e-4);
    EXPECT_NEAR(get_acceleration(9), -1.1f, 1e-4);   // beyond Z reads Z
    set_word(31, 21000u << 16);
    EXPECT_NEAR(get_peak_acceleration(0, 1), 1.1f, 1e-4);
    EXPECT_EQ(word(31), 0u);   // cleared

    // Calibration takes the current readings as zero and stores the file.
    set_word(49, 20100);
    calibrate_accelerometer();
    EXPECT_FLOAT_EQ(get_accel_axis(0).axis_offset, 20909.0f);
    EXPECT_FLOAT_EQ(get_acceleration(1), 0.0f);
    EXPECT_TRUE(contains(settings_file("leveling_settings"), "SAO0 20909.000000\nSAG0 0.001100\nSAO1 20100.000000\n"));
}

TEST_F(Leveling, RingsTakeEntryFiveEveryTenPeriodsAndWrap) {
    raw_heights();
    for (uint32_t p = 0; p < 1010; ++p) {
        set_raw(100 + p, 2000 + p);
        leveling_thread_period();
        if (p == 9) {
            EXPECT_FLOAT_EQ(leveling_ring_entry(1, 0, 0), 105.0f);   // period 5's height
            EXPECT_FLOAT_EQ(leveling_ring_entry(2, 1, 0), 2005.0f);
            EXPECT_FLOAT_EQ(get_distance_sensor_height_1s(0), 104.5f);
        }
    }
    // 101 transfers: the 100 s ring has wrapped once, the 10 s ring ten times.
    EXPECT_FLOAT_EQ(leveling_ring_entry(2, 0, 0), 1105.0f);
    EXPECT_FLOAT_EQ(leveling_ring_entry(2, 0, 1), 115.0f);
    EXPECT_FLOAT_EQ(leveling_ring_entry(1, 0, 0), 1105.0f);
    EXPECT_FLOAT_EQ(get_distance_sensor_height_10s(0), 1060.0f);
    EXPECT_FLOAT_EQ(get_distance_sensor_height_100s(1), 2510.0f);
}

TEST_F(Leveling, DeadBandSendsNoCommand) {
    raw_heights();
    set_motor_max_speed(4.0f);   // ramp 1032
    set_autolevel_theshold(0.5f);
    set_autolevel(1);
    struct {
        uint32_t raw;
        uint32_t index;
    } cases[] = {
        {198, 2177},   // 2 mm low: output +1 mm/s, upward
        {199, 2177},   // output exactly the dead band: no command, the last speed stays
        {202, 1661},   // 2 mm high: downward
        {200, 1661},   // on target: still no command
        {260, 887},    // far too high: full speed down
    };
    for (const auto& c : cases) {
        set_raw(c.raw, c.raw);
        leveling_thread_period();
        EXPECT_EQ(index_of(0), c.index) << c.raw;
        EXPECT_EQ(index_of(1), c.index) << c.raw;
    }
}

TEST_F(Leveling, SensorErrorStopsBothMotorsUntilTheSensorsReadAgain) {
    raw_heights();
    set_motor_max_speed(4.0f);
    set_autolevel(1);
    set_raw(198, 198);
    leveling_thread_period();
    ASSERT_EQ(index_of(0), 2177u);
    for (int i = 0; i < 5; ++i) {
        set_raw(5, 198);
        leveling_thread_period();
        EXPECT_EQ(index_of(0), 1919u);
        EXPECT_EQ(index_of(1), 1919u);
        EXPECT_EQ(get_autolevel_status(), 2);
    }
    set_raw(198, 198);
    leveling_thread_period();
    leveling_thread_period();
    EXPECT_EQ(index_of(1), 2177u);
    const std::string l = log();
    EXPECT_EQ(count_of(l, "Issued: Ground Sensor Error"), 1u);
    EXPECT_EQ(count_of(l, "Issued: Ground Sensor OK"), 1u);
}

TEST_F(Leveling, TestModeOffsetsChangeEveryHundredPeriods) {
    raw_heights();
    set_raw(200, 200);
    leveling_set_mode(1);
    set_autolevel(1);
    std::set<int> changed_at;
    float last[2] = {leveling_test_offset(0), leveling_test_offset(1)};
    for (int p = 0; p < 300; ++p) {
        leveling_thread_period();
        for (int s = 0; s < 2; ++s) {
            const float o = leveling_test_offset(s);
            EXPECT_GE(o, -70.0f);
            EXPECT_LT(o, 70.0f);
            if (o != last[s]) changed_at.insert(p);
            last[s] = o;
        }
    }
    EXPECT_EQ(changed_at, (std::set<int>{99, 199, 299}));
    leveling_set_mode(0);
    leveling_thread_period();
    EXPECT_EQ(leveling_test_offset(0), 0.0f);
}

TEST_F(Leveling, SimulateModeMovesNothing) {
    leveling_set_mode(2);
    set_autolevel(1);
    set_word(12, 0x11112222u);
    leveling_thread_period();
    EXPECT_EQ(get_autolevel_status(), 1);
    EXPECT_EQ(word(12), 0x11112222u);
    set_autolevel(0);   // motors disabled: still status 0, no homing
    EXPECT_EQ(get_autolevel_status(), 0);
    EXPECT_FALSE(contains(log(), "Starting to Home Motors"));
}

TEST_F(Leveling, LowSupplyStopsTheHomingButHalfFilledRingsDoNot) {
    sim_scene_t s = scene();
    s.ain[0] = 1138;   // 10.9 V
    pru_sim_set_scene(s);
    fill_analog_rings(3);
    set_autolevel(0);   // motors disabled: nothing to check yet
    EXPECT_EQ(count_of(log(), "Issued: Voltage too low to move motors"), 0u);
    fill_analog_rings(10);
    set_autolevel(0);
    EXPECT_EQ(count_of(log(), "Issued: Voltage too low to move motors"), 1u);
    enable_without_homing();
    set_autolevel(0);
    EXPECT_EQ(count_of(log(), "Issued: Voltage too low to move motors"), 2u);
    EXPECT_FALSE(contains(log(), "Starting to Home Motors"));

    // 12 V, but the thread starts homing while the rings hold three samples
    // (their mean reads 3.9 V): it waits for them to fill and homes.
    pru_sim_set_scene(scene());
    fill_analog_rings(3);
    leveling_thread_begin();
    EXPECT_TRUE(contains(log(), "Motors Homed"));
    EXPECT_EQ(count_of(log(), "Voltage too low to move motors"), 2u);   // no false alarm
    EXPECT_EQ(get_analog_samples_held(), 10u);
}

// The thread's start-up homing, then levelling on the simulated head: the
// heights reach their targets and stay there while the road moves.
TEST_F(Leveling, HeadReachesItsTargetHeightsAndHoldsThemOnAMovingRoad) {
    enable_without_homing();
    leveling_thread_begin();
    EXPECT_TRUE(contains(log(), "Motors Homed"));
    EXPECT_NEAR(sim_head_height_mm(0), 230.0, 0.01);

    set_leveling_setpoint(0, 200.0f);
    set_leveling_setpoint(1, 210.0f);
    set_autolevel(1);
    for (int p = 0; p < 400; ++p) period_with_program();   // 20 s
    EXPECT_NEAR(get_distance_sensor_height_1s(0), 200.0f, 1.0f);
    EXPECT_NEAR(get_distance_sensor_height_1s(1), 210.0f, 1.0f);
    EXPECT_NEAR(sim_head_height_mm(0), 200.0, 1.0);
    EXPECT_EQ(get_autolevel_status(), 1);

    sim_scene_t s = scene();
    s.road_bumps_mm = 1.5f;
    s.road_bumps_period_s = 20.0f;
    pru_sim_set_scene(s);
    // Without a dead band, and with one in which the motors keep their last
    // velocity until the output leaves it.
    for (float band : {0.0f, 0.25f}) {
        set_autolevel_theshold(band);
        float worst = 0.0f;
        double followed = 0.0;
        bool at_switch = false;
        for (int p = 0; p < 1200; ++p) {   // 60 s
            period_with_program();
            for (int k = 0; k < 2; ++k) {
                worst = std::max(worst, std::fabs(get_distance_sensor_height_1s(k) - get_leveling_setpoint(k)));
                at_switch = at_switch || get_upper_limit_switch_situation(k) || get_lower_limit_switch_situation(k);
            }
            followed = std::max(followed, std::fabs(sim_head_travel_mm(0) + 30.0));
        }
        EXPECT_LT(worst, 1.0f) << band;
        EXPECT_FALSE(at_switch) << band;
        EXPECT_GT(followed, 1.0) << band;   // the front motor moved with the road
        EXPECT_EQ(get_autolevel_status(), 1) << band;
    }
}

// The set port's homing requests against the homing the levelling thread
// runs: requests of another client are made once that homing has run 1 s
// (of program time).
class LevelingHandOver : public Leveling {
protected:
    static inline long ask_in_ms = -1;
    static inline std::vector<int> asked;   // SMOE values, in the order asked
    static void pause_with_requests(long ms) {
        run_program(ms);
        if (ask_in_ms < 0 || (ask_in_ms -= ms) > 0) return;
        ask_in_ms = -1;
        for (int on : asked) request_motors_enabled(on, 1);
    }
    void SetUp() override {
        Leveling::SetUp();
        motors_set_pause(pause_with_requests);
        leveling_set_pause(pause_with_requests);
        ask_in_ms = -1;
    }
    // Both motors some way below their switches, so that a homing runs for
    // a few seconds.
    void lower_the_head() {
        enable_without_homing();
        set_motor_max_speed(4.0f);
        set_motor_velo(0, -4.0f);
        set_motor_velo(1, -4.0f);
        run_program(2500);
        set_motor_velo(0, 0.0f);
        set_motor_velo(1, 0.0f);
        run_program(1000);
        set_motors_drive_enable(0, 0);
    }
};

// A later request follows the homing that an SMOE 1 handed over, as after
// a caller that waited for it, and nothing reports a fault that did not
// happen: SMOE 0 turns the drivers off once the head is at its switches.
TEST_F(LevelingHandOver, LaterMotorRequestsFollowTheHoming) {
    const struct {
        const char* legend;
        std::vector<int> before;   // SMOE values asked before the thread's pass
        std::vector<int> during;   // asked 1 s into the homing the pass runs
        unsigned homed;            // "Starting to Home Motors" and "Motors Homed"
        int enabled;
    } cases[] = {
        {"SMOE 0 while the homing runs", {1}, {0}, 1, 0},
        {"SMOE 0 before the homing runs", {1, 0}, {}, 1, 0},
        {"SMOE 0, then 1, while the homing runs", {1}, {0, 1}, 2, 1},
        {"SMOE 1 while the homing runs", {1}, {1}, 2, 1},
    };
    leveling_set_mode(2);   // a stop in simulate mode: status 0
    set_autolevel(0);
    leveling_set_mode(0);
    ASSERT_EQ(get_autolevel_status(), 0);
    for (const auto& c : cases) {
        lower_the_head();
        const size_t from = log().size();
        for (int on : c.before) request_motors_enabled(on, 1);
        asked = c.during;
        ask_in_ms = c.during.empty() ? -1 : 1000;
        EXPECT_EQ(leveling_run_requests(), 1) << c.legend;
        EXPECT_EQ(leveling_run_requests(), 0) << c.legend << ": a request left for a later pass";
        const std::string l = log().substr(from);
        EXPECT_EQ(ask_in_ms, -1) << c.legend << ": the homing ended before the requests";
        EXPECT_EQ(count_of(l, "Starting to Home Motors"), c.homed) << c.legend;
        EXPECT_EQ(count_of(l, "Motors Homed"), c.homed) << c.legend;
        for (const char* fault : {"Leveling Motors Error", "Motor Home Error", "Motors Not Enabled", "Never Found"})
            EXPECT_FALSE(contains(l, fault)) << c.legend << ": " << fault;
        EXPECT_EQ(get_autolevel_status(), 0) << c.legend;
        EXPECT_EQ(get_motors_enabled(), c.enabled) << c.legend;
        EXPECT_TRUE(contains(settings_file("motor_settings"), "SMOE " + std::to_string(c.enabled) + "\n")) << c.legend;
        EXPECT_EQ(word(21), 0b0101u) << c.legend << ": not at both upper switches";
    }
}

// The requests the set port leaves to the levelling thread (some of them
// merged while pending) end as the same requests applied one after the
// other by a caller that waits for each homing: every sequence of up to
// three SMOE and SLAL values, from a lowered head with levelling on.
TEST_F(LevelingHandOver, PendingRequestsEndAsAppliedOneAfterTheOther) {
    struct request_t {
        const char* key;
        int value;
    };
    const request_t kinds[] = {{"SMOE", 0}, {"SMOE", 1}, {"SLAL", 0}, {"SLAL", 1}};
    const auto start = [&] {
        enable_without_homing();
        set_autolevel(0);   // homed: from the switches, the same way down each time
        lower_the_head();
        enable_without_homing();
        set_autolevel(1);
    };
    const auto end_state = [&] {
        char t[160];
        snprintf(t, sizeof t, "SMOE %d SLAL %d SLLS %d switches %u travel %.1f stored %d", get_motors_enabled(),
                 get_autolevel(), get_autolevel_status(), word(21) & 5u, sim_head_travel_mm(0),
                 contains(settings_file("motor_settings"), "SMOE 1\n") ? 1 : 0);
        return std::string(t);
    };
    std::vector<std::vector<request_t>> sequences;
    for (const request_t& a : kinds) {
        sequences.push_back({a});
        for (const request_t& b : kinds) {
            sequences.push_back({a, b});
            for (const request_t& c : kinds) sequences.push_back({a, b, c});
        }
    }
    for (const auto& seq : sequences) {
        std::string legend;
        for (const request_t& r : seq) legend += std::string(r.key) + " " + std::to_string(r.value) + ", ";
        start();
        for (const request_t& r : seq) {
            if (r.key[2] == 'O') set_motors_enabled(r.value, 1);
            else set_autolevel(r.value);
        }
        const std::string one_after_the_other = end_state();
        start();
        for (const request_t& r : seq) {
            if (r.key[2] == 'O') request_motors_enabled(r.value, 1);
            else request_autolevel(r.value);
        }
        leveling_run_requests();
        EXPECT_EQ(end_state(), one_after_the_other) << legend;
    }
    EXPECT_FALSE(contains(log(), "Leveling Motors Error"));
}

// A homing asked while the thread still waits for the scanners (before
// they lock, or after a start-up that failed) runs at once, while it waits.
TEST_F(HeadTest, HomingAskedWhileTheThreadWaitsForTheScannersRunsAtOnce) {
    pru_store(sh_->simulate_mode, 0u);
    ASSERT_EQ(get_scanners_initialized(), 0);
    std::thread leveling(leveling_thread_begin);
    request_motors_enabled(1, 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!contains(log(), "Motors Homed") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(contains(log(), "Motors Homed")) << "the homing waits for the scanners";
    EXPECT_EQ(get_scanners_initialized(), 0);
    pru_store(sh_->simulate_mode, 1u);   // the scanners count as initialised: the thread goes on
    leveling.join();
    EXPECT_EQ(count_of(log(), "Starting to Home Motors"), 2u);   // the one asked, then the thread's own
    EXPECT_EQ(count_of(log(), "Motors Homed"), 2u);
    EXPECT_EQ(get_autolevel_status(), 0);
}

}  // namespace

// Levelling motors: settings file and clamps, the step-interval table, the
// velocity step with its dither, positions and switches, the enable output,
// and homing against the simulated motor program and head.
#include <cmath>

#include "head_fixture.h"
#include "platform/bbbio.h"

namespace {

using test_support::contains;
using test_support::count_of;

TEST_F(HeadTest, MotorSettingsFileDefaultsAndClamps) {
    // The start-up found no file: defaults, written as three lines.
    EXPECT_EQ(settings_file("motor_settings"), "SMVL 4.000000\nSMAC 40.000000\nSMOE 0\n");
    EXPECT_NE(BBBIO_GPIO_get(BBBIO_GPIO1, kMotorEnableMask), 0u);   // drivers off

    write_settings_file("motor_settings", "SMVL 9\nSMAC 1\nSMOE 7\n");
    read_motor_settings();
    EXPECT_FLOAT_EQ(get_motor_max_speed(), 5.0f);
    EXPECT_FLOAT_EQ(get_motor_acceleration(), 5.0f);
    EXPECT_EQ(get_motors_enabled(), 1);
    EXPECT_EQ(BBBIO_GPIO_get(BBBIO_GPIO1, kMotorEnableMask), 0u);   // low = enabled

    struct {
        float speed, accel, want_speed, want_accel;
    } cases[] = {{0.01f, 100.0f, 0.1f, 50.0f}, {NAN, NAN, 0.1f, 5.0f}, {2.5f, 20.0f, 2.5f, 20.0f}};
    for (const auto& c : cases) {
        set_motor_max_speed(c.speed);
        set_motor_acceleration(c.accel);
        EXPECT_FLOAT_EQ(get_motor_max_speed(), c.want_speed);
        EXPECT_FLOAT_EQ(get_motor_acceleration(), c.want_accel);
        char want[64];
        snprintf(want, sizeof want, "SMVL %f\nSMAC %f\nSMOE 1\n", static_cast<double>(c.want_speed),
                 static_cast<double>(c.want_accel));
        EXPECT_EQ(settings_file("motor_settings"), want);   // each setter rewrites the file
    }
    // Store 0 never writes; on 0 drives the output high and does not home.
    set_motors_enabled(0, 0);
    EXPECT_EQ(get_motors_enabled(), 0);
    EXPECT_TRUE(contains(settings_file("motor_settings"), "SMOE 1\n"));
    EXPECT_NE(BBBIO_GPIO_get(BBBIO_GPIO1, kMotorEnableMask), 0u);
    EXPECT_FALSE(contains(log(), "Starting to Home Motors"));
}

TEST_F(HeadTest, RampLengthAndFirstTableWord) {
    EXPECT_EQ(get_motor_settings().ramp_steps, 0u);   // no table before the first change or homing
    struct {
        uint32_t loop_period;
        float speed, accel;
        uint32_t ramp, first_word;
    } cases[] = {
        {500, 4, 40, 1032, 1244}, {1000, 4, 40, 1032, 621}, {1953, 4, 40, 1032, 318},
        {2000, 4, 40, 1032, 310}, {1000, 0.1f, 5, 5, 1760}, {1000, 5, 50, 1290, 556},
    };
    for (const auto& c : cases) {
        set_word(24, c.loop_period);
        set_motor_acceleration(c.accel);
        set_motor_max_speed(c.speed);
        EXPECT_EQ(get_motor_settings().ramp_steps, c.ramp) << c.loop_period << " " << c.speed << " " << c.accel;
        const double r = 2e8 / c.loop_period;
        const double c0 = std::sqrt(3.875e-4 / c.accel) * r;
        EXPECT_EQ(pru_load(pru1_data_ram()[64]), c.first_word);
        EXPECT_EQ(pru_load(pru1_data_ram()[64]), static_cast<uint32_t>(c0 - 0.5));
        // At full speed the interval is the cruise interval.
        const double cruise = 38750.0 / (c.loop_period * static_cast<double>(c.speed));
        EXPECT_EQ(pru_load(pru1_data_ram()[64 + 1919]), static_cast<uint32_t>(std::max(cruise, 0.51) - 0.5));
    }
}

TEST_F(HeadTest, VelocityIndexOfASpeed) {
    set_word(24, 1000);
    set_motor_max_speed(4.0f);   // ramp 1032
    struct {
        float v;
        uint32_t index;
    } cases[] = {{0, 1919},  {1, 2177},    {-1, 1661},  {2, 2951},     {-2, 887},   {7, 2951},
                 {-7, 887},  {0.5f, 1983}, {0.1f, 1921}, {-0.1f, 1917}, {NAN, 1919}, {INFINITY, 1919}};
    for (const auto& c : cases) {
        set_word(12, 0xABCD0000u | 1234u);
        set_motor_velo(0, c.v);
        EXPECT_EQ(index_of(0), c.index) << c.v;
        EXPECT_EQ(word(12) >> 16, 0xABCDu);   // the rear half as it stood
        set_motor_velo(1, c.v);
        EXPECT_EQ(index_of(1), c.index) << c.v;
        EXPECT_EQ(index_of(0), c.index);
    }
    const motor_settings_t before = get_motor_settings();
    set_word(12, 0x12345678u);
    set_motor_velo(2, 1.0f);
    set_motor_velo(-1, 1.0f);
    EXPECT_EQ(word(12), 0x12345678u);
    EXPECT_EQ(get_motor_settings().substep_acc[0], before.substep_acc[0]);
    EXPECT_EQ(get_motor_settings().substep_acc[1], before.substep_acc[1]);
}

TEST_F(HeadTest, SubStepDitherPaysOutTheRequestedFraction) {
    set_word(24, 1000);
    set_motor_max_speed(4.0f);
    for (float v : {0.03f, -0.03f, 0.06f}) {
        set_motor_velo(0, 1.0f);   // a request above one entry clears the accumulator
        const float q = v > 0 ? v * v : -(v * v);
        const float r = q / 4.0f * 1032.0f;   // below one table entry
        ASSERT_LT(std::fabs(r), 1.0f);
        int extra = 0;
        for (int i = 0; i < 1000; ++i) {
            set_motor_velo(0, v);
            const int index = static_cast<int>(index_of(0));
            ASSERT_GE(index, 1917);
            ASSERT_LE(index, 1921);
            extra += index - 1919;
        }
        EXPECT_NEAR(extra, 1000.0 * r, 1.5) << v;   // the index carries the fraction on average
        set_motor_velo(0, 0.0f);
        EXPECT_EQ(index_of(0), 1919u);   // a stop is a stop, whatever is accumulated
    }
}

TEST_F(HeadTest, PositionsAndSwitchesFromTheirWords) {
    struct {
        uint32_t raw;
        float mm;
    } cases[] = {{0x80000000u, 0.0f}, {0x7FFFFFFFu, -0.00019375f}, {0x7FFA7CB6u, -70.0f}, {0x80000000u + 5161u, 0.99994f}};
    for (const auto& c : cases) {
        set_word(14, c.raw);
        set_word(15, c.raw);
        EXPECT_NEAR(get_motor_position(0), c.mm, 1e-4) << c.raw;
        EXPECT_NEAR(get_motor_position(7), c.mm, 1e-4) << c.raw;   // any other motor reads the rear
    }
    set_word(21, 0b0110);   // front lower, rear upper
    EXPECT_EQ(get_upper_limit_switch_situation(0), 0);
    EXPECT_EQ(get_lower_limit_switch_situation(0), 1);
    EXPECT_EQ(get_upper_limit_switch_situation(3), 1);
    EXPECT_EQ(get_lower_limit_switch_situation(3), 0);
    set_word(58, (1919u << 16) | 1920u);
    EXPECT_EQ(is_motor_moving(0), 1);
    EXPECT_EQ(is_motor_moving(1), 0);
    EXPECT_EQ(is_motor_moving(2), 1);
}

TEST_F(HeadTest, HomingBringsBothMotorsToTheirUpperSwitches) {
    EXPECT_EQ(home_motors(), -1);   // motors disabled
    EXPECT_TRUE(contains(log(), "Motors Not Enabled"));

    // SMOE 1 stores the file and homes in the caller's thread.
    set_motors_enabled(1, 1);
    EXPECT_TRUE(contains(settings_file("motor_settings"), "SMOE 1\n"));
    EXPECT_EQ(word(21), 0b0101u);   // both upper switches closed
    EXPECT_EQ(word(58), (1919u << 16) | 1919u);
    EXPECT_FLOAT_EQ(get_motor_position(0), 0.0f);   // the top of the travel is 0 mm
    EXPECT_FLOAT_EQ(get_motor_position(1), 0.0f);
    EXPECT_NEAR(sim_head_travel_mm(0), 0.0, 0.001);
    const std::string l = log();
    EXPECT_TRUE(contains(l, "Starting to Home Motors"));
    EXPECT_TRUE(contains(l, "Motors Homed"));
    EXPECT_TRUE(contains(l, "Issued: Motor Home OK"));   // an error came before
    EXPECT_EQ(get_motor_settings().ramp_steps, 1032u);

    // From the switches: each motor first steps off its switch, then back.
    EXPECT_EQ(home_motors(), 0);
    const std::string again = log();
    EXPECT_TRUE(contains(again, "Moving Front Motor Off Upper Limit Switch"));
    EXPECT_TRUE(contains(again, "Moving Rear Motor Off Upper Limit Switch"));
    EXPECT_EQ(count_of(again, "Issued: Motor Home OK"), 1u);   // only after an error
    EXPECT_EQ(count_of(again, "Motors Homed"), 2u);
}

TEST_F(HeadTest, StuckUpperSwitchIsAHomingErrorAndLeavesTheMotorStopped) {
    enable_without_homing();
    sim_scene_t s = scene();
    s.stuck_switch = 1;   // the front motor's upper switch
    pru_sim_set_scene(s);
    motor_program_run_ms(5);
    EXPECT_EQ(home_motors(), -1);
    const double travel = sim_head_travel_mm(0);
    const std::string l = log();
    EXPECT_TRUE(contains(l, "Issued: Error Moving Front Motor Off Limit Switch"));
    EXPECT_TRUE(contains(l, "Issued: Motor Home Error"));
    EXPECT_FALSE(contains(l, "Motor Home OK"));
    EXPECT_FALSE(contains(l, "Motors Homed"));
    EXPECT_EQ(index_of(0), 1919u);
    EXPECT_EQ(running_index(0), 1919u);
    EXPECT_NEAR(travel, -5.0 - 3.9, 0.5);   // ten tries of 100 ms downward, then stopped
    motor_program_run_ms(1000);
    EXPECT_NEAR(sim_head_travel_mm(0), travel, 0.001);
    EXPECT_NEAR(sim_head_travel_mm(1), 0.0, 0.001);          // the rear motor homed

    // Once the switch is free the next homing succeeds and says so.
    pru_sim_set_scene(scene());
    EXPECT_EQ(home_motors(), 0);
    EXPECT_TRUE(contains(log(), "Issued: Motor Home OK"));
}

TEST_F(HeadTest, MotorProgramStopsAtTheLowerSwitchAndNotWhileDisabled) {
    enable_without_homing();
    set_motor_max_speed(5.0f);   // table computed
    sim_scene_t s = scene();
    s.travel_mm = 8;   // 3 mm below the start
    pru_sim_set_scene(s);
    set_motor_velo(0, -3.0f);
    motor_program_run_ms(3000);
    EXPECT_NEAR(sim_head_travel_mm(0), -8.0, 0.001);
    EXPECT_EQ(word(21) & 3u, 2u);                        // front lower closed
    EXPECT_EQ(running_index(0), 1919u);                   // stopped, though still asked to go down
    EXPECT_NEAR(get_motor_position(0), -70.0 - 3.0, 0.01);   // counted from the preset
    EXPECT_NEAR(sim_head_travel_mm(1), -5.0, 0.001);          // the rear motor was not asked to move

    // Drivers off: no step whatever is asked.
    set_motors_enabled(0, 0);
    set_motor_velo(1, 3.0f);
    motor_program_run_ms(500);
    EXPECT_NEAR(sim_head_travel_mm(1), -5.0, 0.001);
    EXPECT_EQ(running_index(1), 1919u);
}

TEST(SimHeadScene, HeadKeysAndMalformedLines) {
    std::string errors;
    const sim_scene_t s = sim_scene_parse(
        "head_home_mm 250\ntravel_mm 80\nstuck_switch upper\nsensor_raw 1 5\nroad_bumps 2 8\n"
        "head_start_mm 3\nstuck_switch sideways\nsensor_raw 2 5\nsensor_raw 0 70000\nroad_bumps 1 0\ntravel_mm -5\n",
        &errors);
    EXPECT_EQ(s.head_home_mm, 250.0f);
    EXPECT_EQ(s.travel_mm, 80.0f);
    EXPECT_EQ(s.head_start_mm, 3.0f);
    EXPECT_EQ(s.stuck_switch, 1);
    EXPECT_EQ(s.sensor_raw[0], -1);
    EXPECT_EQ(s.sensor_raw[1], 5);
    EXPECT_EQ(s.road_bumps_mm, 2.0f);
    EXPECT_EQ(s.road_bumps_period_s, 8.0f);
    for (int line = 7; line <= 11; ++line)
        EXPECT_TRUE(contains(errors, "scene line " + std::to_string(line) + " ignored")) << errors;
    EXPECT_EQ(sim_distance_sensor_raw(200.0), 26667u);
    EXPECT_EQ(sim_distance_sensor_raw(500.0), 65535u);
}

}  // namespace

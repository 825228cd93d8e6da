// The PID controller.
#include <gtest/gtest.h>

#include <cmath>

#include "core/pid.h"

// PID_REVERSE negates the gains, and ki is scaled by the period over 1000: 2.0 * 2 / 1000 = 0.004,
// so -0.004. A zero kd becomes -0.0. A second init gives the same signs rather than negating
// again, and output and integral start at the lower limit, 750.
TEST(Pid, ReverseInitOnZeroedRecordStartsAtTheLimitAndRepeatsTheSameGains) {
    pid_controller_t c{};
    for (int round = 0; round < 2; ++round) {
        PID_init(&c, PID_REVERSE, 2, 1, 0.2f, 2.0f, 0.0f, 750.0f, 850.0f);
        EXPECT_FLOAT_EQ(c.kp, -0.2f) << round;
        EXPECT_FLOAT_EQ(c.ki, -0.004f) << round;
        EXPECT_EQ(c.kd, 0.0f) << round;
        EXPECT_TRUE(std::signbit(c.kd)) << round;
        EXPECT_EQ(c.output, 750.0f);
        EXPECT_EQ(c.integral, 750.0f);
    }
    EXPECT_EQ(PID_Compute(&c), 1);
    EXPECT_EQ(c.output, 750.0f);
}

TEST(Pid, StepsIntegrateDeriveOnTheMeasurementAndClamp) {
    pid_controller_t c{};
    // Period 1000 leaves ki at 0.01 per step. The error 25 - 20 = 5 gives integral 0.05 and output
    // 0.2 * 5 + 0.05 = 1.05.
    PID_init(&c, PID_DIRECT, 1000, 1, 0.2f, 0.01f, 0.0f, 0.0f, 5.0f);
    c.input = 20.0f;
    PID_set_setpoint(&c, 25.0f);
    PID_Compute(&c);
    EXPECT_FLOAT_EQ(c.integral, 0.05f);
    EXPECT_FLOAT_EQ(c.output, 1.05f);

    // Derivative: an input jump gives -kd * jump, a setpoint jump none.
    pid_controller_t d{};
    PID_init(&d, PID_DIRECT, 100, 1, 0.0f, 0.0f, 0.5f, -100.0f, 100.0f);   // kd = 5 per step
    d.input = 1.0f;
    PID_Compute(&d);
    d.input = 3.0f;
    PID_Compute(&d);
    // Input going from 1 to 3 is a jump of 2, so -5 * 2 = -10. The setpoint jump below leaves the
    // input still and gives 0.
    EXPECT_FLOAT_EQ(d.output, -10.0f);
    PID_set_setpoint(&d, 50.0f);
    PID_Compute(&d);
    EXPECT_FLOAT_EQ(d.output, 0.0f);

    // Anti-windup: a long saturation leaves the integral at the limit, so
    // the output leaves it as soon as the error changes sign.
    pid_controller_t w{};
    PID_init(&w, PID_DIRECT, 1000, 1, 0.0f, 1.0f, 0.0f, 0.0f, 10.0f);
    PID_set_setpoint(&w, 100.0f);
    for (int i = 0; i < 50; ++i) PID_Compute(&w);
    // With error 100 and ki 1 per step, the integral is held at the upper limit, 10. Input 103
    // then gives error -3, so 10 - 3 = 7.
    EXPECT_EQ(w.integral, 10.0f);
    w.input = 103.0f;
    PID_Compute(&w);
    EXPECT_FLOAT_EQ(w.output, 7.0f);
}

TEST(Pid, RefusedSettingsChangeNothingAndManualModeHolds) {
    pid_controller_t c{};
    PID_init(&c, PID_DIRECT, 10, 1, 1.0f, 1.0f, 1.0f, 0.0f, 10.0f);
    // Equal limits are refused and the old ones stay; tunings with a negative gain are refused
    // too, keeping all three gains.
    PID_SetOutputLimits(&c, 5.0f, 5.0f);
    EXPECT_EQ(c.out_min, 0.0f);
    EXPECT_EQ(c.out_max, 10.0f);
    PID_SetTunings(&c, -1.0f, 2.0f, 2.0f);
    EXPECT_EQ(PID_GetKp(&c), 1.0f);
    PID_init(&c, PID_DIRECT, 10, 1, 2.0f, -1.0f, 0.0f, 0.0f, 10.0f);   // a negative gain keeps the old ones
    EXPECT_EQ(PID_GetKp(&c), 1.0f);
    // ki stays 1.0 * 10 / 1000 = 0.01 from the first init.
    EXPECT_FLOAT_EQ(c.ki, 0.01f);

    PID_SetMode(&c, PID_MANUAL);
    c.output = 3.0f;
    for (float in : {-50.0f, 0.0f, 80.0f}) {
        c.input = in;
        EXPECT_EQ(PID_Compute(&c), 0);
        EXPECT_EQ(c.output, 3.0f);
    }
}

TEST(Pid, ZeroPeriodGivesNoNanGain) {
    pid_controller_t c{};
    PID_init(&c, PID_DIRECT, 0, 1, 0.5f, 2.0f, 0.0f, -10.0f, 10.0f);
    // Both gains must stay finite although the period is 0.
    EXPECT_FALSE(std::isnan(c.ki) || std::isnan(c.kd) || std::isinf(c.kd));
    PID_set_setpoint(&c, 4.0f);
    PID_Compute(&c);
    EXPECT_FLOAT_EQ(c.output, 2.0f);   // proportional action alone
    PID_SetSampleTime(&c, 10);          // a period later gives the real gains
    // 2.0 * 10 / 1000 = 0.02.
    EXPECT_FLOAT_EQ(c.ki, 0.02f);
    EXPECT_FALSE(std::isinf(c.kd) || std::isnan(c.kd));
}

TEST(Pid, NanInputLatchesTheMinimumUntilInitialisedAgain) {
    pid_controller_t c{};
    PID_init(&c, PID_DIRECT, 10, 1, 1.0f, 1.0f, 0.0f, -5.0f, 5.0f);
    // A NaN input drives the output to the lower limit and keeps it there even after a valid
    // input; only a new init clears it.
    c.input = NAN;
    PID_Compute(&c);
    EXPECT_EQ(c.output, -5.0f);
    c.input = 0.0f;
    PID_Compute(&c);
    EXPECT_EQ(c.output, -5.0f);
    PID_init(&c, PID_DIRECT, 10, 1, 1.0f, 1.0f, 0.0f, -5.0f, 5.0f);
    PID_set_setpoint(&c, 1.0f);
    PID_Compute(&c);
    // Error 1 gives 1 * 1 + 0.01 = 1.01.
    EXPECT_FLOAT_EQ(c.output, 1.01f);
}

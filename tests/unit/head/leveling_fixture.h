// Levelling control on the simulated head (head_fixture.h) with data
// simulated, so the scanners count as initialised, and the thread begun.
#pragma once

#include "head_fixture.h"

class Leveling : public HeadTest {
protected:
    void SetUp() override {
        HeadTest::SetUp();
        pru_store(sh_->simulate_mode, 1u);   // simulated data: the scanners count as initialised
        leveling_thread_begin();
    }
    // Heights equal to the raw readings, so a test sets heights exactly.
    void raw_heights() {
        set_distance_sensor_offset(0, 0.0f);
        set_distance_sensor_offset(1, 0.0f);
        set_distance_sensor_gain(0, 1.0f);
        set_distance_sensor_gain(1, 1.0f);
    }
    void set_raw(uint32_t front, uint32_t rear) {
        set_word(46, front);
        set_word(47, rear);
    }
    // One levelling period with the motor program running alongside for
    // its length (kept to the period on average).
    void period_with_program() {
        leveling_thread_period();
        due_ms_ += leveling_period_us() / 1000.0;
        const auto ms = static_cast<uint32_t>(due_ms_ - ran_ms_);
        motor_program_run_ms(ms);
        ran_ms_ += ms;
    }
    double due_ms_ = 0;
    double ran_ms_ = 0;
};

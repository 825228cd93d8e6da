// The PRU runtime on the simulated programs in step mode, with the motor
// program, the head and the analog inputs driven by the test's own clock:
// every pause of the homing and of the levelling thread runs that much
// program time instead, and samples the analog inputs every 200 ms of it.
// The analog rings start full of the scene's inputs.
#pragma once

#include <string>
#include <sys/stat.h>

#include "core/sys_message.h"
#include "head/integrated_analog.h"
#include "head/leveling.h"
#include "head/motors.h"
#include "pru/pru_fixture.h"
#include "sim/motor_program.h"

class HeadTest : public PruStarted {
protected:
    static void run_program(long ms) {
        static long analog_due = 0;
        for (long t = 0; t < ms; ++t) {
            motor_program_run_ms(1);
            if (++analog_due >= 200) {
                analog_due = 0;
                analog_sample_tick();
            }
        }
    }
    static void fill_analog_rings(int samples) {
        analog_reset();
        for (int i = 0; i < samples; ++i) analog_sample_tick();
    }

    void SetUp() override {
        PruStarted::SetUp();
        // The daemon's start-up makes the settings folder; then the motor
        // settings as the PRU start-up reads them, and both motors stopped.
        mkdir((box_ + "/home/debian/config_files").c_str(), 0700);
        read_motor_settings();
        set_motor_velo(0, 0.0f);
        set_motor_velo(1, 0.0f);
        config_ad();
        fill_analog_rings(10);
        motors_set_pause(run_program);
        leveling_set_pause(run_program);
    }
    void TearDown() override {
        motors_set_pause(nullptr);
        leveling_set_pause(nullptr);
        PruStarted::TearDown();
    }

    sim_scene_t scene() const override {
        sim_scene_t s;
        s.head_start_mm = 5;   // a short way to the switches
        return s;
    }

    // Everything logged so far.
    std::string log() const {
        test_support::flush_log();
        return test_support::read_file(box_ + "/home/debian/templogfile");
    }
    std::string settings_file(const char* base) const {
        return test_support::read_file(box_ + "/home/debian/config_files/" + base + ".txt");
    }
    void write_settings_file(const char* base, const std::string& text) const {
        test_support::write_file(box_ + "/home/debian/config_files/" + base + ".txt", text);
    }
    uint32_t index_of(int motor) const { return motor == 0 ? word(12) & 0xFFFFu : word(12) >> 16; }
    uint32_t running_index(int motor) const { return motor == 0 ? word(58) & 0xFFFFu : word(58) >> 16; }
    // Enables the motors without a homing (as the start-up read of SMOE 1 does).
    void enable_without_homing() {
        write_settings_file("motor_settings", "SMVL 4\nSMAC 40\nSMOE 1\n");
        read_motor_settings();
    }
};

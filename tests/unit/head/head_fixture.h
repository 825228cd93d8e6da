// The PRU runtime on the simulated programs in step mode, with the motor
// program and the head driven by the test's own clock: every pause of the
// homing and of the levelling thread runs that much program time instead.
#pragma once

#include <string>
#include <sys/stat.h>

#include "core/sys_message.h"
#include "head/leveling.h"
#include "head/motors.h"
#include "measurement/pru_fixture.h"
#include "measurement/simulated_data.h"
#include "sim/motor_program.h"

class HeadTest : public PruRuntime {
protected:
    static void run_program(long ms) { motor_program_run_ms(static_cast<uint32_t>(ms)); }

    void SetUp() override {
        PruRuntime::SetUp();
        // The daemon's start-up makes the settings folder; then the motor settings as the PRU start-up reads them.
        mkdir((box_ + "/home/debian/config_files").c_str(), 0700);
        read_motor_settings();
        motors_set_pause(run_program);
        leveling_set_pause(run_program);
    }
    void TearDown() override {
        motors_set_pause(nullptr);
        leveling_set_pause(nullptr);
        PruRuntime::TearDown();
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

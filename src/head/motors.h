// The levelling motors: motor 0 at the front, motor 1 at the rear of the
// head, stepped by the motor program on PRU1. This module keeps the motor
// settings and their file, computes the step-interval table into PRU1 data
// RAM, turns a requested speed into the velocity index PRU1 follows (word
// 12), reads positions and limit switches back (words 14, 15, 21, 58),
// drives the motor-driver enable output (GPIO1.17, low = enabled) and homes
// both motors to their upper switches.
//
// Velocity index: 1919 stop; 1919 + k upward at the speed of table entry k,
// 1919 - k downward. Positive speeds are upward.
#pragma once

#include <cstdint>

struct motor_settings_t {
    float speed_limit;       // mm/s, key SMVL, 0.1 .. 5
    float accel_rate;        // mm/s^2, key SMAC, 5 .. 50
    uint32_t drive_enable;   // key SMOE, 0 .. 1
    uint32_t ramp_steps;     // 0 until the first table, then 1 .. 1919
    float substep_acc[2];    // sub-step dither accumulator per motor
};

constexpr double kMotorMmPerStep = 0.00019375;
constexpr uint32_t kMotorEnableMask = 0x20000;   // GPIO1.17

// Start-up (in the PRU start-up thread, before the memories count as
// mapped): defaults, then the file motor_settings (written with the
// defaults when missing), then the enable output.
int read_motor_settings();

float get_motor_max_speed();
int set_motor_max_speed(float mm_per_s);
float get_motor_acceleration();
int set_motor_acceleration(float mm_per_s2);
int get_motors_enabled();
// SMOE: on 0/1 (as unsigned, clamped); store != 0 rewrites the file; on != 0
// then homes the motors (stops levelling, homing steps). In the order of
// the levelling requests (leveling.h): after a homing that runs or is
// pending, in the caller's thread.
int set_motors_enabled(int on, int store);
// The same, the set port's way: the homing is left to the levelling thread,
// and a request asked while a homing runs or is pending is applied after it.
int request_motors_enabled(int on, int store);
// The enable output and the setting alone (no homing): for the levelling
// thread's own steps.
int set_motors_drive_enable(int on, int store);
int calculate_motor_parameters();
// Writes the motor's velocity index into its half of word 12 (motor 0 or
// 1; any other value writes nothing). A speed that is no finite number
// commands a stop.
int set_motor_velo(int motor, float mm_per_s);
float get_motor_position(int motor);                 // mm; 0 front, other rear
int get_upper_limit_switch_situation(int motor);
int get_lower_limit_switch_situation(int motor);
int is_motor_moving(int motor);
// Drives both motors to their upper switches; 0 homed, -1 failed. Blocks
// up to about 32 s. Homings run one at a time.
int home_motors();

// ---- for tests and the status page ------------------------------------------
motor_settings_t get_motor_settings();
// The pause of the homing steps (sleep_ms unless a test gives its own
// clock); null restores sleep_ms.
void motors_set_pause(void (*pause)(long ms));

// Levelling control: keeps the head at its target height above the road at
// the front and at the rear. Two distance sensors (AD8 3 front, 4 rear) and
// a three-axis accelerometer (AD8 5..7) are read through the PRU runtime;
// the heights go into rings of about 1 s, 10 s and 100 s per sensor; the
// thread "vrel_leveling0" homes the motors at its start and, while
// automatic levelling is on, runs one proportional controller per motor
// that drives the levelling motors towards the target heights, with a dead
// band, a health status and a test mode that adds a random height offset.
//
// A sensor error (raw reading below 10 counts) stops both motors until the
// sensors read again; an output inside the dead band stops the motor.
// Homings run one at a time, and the controllers are never set up while
// the thread steps them.
#pragma once

#include <cstdint>

struct ground_sensor_t {
    float zero_counts;    // key SLO#, -30000 .. 30000
    float mm_per_count;   // key SLC#, 0 .. 2
    float pid_gain;       // key SLAP, 0.001 .. 2 (both sensors the same)
    float tick_ms;        // levelling period, set when the thread starts
};

struct accel_axis_t {
    float axis_offset;    // key SAO#, 1 .. 50000
    float axis_gain;      // key SAG#, 5e-6 .. 1
};

// Thread body of "vrel_leveling0".
void* leveling_control(void* arg);
void shutdown_leveling();

// SMOE and SLAL are applied in the order asked, as if every caller waited
// for the homing that one asks for (SMOE on, SLAL other than 1): a request
// asked while a homing runs or is pending is applied when it has ended
// (SMOE 0 then turns the drivers off at the upper switches, without a
// fault). The set port never waits: it leaves the homings, and what follows
// them, to the levelling thread (leveling_run_requests); the other callers
// apply them on their own thread.

// SLAL: 1 starts automatic levelling; any other value stops it and homes
// the motors. In the caller's thread, after what is pending.
int set_autolevel(int on);
// The same, the set port's way: levelling stops at once.
int request_autolevel(int on);
// SMOE in that order; see set_motors_enabled and request_motors_enabled.
int leveling_set_motors_enabled(int on, int store);
int leveling_request_motors_enabled(int on, int store);
int get_autolevel();
int get_autolevel_status();
// 1 while a request of SMOE or SLAL is pending or being applied (a homing,
// or what was asked after one); its end is announced by hand_over_ended.
int leveling_homing_busy();
// The levelling thread's pass over the pending requests, also while it
// still waits for the scanners: 1 when any was applied.
int leveling_run_requests();

float get_autolevel_threshold();
int set_autolevel_theshold(float mm);
float get_autolevel_PID_P();
int set_autolevel_PID_P(float p);
float get_leveling_setpoint(int s);
int set_leveling_setpoint(uint32_t s, float mm);
float get_distance_sensor_offset(int s);
int set_distance_sensor_offset(uint32_t s, float counts);
float get_distance_sensor_gain(int s);
int set_distance_sensor_gain(uint32_t s, float mm_per_count);
int leveling_get_mode();
int leveling_set_mode(int mode);
int calibrate_accelerometer();

float get_distance_sensor_height(int s, int wait);
float get_distance_sensor_height_1s(int s);
float get_distance_sensor_height_10s(int s);
float get_distance_sensor_height_100s(int s);
float get_acceleration(uint32_t axis);
float get_peak_acceleration(uint32_t axis, int clear);

int store_leveling_settings();
int read_leveling_settings();

// ---- the thread's steps, for tests that drive them with their own clock ----
// Steps 1..6: the start line, the settings, the wait for the scanners, the
// AD8 bandwidths and the period, the start-up homing, the rings.
void leveling_thread_begin();
// One levelling period (without its wait).
void leveling_thread_period();
// The way out: both motors stopped, drivers off, "Leveling Thread Stopped".
void leveling_thread_end();
// The levelling period in microseconds (from tick_ms).
uint32_t leveling_period_us();
// The pause of the thread's waits (sleep_ms unless a test gives its own
// clock); null restores sleep_ms.
void leveling_set_pause(void (*pause)(long ms));
// The snapshot of a sensor's calibration and of an axis's.
ground_sensor_t get_ground_sensor(int s);
accel_axis_t get_accel_axis(uint32_t axis);
// Ring entry i of sensor s: ring 0 the 1 s ring (10), 1 the 10 s ring (10),
// 2 the 100 s ring (100).
float leveling_ring_entry(int ring, int s, int i);
// The test-mode height offset of motor s (mm).
float leveling_test_offset(int s);

/*
 * Holds the levelling motors' settings in atomics and the file motor_settings, turns them into
 * PRU1's step-interval table, and turns signed speeds into velocity indexes written into the
 * shared word, one 16-bit half per motor. read_motor_settings runs first and leaves ramp_steps 0
 * until a table is computed. set_motor_max_speed and set_motor_acceleration rebuild the table and
 * rewrite the file. home_motors rebuilds the table, drives both motors off and then up to their
 * upper switches, and waits for PRU1 to report both stopped. table_mutex serialises table builds
 * and homing_mutex serialises homings.
 */
#include "head/motors.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>

#include "core/common.h"
#include "core/debug.h"
#include "core/sys_message.h"
#include "head/leveling.h"
#include "platform/bbbio.h"
#include "pru/pru_runtime.h"

namespace {

constexpr float kDefaultSpeed = 4.0f;
constexpr float kDefaultAccel = 40.0f;
constexpr uint32_t kMaxRamp = 1919;
constexpr uint32_t kTableBase = 64;
constexpr double kPruClockHz = 2e8;
constexpr int kOffSwitchTries = 10;
// 300 polls of 100 ms give home_motors up to 30 s to see both motors stop.
constexpr int kHomePolls = 300;

// Single words, written by the JSON and start-up threads and read by the
// levelling thread.
std::atomic<float> speed_limit{kDefaultSpeed};
std::atomic<float> accel_rate{kDefaultAccel};
std::atomic<uint32_t> drive_enable{0};
std::atomic<uint32_t> ramp_steps{0};
std::atomic<float> substep_acc[2] = {0.0f, 0.0f};
std::atomic<int> motor_error_message_counter{0};

std::mutex table_mutex;    // one table computation at a time
std::mutex homing_mutex;   // one homing at a time

// Null means pause() falls back to sleep_ms.
void (*pause_fn)(long) = nullptr;

void pause(long ms) {
    if (pause_fn) pause_fn(ms);
    else sleep_ms(ms);
}

bool mapped() { return pru_memories_mapped(); }

void store_motor_settings() {
    write_config_file("motor_settings", [] {
        char text[96];
        snprintf(text, sizeof text, "%s %f\n%s %f\n%s %u\n", "SMVL", static_cast<double>(speed_limit.load()), "SMAC",
                 static_cast<double>(accel_rate.load()), "SMOE", drive_enable.load());
        return std::string(text);
    });
}

void drive_enable_output() {
    if (drive_enable.load() == 1) BBBIO_GPIO_low(BBBIO_GPIO1, kMotorEnableMask);
    else BBBIO_GPIO_high(BBBIO_GPIO1, kMotorEnableMask);
}

// The step-interval table into PRU1 data RAM (words 64..1983) and the ramp
// length. ramp_steps is set to 1919 first; the table is written only while
// the memories are mapped.
void compute_table() {
    std::lock_guard<std::mutex> lock(table_mutex);
    ramp_steps = kMaxRamp;
    if (!mapped()) return;
    pru_shared_ram_t* sh = pru_shared_mem();
    pru_word_t* ram1 = pru1_data_ram();
    // Each table entry is counted in PRU loop periods, so r below is loop periods per second.
    uint32_t loop = pru_load(sh->loop_period);
    if (loop == 0) loop = 1;   // no program yet: the fastest loop, the table stays finite
    const double r = kPruClockHz / loop;
    // 3.875e-4 is twice kMotorMmPerStep, so c0 is the time of the first step from rest at
    // accel_rate, in loop periods.
    const double c0 = std::sqrt(3.875e-4 / static_cast<double>(accel_rate.load())) * r;
    // 38750 is kPruClockHz times kMotorMmPerStep, so cruise is the loop periods per step at
    // speed_limit and is the floor for every entry.
    const double cruise = 38750.0 / (static_cast<double>(loop) * static_cast<double>(speed_limit.load()));
    pru_store(ram1[kTableBase], clamp_to_uint(c0 - 0.5, 0, UINT32_MAX));
    uint32_t ramp = kMaxRamp;
    for (uint32_t i = 1; i <= kMaxRamp; ++i) {
        const double a = c0 * (std::sqrt(i + 1.0) - std::sqrt(static_cast<double>(i)));
        double t = a > cruise ? a : cruise;
        // The 0.51 floor keeps t - 0.5 above zero.
        if (t < 0.51) t = 0.51;
        pru_store(ram1[kTableBase + i], clamp_to_uint(t - 0.5, 0, UINT32_MAX));
        // ramp is the first entry where acceleration would be faster than cruise, about
        // speed²/(2·accel·mm per step). At 4 mm/s and 40 mm/s² that is about 1033 for any loop
        // period; at 5 mm/s and 5 mm/s² no entry qualifies and ramp stays 1919.
        if (cruise > a && i < ramp) ramp = i;
    }
    ramp_steps = ramp;
}

// A write request builds the table once, from the settings it leaves.
void compute_table_once() {
    if (!config_batch_defer(compute_table)) compute_table();
}

// The velocity step; `check_mapped` false for the start-up and homing.
void velocity_step(int motor, float v, bool check_mapped) {
    if (motor != 0 && motor != 1) return;
    if (check_mapped && !mapped()) return;
    pru_shared_ram_t* sh = pru_shared_mem();
    if (sh == nullptr) return;
    if (!std::isfinite(v)) v = 0.0f;   // never a command from a NaN
    float limit = speed_limit.load();
    // q is v squared with v's sign. It is clamped to ±limit and then scaled by limit and
    // ramp_steps. With limit 4, ramp 1033 and v = 1: q = 1, r = 0.25 × 1033 = 258.25, and the cast
    // gives an offset of 258.
    float q = v > 0.0f ? v * v : static_cast<float>(-(static_cast<double>(v) * v));
    q = check_range_float(q, -limit, limit);
    if (static_cast<double>(limit) <= 1e-4) {
        // The floor keeps the division below finite and is also written back to the setting.
        limit = 1e-4f;
        speed_limit = limit;
    }
    float r = check_range_float(q / limit, -1.0f, 1.0f) * static_cast<float>(ramp_steps.load());
    std::atomic<float>& acc = substep_acc[motor];
    if (std::fabs(r) > 1.0f) {
        // A request of more than one entry needs no dither and clears what was gathered.
        acc = 0.0f;
    } else {
        // Sub-step dither: the accumulator gathers the requests below one
        // ramp entry and pays out one extra entry each time it passes 1.
        float a = acc.load() + r;
        // Example: r = 0.1033 per call truncates to 0 each time. On the tenth call a reaches
        // 1.033, so r becomes 1.1033 and that call commands one entry while a keeps 0.033.
        if (a > 1.0f) {
            r += 1.0f;
            a -= 1.0f;
        } else if (a < -1.0f) {
            r -= 1.0f;
            a += 1.0f;
        }
        acc = a;
    }
    const uint32_t index = static_cast<uint32_t>(static_cast<int32_t>(kMotorStopIndex) + static_cast<int32_t>(r));
    pru_word_t& w = sh->motor_velocity_index;
    uint32_t old = pru_load(w);
    uint32_t nv;
    // compare_exchange_weak reloads old when another writer changed the word, so nv is rebuilt
    // from the current other half.
    do {   // this motor's half only; the other half as it stands
        nv = motor == 0 ? ((old & 0xFFFF0000u) | (index & 0xFFFFu)) : ((old & 0xFFFFu) | (index << 16));
    } while (!w.compare_exchange_weak(old, nv, std::memory_order_relaxed));
}

// When the memories are not mapped, every switch reads open.
uint32_t switches() { return mapped() ? pru_load(pru_shared_mem()->limit_switches) : 0; }

void post_error(const char* text, int priority) {
    set_sys_message(text, priority);
    // The counter makes the next successful homing post "Motor Home OK".
    motor_error_message_counter = 1;
}

// Step 4 and 6 of the homing for one motor: off its upper switch, then
// upward. False when the switch stays closed (the motor is left stopped).
bool start_motor_home(int motor) {
    // Bits 0 and 2 are the front and rear upper switches, matching
    // get_upper_limit_switch_situation.
    const uint32_t bit = motor == 0 ? 1u : 4u;
    const char* log_line = motor == 0 ? "Moving Front Motor Off Upper Limit Switch" : "Moving Rear Motor Off Upper Limit Switch";
    const char* error = motor == 0 ? "Error Moving Front Motor Off Limit Switch" : "Error Moving Rear Motor Off Limit Switch";
    const float limit = speed_limit.load();
    for (int tries = 0; tries < kOffSwitchTries && (switches() & bit); ++tries) {
        log_info(log_line);
        // The motor runs downward at the speed limit for up to 10 tries of 100 ms.
        velocity_step(motor, -limit, false);
        pause(100);
    }
    if (switches() & bit) {
        post_error(error, SYS_MSG_ERROR);
        velocity_step(motor, 0.0f, false);   // a switch stuck closed: the motor stays where it is
        return false;
    }
    velocity_step(motor, limit, false);
    return true;
}

}  // namespace

int read_motor_settings() {
    // PRU1 data RAM was just zeroed: no table yet.
    ramp_steps = 0;
    substep_acc[0] = substep_acc[1] = 0.0f;
    speed_limit = kDefaultSpeed;
    accel_rate = kDefaultAccel;
    drive_enable = 0;
    // The defaults set above stand for any key the file lacks. A failed read rewrites the file
    // from what is held.
    int rc = read_config_file("motor_settings", 39, [](std::string_view key, std::string_view value) {
        if (config_key_matches(key, "SMVL")) speed_limit = check_range_float(config_to_float(value), 0.1f, 5.0f);
        else if (config_key_matches(key, "SMAC")) accel_rate = check_range_float(config_to_float(value), 5.0f, 50.0f);
        else if (config_key_matches(key, "SMOE"))
            drive_enable = static_cast<uint32_t>(check_range_int(config_to_int(value), 0, 1));
    });
    if (rc != 0) store_motor_settings();
    // The enable output follows the value just read.
    drive_enable_output();
    return 0;
}

float get_motor_max_speed() { return speed_limit.load(); }

int set_motor_max_speed(float mm_per_s) {
    speed_limit = check_range_float(mm_per_s, 0.1f, 5.0f);
    compute_table_once();
    store_motor_settings();
    return 0;
}

float get_motor_acceleration() { return accel_rate.load(); }

int set_motor_acceleration(float mm_per_s2) {
    accel_rate = check_range_float(mm_per_s2, 5.0f, 50.0f);
    compute_table_once();
    store_motor_settings();
    return 0;
}

int get_motors_enabled() { return static_cast<int>(drive_enable.load()); }

int set_motors_drive_enable(int on, int store) {
    // The int is cast before clamping, so -1 becomes 4294967295 and clamps to 1, which enables the
    // drive.
    drive_enable = check_range_unsigned_int(static_cast<uint32_t>(on), 0, 1);
    drive_enable_output();
    if (store != 0) store_motor_settings();
    return 0;
}

int set_motors_enabled(int on, int store) { return leveling_set_motors_enabled(on, store); }

int request_motors_enabled(int on, int store) { return leveling_request_motors_enabled(on, store); }

int calculate_motor_parameters() {
    compute_table();
    return 0;
}

int set_motor_velo(int motor, float mm_per_s) {
    velocity_step(motor, mm_per_s, true);
    return 0;
}

float get_motor_position(int motor) {
    if (!mapped()) return 0.0f;
    const uint32_t raw = pru_load(pru_shared_mem()->motor_position[motor == 0 ? 0 : 1]);
    // The raw count is offset by 2^31: raw 2147493648 is 10000 steps, which is 1.9375 mm.
    return static_cast<float>((static_cast<double>(raw) - 2147483648.0) * kMotorMmPerStep);
}

// Bits 0 and 1 belong to the front motor, bits 2 and 3 to the rear. Any motor other than 0 reads
// the rear.
int get_upper_limit_switch_situation(int motor) { return (switches() >> (motor == 0 ? 0 : 2)) & 1u; }

int get_lower_limit_switch_situation(int motor) { return (switches() >> (motor == 0 ? 1 : 3)) & 1u; }

int is_motor_moving(int motor) {
    if (!mapped()) return 0;
    const uint32_t now = pru_load(pru_shared_mem()->motor_velocity_now);
    if (motor == 0) return (now & 0xFFFFu) != kMotorStopIndex;
    if (motor == 1) return (now >> 16) != kMotorStopIndex;
    // A motor number other than 0 or 1 is reported as moving.
    return 1;
}

int home_motors() {
    std::lock_guard<std::mutex> lock(homing_mutex);
    while (!mapped()) pause(10);
    pause(5);
    if (drive_enable.load() == 0) {
        post_error("Motors Not Enabled", SYS_MSG_WARNING);
        return -1;
    }
    // The table is rebuilt first, so ramp_steps matches the current settings.
    compute_table();

    bool stuck = !start_motor_home(0);
    // start_motor_home(1) is evaluated before stuck, so the rear motor is homed even when the
    // front switch stuck.
    stuck = !start_motor_home(1) || stuck;

    pause(50);
    const pru_shared_ram_t* sh = pru_shared_mem();
    bool stopped = false;
    for (int polls = 0; polls < kHomePolls && !stopped; ++polls) {
        // Stopped means both halves of the current velocity word read the stop index.
        stopped = mapped() && pru_load(sh->motor_velocity_now) == ((kMotorStopIndex << 16) | kMotorStopIndex);
        if (!stopped) pause(100);
    }
    if (!stopped) {
        post_error("Motor Homes Never Found", SYS_MSG_ERROR);
        // After a timeout, both motors get 100 ms at -1 mm/s (downward) and are then stopped.
        velocity_step(0, -1.0f, false);
        velocity_step(1, -1.0f, false);
        pause(100);
        velocity_step(0, 0.0f, false);
        velocity_step(1, 0.0f, false);
    }
    // Mask 5 needs both upper switches closed at the end.
    if (stuck || (switches() & 5u) != 5u) {
        post_error("Motor Home Error", SYS_MSG_ERROR);
        return -1;
    }
    // exchange(0) both tests for an earlier error post and clears it.
    if (motor_error_message_counter.exchange(0)) set_sys_message("Motor Home OK", SYS_MSG_INFO);
    log_info("Motors Homed");
    return 0;
}

motor_settings_t get_motor_settings() {
    // Each field is loaded on its own.
    return motor_settings_t{speed_limit.load(), accel_rate.load(), drive_enable.load(), ramp_steps.load(),
                            {substep_acc[0].load(), substep_acc[1].load()}};
}

void motors_set_pause(void (*pause_ms)(long ms)) { pause_fn = pause_ms; }

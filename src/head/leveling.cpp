#include "head/leveling.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/common.h"
#include "core/debug.h"
#include "core/general_things.h"
#include "core/pid.h"
#include "core/sys_message.h"
#include "head/integrated_analog.h"
#include "head/motors.h"
#include "head/scanner_drive.h"
#include "pru/pru_runtime.h"

namespace {

constexpr float kDefaultZeroCounts = -8888.753f;
constexpr float kDefaultMmPerCount = 0.005625f;
constexpr float kDefaultPidGain = 0.5f;
constexpr float kDefaultAxisOffset = 20000.0f;
constexpr float kDefaultAxisGain = 0.0011f;
constexpr float kDefaultSetpoint = 200.0f;
constexpr float kMinMotorVoltage = 11.0f;
constexpr unsigned kAnalogRingSlots = 10;

// Settings and status: single words, written by the JSON threads and the
// levelling thread, read by any thread.
std::atomic<float> zero_counts[2] = {kDefaultZeroCounts, kDefaultZeroCounts};
std::atomic<float> mm_per_count[2] = {kDefaultMmPerCount, kDefaultMmPerCount};
std::atomic<float> pid_gain[2] = {kDefaultPidGain, kDefaultPidGain};
std::atomic<float> tick_ms{0.0f};
std::atomic<float> axis_offset[3] = {kDefaultAxisOffset, kDefaultAxisOffset, kDefaultAxisOffset};
std::atomic<float> axis_gain[3] = {kDefaultAxisGain, kDefaultAxisGain, kDefaultAxisGain};
std::atomic<float> level_setpoint[2] = {kDefaultSetpoint, kDefaultSetpoint};
std::atomic<float> autolevel_threshold{0.0f};
std::atomic<int> leveling_mode{0};
std::atomic<int> autolevel{0};
std::atomic<int> autolevel_status{0};
std::atomic<uint32_t> auolevel_command_time{0};
std::atomic<int> ground_sensor_error[2] = {0, 0};
std::atomic<int> shutitdown{0};

// Height rings: written by the levelling thread, read by the status page.
std::atomic<float> height_array_1s[2][10];
std::atomic<float> height_array_10s[2][10];
std::atomic<float> height_array_100s[2][100];

// The controllers and the switch between levelling and homing: the
// levelling thread's control part and every set-up of a controller or of
// `autolevel` take control_mutex, so a controller is never set up while it
// is stepped and no command follows a stop of levelling.
std::mutex control_mutex;
pid_controller_t leveler_pid[2];

// SMOE and SLAL in the order asked. A homing (SMOE on, SLAL off) is one
// action: what is asked while one runs or is pending is applied after it,
// in turn, as if its caller had waited for it. The set port leaves the
// homings to the levelling thread and applies at once what needs none,
// when nothing is pending; the other callers apply them on their thread.
struct level_request_t {
    bool motors;   // SMOE (on: the motors enabled), else SLAL (on: levelling on)
    bool on;
    int store;     // SMOE's store flag
};
bool homes(const level_request_t& r) { return r.motors == r.on; }
// The requests not begun yet, merged where that changes no end state:
// a few at most, however many are asked.
std::mutex requests_mutex;
std::vector<level_request_t> pending_requests;   // guarded by requests_mutex
bool applying = false;                            // guarded: one taken from the list is being applied
// Held by the thread applying them (and every homing step): one at a time.
std::mutex apply_mutex;

// The thread's own state between periods.
int i1 = 0, i10 = 0, i100 = 0;
int error_count = 0;
float test_offset[2] = {0.0f, 0.0f};

void (*pause_fn)(long) = nullptr;

void pause(long ms) {
    if (pause_fn) pause_fn(ms);
    else sleep_ms(ms);
}

// The supply voltage that the homing checks. The analog rings start empty
// and their means read low until every slot holds a sample (2 s after the
// analog thread starts, which starts just after this one), so the check
// waits for that, at most 3 s.
float supply_voltage_for_motors() {
    for (int waited = 0; get_analog_samples_held() < kAnalogRingSlots && waited < 3000; waited += 50) pause(50);
    return get_voltage_mains();
}

int side(int s) { return s == 0 ? 0 : 1; }

void set_defaults() {
    for (int s = 0; s < 2; ++s) {
        zero_counts[s] = kDefaultZeroCounts;
        mm_per_count[s] = kDefaultMmPerCount;
        pid_gain[s] = kDefaultPidGain;
        level_setpoint[s] = kDefaultSetpoint;
    }
    for (int a = 0; a < 3; ++a) {
        axis_offset[a] = kDefaultAxisOffset;
        axis_gain[a] = kDefaultAxisGain;
    }
    autolevel_threshold = 0.0f;
    leveling_mode = 0;
}

// Both controllers as `set_autolevel` with 1 sets them up. Caller holds control_mutex.
void init_controllers() {
    const float limit = get_motor_max_speed();
    for (int s = 0; s < 2; ++s)
        PID_init(&leveler_pid[s], PID_DIRECT, static_cast<uint32_t>(tick_ms.load()), PID_AUTOMATIC, pid_gain[s].load(),
                 0.0f, 0.0f, -limit, limit);
}

void fill_rings(int s, float h) {
    for (auto& e : height_array_1s[s]) e = h;
    for (auto& e : height_array_10s[s]) e = h;
    for (auto& e : height_array_100s[s]) e = h;
}

float mean_1s(int s) {
    float sum = 0.0f;
    for (const auto& e : height_array_1s[s]) sum += e.load();
    return sum * 0.1f;
}

// The homing steps shared by set_autolevel and the thread; the caller
// holds apply_mutex.
int homing_steps() {
    if (leveling_mode.load() == 2) {
        autolevel_status = 0;
        return 0;
    }
    // Half-filled rings read low: with the motors disabled nothing would
    // move, so no reading is taken from them (and no false alarm given).
    if (get_analog_samples_held() < kAnalogRingSlots && !get_motors_enabled()) return 0;
    if (supply_voltage_for_motors() < kMinMotorVoltage) {
        set_sys_message("Voltage too low to move motors", SYS_MSG_ERROR);
        return -1;
    }
    if (!get_motors_enabled()) return 0;
    log_info("Starting to Home Motors");
    const int rc = home_motors();
    if (rc != 0) {
        set_motors_drive_enable(0, 0);
        set_sys_message("Leveling Motors Error", SYS_MSG_ERROR);
        autolevel_status = 2;
        return rc;
    }
    autolevel_status = 0;
    return 0;
}

void stop_levelling() {
    std::lock_guard<std::mutex> lock(control_mutex);
    autolevel = 0;
}

// Sets autolevel_status for sensor/motor 0, then 1; the first rule that
// applies ends the check.
void health_check() {
    for (int s = 0; s < 2; ++s) {
        const float mean = mean_1s(s);
        if (mean < 50.0f || mean > 400.0f) {
            autolevel_status = 2;
            return;
        }
        if (get_upper_limit_switch_situation(s)) {
            const uint32_t since = get_program_uptime() - auolevel_command_time.load();
            autolevel_status = since <= 1 ? 1 : 2;
            return;
        }
        if (get_motor_position(s) <= -69.93f) {
            autolevel_status = 2;
            return;
        }
    }
    autolevel_status = 1;
}

void control_step(const float h[2]) {
    const int mode = leveling_mode.load();
    for (int s = 0; s < 2; ++s) {
        if (mode == 1) {
            if (i1 == 0 && i10 == 0) test_offset[s] = get_random_float(0.0f, 1.0f) * 140.0f - 70.0f;
        } else {
            test_offset[s] = 0.0f;
        }
        pid_controller_t& pid = leveler_pid[s];
        pid.input = h[s] - level_setpoint[s].load() + test_offset[s];
        PID_Compute(&pid);
        const float out = pid.output;
        // Inside the dead band no command: the motor keeps its last velocity.
        if (std::fabs(out) > autolevel_threshold.load()) set_motor_velo(s, out);
    }
}

}  // namespace

// ---- settings ----------------------------------------------------------------

// The file's text from the values in force.
static std::string leveling_settings_text() {
    std::string text;
    char line[64];
    static const char* const kSensorStems[3] = {"SLV", "SLO", "SLC"};
    for (unsigned s = 0; s < 2; ++s) {
        const float values[3] = {level_setpoint[s].load(), zero_counts[s].load(), mm_per_count[s].load()};
        for (int k = 0; k < 3; ++k) {
            snprintf(line, sizeof line, "%s%u %f\n", kSensorStems[k], s, static_cast<double>(values[k]));
            text += line;
        }
    }
    for (unsigned a = 0; a < 3; ++a) {
        snprintf(line, sizeof line, "%s%u %f\n", "SAO", a, static_cast<double>(axis_offset[a].load()));
        text += line;
        snprintf(line, sizeof line, "%s%u %f\n", "SAG", a, static_cast<double>(axis_gain[a].load()));
        text += line;
    }
    snprintf(line, sizeof line, "%s %f\n", "SLAP", static_cast<double>(pid_gain[0].load()));
    text += line;
    snprintf(line, sizeof line, "%s %f\n", "SLTH", static_cast<double>(autolevel_threshold.load()));
    text += line;
    snprintf(line, sizeof line, "%s %u\n", "SLTM", static_cast<unsigned>(leveling_mode.load()));
    text += line;
    return text;
}

int store_leveling_settings() { return write_config_file("leveling_settings", leveling_settings_text); }

int read_leveling_settings() {
    set_defaults();
    int rc = read_config_file("leveling_settings", 39, [](std::string_view key, std::string_view value) {
        const float v = config_to_float(value);
        int s;
        if ((s = config_key_index(key, "SLV", 2)) >= 0) level_setpoint[s] = check_range_float(v, 90.0f, 500.0f);
        else if ((s = config_key_index(key, "SLO", 2)) >= 0) zero_counts[s] = check_range_float(v, -30000.0f, 30000.0f);
        else if ((s = config_key_index(key, "SLC", 2)) >= 0) mm_per_count[s] = check_range_float(v, 0.0f, 2.0f);

        if (config_key_matches(key, "SLTH")) {
            autolevel_threshold = check_range_float(v, 0.0f, 1.0f);
        } else if (config_key_matches(key, "SLTM")) {
            leveling_mode = check_range_int(config_to_int(value), 0, 2);
        } else if (config_key_matches(key, "SLAP")) {
            pid_gain[0] = pid_gain[1] = check_range_float(v, 0.001f, 2.0f);
        }

        int a;
        if ((a = config_key_index(key, "SAO", 3)) >= 0) axis_offset[a] = check_range_float(v, 1.0f, 50000.0f);
        else if ((a = config_key_index(key, "SAG", 3)) >= 0) axis_gain[a] = check_range_float(v, 5e-6f, 1.0f);
    });
    if (rc != 0) store_leveling_settings();
    return 0;
}

float get_autolevel_threshold() { return autolevel_threshold.load(); }

int set_autolevel_theshold(float mm) {
    autolevel_threshold = check_range_float(mm, 0.0f, 1.0f);
    store_leveling_settings();
    return 0;
}

float get_autolevel_PID_P() { return pid_gain[0].load(); }

int set_autolevel_PID_P(float p) {
    {
        std::lock_guard<std::mutex> lock(control_mutex);
        pid_gain[0] = pid_gain[1] = check_range_float(p, 0.001f, 2.0f);
        init_controllers();
    }
    store_leveling_settings();
    return 0;
}

float get_leveling_setpoint(int s) { return level_setpoint[side(s)].load(); }

int set_leveling_setpoint(uint32_t s, float mm) {
    if (s >= 2) return 0;
    level_setpoint[s] = check_range_float(mm, 90.0f, 500.0f);
    store_leveling_settings();
    return 0;
}

float get_distance_sensor_offset(int s) { return zero_counts[side(s)].load(); }

int set_distance_sensor_offset(uint32_t s, float counts) {
    if (s >= 2) return 0;
    zero_counts[s] = check_range_float(counts, -30000.0f, 30000.0f);
    store_leveling_settings();
    return 0;
}

float get_distance_sensor_gain(int s) { return mm_per_count[side(s)].load(); }

int set_distance_sensor_gain(uint32_t s, float gain) {
    if (s >= 2) return 0;
    mm_per_count[s] = check_range_float(gain, 0.0f, 2.0f);
    store_leveling_settings();
    return 0;
}

int leveling_get_mode() { return leveling_mode.load(); }

int leveling_set_mode(int mode) {
    leveling_mode = static_cast<int>(check_range_unsigned_int(static_cast<uint32_t>(mode), 0, 2));
    if (leveling_mode.load() != 1) store_leveling_settings();
    return 0;
}

int calibrate_accelerometer() {
    for (uint32_t a = 0; a < 3; ++a) {
        axis_offset[a] = static_cast<float>(get_ad8_val(5 + a, 0));
        axis_gain[a] = kDefaultAxisGain;
    }
    store_leveling_settings();
    return 0;
}

// ---- readings ------------------------------------------------------------------

float get_distance_sensor_height(int s, int wait) {
    s = side(s);
    const uint32_t raw = get_ad8_val(3 + static_cast<uint32_t>(s), wait);
    if (raw <= 9) {
        ground_sensor_error[s] = 1;
        return -1.0f;
    }
    ground_sensor_error[s] = 0;
    return (static_cast<float>(raw) - zero_counts[s].load()) * mm_per_count[s].load();
}

float get_distance_sensor_height_1s(int s) { return mean_1s(side(s)); }

float get_distance_sensor_height_10s(int s) {
    float sum = 0.0f;
    for (const auto& e : height_array_10s[side(s)]) sum += e.load();
    return sum * 0.1f;
}

float get_distance_sensor_height_100s(int s) {
    float sum = 0.0f;
    for (const auto& e : height_array_100s[side(s)]) sum += e.load();
    return sum * 0.01f;
}

float get_acceleration(uint32_t axis) {
    if (axis > 2) axis = 2;
    return (static_cast<float>(get_ad8_val(5 + axis, 0)) - axis_offset[axis].load()) * axis_gain[axis].load();
}

float get_peak_acceleration(uint32_t axis, int clear) {
    if (axis > 2) axis = 2;
    return (static_cast<float>(get_peak_accel_raw(axis, clear)) - axis_offset[axis].load()) * axis_gain[axis].load();
}

// ---- levelling on and off, homing ------------------------------------------------

int get_autolevel() { return autolevel.load(); }
int get_autolevel_status() { return autolevel_status.load(); }

namespace {

void levelling_on() {
    auolevel_command_time = get_program_uptime();
    std::lock_guard<std::mutex> lock(control_mutex);
    autolevel = 1;
    init_controllers();
    for (auto& pid : leveler_pid) PID_set_setpoint(&pid, 0.0f);
}

// What a request does before its homing.
void begin_request(const level_request_t& r) {
    if (r.motors) set_motors_drive_enable(r.on ? 1 : 0, r.store);
    else auolevel_command_time = get_program_uptime();
    if (homes(r)) stop_levelling();
}

// The whole request; the caller holds apply_mutex for a homing.
void apply_request(const level_request_t& r) {
    if (!r.motors && r.on) {
        levelling_on();
        return;
    }
    begin_request(r);
    if (homes(r)) homing_steps();
}

// Adds a request to the pending ones (requests_mutex held), merged with
// them where the end state stays the same: an enable of the motors that is
// stored (an enable, then a homing) leaves nothing asked before it to do; a
// levelling off drops a levelling on asked before it, and follows a homing
// already pending as its own homing would (from the upper switches, with
// levelling off); a repeated disable, or levelling on, since the last
// homing pending changes nothing (the two do not depend on each other).
void add_request(const level_request_t& r) {
    std::vector<level_request_t>& p = pending_requests;
    const auto levelling_on_request = [](const level_request_t& q) { return !q.motors && q.on; };
    if (r.motors && r.on && r.store != 0) {
        p.assign(1, r);
        return;
    }
    if (!r.motors) std::erase_if(p, levelling_on_request);
    size_t after_homing = 0;
    for (size_t i = 0; i < p.size(); ++i)
        if (homes(p[i])) after_homing = i + 1;
    if (!r.motors && !r.on && after_homing > 0) return;
    if (r.motors && !r.on)
        for (size_t i = after_homing; i < p.size(); ++i)
            if (p[i].motors && p[i].store == r.store) return;
    p.push_back(r);
}

// Applies every pending request in turn, on this thread; true when any ran.
bool run_pending_requests() {
    std::lock_guard<std::mutex> one_at_a_time(apply_mutex);
    bool ran = false;
    for (;;) {
        level_request_t r;
        {
            std::lock_guard<std::mutex> lock(requests_mutex);
            if (pending_requests.empty()) {
                applying = false;
                return ran;
            }
            r = pending_requests.front();
            pending_requests.erase(pending_requests.begin());
            applying = true;
        }
        apply_request(r);
        ran = true;
    }
}

// The pass over the pending requests; once they are all applied (and no
// lock of this module is held) the end of the homing is announced.
bool run_requests_and_announce() {
    const bool ran = run_pending_requests();
    if (ran) hand_over_ended();
    return ran;
}

// A request applied after those pending, on the caller's thread.
void apply_in_order(const level_request_t& r) {
    {
        std::lock_guard<std::mutex> lock(requests_mutex);
        add_request(r);
    }
    run_requests_and_announce();
}

// The set port's way: what needs no homing is applied at once when nothing
// is pending; a homing, and whatever follows one, is left to the levelling
// thread (what comes before the homing is done at once).
void request_in_order(const level_request_t& r) {
    std::lock_guard<std::mutex> lock(requests_mutex);
    if (pending_requests.empty() && !applying) {
        if (!homes(r)) {
            apply_request(r);
            return;
        }
        begin_request(r);
    }
    add_request(r);
}

}  // namespace

int set_autolevel(int on) {
    apply_in_order({false, on == 1, 0});
    return 0;
}

int request_autolevel(int on) {
    request_in_order({false, on == 1, 0});
    return 0;
}

int leveling_set_motors_enabled(int on, int store) {
    apply_in_order({true, on != 0, store});
    return 0;
}

int leveling_request_motors_enabled(int on, int store) {
    request_in_order({true, on != 0, store});
    return 0;
}

int leveling_homing_busy() {
    std::lock_guard<std::mutex> lock(requests_mutex);
    return !pending_requests.empty() || applying ? 1 : 0;
}

int leveling_run_requests() { return run_requests_and_announce() ? 1 : 0; }

// ---- the thread ----------------------------------------------------------------------

void leveling_thread_begin() {
    log_infof("General Leveling Thread Started, PID=%u TID=%lu", static_cast<unsigned>(getpid()), kernel_tid());
    read_leveling_settings();
    while (!get_scanners_initialized() && !shutitdown.load()) {
        // A homing asked meanwhile runs now, not once the scanners run.
        leveling_run_requests();
        pause(10);
    }

    set_ad8_bandwidth(3, 10.0f);
    const float f = set_ad8_bandwidth(4, 10.0f);
    const float p = f > 0.0f ? 1.0f / f : f;
    tick_ms = p < 0.001f ? 1.0f : p * 1000.0f;
    set_ad8_bandwidth(5, 10.0f);
    set_ad8_bandwidth(6, 10.0f);
    set_ad8_bandwidth(7, 10.0f);

    // Levelling off and the start-up homing, after what was asked before it.
    apply_in_order({false, false, 0});

    ground_sensor_error[0] = ground_sensor_error[1] = 0;
    for (int s = 0; s < 2; ++s) fill_rings(s, get_distance_sensor_height(s, 0));
    i1 = i10 = i100 = 0;
    error_count = 0;
    test_offset[0] = test_offset[1] = 0.0f;
}

void leveling_thread_period() {
    float h[2];
    for (int s = 0; s < 2; ++s) {
        h[s] = get_distance_sensor_height(s, 0);
        height_array_1s[s][i1] = h[s];
    }
    if (++i1 > 9) {
        for (int s = 0; s < 2; ++s) {
            const float e = height_array_1s[s][5].load();
            height_array_10s[s][i10] = e;
            height_array_100s[s][i100] = e;
        }
        i10 = (i10 + 1) % 10;
        i100 = (i100 + 1) % 100;
        i1 = 0;
    }

    std::lock_guard<std::mutex> lock(control_mutex);
    if (autolevel.load() != 1) return;
    if (leveling_mode.load() == 2) {
        autolevel_status = 1;
        return;
    }
    if (ground_sensor_error[0].load() || ground_sensor_error[1].load()) {
        if (++error_count == 1) {
            autolevel_status = 2;
            set_sys_message("Ground Sensor Error", SYS_MSG_WARNING);
        }
        // Without a height the motors stay at rest until the sensors read again.
        set_motor_velo(0, 0.0f);
        set_motor_velo(1, 0.0f);
        return;
    }
    if (error_count != 0) set_sys_message("Ground Sensor OK", SYS_MSG_INFO);
    health_check();
    control_step(h);
    error_count = 0;
}

void leveling_thread_end() {
    set_motor_velo(0, 0.0f);
    set_motor_velo(1, 0.0f);
    set_motors_drive_enable(0, 0);
    log_info("Leveling Thread Stopped");
}

uint32_t leveling_period_us() { return static_cast<uint32_t>(tick_ms.load() * 1000.0f); }

void* leveling_control(void*) {
    shutitdown = 0;
    leveling_thread_begin();
    struct timespec stamp = monotonic_now();
    while (!shutitdown.load()) {
        if (leveling_run_requests()) stamp = monotonic_now();
        leveling_thread_period();
        wait_period(&stamp, leveling_period_us());
    }
    leveling_thread_end();
    return nullptr;
}

void shutdown_leveling() { shutitdown = 1; }

void leveling_set_pause(void (*pause_ms)(long ms)) { pause_fn = pause_ms; }

ground_sensor_t get_ground_sensor(int s) {
    s = side(s);
    return ground_sensor_t{zero_counts[s].load(), mm_per_count[s].load(), pid_gain[s].load(), tick_ms.load()};
}

accel_axis_t get_accel_axis(uint32_t axis) {
    if (axis > 2) axis = 2;
    return accel_axis_t{axis_offset[axis].load(), axis_gain[axis].load()};
}

float leveling_ring_entry(int ring, int s, int i) {
    s = side(s);
    if (ring == 0 && i >= 0 && i < 10) return height_array_1s[s][i].load();
    if (ring == 1 && i >= 0 && i < 10) return height_array_10s[s][i].load();
    if (ring == 2 && i >= 0 && i < 100) return height_array_100s[s][i].load();
    return 0.0f;
}

float leveling_test_offset(int s) { return test_offset[side(s)]; }

#include "sim/motor_program.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/pru_shared_ram.h"
#include "sim/board.h"
#include "sim/pru_programs.h"

namespace {

// A reading of a 16-bit converter: rounded, held within 0..65535.
uint32_t counts16(double value) {
    return static_cast<uint32_t>(std::clamp<long>(std::lround(value), 0, 65535));
}

// The program's loop period: 1 ms on from *stamp, on the monotonic clock.
void wait_one_ms(struct timespec* stamp) {
    stamp->tv_nsec += 1000000L;
    if (stamp->tv_nsec > 999999999L) {
        stamp->tv_sec += 1;
        stamp->tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, stamp, nullptr) == EINTR) {}
}

constexpr double kPi = 3.14159265358979323846;
constexpr double kMmPerStep = 0.00019375;
constexpr double kLoopClockHz = 200e6;
constexpr uint32_t kLoopPeriod = 1000;          // 5 us program loop
constexpr uint32_t kEnableMask = 0x20000;      // GPIO1.17, high = drivers off
constexpr uint32_t kTableBase = 64;
constexpr uint32_t kTableEntries = 1920;
constexpr double kSensorZeroCounts = -8888.753;   // the distance sensor's characteristic
constexpr double kSensorMmPerCount = 0.005625;
constexpr double kAccelZeroCounts = 20000.0;      // the accelerometer's: counts at 0 g, g per count
constexpr double kAccelGPerCount = 0.0011;
constexpr double kSensorSpacingMm = 1000.0;       // front to rear sensor along the head
constexpr double kG = 9810.0;                     // mm/s^2

struct motor_t {
    uint32_t now = kMotorStopIndex;   // running index
    uint32_t ticks = 0;               // loops since the last step
    int64_t travel = 0;               // steps from the upper switch, <= 0
    uint32_t position = 0;            // position word
};

struct program_t {
    std::mutex mu;   // the program's state, the scene
    sim_scene_t scene;                // a copy of the scene in force
    uint64_t scene_generation = 0;
    pru_shared_ram_t* sh = nullptr;
    pru_word_t* ram1 = nullptr;
    motor_t motor[2];
    double t_s = 0;                   // program time
    double publish_due[5] = {};       // AD8 3..7: fraction of a publication owed
    bool step_mode = false;
};

program_t prog;
std::atomic<bool> running{false};
std::atomic<bool> stop_flag{false};
std::thread worker;

double bump_mm(const sim_scene_t& s, unsigned sensor, double t) {
    if (s.road_bumps_mm <= 0) return 0;
    // The rear sensor meets the road a quarter period after the front one.
    return s.road_bumps_mm * std::sin(2 * kPi * (t / s.road_bumps_period_s - 0.25 * sensor));
}

double travel_mm_of(const motor_t& m) { return static_cast<double>(m.travel) * kMmPerStep; }

double height_of(unsigned sensor) {
    return prog.scene.head_home_mm + travel_mm_of(prog.motor[sensor]) - bump_mm(prog.scene, sensor, prog.t_s);
}

bool upper_closed(unsigned k) {
    if (k == 0 && prog.scene.stuck_switch == 1) return true;
    return prog.motor[k].travel >= 0;
}

bool lower_closed(unsigned k) {
    if (k == 0 && prog.scene.stuck_switch == 2) return true;
    return travel_mm_of(prog.motor[k]) <= -prog.scene.travel_mm;
}

uint32_t accel_raw(double g) {
    return counts16(kAccelZeroCounts + g / kAccelGPerCount);
}

void publish(unsigned i, uint32_t value) {
    pru_store(prog.sh->ad8_value[i], value & 0xFFFFu);
    prog.sh->ad8_fresh.fetch_or(1u << i, std::memory_order_relaxed);
    if (i >= 5) {
        pru_word_t& w = prog.sh->peak_accel[i - 5];
        uint32_t old = pru_load(w);
        while ((old >> 16) < value && !w.compare_exchange_weak(old, value << 16, std::memory_order_relaxed)) {
        }
    }
}

uint32_t ad8_reading(unsigned ch) {
    const sim_scene_t& s = prog.scene;
    if (ch == 3 || ch == 4) {
        const unsigned side = ch - 3;
        if (s.sensor_raw[side] >= 0) return static_cast<uint32_t>(s.sensor_raw[side]);
        return sim_distance_sensor_raw(height_of(side));
    }
    const double pitch = std::atan2(travel_mm_of(prog.motor[0]) - travel_mm_of(prog.motor[1]), kSensorSpacingMm);
    if (ch == 5) return accel_raw(std::sin(pitch));
    if (ch == 6) return accel_raw(0.0);
    // The road's vertical acceleration under the head's middle.
    double lift = 0;
    if (s.road_bumps_mm > 0) {
        const double w = 2 * kPi / s.road_bumps_period_s;
        lift = -(bump_mm(s, 0, prog.t_s) + bump_mm(s, 1, prog.t_s)) * 0.5 * w * w / kG;
    }
    return accel_raw(std::cos(pitch) + lift);
}

// One loop of the program for one motor. Caller holds prog.mu.
void motor_loop_once(unsigned k, uint32_t requested, bool enabled, uint32_t first_interval) {
    motor_t& m = prog.motor[k];
    if (!enabled || first_interval == 0) {   // drivers off, or no table yet
        m.now = kMotorStopIndex;
        m.ticks = 0;
        return;
    }
    if (m.now == kMotorStopIndex && requested == kMotorStopIndex) {
        m.ticks = 0;
        return;
    }
    const bool up = m.now != kMotorStopIndex ? m.now > kMotorStopIndex : requested > kMotorStopIndex;
    if (up ? upper_closed(k) : lower_closed(k)) {
        if (up) m.position = 0x80000000u;   // the top of the travel is position 0
        m.now = kMotorStopIndex;
        m.ticks = 0;
        return;
    }
    const uint32_t ramp = up ? m.now - kMotorStopIndex : kMotorStopIndex - m.now;
    const uint32_t interval = ramp < kTableEntries ? pru_load(prog.ram1[kTableBase + ramp]) : first_interval;
    if (++m.ticks <= interval) return;
    m.ticks = 0;
    m.travel += up ? 1 : -1;
    m.position += up ? 1u : static_cast<uint32_t>(-1);
    if (requested != m.now) m.now += requested > m.now ? 1 : static_cast<uint32_t>(-1);
}

// Takes the scene in force when it changed. Caller holds prog.mu.
void follow_scene() {
    const uint64_t g = sim_scene_generation();
    if (g == prog.scene_generation) return;
    prog.scene = *sim_scene_current();
    prog.scene_generation = g;
}

// One millisecond of program time. Caller holds prog.mu.
void run_one_ms() {
    follow_scene();
    pru_shared_ram_t* sh = prog.sh;
    pru_store(sh->loop_period, kLoopPeriod);
    const auto loops = static_cast<uint32_t>(1e-3 * kLoopClockHz / kLoopPeriod);
    const uint32_t requested = pru_load(sh->motor_velocity_index);
    const bool enabled = sim_board().gpio_low(kSimGpio1, kEnableMask) != 0;   // an undriven enable: drivers off
    const uint32_t first_interval = pru_load(prog.ram1[kTableBase]);
    const uint32_t req[2] = {requested & 0xFFFFu, requested >> 16};
    for (uint32_t t = 0; t < loops; ++t)
        for (unsigned k = 0; k < 2; ++k) motor_loop_once(k, req[k], enabled, first_interval);
    prog.t_s += 1e-3;

    uint32_t switches = 0;
    for (unsigned k = 0; k < 2; ++k) {
        pru_store(sh->motor_position[k], prog.motor[k].position);
        if (upper_closed(k)) switches |= 1u << (2 * k);
        if (lower_closed(k)) switches |= 2u << (2 * k);
    }
    pru_store(sh->limit_switches, switches);
    pru_store(sh->motor_velocity_now, (prog.motor[1].now << 16) | (prog.motor[0].now & 0xFFFFu));

    // AD8 channels 3..7, decimated by their dividers.
    const double base_rate = 0.2 * kLoopClockHz / kLoopPeriod;
    for (unsigned ch = 3; ch < 8; ++ch) {
        uint32_t divider = pru_load(sh->ad8_divider[ch - 3]);
        if (divider == 0) divider = 1;
        double& due = prog.publish_due[ch - 3];
        due += 1e-3 * base_rate / divider;
        if (due >= 1.0) {
            due -= std::floor(due);
            publish(ch, ad8_reading(ch));
        }
    }
}

// The head as it stands, for people and outside checks: sim/head.txt,
// replaced whole once a second.
void write_head_file(const double height[2], const double travel[2]) {
    const std::string path = sim_root() + "/sim/head.txt";
    const std::string tmp = path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (f == nullptr) return;
    fprintf(f, "height_mm %.3f %.3f\ntravel_mm %.3f %.3f\n", height[0], height[1], travel[0], travel[1]);
    fclose(f);
    rename(tmp.c_str(), path.c_str());
}

void thread_body() {
    pthread_setname_np(pthread_self(), "sim_pru1");
    sim_favour_this_thread(false);   // the motors' program keeps its millisecond on a busy host
    struct timespec stamp;
    clock_gettime(CLOCK_MONOTONIC, &stamp);
    for (uint32_t round = 1; !stop_flag.load(); ++round) {
        wait_one_ms(&stamp);
        if (stop_flag.load()) break;
        double height[2], travel[2];
        {
            std::lock_guard<std::mutex> lock(prog.mu);
            run_one_ms();
            for (unsigned k = 0; k < 2; ++k) {
                height[k] = height_of(k);
                travel[k] = travel_mm_of(prog.motor[k]);
            }
        }
        if (round % 1000 == 0) write_head_file(height, travel);
    }
}

}  // namespace

uint32_t sim_distance_sensor_raw(double height_mm) {
    return counts16(height_mm / kSensorMmPerCount + kSensorZeroCounts);
}

void motor_program_start(bool step_mode) {
    if (running.load()) return;
    {
        std::lock_guard<std::mutex> lock(prog.mu);
        prog.sh = sim_board().shared_ram;
        prog.ram1 = sim_board().pru1_ram;
        prog.scene = *sim_scene_current();
        prog.scene_generation = sim_scene_generation();
        // The position counter starts at the preset the daemon left in word 13.
        const uint32_t preset = pru_load(prog.sh->motor_preset_position);
        const auto start = -std::llround(prog.scene.head_start_mm / kMmPerStep);
        for (motor_t& m : prog.motor) m = motor_t{kMotorStopIndex, 0, start, preset};
        prog.t_s = 0;
        for (double& d : prog.publish_due) d = 0;
        prog.step_mode = step_mode;
        pru_store_half(prog.sh->code_versions, true, kSimPru1Version);
        pru_store(prog.sh->loop_period, kLoopPeriod);
    }
    stop_flag = false;
    running = true;
    if (!step_mode) worker = std::thread(thread_body);
}

void motor_program_stop() {
    stop_flag = true;
    if (worker.joinable()) worker.join();
    running = false;
}

bool motor_program_running() { return running.load(); }

void motor_program_run_ms(uint32_t ms) {
    if (!running.load()) return;
    std::lock_guard<std::mutex> lock(prog.mu);
    if (!prog.step_mode) return;
    for (uint32_t i = 0; i < ms; ++i) run_one_ms();
}

double sim_head_travel_mm(unsigned motor) {
    std::lock_guard<std::mutex> lock(prog.mu);
    return travel_mm_of(prog.motor[motor ? 1 : 0]);
}

double sim_head_height_mm(unsigned sensor) {
    std::lock_guard<std::mutex> lock(prog.mu);
    return height_of(sensor ? 1 : 0);
}

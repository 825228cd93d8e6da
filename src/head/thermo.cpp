/*
 * Holds each channel's laser at one target temperature and switches the heater, TEC supply and
 * fan, once a second on the "vrel_TEC" thread. laser_temp_control waits for the PRU, then runs
 * thermo_start once, thermo_step each second and thermo_stop when the stop flag is set. The target
 * and heater threshold are atomics that any thread may set, which also rewrites thermo_settings.
 * thermo_step only copies the target into each PID record, so those records and tec_power are
 * written by the stepping thread alone. The inputs record can be replaced so a test supplies its
 * own temperatures and uptime.
 */
#include "head/thermo.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <unistd.h>

#include "core/common.h"
#include "core/conf_hardware.h"
#include "core/debug.h"
#include "core/general_things.h"
#include "core/pid.h"
#include "head/integrated_analog.h"
#include "head/laser_manager.h"
#include "platform/bbbio.h"
#include "pru/pru_runtime.h"

namespace {

constexpr uint32_t kChannels = 3;
constexpr float kTargetMin = 20.0f, kTargetMax = 50.0f, kTargetDefault = 40.0f;
constexpr float kThresholdMin = 10.0f, kThresholdMax = 20.0f, kThresholdDefault = 20.0f;
// Fan hysteresis: a board between 27 and 30 deg C leaves the fan as it was.
constexpr float kFanOnAboveC = 30.0f;
constexpr float kFanOffBelowC = 27.0f;
// Channel ch's TEC is driven only once uptime exceeds ch + 10 s. At 11 s only channel 0 is driven;
// channel 2 starts at 13 s. The heater waits for uptime above 10 s.
constexpr uint32_t kHeaterAfterS = 10;   // neither heater nor TEC drive before this uptime

pid_controller_t laser_temp_pid[kChannels];
std::atomic<float> tec_power[kChannels];
std::atomic<float> target_laser_temp{kTargetDefault};
std::atomic<float> heater_threshold_temp{kThresholdDefault};
std::atomic<int> fan_situation{0};
std::atomic<int> stop_flag{0};
thermo_inputs_t inputs = default_thermo_inputs();

// Clamped to 1..3, so a reported count of 0 still runs channel 0, and 5 runs three channels,
// keeping every array index in range.
uint32_t channel_count() { return check_range_unsigned_int(get_num_channels(), 1, kChannels); }

// A diode temperature the controller actually reported.
bool known(float t) { return std::isfinite(t) && t != kLaserNoAnswer; }

void output(unsigned bank, uint32_t mask, bool on) {
    if (on) BBBIO_GPIO_high(bank, mask);
    else BBBIO_GPIO_low(bank, mask);
}

}  // namespace

thermo_inputs_t default_thermo_inputs() {
    thermo_inputs_t in{};
    in.laser_temperature = get_laser_temperature;
    in.pcb_temperature = get_pcb_temperature;
    in.uptime_s = get_program_uptime;
    return in;
}

void set_thermo_inputs(const thermo_inputs_t& in) { inputs = in; }

int store_thermo_settings() {
    return write_config_file("thermo_settings", [] {
        char text[96];
        snprintf(text, sizeof text, "%s %f\n%s %f\n", "SLLT", static_cast<double>(target_laser_temp.load()), "SHTT",
                 static_cast<double>(heater_threshold_temp.load()));
        return std::string(text);
    });
}

int read_thermo_settings() {
    // Reset before reading, so a file without SLLT leaves 40. The threshold is not reset.
    target_laser_temp.store(kTargetDefault);
    const int rc = read_config_file("thermo_settings", 39, [](std::string_view key, std::string_view value) {
        if (config_key_matches(key, "SLLT"))
            target_laser_temp.store(check_range_float(config_to_float(value), kTargetMin, kTargetMax));
        else if (config_key_matches(key, "SHTT"))
            heater_threshold_temp.store(check_range_float(config_to_float(value), kThresholdMin, kThresholdMax));
    });
    // A file that could not be read is written out with the values in hand. The call returns 0
    // either way.
    if (rc != 0) store_thermo_settings();
    return 0;
}

void set_target_laser_temperature(float t) {
    target_laser_temp.store(check_range_float(t, kTargetMin, kTargetMax));
    store_thermo_settings();
}

float get_target_laser_temperature() { return target_laser_temp.load(); }

void set_heater_temperature_threshold(float t) {
    heater_threshold_temp.store(check_range_float(t, kThresholdMin, kThresholdMax));
    store_thermo_settings();
}

float get_heater_temperature_threshold() { return heater_threshold_temp.load(); }

float get_thermo_power(uint32_t ch) { return ch < channel_count() ? tec_power[ch].load() : 0.0f; }

int get_fan_status() { return fan_situation.load(); }

void thermo_start() {
    const uint32_t count = channel_count();
    for (uint32_t ch = 0; ch < count; ++ch) {
        tec_power[ch].store(0.0f);
        set_tec_power_in_watts(ch, 0.0f);
        PID_init(&laser_temp_pid[ch], PID_REVERSE, 1000, PID_AUTOMATIC, 0.2f, 0.01f, 0.0f, 0.0f, 5.0f);
    }
    // Drive word 3 is set to 0 W whatever the channel count.
    set_tec_power_in_watts(3, 0.0f);
    read_thermo_settings();
    // All three controllers get the setpoint, including those beyond the channel count.
    for (pid_controller_t& c : laser_temp_pid) PID_set_setpoint(&c, target_laser_temp.load());
    output(kTecSupplyBank, kTecSupplyMask, false);
}

void thermo_step() {
    const uint32_t count = channel_count();
    const uint32_t uptime = inputs.uptime_s();
    const float target = target_laser_temp.load();
    float sum = 0.0f;
    for (uint32_t ch = 0; ch < count; ++ch) {
        const float t = inputs.laser_temperature(ch);
        // A laser that did not answer keeps its last power, outside the sum.
        if (!known(t)) continue;
        pid_controller_t& c = laser_temp_pid[ch];
        // The setpoint comes from the one stored target, so the JSON thread
        // never writes into a record this thread is stepping.
        PID_set_setpoint(&c, target);
        c.input = t;
        PID_Compute(&c);
        tec_power[ch].store(c.output);
        // tec_power is updated even while the drive is still held back, so get_thermo_power may
        // report a power that is not yet applied.
        if (uptime > ch + kHeaterAfterS) set_tec_power_in_watts(ch, c.output);
        sum += c.output;
    }

    // Any nonzero output among the answering channels powers the supply. With no answering channel
    // the sum stays 0 and the supply goes off.
    if (sum != 0.0f) {
        output(kHeaterBank, kHeaterMask, false);
        output(kTecSupplyBank, kTecSupplyMask, true);
    } else {
        output(kTecSupplyBank, kTecSupplyMask, false);
    }

    // The reference laser: a silent one gives no reason to heat.
    const float reference = inputs.laser_temperature(count == 3 ? 2 : 0);
    // A cold reference overrides the supply-on just above. During the first 10 s both the heater
    // and the supply stay off.
    if (known(reference) && reference < heater_threshold_temp.load()) {
        output(kTecSupplyBank, kTecSupplyMask, false);
        if (uptime > kHeaterAfterS) output(kHeaterBank, kHeaterMask, true);
    } else {
        output(kHeaterBank, kHeaterMask, false);
    }

    const float board = inputs.pcb_temperature();
    // This reads the heater output decided a few lines earlier, so a running heater always runs
    // the fan.
    if (board > kFanOnAboveC || BBBIO_GPIO_get_output_on(kHeaterBank, kHeaterMask) != 0) {
        output(kFanBank, kFanMask, true);
        fan_situation.store(1);
    } else if (board < kFanOffBelowC) {
        output(kFanBank, kFanMask, false);
        fan_situation.store(0);
    }
}

void thermo_stop() {
    // The heater goes off first, then each TEC drive is set to 0 W, and only then is the supply
    // cut.
    output(kHeaterBank, kHeaterMask, false);
    log_info("Turning down TEC's");
    const uint32_t count = channel_count();
    for (uint32_t ch = 0; ch < count; ++ch) set_tec_power_in_watts(ch, 0.0f);
    output(kTecSupplyBank, kTecSupplyMask, false);
    output(kFanBank, kFanMask, false);
    fan_situation.store(0);
}

void* laser_temp_control(void*) {
    log_infof("Temperature Control Thread Started, PID=%u TID=%lu", static_cast<unsigned>(getpid()), kernel_tid());
    while (!is_pru_ready() && !stop_flag.load()) sleep_ms(100);
    thermo_start();
    sleep_ms(100);
    struct timespec stamp = monotonic_now();
    while (true) {
        wait_period(&stamp, 1000000);
        // The stop flag is checked after each one-second wait, so shutdown_thermo takes effect
        // within a second.
        if (stop_flag.load()) break;
        thermo_step();
    }
    thermo_stop();
    log_info("Temperature Control Thread Stopped");
    return nullptr;
}

// Only sets the flag. The thread itself turns the outputs off.
void shutdown_thermo() { stop_flag.store(1); }

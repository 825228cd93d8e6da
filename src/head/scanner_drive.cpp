#include "head/scanner_drive.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <pthread.h>
#include <string>
#include <unistd.h>

#include "core/common.h"
#include "core/conf_hardware.h"
#include "core/debug.h"
#include "core/general_things.h"
#include "core/pid.h"
#include "core/sys_message.h"
#include "platform/epwm.h"
#include "pru/pru_runtime.h"

namespace {

constexpr unsigned kChannels = 3;
constexpr uint16_t kOffPeriod = 63290;          // 395 Hz
constexpr int32_t kMaxPower = 3000;
constexpr int32_t kLoopOn = 9999;               // drive power that hands the drive to the PRU's loop
constexpr unsigned kSweepSteps = 832;
constexpr uint32_t kRestAmplitude = 33500;
constexpr float kAmplitudeTolerance = 1000.0f;
constexpr uint32_t kHoldOffS = 5;
constexpr uint32_t kTickUs = 20000;
constexpr unsigned kTicksPerCheck = 50;
constexpr float kLockSamples = 6.0f;
constexpr unsigned kLockWaits = 100;

struct scanner_drive_t {
    std::atomic<float> tuned_frequency{0.0f};
    std::atomic<uint32_t> target_amplitude{30000};
    std::atomic<uint16_t> pwm_period{0};
    std::atomic<int32_t> amplitude_ok{0};
    std::atomic<float> drive_power{0.0f};
    std::atomic<float> amplitude{0.0f};
    std::atomic<uint32_t> kp_pru{12};
    std::atomic<uint32_t> ki_pru{5};
};

scanner_drive_t scanner_drive[kChannels];
std::atomic<uint32_t> scanner_state[kChannels];
// The phase controllers: stepped by "vrel_pru0", set up by the start-up and
// given new setpoints by the settings thread, so each has its lock.
pid_controller_t scanner_phase_pid[kChannels];
std::mutex phase_pid_mutex[kChannels];
std::atomic<float> target_phase_proportion{0.5f};
std::atomic<bool> scanner_error_condition[kChannels];
std::atomic<uint32_t> scanner_error_suppress_time{0};
volatile uint32_t* pwmconf1[kChannels] = {};
int mem_handle = -1;
std::atomic<bool> stop_requested{false};
std::atomic<bool> startup_running{false};
std::atomic<bool> startup_failed{false};

// SCHM against the start-up that the scanner thread runs. A halt marks
// every channel off at once, moves the halt count on and drops a restart not
// yet begun; a start-up that began before it stops at its next wait, sets no
// state again and posts no fault, so the halt stands. The drive itself is
// turned down by the scanner thread (its waits never hold a write request),
// before any start-up it runs after the halt. A restart (SCHM 0) is left to
// the scanner thread, which runs it once channel 0 is still off after what
// ran before it.
std::mutex handover_mutex;
bool restart_requested = false;           // guarded by handover_mutex
bool asked_startup_running = false;       // guarded: the start-up a request asked for runs
bool turn_off_requested = false;          // guarded by handover_mutex
std::atomic<uint32_t> halt_count{0};      // changed under handover_mutex
std::atomic<uint32_t> startup_halt_count{0};   // the halt count the running start-up began at
std::atomic<scanner_sleep_fn> sleep_fn{nullptr};

uint32_t default_samples_per_halfscan() { return 300; }
int no_width_table() { return 0; }
scanner_drive_hooks_t hooks{default_samples_per_halfscan, no_width_table};

// The one-second sums of "vrel_scanner" (its thread only).
uint32_t sum_power[kChannels];
uint32_t sum_amplitude[kChannels];
unsigned ticks_counted = 0;

uint32_t channel_count() {
    const uint32_t n = get_num_channels();
    return n < 1 ? 1 : (n > kChannels ? kChannels : n);
}

bool valid(uint32_t ch) { return ch < channel_count(); }
bool simulating() { return get_pru_simulate_mode() != 0; }

void pause_ms(long ms) {
    const scanner_sleep_fn fn = sleep_fn.load();
    if (fn) fn(ms);
    else sleep_ms(ms);
}

// Whether a halt came after the running start-up began.
bool startup_halted() { return halt_count.load() != startup_halt_count.load(); }

bool startup_ended_early() { return stop_requested.load() || startup_halted(); }

// A wait of the start-up: false once the stop flag is set or a halt came,
// which it sees within 100 ms.
bool startup_wait(long ms) {
    while (ms > 0) {
        if (startup_ended_early()) return false;
        const long slice = ms < 100 ? ms : 100;
        pause_ms(slice);
        ms -= slice;
    }
    return !startup_ended_early();
}

// A step of the start-up into the channel's next state; false (and the
// state left as the halt set it) once a halt came.
bool enter_state(uint32_t ch, scanner_state_t state) {
    std::lock_guard<std::mutex> lock(handover_mutex);
    if (startup_halted()) return false;
    scanner_state[ch] = state;
    return true;
}

void restart_hold_off() { scanner_error_suppress_time = get_program_uptime(); }

float sweep_frequency(unsigned j) {
    const float fraction = static_cast<float>(j) / static_cast<float>(kSweepSteps);
    return static_cast<float>(395.0 + static_cast<double>(fraction) * 125.0);
}

void turn_off(uint32_t ch) {
    scanner_state[ch] = Scanner_State_Off;
    pause_ms(20);
    set_scanner_power(ch, 0);
    write_pwm_tbprd(ch, kOffPeriod);
}

void setup_epwm(uint32_t ch) {
    volatile uint32_t* w = pwmconf1[ch];
    if (w == nullptr) return;
    write_register_16(w, 0x206, 0);        // TBPHS
    write_register_16(w, 0x208, 0);        // TBCNT
    write_register_16(w, 0x200, 0x0432);   // TBCTL: up-down, shadowed period, no sync out, clock / 2
    write_register_16(w, 0x20E, 0);        // CMPCTL: both shadowed, loaded at zero
    write_register_16(w, 0x216, 0x0420);   // AQCTLA: set on CMPA up, clear on CMPB down
    write_register_16(w, 0x218, 0x0180);   // AQCTLB: set on CMPA down, clear on CMPB up
    write_register_16(w, 0x232, 9);        // ETSEL: event at zero, enabled
    write_register_16(w, 0x234, 1);        // ETPS: every event
    write_register_16(w, 0x238, 1);        // ETCLR
}

std::string settings_text() {
    std::string t;
    char line[64];
    for (unsigned ch = 0; ch < kChannels; ++ch) {
        snprintf(line, sizeof line, "%s%u %u\n", "SCT", ch, scanner_drive[ch].target_amplitude.load());
        t += line;
        snprintf(line, sizeof line, "%s%u %u\n", "SCk", ch, scanner_drive[ch].kp_pru.load());
        t += line;
        snprintf(line, sizeof line, "%s%u %u\n", "SCi", ch, scanner_drive[ch].ki_pru.load());
        t += line;
    }
    snprintf(line, sizeof line, "%s %f\n", "SCPP", static_cast<double>(target_phase_proportion.load()));
    return t + line;
}

float phase_setpoint_from_sths() {
    return 2.0f * target_phase_proportion.load() * static_cast<float>(hooks.samples_per_halfscan());
}

// One sweep of the drive frequency over its steps, upwards or downwards:
// the first step with the highest amplitude in that order into *peak;
// false when the start-up was stopped on the way.
bool sweep_for_peak(uint32_t ch, bool downwards, unsigned* peak) {
    uint32_t best = 0;
    for (unsigned k = 0; k < kSweepSteps; ++k) {
        const unsigned j = downwards ? kSweepSteps - 1 - k : k;
        scanner_drive[ch].tuned_frequency = sweep_frequency(j);
        write_pwm_tbprd(ch, calculate_pwm_period(sweep_frequency(j)));
        if (!startup_wait(10)) return false;
        const uint32_t a = get_ad8_val(ch, 0);
        if (a > best) {
            best = a;
            *peak = j;
        }
    }
    return true;
}

// The thread body of one channel's start-up; the channel's outcome is left
// in its state (5 locked, 0 off).
void run_startup(uint32_t ch) {
    scanner_drive_t& sd = scanner_drive[ch];
    log_infof("Shutting Down Scanner %u", ch);
    write_pwm_tbprd(ch, calculate_pwm_period(sd.tuned_frequency.load()));
    setup_epwm(ch);
    set_scanner_power(ch, 0);
    write_pwm_tbprd(ch, kOffPeriod);
    sd.pwm_period = 0;   // the phase controller's first step always writes its period
    if (!startup_wait(10)) return;

    unsigned waits = 0;
    while (get_ad8_val(ch, 0) > kRestAmplitude) {
        if (waits == 100) break;
        if (!startup_wait(100)) return;
        ++waits;
    }
    if (waits == 100 && get_ad8_val(ch, 0) > kRestAmplitude) {
        set_sys_messagef(SYS_MSG_ERROR, "Error Shutting Down Scanner %u", ch);
        scanner_error_condition[ch] = true;
    } else {
        log_infof("Scanner %u Shutdown Achieved in %f seconds", ch, waits * 0.1);
    }

    log_infof("Dialing Up Scanner %u for Frequency Scan", ch);
    set_scanner_power(ch, kMaxPower);
    if (!startup_wait(100)) return;
    unsigned up = 0;
    if (!sweep_for_peak(ch, false, &up)) return;
    if (!startup_wait(100)) return;
    unsigned down = 0;
    if (!sweep_for_peak(ch, true, &down)) return;
    unsigned r = (up + down) / 2;
    if (r > kSweepSteps - 1) r = kSweepSteps - 1;
    const float fr = sweep_frequency(r);
    set_scanner_power(ch, 1000);
    sd.tuned_frequency = fr;
    write_pwm_tbprd(ch, calculate_pwm_period(fr));
    const auto sample_ms = static_cast<uint32_t>(1000.0f / fr);
    log_infof("Scanner %u Frequency Scan Complete, Initial Freqs = %f", ch, static_cast<double>(fr));

    if (ch == 0) hooks.build_width_table();
    {
        std::lock_guard<std::mutex> lock(phase_pid_mutex[ch]);
        PID_init(&scanner_phase_pid[ch], PID_DIRECT, sample_ms, PID_AUTOMATIC, 0.001f, 0.015f, 0.0f, fr - 1.0f,
                 fr + 1.0f);
        PID_set_setpoint(&scanner_phase_pid[ch], phase_setpoint_from_sths());
    }
    if (!startup_wait(1000)) return;

    if (!enter_state(ch, Scanner_State_Settling)) return;
    set_scanner_power(ch, kLoopOn);
    if (!startup_wait(500)) return;
    uint32_t sum = 0;
    for (int k = 0; k < 100; ++k) {
        sum += get_pwm_cmp(ch) & 0xFFFFu;
        if (!startup_wait(10)) return;
    }
    const float mean = static_cast<float>(sum) * 0.01f;
    if (!enter_state(ch, Scanner_State_Fixed_Drive) || !startup_wait(10)) return;
    set_scanner_power(ch, static_cast<int32_t>(mean));

    if (!enter_state(ch, Scanner_State_Phase_Search)) return;
    bool locked = false;
    for (waits = 1; waits <= kLockWaits && !locked; ++waits) {
        if (!startup_wait(100)) return;
        const float setpoint = phase_setpoint_from_sths();
        locked = std::fabs(get_scanner_phase_offset(ch) - setpoint) <= kLockSamples;
        if (locked) break;
    }
    if (!locked) {
        if (startup_halted()) return;   // the halt stopped the mirror, not a fault
        if (!simulating()) {
            set_sys_messagef(SYS_MSG_ERROR, "Error, Scanner %u Resonant Frequency Not Found", ch);
            scanner_error_condition[ch] = true;
        }
        // The other channels are turned off once their own start-ups ended
        // (start_scanners), so no thread changes a channel another one owns.
        startup_failed = true;
        turn_off(ch);
        restart_hold_off();
        return;
    }
    const auto found_hz = static_cast<double>(sd.tuned_frequency.load());
    if (scanner_error_condition[ch].exchange(false))
        set_sys_messagef(SYS_MSG_INFO, "Scanner %u Resonant Frequency of %f Found in %f seconds", ch, found_hz,
                         waits * 0.1);
    log_infof("Scanner %u Resonant Frequency of %f Found in %f seconds", ch, found_hz, waits * 0.1);

    if (!enter_state(ch, Scanner_State_Settling)) return;
    set_scanner_power(ch, kLoopOn);
    if (!startup_wait(500)) return;
    {
        std::lock_guard<std::mutex> lock(phase_pid_mutex[ch]);
        const float f = sd.tuned_frequency.load();
        PID_SetOutputLimits(&scanner_phase_pid[ch], f - 8.0f, f + 8.0f);
    }
    if (!enter_state(ch, Scanner_State_Running)) return;
    restart_hold_off();
}

}  // namespace

uint16_t calculate_pwm_period(float f) {
    if (!(f >= 1.0f)) f = 1.0f;   // NaN too
    const auto x = static_cast<float>(25000000.0 / f - 0.5);
    if (x > 65535.0f) return 65535;
    const auto p = static_cast<uint32_t>(x);
    return static_cast<uint16_t>(p <= 4999 ? 5000 : p);
}

void set_scanner_power(uint32_t ch, int32_t p) {
    if (!valid(ch)) return;
    if (p == kLoopOn) {
        set_pid_control(ch, 1);
        return;
    }
    set_pid_control(ch, 0);
    pause_ms(3);
    const auto power = static_cast<uint32_t>(check_range_int(p, 0, kMaxPower));
    const uint32_t period = get_pwm_tbprd(ch);
    write_pwm_cmp(ch, ((period - power) << 16) + power - 65535u);
}

void* start_scanner(void* arg) {
    const auto ch = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    log_infof("Scanner Initialize Thread Started, PID=%u TID=%lu", static_cast<unsigned>(getpid()), kernel_tid());
    if (!valid(ch)) return nullptr;
    run_startup(ch);
    if (startup_halted()) {
        // Whatever this thread drove after the halt turned the channel off.
        log_infof("Scanner %u Start-up Ended by Halt", ch);
        turn_off(ch);
    } else if (stop_requested.load() && scanner_state[ch].load() != Scanner_State_Running) {
        turn_off(ch);
    }
    return nullptr;
}

namespace {

// Every channel's start-up, in parallel; a halt after `halts` halts it.
int run_startups(uint32_t halts) {
    if (startup_running.exchange(true)) {
        log_info("Scanner start-up already running, restart request ignored");
        return -1;
    }
    startup_halt_count = halts;
    {
        // Each start-up turns its drive down first: a halt before it needs
        // nothing more, one after it is still to be carried out.
        std::lock_guard<std::mutex> lock(handover_mutex);
        if (halt_count.load() == halts) turn_off_requested = false;
    }
    startup_failed = false;
    const uint32_t n = channel_count();
    pthread_t threads[kChannels];
    bool started[kChannels] = {};
    for (uint32_t ch = 0; ch < n; ++ch) {
        scanner_state[ch] = Scanner_State_Off;
        set_scanner_power(ch, 0);
        started[ch] = pthread_create(&threads[ch], nullptr, start_scanner,
                                     reinterpret_cast<void*>(static_cast<uintptr_t>(ch))) == 0;
        char name[24];   // "scanner_init_N" fits the 15 characters of a thread name
        snprintf(name, sizeof name, "scanner_init_%u", ch);
        if (!started[ch]) {
            log_infof("Unable to start thread %s", name);
            startup_failed = true;
            continue;
        }
        pthread_setname_np(threads[ch], name);
    }
    for (uint32_t ch = 0; ch < n; ++ch) {
        if (started[ch]) pthread_join(threads[ch], nullptr);
        log_infof("Scanner %u Done Initializing", ch);
    }
    if (startup_failed.load()) {
        for (uint32_t ch = 0; ch < n; ++ch) turn_off(ch);
        restart_hold_off();
    }
    startup_running = false;
    return 0;
}

uint32_t halts_so_far() {
    std::lock_guard<std::mutex> lock(handover_mutex);
    return halt_count.load();
}

}  // namespace

int start_scanners() { return run_startups(halts_so_far()); }

namespace {

// The phase step of a scanner searching or running; kept out of line (see
// scanner_calculate_PID).
[[gnu::noinline]] int phase_step(uint32_t ch) {
    if (!valid(ch) || simulating()) return 0;
    float f;
    {
        std::lock_guard<std::mutex> lock(phase_pid_mutex[ch]);
        scanner_phase_pid[ch].input = get_scanner_phase_offset(ch);
        PID_Compute(&scanner_phase_pid[ch]);
        f = scanner_phase_pid[ch].output;
    }
    const uint16_t period = calculate_pwm_period(f);
    scanner_drive_t& sd = scanner_drive[ch];
    if (period != sd.pwm_period.load(std::memory_order_relaxed)) {
        sd.tuned_frequency.store(f, std::memory_order_relaxed);
        sd.pwm_period.store(period, std::memory_order_relaxed);
        write_pwm_tbprd(ch, period);
    }
    return 0;
}

}  // namespace

int scanner_calculate_PID(uint32_t ch) {
    // Called for every channel on every scan: the cheapest test first, and
    // the step in a function of its own, so that a scanner at rest costs
    // no more than the test.
    if (ch >= kChannels) return 0;
    const uint32_t state = scanner_state[ch].load(std::memory_order_relaxed);
    if (state != Scanner_State_Phase_Search && state != Scanner_State_Running) return 0;
    return phase_step(ch);
}

int scanner_map_pwm_windows() {
    mem_handle = host_mem_open();
    if (mem_handle < 0) return -1;
    for (unsigned i = 0; i < kChannels; ++i) pwmconf1[i] = host_map_pwm_window(mem_handle, i);
    return 0;
}

void scanner_supervision_tick() {
    if (simulating()) return;
    const uint32_t n = channel_count();
    for (uint32_t ch = 0; ch < n; ++ch) {
        sum_power[ch] += get_pwm_cmp(ch) & 0xFFFFu;
        sum_amplitude[ch] += get_ad8_val(ch, 0);
    }
    if (++ticks_counted < kTicksPerCheck) return;
    for (uint32_t ch = 0; ch < n; ++ch) {
        scanner_drive_t& sd = scanner_drive[ch];
        sd.amplitude = static_cast<float>(sum_amplitude[ch]) / kTicksPerCheck;
        sd.drive_power = static_cast<float>(sum_power[ch]) / kTicksPerCheck;
        const float d = std::fabs(sd.amplitude.load() - static_cast<float>(sd.target_amplitude.load()));
        if (d < kAmplitudeTolerance) {
            if (sd.amplitude_ok.load() == 0) set_sys_messagef(SYS_MSG_INFO, "Scanner %u Amplitude OK", ch);
            sd.amplitude_ok = 1;
        } else {
            // Held off while any start-up runs (a restart runs beside this
            // check) and for 5 s after it.
            const auto since = static_cast<int64_t>(get_program_uptime()) - scanner_error_suppress_time.load();
            if (since > kHoldOffS && !startup_running.load() && scanner_state[0].load() != Scanner_State_Off) {
                if (sd.amplitude_ok.load() == 1)
                    set_sys_messagef(SYS_MSG_WARNING, "Warning, Scanner %u Amplitude Error of %f", ch,
                                     static_cast<double>(d));
                sd.amplitude_ok = 0;
            }
        }
        sum_power[ch] = 0;
        sum_amplitude[ch] = 0;
    }
    ticks_counted = 0;
}

namespace {

// The drive of every channel turned down, when a halt asked for it.
void run_turn_off_request() {
    {
        std::lock_guard<std::mutex> lock(handover_mutex);
        if (!turn_off_requested) return;
        turn_off_requested = false;
    }
    for (uint32_t ch = 0; ch < channel_count(); ++ch) turn_off(ch);
}

}  // namespace

void* scanner_drive_control(void*) {
    const uint32_t n = channel_count();
    for (uint32_t ch = 0; ch < n; ++ch) {
        sum_power[ch] = 0;
        sum_amplitude[ch] = 0;
        scanner_drive[ch].amplitude_ok = 1;
        scanner_error_condition[ch] = false;
    }
    ticks_counted = 0;
    log_infof("Scanner Control Thread Started, PID=%u TID=%lu", static_cast<unsigned>(getpid()), kernel_tid());
    if (scanner_map_pwm_windows() != 0) {
        // Without the PWM units the mirrors cannot be driven: stop the PRU
        // programs and end like the other device checks of the start-up.
        printf("Error Opening /dev/mem, will exit\n");
        fflush(stdout);
        log_info("Error Opening /dev/mem, will exit");
        shutdown_pru();
        flush_logbuffer();
        _exit(255);
    }
    read_scanner_settings();
    while (!is_pru_ready() && !stop_requested.load()) sleep_ms(10);
    if (!stop_requested.load()) start_scanners();
    // Ticks count from the end of the start-up, not from before it.
    struct timespec tick = monotonic_now();
    while (!stop_requested.load()) {
        wait_period(&tick, kTickUs);
        if (scanner_run_requests()) tick = monotonic_now();
        scanner_supervision_tick();
    }
    log_info("Turning off Scanners");
    for (uint32_t ch = 0; ch < channel_count(); ++ch) turn_off(ch);
    restart_hold_off();
    host_mem_close(mem_handle);
    log_info("Scanner Thread Stopped");
    return nullptr;
}

void shutdown_scanner_thread() { stop_requested = true; }

int read_scanner_settings() {
    for (scanner_drive_t& sd : scanner_drive) {
        sd.target_amplitude = 30000;
        sd.kp_pru = 12;
        sd.ki_pru = 5;
    }
    const int rc = read_config_file("scanner_settings", 39, [](std::string_view key, std::string_view value) {
        int i;
        if ((i = config_key_index(key, "SCT", kChannels)) >= 0)
            scanner_drive[i].target_amplitude = static_cast<uint32_t>(check_range_int(config_to_int(value), 5000, 60000));
        else if ((i = config_key_index(key, "SCk", kChannels)) >= 0)
            scanner_drive[i].kp_pru = static_cast<uint32_t>(check_range_int(config_to_int(value), 0, 16));
        else if ((i = config_key_index(key, "SCi", kChannels)) >= 0)
            scanner_drive[i].ki_pru = static_cast<uint32_t>(check_range_int(config_to_int(value), 0, 16));
        else if (config_key_matches(key, "SCPP"))
            target_phase_proportion = check_range_float(config_to_float(value), 0.01f, 0.99f);
    });
    if (rc != 0) store_scanner_settings();
    for (uint32_t ch = 0; ch < kChannels; ++ch) {
        set_scanner_pid_k_factor(ch, scanner_drive[ch].kp_pru.load());
        set_scanner_pid_i_factor(ch, scanner_drive[ch].ki_pru.load());
        set_scanner_target_amplitude_pru(ch, scanner_drive[ch].target_amplitude.load());
    }
    return 0;
}

int store_scanner_settings() { return write_config_file("scanner_settings", settings_text); }

int set_scanner_halt_mode(int h) {
    bool dropped_restart = false;
    {
        std::lock_guard<std::mutex> lock(handover_mutex);
        if (h == 1) {
            dropped_restart = restart_requested;
            restart_requested = false;
            halt_count = halt_count.load() + 1;
            // Off at once for every reader and for the phase step; the
            // scanner thread turns the drive down (however many halts came).
            for (uint32_t ch = 0; ch < channel_count(); ++ch) scanner_state[ch] = Scanner_State_Off;
            turn_off_requested = true;
        } else if (startup_running.load() || scanner_state[0].load() == Scanner_State_Off) {
            // Decided once what runs now has ended: a start-up that locks
            // leaves nothing to do, one that failed or was halted is run again.
            restart_requested = true;
        }
    }
    restart_hold_off();
    if (dropped_restart) hand_over_ended();   // the start-up asked for will not run
    return 0;
}

int scanner_run_requests() {
    run_turn_off_request();
    uint32_t halts;
    {
        std::lock_guard<std::mutex> lock(handover_mutex);
        if (!restart_requested) return 0;
        restart_requested = false;
        halts = halt_count.load();
        asked_startup_running = scanner_state[0].load() == Scanner_State_Off;
    }
    int ran = 0;
    if (asked_startup_running) ran = run_startups(halts) == 0 ? 1 : 0;
    {
        std::lock_guard<std::mutex> lock(handover_mutex);
        asked_startup_running = false;
    }
    hand_over_ended();
    return ran;
}

int scanner_startup_busy() {
    std::lock_guard<std::mutex> lock(handover_mutex);
    return restart_requested || asked_startup_running ? 1 : 0;
}

int get_scanner_halt_mode() { return scanner_state[0].load() == Scanner_State_Off ? 1 : 0; }

int set_scanner_target_amplitude(uint32_t ch, int v) {
    if (!valid(ch)) return 0;
    const auto clamped = static_cast<uint32_t>(check_range_int(v, 5000, 60000));
    scanner_drive[ch].target_amplitude = clamped;
    restart_hold_off();
    store_scanner_settings();
    set_scanner_target_amplitude_pru(ch, clamped);
    return 0;
}

uint32_t get_scanner_target_amplitude(uint32_t ch) {
    if (!valid(ch)) ch = channel_count() - 1;
    return scanner_drive[ch].target_amplitude.load();
}

namespace {

// A gain of the PRU's amplitude controller: clamped, kept, sent to the PRU
// and stored.
int set_pru_gain(uint32_t ch, int value, std::atomic<uint32_t> scanner_drive_t::*gain,
                 void (*send_to_pru)(uint32_t, uint32_t)) {
    if (!valid(ch)) return 0;
    const auto clamped = static_cast<uint32_t>(check_range_int(value, 0, 16));
    scanner_drive[ch].*gain = clamped;
    send_to_pru(ch, clamped);
    store_scanner_settings();
    return 0;
}

}  // namespace

int set_scanner_KP_pru(uint32_t ch, int k) { return set_pru_gain(ch, k, &scanner_drive_t::kp_pru, set_scanner_pid_k_factor); }

uint32_t get_scanner_KP_pru(uint32_t ch) { return valid(ch) ? scanner_drive[ch].kp_pru.load() : 0; }

int set_scanner_KI_pru(uint32_t ch, int i) { return set_pru_gain(ch, i, &scanner_drive_t::ki_pru, set_scanner_pid_i_factor); }

uint32_t get_scanner_KI_pru(uint32_t ch) { return valid(ch) ? scanner_drive[ch].ki_pru.load() : 0; }

int set_scanner_phase_proportion(float p) {
    const float clamped = check_range_float(p, 0.01f, 0.99f);
    target_phase_proportion = clamped;
    for (uint32_t ch = 0; ch < channel_count(); ++ch) {
        const float setpoint = static_cast<float>(get_num_data_points(ch)) * clamped;
        std::lock_guard<std::mutex> lock(phase_pid_mutex[ch]);
        PID_set_setpoint(&scanner_phase_pid[ch], setpoint);
    }
    store_scanner_settings();
    return 0;
}

float get_scanner_phase_proportion() { return target_phase_proportion.load(); }

float get_tuned_scanner_freq(uint32_t ch) { return valid(ch) ? scanner_drive[ch].tuned_frequency.load() : 0.0f; }

float get_average_scanner_amplitude(uint32_t ch) {
    if (!valid(ch)) return 0.0f;
    if (scanner_state[ch].load() <= Scanner_State_Settling) return static_cast<float>(get_ad8_val(ch, 0));
    return scanner_drive[ch].amplitude.load();
}

float get_scanner_drive_power(uint32_t ch) { return valid(ch) ? scanner_drive[ch].drive_power.load() : 0.0f; }

int get_scanners_initialized() {
    if (simulating()) return 1;
    const uint32_t n = channel_count();
    for (uint32_t ch = 0; ch < n; ++ch)
        if (scanner_state[ch].load() < Scanner_State_Fixed_Drive) return 0;
    return 1;
}

// Operating means locked and running with the amplitude in range: not during
// a start-up, not while halted, not after a failed start-up.
int get_scanners_operating_ok() {
    if (simulating()) return 1;
    const uint32_t n = channel_count();
    for (uint32_t ch = 0; ch < n; ++ch)
        if (scanner_drive[ch].amplitude_ok.load() != 1 || scanner_state[ch].load() != Scanner_State_Running) return 0;
    return 1;
}

void scanner_set_sleep(scanner_sleep_fn fn) { sleep_fn = fn; }

void set_scanner_drive_hooks(const scanner_drive_hooks_t& h) { hooks = h; }

uint32_t get_scanner_state(uint32_t ch) { return ch < kChannels ? scanner_state[ch].load() : 0; }

void scanner_reset() {
    for (uint32_t ch = 0; ch < kChannels; ++ch) {
        scanner_drive[ch].tuned_frequency = 0.0f;
        scanner_drive[ch].pwm_period = 0;
        scanner_drive[ch].amplitude_ok = 0;
        scanner_drive[ch].drive_power = 0.0f;
        scanner_drive[ch].amplitude = 0.0f;
        scanner_state[ch] = Scanner_State_Off;
        scanner_error_condition[ch] = false;
        sum_power[ch] = 0;
        sum_amplitude[ch] = 0;
    }
    ticks_counted = 0;
    target_phase_proportion = 0.5f;
    stop_requested = false;
    startup_failed = false;
    std::lock_guard<std::mutex> lock(handover_mutex);
    restart_requested = false;
    turn_off_requested = false;
}

#include "sim/pru_programs.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <thread>

#include "platform/pru_shared_ram.h"
#include "sim/board.h"
#include "sim/motor_program.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kSampleClockHz = 216e6;     // word 23 counts this clock: 800 gives 600 samples at 450 Hz
constexpr double kLoopClockHz = 200e6;       // word 24 counts this clock
constexpr uint32_t kLoopPeriod = 1000;       // 5 us program loop
constexpr double kMirrorHalfWidthHz = 1.5;   // resonance half width of the mirrors
constexpr double kAmplitudePerDrive = 20.0;  // amplitude counts per drive unit at resonance
constexpr double kMirrorLagS = 0.03;         // the amplitude follows the drive with this time constant
constexpr double kAmplitudeLoopScale = 1.0 / 16384.0;   // power per count of error and unit of 2K + I
constexpr int kOffsetOfSweepStart = 140;     // acquisition offset at which the sweep begins

struct memories_t {
    pru_shared_ram_t* sh = nullptr;
    pru_word_t* ram0 = nullptr;
    pru_word_t* ram1 = nullptr;
    pru_word_t* ddr = nullptr;
};

memories_t map_memories() {
    const sim_board_t& b = sim_board();
    memories_t m;
    m.sh = b.shared_ram;
    m.ram0 = b.pru0_ram;
    m.ram1 = b.pru1_ram;
    m.ddr = b.ddr;
    return m;
}

void sleep_until_ns(int64_t t_ns) {
    struct timespec ts{static_cast<time_t>(t_ns / 1000000000), static_cast<long>(t_ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

int64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double drive_frequency(const pru_shared_ram_t* sh, unsigned c) {
    uint32_t period = pru_load(sh->pwm_tbprd[c]) & 0xFFFFu;
    if (period == 0) period = 65535;   // a unit that was never set up idles at the slowest drive
    return 25e6 / period;
}

// What an ePWM unit makes of the period word for its mirror: the time base
// that the daemon sets up (TBCTL: count mode, clock dividers of the 100 MHz
// clock) gives the frequency, and only the action qualifiers of the
// push-pull drive (AQCTLA 0x0420, AQCTLB 0x0180) make the two outputs drive
// the mirror; a frozen counter or other actions leave it undriven. The
// program only reads the unit's set-up, which the daemon writes at any time.
struct mirror_drive_t {
    double hz = 0.0;
    bool driven = false;
};

mirror_drive_t epwm_output(unsigned c, uint32_t period) {
    const uint16_t tbctl = sim_board().pwm_register(c, 0x200);
    const unsigned mode = tbctl & 3u;
    const unsigned hsp = (tbctl >> 7) & 7u;
    const double clock = 100e6 / (hsp == 0 ? 1.0 : 2.0 * hsp) / static_cast<double>(1u << ((tbctl >> 10) & 7u));
    mirror_drive_t d;
    if (mode == 3 || period == 0) return d;
    d.hz = mode == 2 ? clock / (2.0 * period) : clock / (period + 1.0);
    d.driven = sim_board().pwm_register(c, 0x216) == 0x0420 && sim_board().pwm_register(c, 0x218) == 0x0180;
    return d;
}

// ---- the acquisition program ------------------------------------------------

struct acquisition_t {
    std::mutex mu;                 // one scan at a time; guards the scene
    sim_scene_t scene;             // a copy of the scene in force
    uint64_t scene_generation = 0;
    uint32_t rng = 1;
    double amplitude[3] = {};      // mirror amplitude, counts
    double loop_power[3] = {};     // the amplitude loop's drive power, with its fraction
    bool loop_was_on[3] = {};
    int64_t due_ns = 0;            // when the free-running scan in hand was due (0: a step)
};

acquisition_t acq;
std::atomic<bool> forced_step{false};
std::atomic<bool> pru0_running{false};
std::atomic<bool> pru0_step_mode{false};
std::atomic<bool> pru0_stop{false};
std::thread pru0_thread;
std::atomic<uint64_t> scans_produced{0};
std::atomic<int64_t> last_event_ns{0};


float noise(float amplitude) {
    if (amplitude <= 0) return 0;
    uint32_t x = acq.rng;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    acq.rng = x;
    return amplitude * (static_cast<float>(x) * (2.0f / 4294967296.0f) - 1.0f);
}

// Road signal above dark at a position across the swept band.
float road_signal(const sim_scene_t& s, unsigned c, double x) {
    float v = s.road[c];
    for (int k = 0; k < s.stripe_count; ++k) {
        const sim_stripe_t& st = s.stripes[k];
        if (std::fabs(x - st.centre_m) <= st.width_m * 0.5) v += st.brightness[c];
    }
    return v;
}

void publish_ad8(pru_shared_ram_t* sh, unsigned i, uint32_t value, uint32_t high) {
    pru_store(sh->ad8_value[i], (high << 16) | (value & 0xFFFFu));
    sh->ad8_fresh.fetch_or(1u << i, std::memory_order_relaxed);
}

// Takes the scene in force when it changed (the file was edited). Caller holds acq.mu.
void follow_scene() {
    const uint64_t g = sim_scene_generation();
    if (g == acq.scene_generation) return;
    acq.scene = *sim_scene_current();
    acq.scene_generation = g;
}

// Channel 0's largest sample (the first of equal ones).
uint32_t peak_of_channel0(const memories_t& m) {
    uint32_t best_i = 0;
    int32_t best = static_cast<int32_t>(pru_load(m.ddr[0]));
    for (unsigned i = 1; i < kPruSamplesPerBlock; ++i) {
        const int32_t v = static_cast<int32_t>(pru_load(m.ddr[i]));
        if (v > best) {
            best = v;
            best_i = i;
        }
    }
    return best_i;
}

// One scan of the acquisition program. Caller holds acq.mu.
void acquire_scan(const memories_t& m) {
    follow_scene();
    pru_shared_ram_t* sh = m.sh;
    const sim_scene_t& s = acq.scene;
    pru_store(sh->loop_period, kLoopPeriod);
    pru_store_half(sh->code_versions, false, kSimPru0Version);

    uint32_t sample_period = pru_load(sh->ad_sample_period);
    if (sample_period == 0) sample_period = 800;
    const bool simulated = pru_load(sh->simulate_mode) != 0;
    const bool lasers = (pru_load(sh->control_bits) & 2u) != 0;
    const double scan_s = 1.0 / drive_frequency(sh, 0);

    for (unsigned c = 0; c < 3; ++c) {
        const double f = drive_frequency(sh, c);
        const double samples = (1.0 / f) * kSampleClockHz / sample_period;
        const auto n = static_cast<uint32_t>(samples);
        pru_store(sh->samples_per_scan[c], n);

        // Mirror: a resonance with a finite half width; the amplitude follows
        // the drive with a lag, the zero crossing rises with the frequency
        // (the resonator's phase), at half the scan on resonance.
        const uint32_t tbprd = pru_load(sh->pwm_tbprd[c]) & 0xFFFFu;
        uint32_t cmp = pru_load(sh->pwm_cmp[c]);
        int32_t power = static_cast<int32_t>(cmp & 0xFFFFu) - 1;
        power = power < 0 ? 0 : (power > 3000 ? 3000 : power);
        const mirror_drive_t drive = epwm_output(c, tbprd);
        const double detune = (drive.hz - s.resonance_hz[c]) / kMirrorHalfWidthHz;
        const double steady = drive.driven ? power * kAmplitudePerDrive / std::sqrt(1.0 + detune * detune) : 0.0;
        acq.amplitude[c] += (steady - acq.amplitude[c]) * (1.0 - std::exp(-scan_s / kMirrorLagS));
        const double amplitude = std::clamp(acq.amplitude[c] + noise(s.noise), 0.0, 65535.0);
        double zero = n * 0.5 + n / (2.0 * kPi) * std::atan(detune);
        pru_store(sh->phase_offset[c], static_cast<uint32_t>(std::clamp(zero, 0.0, static_cast<double>(n))));

        const bool loop_on = ((pru_load(sh->amplitude_loop_on) >> c) & 1u) != 0;
        if (loop_on) {
            if (!acq.loop_was_on[c]) acq.loop_power[c] = power;   // the loop takes over the drive as it stands
            const uint32_t factors = pru_load(sh->scanner_pid_factors[c]);
            const double gain = 2.0 * (factors & 0xFFFFu) + (factors >> 16);
            const double err = static_cast<double>(pru_load(sh->target_amplitude_pru[c])) - amplitude;
            acq.loop_power[c] = std::clamp(acq.loop_power[c] + err * gain * kAmplitudeLoopScale, 0.0, 3000.0);
            const auto np = static_cast<uint32_t>(acq.loop_power[c]);
            const uint32_t low = np + 1u;
            const uint32_t high = (tbprd - np - 1u) & 0xFFFFu;
            pru_store(sh->pwm_cmp[c], (high << 16) | low);
        }
        acq.loop_was_on[c] = loop_on;
        const uint32_t reads = static_cast<uint32_t>((1.0 / f) * kLoopClockHz / kLoopPeriod / 8.0);
        publish_ad8(sh, c, static_cast<uint32_t>(amplitude), reads);

        if (s.mirrors_only) continue;
        // Raw samples: the daemon writes them itself while it simulates data.
        if (!simulated) {
            const double half = samples * 0.5;
            const int offset = static_cast<int>(pru_load(sh->pru_acquire_offset[c]));
            for (unsigned i = 0; i < kPruSamplesPerBlock; ++i) {
                const double u = (static_cast<int>(i) + offset - kOffsetOfSweepStart) / half;
                const double x = (1.0 - std::cos(kPi * u)) * s.scan_width_m * 0.5;
                const float signal = lasers ? road_signal(s, c, x) : s.lasers_off_signal;
                const float dark = static_cast<float>(s.dark) + noise(s.noise);
                const float light = static_cast<float>(s.dark) + signal + noise(s.noise);
                pru_store(m.ram0[pru0_dark_word(c, i)], static_cast<uint32_t>(static_cast<int32_t>(std::lround(dark))));
                pru_store(m.ram0[pru0_light_word(c, i)], static_cast<uint32_t>(static_cast<int32_t>(std::lround(light))));
            }
        }
        // Dark subtraction, flatness gain (4095 = 1.0) and the plot average.
        for (unsigned i = 0; i < kPruSamplesPerBlock; ++i) {
            const int64_t light = static_cast<int32_t>(pru_load(m.ram0[pru0_light_word(c, i)]));
            const int64_t dark = static_cast<int32_t>(pru_load(m.ram0[pru0_dark_word(c, i)]));
            const int64_t gain = pru_load(sh->flatness_correction[c][i]);
            int64_t d = (light - dark) * gain / 4095;
            d = std::clamp<int64_t>(d, INT32_MIN, INT32_MAX);
            const unsigned w = kPruSamplesPerBlock * c + i;
            pru_store(m.ddr[w], static_cast<uint32_t>(static_cast<int32_t>(d)));
            const int64_t avg = static_cast<int32_t>(pru_load(m.ddr[kPruLightBase + w]));
            pru_store(m.ddr[kPruLightBase + w], static_cast<uint32_t>(static_cast<int32_t>(avg + (d - avg) / 16)));
        }
    }

    if (!s.mirrors_only) pru_store(sh->peak_index, peak_of_channel0(m));

    scans_produced.fetch_add(1, std::memory_order_relaxed);
    last_event_ns.store(now_ns(), std::memory_order_relaxed);
    sim_board().raise_event(kPruEndOfScanEvent, acq.due_ns);
    acq.due_ns = 0;
}

void acquisition_loop() {
    pthread_setname_np(pthread_self(), "sim_pru0");
    // A mirror follows its drive whatever the host is doing: a start-up
    // sweep that read amplitudes this thread had not yet brought up to date
    // would find a resonance off by as long as the thread was held up.
    sim_favour_this_thread(false);
    const memories_t m = map_memories();
    int64_t due = now_ns();
    while (!pru0_stop.load()) {
        due += static_cast<int64_t>(1e9 / drive_frequency(m.sh, 0));
        sleep_until_ns(due);
        if (pru0_stop.load()) break;
        std::lock_guard<std::mutex> lock(acq.mu);
        acq.due_ns = due;
        acquire_scan(m);
    }
}

}  // namespace

void pru_sim_start(unsigned pru, int program) {
    if (program == 0 && pru <= 1) {
        if (pru0_running.load()) return;
        {
            std::lock_guard<std::mutex> lock(acq.mu);
            sim_scene_reload();
            follow_scene();
            acq.rng = acq.scene.seed ? acq.scene.seed : 1;
            for (unsigned c = 0; c < 3; ++c) {
                acq.amplitude[c] = 0;
                acq.loop_power[c] = 0;
                acq.loop_was_on[c] = false;
            }
        }
        scans_produced = 0;
        pru0_stop = false;
        pru0_step_mode = forced_step.load() || acq.scene.step_mode;
        pru0_running = true;
        if (!pru0_step_mode) pru0_thread = std::thread(acquisition_loop);
    } else if (program == 1 && pru <= 1) {
        motor_program_start(forced_step.load() || acq.scene.step_mode);
    }
}

void pru_sim_stop(unsigned pru) {
    // The driver knows which program runs where; stop whichever this PRU runs.
    const int program = sim_board().program ? sim_board().program(pru) : -1;
    if (program == 0) {
        pru0_stop = true;
        if (pru0_thread.joinable()) pru0_thread.join();
        pru0_running = false;
    } else if (program == 1) {
        motor_program_stop();
    }
}

void pru_sim_force_step_mode(bool on) { forced_step = on; }

void pru_sim_set_scene(const sim_scene_t& scene) { sim_scene_set(scene); }

unsigned pru_sim_step(unsigned n) {
    if (!pru0_running.load() || !pru0_step_mode.load()) return 0;
    const memories_t m = map_memories();
    std::lock_guard<std::mutex> lock(acq.mu);
    for (unsigned k = 0; k < n; ++k) acquire_scan(m);
    return n;
}

bool pru_sim_step_and_wait(int timeout_ms) {
    const uint64_t entries = sim_board().wait_entries(kSimEvtout0);
    if (pru_sim_step(1) != 1) return false;
    return sim_board().wait_for_waiter(kSimEvtout0, entries + 1, timeout_ms);
}

uint64_t pru_sim_scans_produced() { return scans_produced.load(); }
int64_t pru_sim_last_event_ns() { return last_event_ns.load(); }

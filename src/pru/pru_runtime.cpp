/*
 * Maps the PRU memories, starts the two PRU programs and the "vrel_pru0" pass thread, and gives
 * the rest of the program word-by-word access to the shared RAM, the PRU 0 and PRU 1 data RAMs and
 * the DDR area. The start-up runs in order: pru_map_memories, pru_set_mapped (state 1, the
 * accessors start touching the memories), pru_start_programs, pru_start_pass_thread, pru_set_ready
 * (state 2). Before state 1 the accessors return 0, 1 or nothing without touching memory. The
 * per-channel grab windows in channel_retro_settings are rewritten by the supervision while the
 * pass thread reads them. shutdown_pru clears the state and raises the stop flag; pru_release then
 * joins the thread and closes the driver.
 */
#include "pru/pru_runtime.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <pthread.h>

#include "core/common.h"
#include "core/conf_hardware.h"
#include "core/debug.h"
#include "platform/prussdrv.h"

namespace {

// One grab window per channel, at most 3; pru_set_grab_start derives all four indexes from
// grab_start.
channel_retro_settings_t channel_retro_settings[3];


// 0 not mapped, 1 memories mapped, 2 start-up finished.
std::atomic<int> pru_ready{0};
// Set by shutdown_pru and read by the pass thread through pru0_stop_requested;
// pru_start_pass_thread clears it.
std::atomic<int> shutitdown{0};
pthread_t pru0_thread;
// True only after pthread_create succeeded, so pru_release joins only a thread that exists, and
// its exchange makes the join happen once.
std::atomic<bool> pru0_started{false};
std::atomic<uint32_t> pru_loop_cntr{0};

pru_shared_ram_t* sharedMem_int = nullptr;
pru_word_t* pru0_int = nullptr;
pru_word_t* pru1_unsigned_int = nullptr;
pru_word_t* subtracted_data_int = nullptr;
pru_word_t* averaged_for_plot = nullptr;
pru_word_t* correction_int = nullptr;
void* cfg_int = nullptr;
unsigned ddr_phys = 0;

// The default hook does nothing, so get_num_data_points can call the hook without a null check;
// set_scan_samples_hook turns a null hook back into this one.
void no_scan_samples(uint32_t, uint32_t) {}
void (*scan_samples_hook)(uint32_t, uint32_t) = no_scan_samples;

bool mapped() { return pru_ready.load(std::memory_order_acquire) != 0; }
// Both the configured channel count and the 3-entry arrays bound the channel: with 2 channels, ch
// 2 is rejected.
bool valid_channel(uint32_t ch) { return ch < get_num_channels() && ch < 3; }

// The grab indexes are read by "vrel_pru0" every scan while the supervision
// rewrites them: each is read and written whole.
int32_t load_i32(const int32_t& v) { return std::atomic_ref<int32_t>(const_cast<int32_t&>(v)).load(std::memory_order_relaxed); }
void store_i32(int32_t& v, int32_t x) { std::atomic_ref<int32_t>(v).store(x, std::memory_order_relaxed); }

// One atomic or/and, so bits other than `bit` in the same word keep whatever value another thread
// wrote meanwhile.
void set_bit(pru_word_t& w, uint32_t bit, bool on) {
    if (on) w.fetch_or(bit, std::memory_order_relaxed);
    else w.fetch_and(~bit, std::memory_order_relaxed);
}

// Replaces one 16-bit half and keeps the other; a failed compare_exchange_weak reloads `old` and
// the loop recomputes. Example: old 0x00050003, high, v 7 gives 0x00070003.
void set_half(pru_word_t& w, bool high, uint32_t v) {
    uint32_t old = pru_load(w);
    uint32_t nv;
    do {
        nv = high ? ((old & 0xFFFFu) | (v << 16)) : ((old & 0xFFFF0000u) | (v & 0xFFFFu));
    } while (!w.compare_exchange_weak(old, nv, std::memory_order_relaxed));
}

}  // namespace

// ---- memories for the measurement modules ---------------------------------

pru_shared_ram_t* pru_shared_mem() { return sharedMem_int; }
pru_word_t* pru0_data_ram() { return pru0_int; }
pru_word_t* pru1_data_ram() { return pru1_unsigned_int; }
pru_word_t* pru_ddr_area() { return subtracted_data_int; }
bool pru_memories_mapped() { return mapped(); }
bool pru0_stop_requested() { return shutitdown.load() != 0; }
void pru_count_loop() { pru_loop_cntr.fetch_add(1, std::memory_order_relaxed); }
// These getters read channel 0's window for a channel of 3 or more instead of failing.
int32_t pru_grab_start(uint32_t ch) { return load_i32(channel_retro_settings[ch < 3 ? ch : 0].grab_start); }
int32_t pru_ddr_index(uint32_t ch) { return load_i32(channel_retro_settings[ch < 3 ? ch : 0].ddr_index); }
int32_t pru_light_index(uint32_t ch) { return load_i32(channel_retro_settings[ch < 3 ? ch : 0].light_index); }
int32_t pru_dark_index(uint32_t ch) { return load_i32(channel_retro_settings[ch < 3 ? ch : 0].dark_index); }

// Channel c's block starts kPruSamplesPerBlock * c words in; dark and DDR indexes sit at base +
// grab, the light index kPruLightBase above that. A channel of 3 or more is ignored.
void pru_set_grab_start(uint32_t c, int32_t grab) {
    if (c >= 3) return;
    channel_retro_settings_t& ch = channel_retro_settings[c];
    const auto base = static_cast<int32_t>(kPruSamplesPerBlock * c);
    store_i32(ch.grab_start, grab);
    store_i32(ch.light_index, static_cast<int32_t>(kPruLightBase) + base + grab);
    store_i32(ch.dark_index, base + grab);
    store_i32(ch.ddr_index, base + grab);
}

// Centres the 256-sample window in the half-scan: 400 samples give (400 - 256) >> 1 = 72.
void pru_start_grab_offsets(uint32_t samples_per_halfscan) {
    for (uint32_t c = 0; c < get_num_channels() && c < 3; ++c)
        pru_set_grab_start(c, static_cast<int32_t>((samples_per_halfscan - 256u) >> 1));
}

int32_t supervised_grab_start(uint32_t samples_per_halfscan, float f0, float fc, int32_t previous) {
    // A zero, negative or non-finite frequency, or a window that would leave
    // the block, keeps the window where it is.
    if (!(f0 > 0.0f) || !(fc > 0.0f) || !std::isfinite(f0) || !std::isfinite(fc)) return previous;
    // The expected sample count, rounded. Example: 400 samples, f0 1000, fc 1000 give n 400.5,
    // taken as 400, so grab (400 - 256) >> 1 = 72; n of 406 or more keeps `previous`.
    const float n = static_cast<float>(samples_per_halfscan) * f0 / fc + 0.5f;
    if (!(n >= 256.0f) || !(n < 256.0f + 2.0f * 75.0f)) return previous;
    const auto grab = static_cast<int32_t>((static_cast<uint32_t>(n) - 256u) >> 1);
    return grab <= 74 ? grab : previous;
}

// ---- start-up steps, shutdown ----------------------------------------------

void pru_map_memories() {
    prussdrv_init();
    // A failure is only logged; the mapping goes on.
    if (prussdrv_open(PRU_EVTOUT_0) != 0) log_info("Error opening PRU Interrupts");

    void* ddr = nullptr;
    prussdrv_map_extmem(&ddr);
    const unsigned ddr_size = prussdrv_extmem_size();
    ddr_phys = prussdrv_get_phys_addr(ddr);
    log_infof("%u bytes of shared DDR available. Physical (PRU-side) address:%x", ddr_size, ddr_phys);
    log_infof("Virtual (linux-side) address: %p", ddr);

    // In the prussdrv layout: the system events, event-to-channel pairs, channel-to-host pairs and
    // the host enable mask; -1 ends each list.
    static const prussdrv_intc_setup_t intc = {
        {17, 18, 19, 20, 21, 22, -1},
        {{17, 1}, {18, 0}, {19, 2}, {20, 3}, {21, 4}, {22, 1}, {-1, -1}},
        {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {-1, -1}},
        0x1F,
    };
    prussdrv_pruintc_init(&intc);
    // Clears an end-of-scan event that may still be pending from before.
    prussdrv_pru_clear_event(PRU_EVTOUT_0, kPruEndOfScanEvent);

    log_info("Memory Mapping Various PRU Memories");
    void* p = nullptr;
    prussdrv_map_prumem(PRUSS0_SHARED_DATARAM, &p);
    sharedMem_int = static_cast<pru_shared_ram_t*>(p);
    subtracted_data_int = static_cast<pru_word_t*>(ddr);
    averaged_for_plot = subtracted_data_int + kPruLightBase;
    prussdrv_map_prumem(PRUSS0_PRU0_DATARAM, &p);
    pru0_int = static_cast<pru_word_t*>(p);
    prussdrv_map_prumem(PRUSS0_PRU1_DATARAM, &p);
    pru1_unsigned_int = static_cast<pru_word_t*>(p);
    correction_int = &sharedMem_int->flatness_correction[0][0];
    prussdrv_map_peripheral_io(PRUSS0_CFG, &cfg_int);

    // Zeroes both data RAMs and the whole shared RAM, so pru_start_programs must follow it: the
    // settings it stores would otherwise be wiped.
    for (unsigned i = 0; i < kPruDataRamWords; ++i) {
        pru_store(pru0_int[i], 0);
        pru_store(pru1_unsigned_int[i], 0);
    }
    auto* shared_words = reinterpret_cast<pru_word_t*>(sharedMem_int);
    for (unsigned i = 0; i < kPruSharedWords; ++i) pru_store(shared_words[i], 0);
}

void pru_set_mapped() { pru_ready.store(1, std::memory_order_release); }

void pru_start_programs() {
    // The PRU programs get the DDR area's physical address here, before they are started.
    pru_store(sharedMem_int->ddr_address, ddr_phys);
    pru_store(sharedMem_int->motor_preset_position, 0x7FFA7CB6u);
    pru_store(sharedMem_int->ad_sample_period, 800);
    pru_store(sharedMem_int->word34, 16);
    for (uint32_t c = 0; c < get_num_channels() && c < 3; ++c) {
        pru_store(sharedMem_int->pwm_tbprd[c], 65530);
        pru_store(sharedMem_int->pwm_cmp[c], 0xFDE801F4u);
    }

    sleep_ms(100);
    prussdrv_exec_program(0, "/home/debian/prucode0.bin");
    prussdrv_exec_program(1, "/home/debian/prucode1.bin");
}

// shutitdown is cleared even without a body; on a failed create pru0_started stays false.
void pru_start_pass_thread(void* (*body)(void*)) {
    shutitdown = 0;
    if (body == nullptr) return;
    if (pthread_create(&pru0_thread, nullptr, body, nullptr) == 0) {
        pthread_setname_np(pru0_thread, "vrel_pru0");
        pru0_started = true;
    } else {
        log_info("Unable to start thread vrel_pru0");
    }
}

void pru_set_ready() { pru_ready.store(2, std::memory_order_release); }

// Only state 2 counts; state 1 already lets the accessors work.
int is_pru_ready() { return pru_ready.load() == 2 ? 1 : 0; }

// pru_ready goes to 0 first, so the accessors stop touching the memories and get_ad8_val's wait
// loop ends; the PRUs are disabled 100 ms after the stop flag is raised. The memories stay mapped
// until pru_release.
int shutdown_pru() {
    pru_ready = 0;
    shutitdown = 1;
    sleep_ms(100);
    prussdrv_pru_disable(0);
    prussdrv_pru_disable(1);
    log_info("Wow, even the PRUs are shutdown now");
    return 0;
}

void pru_release() {
    if (pru0_started.exchange(false)) {
        // The thread leaves at its next pass; an event (or its own pacing) brings it there.
        prussdrv_sim_raise_event(kPruEndOfScanEvent);
        pthread_join(pru0_thread, nullptr);
    }
    prussdrv_exit();
}

// ---- accessors ---------------------------------------------------------------

uint32_t get_pru_code_version(int which) {
    if (!mapped()) return 0;
    const uint32_t word = pru_load(sharedMem_int->code_versions);
    // Two 16-bit versions in one word: the low half for which 0, the high half for any other
    // value. 0x00030002 gives 2 for 0 and 3 for 1.
    return which == 0 ? (word & 0xFFFFu) : (word >> 16);
}

uint32_t get_pru_loop_cntr() { return pru_loop_cntr.load(); }

// Watts are clamped to 0..5 and code = 52428 / sqrt(4w), keeping only the high byte: 1 W gives
// 26214, stored as 0x6600. 0 W, or anything below about 0.16 W (quotient 65536 or more), gives
// 0xFF00. A changed code is written with tec_changed set to this channel's bit alone.
int set_tec_power_in_watts(uint32_t n, float watts) {
    const float w = check_range_float(watts, 0.0f, 5.0f);
    if (n > 3) return 0;
    const auto s = static_cast<float>(std::sqrt(4.0 * w));
    uint32_t code = 0xFF00;
    if (s > 0) {
        const float q = 52428.0f / s;
        if (q < 65536.0f) code = static_cast<uint32_t>(q) & 0xFF00u;
    }
    if (!mapped()) return 0;
    if (pru_load(sharedMem_int->tec_drive[n]) != code) {
        pru_store(sharedMem_int->tec_drive[n], code);
        pru_store(sharedMem_int->tec_changed, 1u << n);
    }
    return 0;
}

// Only channels 3..7. The rate is 0.2 * 200e6 / loop_period, or 40e6 when that is 0; the divider
// is the largest power of two not above rate / hz, held to 1..65536, and the achieved bandwidth is
// returned. Example: loop 1000 gives rate 40000; 100 Hz gives q 400, divider 256, result 156.25.
// Otherwise 1.0 is returned and still logged.
float set_ad8_bandwidth(uint32_t ch, float hz) {
    float result = 1.0f;
    if (mapped() && ch >= 3 && ch <= 7) {
        if (!(hz > 0.0f)) hz = 1.0f;
        const uint32_t loop = pru_load(sharedMem_int->loop_period);
        float rate = 40000000.0f;
        if (loop != 0) rate = static_cast<float>(0.2 * static_cast<double>(200000000.0f / static_cast<float>(loop)));
        uint32_t q = clamp_to_uint(static_cast<double>(rate / hz), 0, 0xFFFFFFFFu);
        if (q == 0) q = 1;
        if (q > 65536) q = 65536;
        uint32_t divider = 1;
        while (divider * 2 <= q) divider *= 2;
        pru_store(sharedMem_int->ad8_divider[ch - 3], divider);
        result = rate / static_cast<float>(divider);
    }
    log_infof("AD8 channel %d bandwidth set to %f", static_cast<int>(ch), static_cast<double>(result));
    return result;
}

// The index is clamped to 7. With wait 1 it polls the channel's fresh bit every 1 ms, printing
// each time. Only the low half is the value; the high half holds the reads per scan.
uint32_t get_ad8_val(uint32_t i, int wait) {
    if (!mapped()) return 0;
    if (i > 7) i = 7;
    if (wait == 1) {
        const uint32_t bit = 1u << i;
        while ((pru_load(sharedMem_int->ad8_fresh) & bit) == 0) {
            printf("waiting%d\n", static_cast<int>(i));
            sleep_ms(1);
            if (!mapped()) return 0;   // the PRUs were stopped meanwhile
        }
        // Clears only this bit: a bit the program sets meanwhile is kept.
        sharedMem_int->ad8_fresh.fetch_and(~bit, std::memory_order_relaxed);
    }
    return pru_load(sharedMem_int->ad8_value[i]) & 0xFFFFu;
}

uint32_t get_peak_accel_raw(uint32_t a, int clear) {
    if (!mapped()) return 0;
    if (a > 2) a = 2;
    // The peak is the word's upper half; clear 1 zeroes the whole word after the read.
    const uint32_t v = pru_load(sharedMem_int->peak_accel[a]) >> 16;
    if (clear == 1) pru_store(sharedMem_int->peak_accel[a], 0);
    return v;
}

float get_scanner_phase_offset(uint32_t ch) {
    if (!valid_channel(ch) || !mapped()) return 0.0f;
    return static_cast<float>(pru_load(sharedMem_int->phase_offset[ch]));
}

int get_ad8_number_reads_per_scan(uint32_t ch) {
    if (!valid_channel(ch)) return 0;
    // Unmapped gives 1, not 0; the count is the high half of ad8_value.
    if (!mapped()) return 1;
    return static_cast<int>(pru_load(sharedMem_int->ad8_value[ch]) >> 16);
}

void write_pwm_cmp(uint32_t ch, uint32_t value) {
    // An invalid channel writes channel 0 instead of doing nothing.
    if (!valid_channel(ch)) ch = 0;
    if (!mapped()) return;
    pru_store(sharedMem_int->pwm_cmp[ch], value);
}

uint32_t get_pwm_cmp(uint32_t ch) {
    if (!valid_channel(ch)) ch = 0;
    if (!mapped()) return 0;
    return pru_load(sharedMem_int->pwm_cmp[ch]);
}

void write_pwm_tbprd(uint32_t ch, uint32_t period) {
    if (!valid_channel(ch) || !mapped()) return;
    // Periods below 50000 are raised to 50000; the getter returns only the low 16 bits.
    pru_store(sharedMem_int->pwm_tbprd[ch], period < 50000 ? 50000 : period);
}

uint32_t get_pwm_tbprd(uint32_t ch) {
    if (!valid_channel(ch) || !mapped()) return 0;
    return pru_load(sharedMem_int->pwm_tbprd[ch]) & 0xFFFFu;
}

void set_lasers_on_off(int on) {
    if (!mapped()) return;
    set_bit(sharedMem_int->control_bits, 2u, on == 1);
}

void set_scanner_alignment_mode(int on) {
    if (!mapped()) return;
    set_bit(sharedMem_int->control_bits, 1u, on == 1);
}

int get_scanner_alignment_mode() {
    if (!mapped()) return 0;
    return static_cast<int>(pru_load(sharedMem_int->control_bits) & 1u);
}

void set_pid_control(uint32_t ch, int on) {
    if (!mapped() || !valid_channel(ch)) return;
    // Any value of `on` other than 0 or 1 leaves the bit as it is.
    if (on == 1) set_bit(sharedMem_int->amplitude_loop_on, 1u << ch, true);
    else if (on == 0) set_bit(sharedMem_int->amplitude_loop_on, 1u << ch, false);
}

void set_scanner_pid_k_factor(uint32_t ch, uint32_t k) {
    if (!mapped() || !valid_channel(ch) || k > 15) return;
    set_half(sharedMem_int->scanner_pid_factors[ch], false, k);
}

void set_scanner_pid_i_factor(uint32_t ch, uint32_t i) {
    if (!mapped() || !valid_channel(ch) || i > 15) return;
    set_half(sharedMem_int->scanner_pid_factors[ch], true, i);
}

void set_scanner_target_amplitude_pru(uint32_t ch, uint32_t value) {
    if (!mapped() || !valid_channel(ch)) return;
    pru_store(sharedMem_int->target_amplitude_pru[ch], value);
}

uint32_t get_num_data_points(uint32_t ch) {
    if (!valid_channel(ch) || !mapped()) return 0;
    const uint32_t n = pru_load(sharedMem_int->samples_per_scan[ch]);
    // The hook sees every count read here.
    scan_samples_hook(ch, n);
    return n;
}

void set_scan_samples_hook(void (*hook)(uint32_t, uint32_t)) { scan_samples_hook = hook ? hook : no_scan_samples; }

void write_acquire_offset(uint32_t ch, uint32_t samples) {
    if (!mapped() || !valid_channel(ch)) return;
    // Offsets above 330 samples are stored as 330.
    pru_store(sharedMem_int->pru_acquire_offset[ch], samples < 330 ? samples : 330);
}

uint32_t get_pru_simulate_mode() {
    if (!mapped()) return 0;
    return pru_load(sharedMem_int->simulate_mode);
}

int32_t get_raw_value_subtracted(uint32_t ch, uint32_t i) {
    if (!valid_channel(ch)) ch = 0;
    if (i > 255) i = 255;
    if (!mapped()) return 0;
    // i is clamped to 0..255 and added to the channel's current DDR index; the light and dark
    // readers below do the same in the PRU 0 data RAM.
    return static_cast<int32_t>(pru_load(subtracted_data_int[pru_ddr_index(ch) + static_cast<int32_t>(i)]));
}

int32_t get_raw_value_light(uint32_t ch, uint32_t i) {
    if (!valid_channel(ch)) ch = 0;
    if (i > 255) i = 255;
    if (!mapped()) return 0;
    return static_cast<int32_t>(pru_load(pru0_int[pru_light_index(ch) + static_cast<int32_t>(i)]));
}

int32_t get_raw_value_dark(uint32_t ch, uint32_t i) {
    if (!valid_channel(ch)) ch = 0;
    if (i > 255) i = 255;
    if (!mapped()) return 0;
    return static_cast<int32_t>(pru_load(pru0_int[pru_dark_index(ch) + static_cast<int32_t>(i)]));
}

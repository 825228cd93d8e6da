// The contract between the daemon and the two PRU programs: the word map of
// the PRU shared data RAM, the layout of PRU0 data RAM and of the shared DDR
// area. Each word has one writer, named below (A: the daemon, P: a PRU
// program); both sides reach every word through std::atomic, so a word is
// always read and written whole and a read-modify-write of single bits loses
// no bit that the other side changes meanwhile.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

using pru_word_t = std::atomic<uint32_t>;
static_assert(sizeof(pru_word_t) == 4 && pru_word_t::is_always_lock_free,
              "PRU memory words must be plain lock-free 32-bit words");

constexpr unsigned kPruSamplesPerBlock = 330;        // samples per channel block
constexpr unsigned kPruWindow = 256;                 // measuring window
constexpr unsigned kPruLightBase = 990;              // light blocks in PRU0 RAM, plot average in DDR
constexpr unsigned kPruSharedWords = 3072;           // 12 KB
constexpr unsigned kPruDataRamWords = 2048;          // 8 KB each
constexpr unsigned kPruEndOfScanEvent = 19;          // system event of the acquisition program
constexpr uint32_t kMotorStopIndex = 1919;

struct pru_shared_ram_t {
    pru_word_t samples_per_scan[3];        // 0..2    P  AD samples of the last scan
    pru_word_t pru_acquire_offset[3];      // 3..5    A
    pru_word_t code_versions;              // 6       P  low: PRU0, high: PRU1
    pru_word_t tec_drive[4];               // 7..10   A
    pru_word_t tec_changed;                // 11      A
    pru_word_t motor_velocity_index;       // 12      A  low motor 0, high motor 1
    pru_word_t motor_preset_position;      // 13      A
    pru_word_t motor_position[2];          // 14, 15  P  steps + 2^31
    pru_word_t ad8_fresh;                  // 16      P sets, A clears
    pru_word_t phase_offset[3];            // 17..19  P  zero crossing, samples
    pru_word_t simulate_mode;              // 20      A
    pru_word_t limit_switches;             // 21      P
    pru_word_t control_bits;               // 22      A  bit 0 alignment, bit 1 lasers
    pru_word_t ad_sample_period;           // 23      A
    pru_word_t loop_period;                // 24      P  200 MHz cycles
    pru_word_t pwm_cmp[3];                 // 25..27  A, and P while the amplitude loop runs
    pru_word_t pwm_tbprd[3];               // 28..30  A
    pru_word_t peak_accel[3];              // 31..33  P, A zeroes
    pru_word_t word34;                     // 34      A
    pru_word_t ad8_divider[5];             // 35..39  A  AD8 channels 3..7
    pru_word_t unused40;                   // 40
    pru_word_t peak_index;                 // 41      P
    pru_word_t ddr_address;                // 42      A
    pru_word_t ad8_value[8];               // 43..50  P
    pru_word_t amplitude_loop_on;          // 51      A
    pru_word_t target_amplitude_pru[3];    // 52..54  A
    pru_word_t scanner_pid_factors[3];     // 55..57  A  low K, high I
    pru_word_t motor_velocity_now;         // 58      P
    pru_word_t unused59[256 - 59];
    pru_word_t flatness_correction[3][kPruSamplesPerBlock];   // 256..1245 A, 4095 = 1.0
    pru_word_t unused1246[kPruSharedWords - 1246];
};

static_assert(sizeof(pru_shared_ram_t) == kPruSharedWords * 4);
static_assert(offsetof(pru_shared_ram_t, code_versions) == 6 * 4);
static_assert(offsetof(pru_shared_ram_t, simulate_mode) == 20 * 4);
static_assert(offsetof(pru_shared_ram_t, pwm_cmp) == 25 * 4);
static_assert(offsetof(pru_shared_ram_t, pwm_tbprd) == 28 * 4);
static_assert(offsetof(pru_shared_ram_t, word34) == 34 * 4);
static_assert(offsetof(pru_shared_ram_t, ad8_divider) == 35 * 4);
static_assert(offsetof(pru_shared_ram_t, peak_index) == 41 * 4);
static_assert(offsetof(pru_shared_ram_t, ad8_value) == 43 * 4);
static_assert(offsetof(pru_shared_ram_t, amplitude_loop_on) == 51 * 4);
static_assert(offsetof(pru_shared_ram_t, motor_velocity_now) == 58 * 4);
static_assert(offsetof(pru_shared_ram_t, flatness_correction) == 256 * 4);

// PRU0 data RAM: dark sample i of channel c at 330*c + i, light at 990 + 330*c + i.
inline constexpr unsigned pru0_dark_word(unsigned c, unsigned i) { return kPruSamplesPerBlock * c + i; }
inline constexpr unsigned pru0_light_word(unsigned c, unsigned i) { return kPruLightBase + kPruSamplesPerBlock * c + i; }
// DDR area: dark-subtracted sample at 330*c + i, its plot average at 990 + 330*c + i.

inline uint32_t pru_load(const pru_word_t& w) { return w.load(std::memory_order_relaxed); }

// Stores one 16-bit half of a word (high or low) and keeps the other half,
// as for a word two programs share.
inline void pru_store_half(pru_word_t& w, bool high, uint32_t v) {
    uint32_t old = pru_load(w);
    uint32_t nv;
    do {
        nv = high ? ((old & 0xFFFFu) | (v << 16)) : ((old & 0xFFFF0000u) | (v & 0xFFFFu));
    } while (!w.compare_exchange_weak(old, nv, std::memory_order_relaxed));
}

// A plain block copy of n words out of a PRU memory, as the PRU's results
// are taken once its event came. Under ThreadSanitizer word by word through
// the atomics, which the race checker understands (the simulated programs
// run in threads of this process).
#if defined(__SANITIZE_THREAD__)
#define VANTOREL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VANTOREL_TSAN 1
#endif
#endif
inline void pru_copy_words(int32_t* dst, const pru_word_t* src, size_t n) {
#ifdef VANTOREL_TSAN
    for (size_t i = 0; i < n; ++i) dst[i] = static_cast<int32_t>(pru_load(src[i]));
#else
    std::memcpy(dst, static_cast<const void*>(src), n * sizeof(uint32_t));
#endif
}
inline void pru_store(pru_word_t& w, uint32_t v) { w.store(v, std::memory_order_relaxed); }

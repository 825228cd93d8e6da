#include "measurement/algorithms.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/common.h"
#include "core/conf_hardware.h"
#include "core/debug.h"
#include "core/pid.h"
#include "head/scanner_drive.h"
#include "measurement/retro_settings.h"
#include "measurement/retro_statistics.h"
#include "measurement/simulated_data.h"
#include "platform/host.h"
#include "platform/prussdrv.h"
#include "positioning/gps_values.h"
#include "pru/pru_runtime.h"

stripe_scan_t base_retro_data;
int multistripe = 0;

namespace {

int32_t retro_values[3][256];
retro_scan_t current_retro_data[3];

std::mutex retro_mutex;
pid_controller_t pru_pid;
// Filtered RPM lengths in scans; read by other threads.
std::atomic<float> rpm_suppression_number_of_scans{0.0f};
std::atomic<float> rpm_maxval_number_of_scans{0.0f};
stripe_bounds_t bounds;
struct timespec pru_last_loop_tm;

// The width table: built here (any thread) into the settings record, and
// copied from there by the pass when it changed.
std::mutex width_mutex;
std::atomic<uint32_t> width_version{0};
float width_in_use[kWidthTableSize];
uint32_t width_in_use_rising = 0;   // its leading rising entries
uint32_t width_seen = ~0u;
contrast_reach_t reach_in_use;
uint32_t reach_width_seen = ~0u;
uint32_t reach_g0 = 0;
float reach_cw = 0.0f;

struct stripe_result_t {
    int32_t value = 0;
    uint32_t left = 0, right = 0;
    float width = 0, contrast = 0;
    int32_t peak = 0;
    uint32_t seed = 0;
    // The samples next to the run read by the contrast search,
    // [near_left, left) and (right, near_right), and the least of them.
    uint32_t near_left = 0, near_right = 0;
    int32_t near_min = 0;
};

inline float W(const float* table, uint32_t i) { return table[i < 330 ? i : 329]; }

// Scans of a window's samples, sixteen at a time in vectors of four (GCC's
// vector extension: SSE2 on the host, NEON on the board, plain words where
// neither is there); the lone samples at the end go one by one.
using v4i = int32_t __attribute__((vector_size(16)));
constexpr uint32_t kBlock = 16;

inline v4i load4(const int32_t* p) {
    v4i v;
    memcpy(&v, p, sizeof v);
    return v;
}

#if defined(__SSE2__)
// Eight samples from p as 16-bit values, packed with saturation: a sample
// above 32767 packs to 32767, one below -32768 to -32768.
inline __m128i pack8(const int32_t* p) {
    return _mm_packs_epi32(reinterpret_cast<__m128i>(load4(p)), reinterpret_cast<__m128i>(load4(p + 4)));
}
#endif

// Whether any lane of a comparison's result is set: on SSE2 one byte-mask
// instruction and a test (a scan asks this of every block it reads), else
// the two halves as plain words.
inline bool any_lane(const v4i& m) {
#if defined(__SSE2__)
    return _mm_movemask_epi8(reinterpret_cast<__m128i>(m)) != 0;
#else
    uint64_t half[2];
    memcpy(half, &m, sizeof half);
    return (half[0] | half[1]) != 0;
#endif
}

// Bit k set where `test` gives `kWant` for p[k], for the sixteen samples
// at p: on SSE2 the four comparisons packed into one byte mask; elsewhere
// zero at once for a block without such a sample, else built sample by
// sample.
template <bool kWant, class Test>
uint32_t hits16(const int32_t* p, Test test) {
    const v4i a = test(load4(p)), b = test(load4(p + 4)), c = test(load4(p + 8)), d = test(load4(p + 12));
#if defined(__SSE2__)
    const __m128i low = _mm_packs_epi32(reinterpret_cast<__m128i>(a), reinterpret_cast<__m128i>(b));
    const __m128i high = _mm_packs_epi32(reinterpret_cast<__m128i>(c), reinterpret_cast<__m128i>(d));
    const auto bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(low, high)));
    return kWant ? bits : bits ^ 0xFFFFu;
#else
    if (!any_lane(kWant ? a | b | c | d : ~(a & b & c & d))) return 0;
    uint32_t bits = 0;
    for (uint32_t k = 0; k < kBlock; ++k)
        if (test(p[k]) == kWant) bits |= 1u << k;
    return bits;
#endif
}
template <bool kWant>
bool any_lane_is(const v4i& m) {
    return any_lane(kWant ? m : ~m);
}

// The first index in [from, to) where `test` gives `kWant` for the sample
// (a vector or a plain sample), or `to`. A range of a block or more ends
// with the block that ends at `to`: its samples before i were passed
// already.
template <bool kWant, class Test>
uint32_t first_hit(const int32_t* s, uint32_t from, uint32_t to, Test test) {
    uint32_t i = from;
    for (; i + kBlock <= to; i += kBlock)
        if (const uint32_t bits = hits16<kWant>(s + i, test)) return i + static_cast<uint32_t>(__builtin_ctz(bits));
    if (i == to) return to;
    if (to >= from + kBlock) {
        const uint32_t bits = hits16<kWant>(s + to - kBlock, test);
        return bits ? to - kBlock + static_cast<uint32_t>(__builtin_ctz(bits)) : to;
    }
    for (; i + 4 <= to; i += 4)
        if (any_lane_is<kWant>(test(load4(s + i)))) break;
    for (; i < to; ++i)
        if (test(s[i]) == kWant) return i;
    return to;
}

// The last index in [from, to) where `test` gives `kWant`, or `from` - 1
// (as an int, so -1 when from is 0); a range of a block or more starts with
// the block that starts at `from`.
template <bool kWant, class Test>
int last_hit(const int32_t* s, uint32_t from, uint32_t to, Test test) {
    uint32_t i = to;
    for (; i >= from + kBlock; i -= kBlock)
        if (const uint32_t bits = hits16<kWant>(s + i - kBlock, test))
            return static_cast<int>(i - 1) - __builtin_clz(bits << 16);
    if (i == from) return static_cast<int>(from) - 1;
    if (to >= from + kBlock) {
        const uint32_t bits = hits16<kWant>(s + from, test);
        return bits ? static_cast<int>(from + kBlock - 1) - __builtin_clz(bits << 16) : static_cast<int>(from) - 1;
    }
    for (; i >= from + 4; i -= 4)
        if (any_lane_is<kWant>(test(load4(s + i - 4)))) break;
    for (; i > from; --i)
        if (test(s[i - 1]) == kWant) return static_cast<int>(i - 1);
    return static_cast<int>(from) - 1;
}

#if defined(__SSE2__)
// Whether all 64 samples at p are at least v, for a v above -32768 and at
// most 32767: their least packed to 16 bits (a sample past either end packs
// to it, on the same side of v) against v - 1 in `w`.
bool none_below64(const int32_t* p, __m128i w) {
    const auto least16 = [p](uint32_t i) { return _mm_min_epi16(pack8(p + i), pack8(p + i + 8)); };
    const __m128i m = _mm_min_epi16(_mm_min_epi16(least16(0), least16(16)), _mm_min_epi16(least16(32), least16(48)));
    return _mm_movemask_epi8(_mm_cmpgt_epi16(m, w)) == 0xFFFF;
}
#endif

// A sample below v is one not above v - 1: a comparison of that form writes
// its result over the sample it loaded, where x < v would copy v for each.
// Nothing is below INT32_MIN. The search starts next to the stripe, where
// the road's first sample below usually is: past the first block, on SSE2,
// stretches of 64 samples with none below are passed by their least
// sample.
uint32_t first_below(const int32_t* s, uint32_t from, uint32_t to, int32_t v) {
    if (v == INT32_MIN) return to;
    const auto at_least = [w = v - 1](auto x) { return x > w; };
#if defined(__SSE2__)
    if (v > INT16_MIN && v <= INT16_MAX && to >= from + kBlock + 64) {
        if (const uint32_t bits = hits16<false>(s + from, at_least)) return from + static_cast<uint32_t>(__builtin_ctz(bits));
        const __m128i w = _mm_set1_epi16(static_cast<int16_t>(v - 1));
        for (from += kBlock; from + 64 <= to && none_below64(s + from, w);) from += 64;
    }
#endif
    return first_hit<false>(s, from, to, at_least);
}
int last_below(const int32_t* s, uint32_t from, uint32_t to, int32_t v) {
    if (v == INT32_MIN) return static_cast<int>(from) - 1;
    const auto at_least = [w = v - 1](auto x) { return x > w; };
#if defined(__SSE2__)
    if (v > INT16_MIN && v <= INT16_MAX && to >= from + kBlock + 64) {
        if (const uint32_t bits = hits16<false>(s + to - kBlock, at_least))
            return static_cast<int>(to - 1) - __builtin_clz(bits << 16);
        const __m128i w = _mm_set1_epi16(static_cast<int16_t>(v - 1));
        for (to -= kBlock; to >= from + 64 && none_below64(s + to - 64, w);) to -= 64;
    }
#endif
    return last_hit<false>(s, from, to, at_least);
}
uint32_t first_equal(const int32_t* s, uint32_t from, uint32_t to, int32_t v) {
    return first_hit<true>(s, from, to, [v](auto x) { return x == v; });
}

// Lane masks: load4(kLanes + 4 - n) has its n low lanes set, and
// load4(kLanes + n) all lanes but its n high ones.
constexpr int32_t kLanes[8] = {-1, -1, -1, -1, 0, 0, 0, 0};

// How many lanes of a comparison's result are clear before the first set
// one, counted from lane 0 up (low) or from lane 3 down (high); 4 when none
// is set.
inline uint32_t clear_low_lanes(const v4i& m) {
#if defined(__SSE2__)
    const int bits = _mm_movemask_ps(reinterpret_cast<__m128>(m));
    return bits ? static_cast<uint32_t>(__builtin_ctz(static_cast<unsigned>(bits))) : 4;
#else
    uint32_t n = 0;
    while (n < 4 && m[n] == 0) ++n;
    return n;
#endif
}
inline uint32_t clear_high_lanes(const v4i& m) {
#if defined(__SSE2__)
    const int bits = _mm_movemask_ps(reinterpret_cast<__m128>(m));
    return bits ? static_cast<uint32_t>(__builtin_clz(static_cast<unsigned>(bits)) - 28) : 4;
#else
    uint32_t n = 0;
    while (n < 4 && m[3 - n] == 0) ++n;
    return n;
#endif
}

// The run of samples at least `thr` about `q` within [low, high) (s[q]
// itself is not tested): its ends, and the sum of its samples but s[q]. The
// sum is exact for any samples: four at a time, lanes sum the samples
// (wrapping) and their high 16 bits (which cannot overflow over a window);
// the low 16 bits' total, below 2^24, is the wrapped sum less the high
// bits' share, so the two give the whole. Three vector steps a block where
// summing high and low bits apart took five. The block where the run ends
// adds its lanes before the first sample below; within four samples of a
// bound the samples go one by one. Inlined into both callers: its result
// then stays in registers.
struct run_t {
    uint32_t left, right;
    int64_t sum;
};
using v4u = uint32_t __attribute__((vector_size(16)));
[[gnu::always_inline]] inline run_t run_about(const int32_t* s, uint32_t q, uint32_t low, uint32_t high, int32_t thr) {
    v4u wrapped{};
    v4i high_bits{};
    const auto add = [&](const v4i& x) {
        wrapped += reinterpret_cast<const v4u&>(x);
        high_bits += x >> 16;
    };
    int64_t sum = 0;
    uint32_t right = q + 1;   // past the run's last sample
    for (;;) {
        if (right + 4 > high) {
            for (; right < high && s[right] >= thr; ++right) sum += s[right];
            break;
        }
        const v4i x = load4(s + right);
        const v4i below = x < thr;
        if (any_lane(below)) {
            const uint32_t n = clear_low_lanes(below);
            add(x & load4(kLanes + 4 - n));
            right += n;
            break;
        }
        add(x);
        right += 4;
    }
    uint32_t left = q;   // the run's first sample
    for (;;) {
        if (left < low + 4) {
            for (; left > low && s[left - 1] >= thr; --left) sum += s[left - 1];
            break;
        }
        const v4i x = load4(s + left - 4);
        const v4i below = x < thr;
        if (any_lane(below)) {
            const uint32_t n = clear_high_lanes(below);
            add(x & ~load4(kLanes + n));
            left -= n;
            break;
        }
        add(x);
        left -= 4;
    }
    high_bits += __builtin_shufflevector(high_bits, high_bits, 2, 3, 0, 1);
    wrapped += __builtin_shufflevector(wrapped, wrapped, 2, 3, 0, 1);
    high_bits += __builtin_shufflevector(high_bits, high_bits, 1, 0, 3, 2);
    wrapped += __builtin_shufflevector(wrapped, wrapped, 1, 0, 3, 2);
    const uint32_t low_bits = wrapped[0] - static_cast<uint32_t>(high_bits[0]) * 65536u;
    return {left, right - 1, sum + static_cast<int64_t>(high_bits[0]) * 65536 + low_bits};
}

// The smallest (`pick` a < b) or largest (a > b) of `start` and the samples
// in [from, to).
template <class Pick>
int32_t extreme_of(const int32_t* s, uint32_t from, uint32_t to, int32_t start, Pick pick) {
    if (to < from + 4) {
        for (uint32_t i = from; i < to; ++i) start = pick(s[i], start) ? s[i] : start;
        return start;
    }
    v4i m = v4i{} + start;
    for (uint32_t i = from; i + 4 <= to; i += 4) {
        const v4i x = load4(s + i);
        m = pick(x, m) ? x : m;
    }
    v4i x = load4(s + to - 4);   // the last four again: no harm to an extreme
    m = pick(x, m) ? x : m;
    x = __builtin_shufflevector(m, m, 2, 3, 0, 1);
    m = pick(x, m) ? x : m;
    x = __builtin_shufflevector(m, m, 1, 0, 3, 2);
    m = pick(x, m) ? x : m;
    return m[0];
}
#if defined(__SSE2__)
// The least (kLeast) or largest of the packed samples in [from, to), a
// range of eight or more. It is the samples' own when strictly between
// -32768 and 32767 (packed_exact): a sample past either end packs to it.
template <bool kLeast>
int32_t packed_extreme(const int32_t* s, uint32_t from, uint32_t to) {
    const auto pick = [](__m128i a, __m128i b) { return kLeast ? _mm_min_epi16(a, b) : _mm_max_epi16(a, b); };
    __m128i m = pack8(s + from);
    for (uint32_t i = from + 8; i + 8 <= to; i += 8) m = pick(m, pack8(s + i));
    m = pick(m, pack8(s + to - 8));   // the last eight again: no harm to an extreme
    m = pick(m, _mm_shuffle_epi32(m, 0x4E));
    m = pick(m, _mm_shuffle_epi32(m, 0xB1));
    m = pick(m, _mm_srli_epi32(m, 16));
    return static_cast<int16_t>(_mm_cvtsi128_si32(m));
}
inline bool packed_exact(int32_t v) { return v > INT16_MIN && v < INT16_MAX; }
#endif

int32_t min_of(const int32_t* s, uint32_t from, uint32_t to, int32_t least) {
#if defined(__SSE2__)
    if (to >= from + 8) {
        const int32_t m = packed_extreme<true>(s, from, to);
        if (packed_exact(m)) return std::min(m, least);
    }
#endif
    return extreme_of(s, from, to, least, [](auto a, auto b) { return a < b; });
}
int32_t max_of(const int32_t* s, uint32_t from, uint32_t to, int32_t best) {
    return extreme_of(s, from, to, best, [](auto a, auto b) { return a > b; });
}

// The largest sample above 0 in [from, to) and its first index; {0, 0} when
// none is above 0. On SSE2 a range of eight samples or more is searched
// packed (see packed_extreme): a sample equals an exact largest when its
// packed value does.
struct peak_t {
    int32_t value;
    uint32_t index;
};
peak_t first_largest(const int32_t* s, uint32_t from, uint32_t to) {
    if (to < from + 4) {
        peak_t p{0, 0};
        for (uint32_t i = from; i < to; ++i)
            if (s[i] > p.value) p = {s[i], i};
        return p;
    }
#if defined(__SSE2__)
    if (to >= from + 8) {
        const int32_t top = packed_extreme<false>(s, from, to);
        if (top <= 0 && top > INT16_MIN) return {0, 0};   // exact: none above 0
        if (packed_exact(top)) {
            const __m128i t = _mm_set1_epi16(static_cast<int16_t>(top));
            for (uint32_t i = from;; i += 8) {
                const uint32_t at = std::min(i, to - 8);   // the last eight again: those before i differ
                if (const int bits = _mm_movemask_epi8(_mm_cmpeq_epi16(pack8(s + at), t)))
                    return {top, at + static_cast<uint32_t>(__builtin_ctz(static_cast<unsigned>(bits))) / 2};
            }
        }
    }
#endif
    const int32_t best = max_of(s, from, to, 0);
    return {best, best > 0 ? first_equal(s, from, to, best) : 0};
}

// Over a rising stretch of the width table, the samples within the contrast
// width of an edge form one run next to it. The first index in [from, to)
// that lies outside, `to` when none does: `outside(i)` holds from some
// index on.
template <class Outside>
uint32_t first_outside(uint32_t from, uint32_t to, Outside outside) {
    while (from < to) {
        const uint32_t mid = from + (to - from) / 2;
        if (outside(mid)) to = mid;
        else from = mid + 1;
    }
    return from;
}

// For an edge at `i` with g0 + i in the rising part of the table: how many
// samples from i downward lie within the contrast width of it, and the end
// of those from i upward.
uint32_t near_count_left(const stripe_params_t& p, uint32_t i) {
    const float* w = p.width_table;
    const float wi = w[p.g0 + i];
    return first_outside(0, i + 1, [&](uint32_t d) { return !(wi - w[p.g0 + i - d] < p.contrast_width); });
}
uint32_t near_end_right(const stripe_params_t& p, uint32_t i) {
    const float* w = p.width_table;
    const float wi = w[p.g0 + i];
    const uint32_t tail = std::min(p.width_rising_count - p.g0, 256u);
    return first_outside(i, tail, [&](uint32_t k) { return !(w[p.g0 + k] - wi < p.contrast_width); });
}

void measure_channel0(const int32_t* s, uint32_t seed, int32_t peak, const stripe_params_t& p, stripe_result_t& r) {
    r.seed = seed;
    r.peak = peak;
    if (peak < p.vmin) return;   // absent: zeros, but peak and seed remain
    int32_t thr = static_cast<int32_t>(static_cast<float>(s[seed]) * p.stripe_threshold);
    if (thr < p.vmin) thr = p.vmin;
    const run_t run = run_about(s, seed, 0, 256, thr);
    const uint32_t left = run.left, right = run.right;
    // The run's samples with the peak in the seed's place.
    const int64_t sum = run.sum + peak;
    const auto value = static_cast<int32_t>(sum / (right - left + 1));
    r.value = value;
    r.left = left;
    r.right = right;
    const float* w = p.width_table;
    r.width = W(w, p.g0 + right) - W(w, p.g0 + left);

    // Where the table rises the distance from the edge only grows outward:
    // past the first sample outside the contrast width, every sample up to
    // the end of the rising part is outside too.
    const uint32_t rising = p.width_rising_count;
    const float cw = p.contrast_width;
    int32_t minL = value;
    const float wl = W(w, p.g0 + left);
    r.near_left = left;
    r.near_right = right + 1;
    r.near_min = INT32_MAX;
    if (p.g0 + left < rising) {
        // Counted downward from `left`: the run inside is [left - n + 1, left].
        const uint32_t n = p.reach ? p.reach->left[left] : near_count_left(p, left);
        if (n > 1) {
            r.near_left = left + 1 - n;
            r.near_min = min_of(s, r.near_left, left, r.near_min);
        }
        if (n > 0) minL = std::min(std::min(minL, s[left]), r.near_min);
    } else {
        for (int i = static_cast<int>(left); i >= 0; --i)
            if (wl - W(w, p.g0 + static_cast<uint32_t>(i)) < cw && s[i] < minL) minL = s[i];
    }
    int32_t minR = value;
    const float wr = W(w, p.g0 + right);
    uint32_t tail = right;   // where the samples are checked one by one
    if (p.g0 + right < rising) {
        tail = std::min(rising - p.g0, 256u);
        const uint32_t e = p.reach ? p.reach->right[right] : near_end_right(p, right);
        if (e > right) {
            const int32_t near = min_of(s, right + 1, e, INT32_MAX);
            minR = std::min(std::min(minR, s[right]), near);
            r.near_right = e;
            r.near_min = std::min(r.near_min, near);
        }
    }
    for (uint32_t i = tail; i <= 255; ++i)
        if (W(w, p.g0 + i) - wr < cw && s[i] < minR) minR = s[i];
    // Road darker than the dark reference is noise about no light at all: it
    // counts as 0, so the contrast stays within 0..1.
    const auto m = std::max<int32_t>(0, static_cast<int32_t>((static_cast<int64_t>(minL) + minR) / 2));
    r.contrast = value >= 2 ? 1.0f - static_cast<float>(m) / static_cast<float>(value) : 0.0f;
}

void put_slot(int slot, const stripe_result_t& r, retro_scan_t& ch0, stripe_scan_t& base) {
    ch0.value[slot] = r.value;
    ch0.left[slot] = r.left;
    ch0.right[slot] = r.right;
    base.width[slot] = r.width;
    base.contrast[slot] = r.contrast;
    base.peak[slot] = r.peak;
}

void measure_other_channel(const int32_t* s, uint32_t c, int j, uint32_t L, uint32_t R, float rsbt, retro_scan_t& out,
                           stripe_scan_t& base) {
    // The first largest sample above 0 within [L, R], else index 0.
    const peak_t peak = first_largest(s, L, std::min(R, 255u) + 1);
    const int32_t best = peak.value;
    const uint32_t q = peak.index;
    if (c == 1 && best > 0) base.ir_peak[j] = best;
    const auto thr = static_cast<int32_t>(static_cast<float>(s[q]) * rsbt);
    // Each side adds at most R - L + 1 samples: with R <= L (an empty slot,
    // a stripe one sample wide) the sample next to q, if any.
    int64_t sum = best;
    uint32_t left = q, right = q;
    if (R <= L) {
        if (q > 0 && s[q - 1] >= thr) sum += s[left = q - 1];
        if (q < 255 && s[q + 1] >= thr) sum += s[right = q + 1];
    } else {
        const uint32_t limit = R - L;
        const uint32_t low = q > limit + 1 ? q - limit - 1 : 0;
        const run_t run = run_about(s, q, low, std::min(q + limit + 2, 256u), thr);
        sum += run.sum;
        left = run.left;
        right = run.right;
    }
    out.value[j] = static_cast<int32_t>(sum / (right - left + 1));
    out.left[j] = left;
    out.right[j] = right;
}

float rpm_filter(float d, float v, float f, float old) {
    const float vv = check_range_float(v, 0.1f, 45.0f);
    float t = d / vv * f;
    if (t < 0) t = 0;
    return check_range_float(old + (t - old) * 0.001f, 1.0f, 10000.0f);
}


}  // namespace

const retro_windows_t& retro_windows() { return retro_values; }
retro_scan_t* current_retro_scans() { return current_retro_data; }

std::mutex& retro_data_mutex() { return retro_mutex; }

uint32_t width_table_rising_count(const float* table) {
    int n = 0;
    while (n < kWidthTableSize && std::isfinite(table[n]) && (n == 0 || table[n] >= table[n - 1])) ++n;
    return static_cast<uint32_t>(n);
}

void build_contrast_reach(const stripe_params_t& p, contrast_reach_t& reach) {
    for (uint32_t i = 0; i < 256; ++i) {
        const bool rising = p.g0 + i < p.width_rising_count;
        reach.left[i] = static_cast<uint16_t>(rising ? near_count_left(p, i) : 0);
        reach.right[i] = static_cast<uint16_t>(rising ? near_end_right(p, i) : 0);
    }
}

void detect_stripes(const int32_t win[3][256], uint32_t peak_index, const stripe_params_t& p, stripe_bounds_t& b,
                    retro_scan_t scan[3], stripe_scan_t& base, int* multi) {
    const int32_t* s = win[0];
    stripe_result_t r[2];

    // Stripe 0: seeded at channel 0's largest sample of the block.
    uint32_t seed0 = peak_index - p.g0;
    if (seed0 > 255) seed0 = 255;
    measure_channel0(s, seed0, s[seed0], p, r[0]);
    if (r[0].peak >= p.vmin) {   // present: the free bounds move to its surroundings
        // The run's own samples are at least vmin, and so are those the
        // contrast search read when their least is.
        const bool near_clear = r[0].near_min >= p.vmin;
        b.L0 = static_cast<uint32_t>(std::max(0, last_below(s, 0, near_clear ? r[0].near_left : r[0].left, p.vmin)));
        b.R0 = std::min(first_below(s, near_clear ? r[0].near_right : r[0].right + 1, 256, p.vmin), 255u);
    }

    // Stripe 1: the largest sample outside stripe 0's free bounds (the first
    // of them when several are), none when no sample is above 0.
    const uint32_t below_L0 = std::min(b.L0, 256u);
    const uint32_t from_R0 = std::min(b.R0, 255u);
    const peak_t before = first_largest(s, 0, below_L0);
    const peak_t after = first_largest(s, from_R0, 255);
    const peak_t seed1 = after.value > before.value ? after : before;
    measure_channel0(s, seed1.index, seed1.value, p, r[1]);

    retro_scan_t& ch0 = scan[0];
    switch (p.stripe_type) {
        case 2:   // Double_Solid
        case 3: {  // Skip_Right
            *multi = 1;
            const bool swapped = r[1].value != 0 && r[0].seed > r[1].seed;
            put_slot(swapped ? 1 : 0, r[0], ch0, base);
            put_slot(swapped ? 0 : 1, r[1], ch0, base);
            break;
        }
        case 4: {  // Skip_Left
            *multi = 1;
            const bool swapped = r[1].value == 0 || r[0].seed >= r[1].seed;
            put_slot(swapped ? 1 : 0, r[0], ch0, base);
            put_slot(swapped ? 0 : 1, r[1], ch0, base);
            break;
        }
        default:   // Single_Solid, Single_Skip, Edge_Line
            *multi = 0;
            put_slot(0, r[0], ch0, base);
            put_slot(1, stripe_result_t{}, ch0, base);
            break;
    }

    for (uint32_t c = 1; c < p.channels && c < 3; ++c)
        for (int j = 0; j < 2; ++j)
            measure_other_channel(win[c], c, j, ch0.left[j], ch0.right[j], p.stripe_threshold, scan[c], base);
}

namespace {

// The width table in use, its rising count and the contrast search's reach
// into p (for p's g0 and contrast width), each taken or worked out again
// only when what it depends on changed.
void take_width_settings(stripe_params_t& p) {
    if (width_version.load(std::memory_order_acquire) != width_seen) {
        std::lock_guard<std::mutex> lock(width_mutex);
        width_seen = width_version.load();
        get_width_table(width_in_use);
        width_in_use_rising = width_table_rising_count(width_in_use);
    }
    p.width_table = width_in_use;
    p.width_rising_count = width_in_use_rising;
    if (width_seen != reach_width_seen || p.g0 != reach_g0 || p.contrast_width != reach_cw) {   // NaN: always
        build_contrast_reach(p, reach_in_use);
        reach_width_seen = width_seen;
        reach_g0 = p.g0;
        reach_cw = p.contrast_width;
    }
    p.reach = &reach_in_use;
}

}  // namespace

void pru0_reset_pass_state() {
    bounds = stripe_bounds_t{};
    stripe_params_t p{};   // the first scan finds its settings taken
    p.g0 = static_cast<uint32_t>(pru_grab_start(0));
    p.contrast_width = get_contrast_check_width();
    take_width_settings(p);
    PID_init(&pru_pid, 1, 2, 1, 0.2f, 2.0f, 0.0f, 750.0f, 850.0f);
    PID_set_setpoint(&pru_pid, 2.0f * static_cast<float>(get_target_samples_per_halfscan()));
}

void pru0_pass() {
    pru_shared_ram_t* sh = pru_shared_mem();
    const uint32_t channels = get_num_channels() < 3 ? get_num_channels() : 3;

    for (uint32_t c = 0; c < channels; ++c) scanner_calculate_PID(c);

    const bool scanners_initialized = get_scanners_initialized() == 1;
    uint32_t samples = 0;
    if (scanners_initialized) {
        samples = pru_load(sh->samples_per_scan[0]);
        pru_pid.input = static_cast<float>(samples);
        PID_Compute(&pru_pid);
        pru_store(sh->ad_sample_period, clamp_to_uint(pru_pid.output, 0, 0xFFFFFFFFu));
    }

    const float f0 = get_tuned_scanner_freq(0);
    const float speed = gps_get_currentspeed_m_per_s();
    rpm_suppression_number_of_scans =
        rpm_filter(get_rpm_suppression_distance(), speed, f0, rpm_suppression_number_of_scans.load());
    rpm_maxval_number_of_scans = rpm_filter(get_rpm_maxval_distance(), speed, f0, rpm_maxval_number_of_scans.load());
    const statistics_inputs_t inputs = current_statistics_inputs(channels);

    stripe_params_t p;
    p.channels = channels;
    p.g0 = static_cast<uint32_t>(pru_grab_start(0));
    p.vmin = inputs.vmin;
    p.stripe_threshold = get_stripe_threshold();
    p.contrast_width = get_contrast_check_width();
    take_width_settings(p);
    p.stripe_type = inputs.stripe_type;
    const uint32_t peak_index = pru_load(sh->peak_index);

    std::lock_guard<std::mutex> lock(retro_mutex);
    if (scanners_initialized) current_retro_data[0].samples = samples;
    const pru_word_t* ddr = pru_ddr_area();
    for (uint32_t c = 0; c < channels; ++c) pru_copy_words(retro_values[c], ddr + pru_ddr_index(c), 256);
    detect_stripes(retro_values, peak_index, p, bounds, current_retro_data, base_retro_data, &multistripe);
    retro_statistics_scan(inputs);
}

void* manage_pru0(void*) {
    pru_last_loop_tm = monotonic_now();
    log_infof("PRU0 Thread Started, PID=%u TID=%lu", static_cast<unsigned>(getpid()), kernel_tid());
    run_command({"renice", "-7", "-p", std::to_string(kernel_tid())});
    pru0_reset_pass_state();
    pru_shared_ram_t* sh = pru_shared_mem();
    while (!pru0_stop_requested()) {
        if (pru_load(sh->simulate_mode) == 0) {
            prussdrv_pru_wait_event(PRU_EVTOUT_0);
            prussdrv_pru_clear_event(PRU_EVTOUT_0, kPruEndOfScanEvent);
        } else {
            update_simulated_data(pru0_data_ram(), get_simulate_dataset());
            wait_period(&pru_last_loop_tm, 2500);
        }
        pru_count_loop();
        pru_last_loop_tm = monotonic_now();
        if (pru0_stop_requested()) break;
        pru0_pass();
    }
    log_info("PRU0 Thread Stopped");
    return nullptr;
}

namespace {

void build_width_table_now() {
    log_info("Building Sinusoidal Width Table...");
    const uint32_t sths = get_target_samples_per_halfscan();
    const float rsnw = get_scan_width();
    std::lock_guard<std::mutex> lock(width_mutex);
    float built[kWidthTableSize];
    get_width_table(built);
    float table[kWidthTableSize];
    memcpy(table, built, sizeof table);
    const uint32_t n = std::min(sths, static_cast<uint32_t>(kWidthTableSize));
    for (uint32_t i = 0; i < n; ++i) {
        const float x = static_cast<float>(i) * 3.1415925f / static_cast<float>(sths);
        table[i] = static_cast<float>((1.0 - std::cos(static_cast<double>(x))) * (static_cast<double>(rsnw) * 0.5));
    }
    // The table is logged entry by entry when it changes; an identical
    // rebuild (the settings reader builds it twice at start-up) would only
    // crowd the other start-up lines out of the log ring.
    const bool changed = width_version.load() == 0 || memcmp(table, built, sizeof table) != 0;
    set_width_table(table);
    if (changed)
        for (uint32_t i = 0; i < n; ++i) log_infof("%d,%f", static_cast<int>(i), static_cast<double>(table[i]));
    width_version.fetch_add(1, std::memory_order_release);
}

}  // namespace

int build_width_table() {
    // A write request builds it once, from the settings it leaves.
    if (!config_batch_defer(build_width_table_now)) build_width_table_now();
    return 0;
}

float get_x_plot_values(int i) {
    const int idx = pru_grab_start(0) + i;
    return get_width_table_entry(static_cast<uint32_t>(idx < 0 ? 0 : idx));
}

float get_x_plot_values_for_UI(int i) {
    const int g = pru_grab_start(0);
    auto at = [](int k) { return get_width_table_entry(static_cast<uint32_t>(k < 0 ? 0 : (k > 329 ? 329 : k))); };
    float span = at(g + 255) - at(g);
    const float centre = (at(g + 255) + at(g)) * 0.5f;
    if (span <= 0.1f) span = 1.0f;
    return 0.5f + (at(g + i) - centre) / span;
}

uint32_t get_stripe_boundary_index(int j, int side) {
    const int slot = j >= 1 ? 1 : 0;
    std::lock_guard<std::mutex> lock(retro_mutex);
    return side == 0 ? current_retro_data[0].left[slot] : current_retro_data[0].right[slot];
}

uint32_t get_rpm_suppression_scans() { return static_cast<uint32_t>(rpm_suppression_number_of_scans.load()); }
uint32_t get_rpm_maxval_scans() { return static_cast<uint32_t>(rpm_maxval_number_of_scans.load()); }

float get_filtered_rpm_suppression_distance_in_scans(float d, float v, float f, float old) {
    return rpm_filter(d, v, f, old);
}
float get_filtered_rpm_maxval_distance_in_scans(float d, float v, float f, float old) { return rpm_filter(d, v, f, old); }

float calc_std_deviation(uint32_t ch) {
    if (ch > 2) ch = 2;
    std::lock_guard<std::mutex> lock(retro_mutex);
    float sum = 0;
    for (int32_t v : retro_values[ch]) sum += static_cast<float>(v);
    const float mean = sum * (1.0f / 256.0f);
    float sq = 0;
    for (int32_t v : retro_values[ch]) sq += (static_cast<float>(v) - mean) * (static_cast<float>(v) - mean);
    return std::sqrt(sq * (1.0f / 255.0f));
}

float lerp(float a, float b, float t) { return a + (b - a) * t; }

void set_scan_samples(uint32_t ch, uint32_t n) {
    if (ch > 2) return;
    std::lock_guard<std::mutex> lock(retro_mutex);
    current_retro_data[ch].samples = n;
}

// Per-scan stripe detection: the detection rules on chosen windows (a table
// of cases), the RPM length filter, and whole passes of "vrel_pru0" over
// scans of the simulated programs: the sine field of simulate mode 2 and a
// simulated road with a stripe of known width and brightness.
#include <cmath>
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "measurement/retro_settings.h"
#include "measurement/retro_statistics.h"
#include "measurement/simulated_data.h"
#include "pru_fixture.h"

namespace {

// The width table for 300 samples per half scan and a 1 m scan width.
std::vector<float> width_table() {
    std::vector<float> w(330, 0.0f);
    for (int i = 0; i < 300; ++i) {
        float x = static_cast<float>(i) * 3.1415925f / 300.0f;
        w[i] = static_cast<float>((1.0 - std::cos(static_cast<double>(x))) * 0.5);
    }
    return w;
}

struct window_t {
    int32_t s[3][256] = {};
    void fill(int c, int from, int to, int32_t v) {
        for (int i = from; i <= to; ++i) s[c][i] = v;
    }
};

struct expected_slot_t {
    int32_t value;
    uint32_t left, right;
    int32_t peak;
};

struct detection_case_t {
    const char* legend;
    std::vector<std::pair<int, int32_t>> samples;        // channel 0 (index, value)
    std::vector<std::pair<int, int32_t>> samples_ch1;    // channel 1
    uint32_t word41;
    int32_t vmin;
    float rccw;
    int stripe_type;
    uint32_t channels;
    stripe_bounds_t bounds;
    expected_slot_t slot[2];
    int multi;
    uint32_t L0_after, R0_after;
};

TEST(StripeDetection, EdgeCasesOfTheRules) {
    const std::vector<float> w = width_table();
    const std::vector<detection_case_t> cases = {
        {"word 41 below g0 seeds at 255", {{255, 500}}, {}, 10, 10, 0.07f, 0, 1, {}, {{500, 255, 255, 500}, {0, 0, 0, 0}}, 0, 254, 255},
        {"peak equal to vmin is present", {{100, 100}}, {}, 122, 100, 0.07f, 0, 1, {}, {{100, 100, 100, 100}, {}}, 0, 99, 101},
        {"peak below vmin is absent but keeps its peak", {{100, 99}}, {}, 122, 100, 0.07f, 0, 1, {}, {{0, 0, 0, 99}, {}}, 0, 0, 255},
        {"worked run 0 0 10 40 100 60 20 0", {{2, 10}, {3, 40}, {4, 100}, {5, 60}, {6, 20}}, {}, 26, 10, 0.07f, 0, 1, {},
         {{80, 4, 5, 100}, {}}, 0, 1, 7},
        {"run reaching sample 0", {{0, 100}, {1, 100}, {2, 100}}, {}, 23, 10, 0.07f, 0, 1, {}, {{100, 0, 2, 100}, {}}, 0, 0, 3},
        {"run reaching sample 255", {{253, 100}, {254, 100}, {255, 100}}, {}, 276, 10, 0.07f, 0, 1, {},
         {{100, 253, 255, 100}, {}}, 0, 252, 255},
        {"stripe 1 absent before any stripe 0", {{50, 1000}}, {}, 222, 10, 0.07f, 2, 1, {}, {{0, 0, 0, 0}, {0, 0, 0, 0}}, 1, 0, 255},
        {"Skip_Left with one stripe uses slot 1", {{100, 500}}, {}, 122, 10, 0.07f, 4, 1, {}, {{0, 0, 0, 0}, {500, 100, 100, 500}}, 1,
         99, 101},
        {"Double_Solid seeded at 180 and 60: the left one in slot 0", {{180, 500}, {60, 400}}, {}, 202, 10, 0.07f, 2, 1, {},
         {{400, 60, 60, 400}, {500, 180, 180, 500}}, 1, 179, 181},
        {"value 1 gives contrast 0", {{100, 1}}, {}, 122, 1, 0.07f, 0, 1, {}, {{1, 100, 100, 1}, {}}, 0, 99, 101},
        {"channel 1 range without a sample above 0 measures from index 0", {{100, 500}, {101, 500}}, {}, 122, 10, 0.07f, 0, 2, {},
         {{500, 100, 101, 500}, {}}, 0, 99, 102},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        window_t win;
        for (auto [i, v] : c.samples) win.s[0][i] = v;
        for (auto [i, v] : c.samples_ch1) win.s[1][i] = v;
        stripe_params_t p{c.vmin, 0.5f, c.rccw, 22, w.data(), c.stripe_type, c.channels};
        stripe_bounds_t b = c.bounds;
        retro_scan_t scan[3] = {};
        stripe_scan_t base = {};
        int multi = -1;
        detect_stripes(win.s, c.word41, p, b, scan, base, &multi);
        for (int j = 0; j < 2; ++j) {
            EXPECT_EQ(scan[0].value[j], c.slot[j].value) << "slot " << j;
            EXPECT_EQ(scan[0].left[j], c.slot[j].left) << "slot " << j;
            EXPECT_EQ(scan[0].right[j], c.slot[j].right) << "slot " << j;
            EXPECT_EQ(base.peak[j], c.slot[j].peak) << "slot " << j;
        }
        EXPECT_EQ(multi, c.multi);
        EXPECT_EQ(b.L0, c.L0_after);
        EXPECT_EQ(b.R0, c.R0_after);
        if (c.slot[0].value == 0) {
            EXPECT_EQ(base.width[0], 0.0f);
            EXPECT_EQ(base.contrast[0], 0.0f);
        }
        if (c.slot[0].value == 1) {
            EXPECT_EQ(base.contrast[0], 0.0f);
        }
        if (c.channels == 2) {   // channel 1: best 0 at index 0, run of at most R - L + 1 per side
            EXPECT_EQ(scan[1].value[0], 0);
            EXPECT_EQ(scan[1].left[0], 0u);
            EXPECT_EQ(scan[1].right[0], 2u);
        }
    }
}

TEST(StripeDetection, WidthContrastAndOtherChannels) {
    const std::vector<float> w = width_table();
    window_t win;
    win.fill(0, 0, 255, 200);     // road
    win.fill(0, 100, 110, 1000);  // stripe
    win.s[0][95] = 150;           // darkest road sample within the check width on the left
    win.fill(1, 100, 110, 300);
    win.s[1][105] = 700;          // infrared peak
    win.fill(2, 102, 106, 90);
    stripe_params_t p{10, 0.5f, 0.07f, 22, w.data(), 0, 3};
    stripe_bounds_t b;
    retro_scan_t scan[3] = {};
    stripe_scan_t base = {};
    int multi = 0;
    detect_stripes(win.s, 122 + 5, p, b, scan, base, &multi);
    EXPECT_EQ(scan[0].value[0], 1000);
    EXPECT_EQ(scan[0].left[0], 100u);
    EXPECT_EQ(scan[0].right[0], 110u);
    EXPECT_FLOAT_EQ(base.width[0], w[132] - w[122]);
    EXPECT_FLOAT_EQ(base.contrast[0], 1.0f - 175.0f / 1000.0f);   // (150 + 200) / 2
    // No road sample below vmin: the free bounds run to the window's ends.
    EXPECT_EQ(b.L0, 0u);
    EXPECT_EQ(b.R0, 255u);
    EXPECT_EQ(base.ir_peak[0], 700);
    EXPECT_EQ(scan[1].value[0], 700);   // threshold 350: only the peak
    EXPECT_EQ(scan[2].left[0], 102u);
    EXPECT_EQ(scan[2].right[0], 106u);
    EXPECT_EQ(scan[2].value[0], 90);

    p.contrast_width = 0.0f;   // no road checked: contrast 0
    detect_stripes(win.s, 127, p, b, scan, base, &multi);
    EXPECT_EQ(base.contrast[0], 0.0f);
}

// On a road as dark as the dark reference the dark-subtracted road samples
// scatter about 0; one below 0 must not push the contrast above 1.
TEST(StripeDetection, ContrastOnARoadDarkerThanDarkIsOne) {
    const std::vector<float> w = width_table();
    window_t win;
    win.fill(0, 0, 255, 3);
    win.fill(0, 100, 110, 400);
    win.s[0][97] = -7;
    win.s[0][113] = -5;
    stripe_params_t p{10, 0.5f, 0.07f, 22, w.data(), 0, 1};
    stripe_bounds_t b;
    retro_scan_t scan[3] = {};
    stripe_scan_t base = {};
    int multi = 0;
    detect_stripes(win.s, 122 + 5, p, b, scan, base, &multi);
    EXPECT_EQ(scan[0].value[0], 400);
    EXPECT_EQ(base.contrast[0], 1.0f);
    win.s[0][113] = 3;   // (-7 + 3) / 2 still no light
    detect_stripes(win.s, 127, p, b, scan, base, &multi);
    EXPECT_EQ(base.contrast[0], 1.0f);
    win.s[0][97] = 3;    // a faint road: 1 - 3/400
    detect_stripes(win.s, 127, p, b, scan, base, &multi);
    EXPECT_FLOAT_EQ(base.contrast[0], 1.0f - 3.0f / 400.0f);
}

// The detection rules read sample by sample, as plainly as they are said:
// the reference for the detector's scans, which read many samples at once.
void reference_detect(const int32_t win[3][256], uint32_t peak_index, const stripe_params_t& p, stripe_bounds_t& b,
                      retro_scan_t scan[3], stripe_scan_t& base, int* multi) {
    struct run_t {
        int32_t value = 0, peak = 0;
        uint32_t left = 0, right = 0, seed = 0;
        float width = 0, contrast = 0;
    };
    const auto W = [&](uint32_t i) { return p.width_table[std::min(i, 329u)]; };
    const int32_t* s = win[0];
    const auto measure = [&](uint32_t seed, int32_t peak) {
        run_t r;
        r.seed = seed;
        r.peak = peak;
        if (peak < p.vmin) return r;
        const int32_t thr = std::max(p.vmin, static_cast<int32_t>(static_cast<float>(s[seed]) * p.stripe_threshold));
        int64_t sum = peak, n = 1;
        r.left = r.right = seed;
        for (int i = static_cast<int>(seed) - 1; i >= 0 && s[i] >= thr; --i, ++n) sum += s[r.left = static_cast<uint32_t>(i)];
        for (uint32_t i = seed + 1; i <= 255 && s[i] >= thr; ++i, ++n) sum += s[r.right = i];
        r.value = static_cast<int32_t>(sum / n);
        r.width = W(p.g0 + r.right) - W(p.g0 + r.left);
        int32_t minL = r.value, minR = r.value;
        for (uint32_t i = 0; i <= 255; ++i) {
            if (i <= r.left && W(p.g0 + r.left) - W(p.g0 + i) < p.contrast_width) minL = std::min(minL, s[i]);
            if (i >= r.right && W(p.g0 + i) - W(p.g0 + r.right) < p.contrast_width) minR = std::min(minR, s[i]);
        }
        const auto m = std::max<int32_t>(0, static_cast<int32_t>((static_cast<int64_t>(minL) + minR) / 2));
        r.contrast = r.value >= 2 ? 1.0f - static_cast<float>(m) / static_cast<float>(r.value) : 0.0f;
        return r;
    };
    const uint32_t seed0 = std::min(peak_index - p.g0, 255u);
    run_t r[2] = {measure(seed0, s[seed0]), {}};
    if (r[0].peak >= p.vmin) {
        b.L0 = 0;
        for (int i = static_cast<int>(r[0].left); i >= 0; --i)
            if (s[i] < p.vmin) {
                b.L0 = static_cast<uint32_t>(i);
                break;
            }
        b.R0 = 255;
        for (uint32_t i = r[0].right; i <= 255; ++i)
            if (s[i] < p.vmin) {
                b.R0 = i;
                break;
            }
    }
    int32_t best = 0;
    uint32_t seed1 = 0;
    for (uint32_t i = 0; i <= 254; ++i)
        if ((i < b.L0 || i >= b.R0) && s[i] > best) best = s[seed1 = i];
    r[1] = measure(seed1, best);
    const bool two = p.stripe_type >= 2 && p.stripe_type <= 4;
    *multi = two ? 1 : 0;
    const bool swapped = p.stripe_type == 4 ? r[1].value == 0 || r[0].seed >= r[1].seed
                                            : two && r[1].value != 0 && r[0].seed > r[1].seed;
    if (!two) r[1] = run_t{};
    for (int k = 0; k < 2; ++k) {
        const int slot = swapped ? 1 - k : k;
        scan[0].value[slot] = r[k].value;
        scan[0].left[slot] = r[k].left;
        scan[0].right[slot] = r[k].right;
        base.width[slot] = r[k].width;
        base.contrast[slot] = r[k].contrast;
        base.peak[slot] = r[k].peak;
    }
    for (uint32_t c = 1; c < std::min(p.channels, 3u); ++c)
        for (int j = 0; j < 2; ++j) {
            const int32_t* x = win[c];
            const uint32_t L = scan[0].left[j], R = scan[0].right[j];
            int32_t top = 0;
            uint32_t q = 0;
            for (uint32_t i = L; i <= std::min(R, 255u); ++i)
                if (x[i] > top) top = x[q = i];
            if (c == 1 && top > 0) base.ir_peak[j] = top;
            const auto thr = static_cast<int32_t>(static_cast<float>(x[q]) * p.stripe_threshold);
            const uint32_t limit = R >= L ? R - L : 0;   // a side adds at most limit + 1 samples
            int64_t sum = top, n = 1;
            uint32_t left = q, right = q;
            for (int i = static_cast<int>(q) - 1; i >= 0 && x[i] >= thr && q - left <= limit; --i, ++n) sum += x[left = static_cast<uint32_t>(i)];
            for (uint32_t i = q + 1; i <= 255 && x[i] >= thr && right - q <= limit; ++i, ++n) sum += x[right = i];
            scan[c].value[j] = static_cast<int32_t>(sum / n);
            scan[c].left[j] = left;
            scan[c].right[j] = right;
        }
}

// Over random roads, both tables the daemon meets (rising over the half scan
// then zero, and rising throughout) and every contrast width, the detector
// finds what the sample-by-sample rules find, whether its contrast search
// may skip what the rising table rules out or not, and with the search's
// reach worked out beforehand.
TEST(StripeDetection, ScansFindWhatTheSampleBySampleRulesFind) {
    const std::vector<float> half = width_table();
    EXPECT_EQ(width_table_rising_count(half.data()), 300u);
    std::vector<float> full(330);
    for (int i = 0; i < 330; ++i) full[i] = 0.004f * static_cast<float>(i);
    EXPECT_EQ(width_table_rising_count(full.data()), 330u);
    std::vector<float> bad = full;
    bad[40] = std::nanf("");
    EXPECT_EQ(width_table_rising_count(bad.data()), 40u);
    bad[20] = bad[19] - 0.001f;
    EXPECT_EQ(width_table_rising_count(bad.data()), 20u);

    std::mt19937 rng(14);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const float widths[] = {0.0f, 0.01f, 0.07f, 0.3f, 1.0f, std::nanf("")};
    int with_contrast = 0;
    for (int n = 0; n < 3000; ++n) {
        window_t win;
        const int road = pick(20, 300);
        for (auto& ch : win.s)
            for (int32_t& v : ch) v = road + pick(-road / 2, road / 2);
        for (int k = pick(1, 2); k > 0; --k) {
            const int from = pick(0, 250);
            const int32_t level = pick(100, 2000);
            for (auto& ch : win.s) {
                for (int i = from; i <= std::min(255, from + pick(0, 40)); ++i) ch[i] = level + pick(-50, 50);
            }
        }
        const std::vector<float>& table = n % 2 ? half : full;
        stripe_params_t p{pick(1, 150), 0.5f, widths[n % 6], static_cast<uint32_t>(pick(0, 74)), table.data(),
                          pick(0, 5), 3};
        const uint32_t word41 = static_cast<uint32_t>(pick(0, 329));
        struct outcome_t {
            retro_scan_t scan[3];
            stripe_scan_t base;
            int multi;
        };
        outcome_t rules, whole, skipping, reaching;
        memset(&rules, 0, sizeof rules);
        memset(&whole, 0, sizeof whole);
        memset(&skipping, 0, sizeof skipping);
        memset(&reaching, 0, sizeof reaching);
        const stripe_bounds_t start{static_cast<uint32_t>(pick(0, 100)), static_cast<uint32_t>(pick(150, 255))};
        stripe_bounds_t rules_b = start, whole_b = start, skipping_b = start, reaching_b = start;
        reference_detect(win.s, word41, p, rules_b, rules.scan, rules.base, &rules.multi);
        detect_stripes(win.s, word41, p, whole_b, whole.scan, whole.base, &whole.multi);
        p.width_rising_count = width_table_rising_count(table.data());
        detect_stripes(win.s, word41, p, skipping_b, skipping.scan, skipping.base, &skipping.multi);
        contrast_reach_t reach;   // as the pass keeps it for its settings
        build_contrast_reach(p, reach);
        p.reach = &reach;
        detect_stripes(win.s, word41, p, reaching_b, reaching.scan, reaching.base, &reaching.multi);
        ASSERT_EQ(memcmp(&rules, &whole, sizeof whole), 0) << "window " << n;
        ASSERT_EQ(memcmp(&whole, &skipping, sizeof whole), 0) << "window " << n;
        ASSERT_EQ(memcmp(&whole, &reaching, sizeof whole), 0) << "window " << n;
        ASSERT_EQ(rules_b.L0, whole_b.L0);
        ASSERT_EQ(rules_b.R0, whole_b.R0);
        ASSERT_EQ(whole_b.L0, skipping_b.L0);
        ASSERT_EQ(whole_b.R0, skipping_b.R0);
        ASSERT_EQ(whole_b.L0, reaching_b.L0);
        ASSERT_EQ(whole_b.R0, reaching_b.R0);
        if (whole.base.contrast[0] > 0.0f && whole.base.contrast[0] < 1.0f) ++with_contrast;
    }
    EXPECT_GT(with_contrast, 1000);   // the roads gave contrasts to compare
}

// Whether the detector finds in `win` what the sample-by-sample rules find,
// free bounds included, both from the default bounds.
::testing::AssertionResult finds_what_the_rules_find(const window_t& win, uint32_t word41, const stripe_params_t& p) {
    struct outcome_t {
        retro_scan_t scan[3];
        stripe_scan_t base;
        int multi;
    } rules, ours;
    memset(&rules, 0, sizeof rules);
    memset(&ours, 0, sizeof ours);
    stripe_bounds_t rules_b, ours_b;
    reference_detect(win.s, word41, p, rules_b, rules.scan, rules.base, &rules.multi);
    detect_stripes(win.s, word41, p, ours_b, ours.scan, ours.base, &ours.multi);
    if (memcmp(&rules, &ours, sizeof ours) != 0) return ::testing::AssertionFailure() << "results differ";
    if (rules_b.L0 != ours_b.L0 || rules_b.R0 != ours_b.R0)
        return ::testing::AssertionFailure() << "free bounds " << ours_b.L0 << ".." << ours_b.R0 << ", the rules' "
                                             << rules_b.L0 << ".." << rules_b.R0;
    return ::testing::AssertionSuccess();
}

// A run's value is the exact mean of its samples whatever their size: samples
// with high bits set, sums far beyond 32 bits, and runs of other channels
// seeded on negative samples (a threshold below zero).
TEST(StripeDetection, RunValuesAreExactForSamplesOfAnySize) {
    const std::vector<float> table = width_table();
    std::mt19937 rng(3);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const int32_t levels[] = {70000, 0x12345678, 2000000000, INT32_MAX};
    for (int n = 0; n < 400; ++n) {
        window_t win;
        const int32_t level = levels[n % 4];
        for (auto& ch : win.s)
            for (int32_t& v : ch) v = pick(-1000, 1000);
        const int from = pick(0, 200), to = std::min(255, from + pick(0, 55));
        for (auto& ch : win.s)
            for (int i = from; i <= to; ++i) ch[i] = level - pick(0, level / 3);
        if (n % 5 == 0) {   // channel 2 negative under the stripe, its runs seeded at index 0
            for (int i = from; i <= to; ++i) win.s[2][i] = -pick(1, INT32_MAX / 2);
            win.s[2][0] = -pick(1 << 29, INT32_MAX / 2);
        }
        stripe_params_t p{10, 0.5f, 0.07f, 0, table.data(), 2, 3};
        const auto word41 = static_cast<uint32_t>(pick(from, to));
        ASSERT_TRUE(finds_what_the_rules_find(win, word41, p)) << "window " << n;
    }
}

// Where the scans compare samples packed to 16 bits and where they must
// take the words: roads and stripes straddling -32768 and 32767 (with some
// samples at those ends and one past them), and valid counts inside, at and
// past the 16-bit range, find what the sample-by-sample rules find.
TEST(StripeDetection, PackedScansAgreeAroundThe16BitRange) {
    const std::vector<float> table = width_table();
    std::mt19937 rng(21);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const int32_t roads[] = {INT16_MIN - 2, INT16_MIN + 2, -3, 2, INT16_MAX - 2, INT16_MAX + 2};
    const int32_t levels[] = {INT16_MAX - 1, INT16_MAX, INT16_MAX + 1, 100000};
    const int32_t ends[] = {INT16_MIN - 1, INT16_MIN, INT16_MIN + 1, INT16_MAX - 1, INT16_MAX, INT16_MAX + 1};
    const int32_t vmins[] = {INT32_MIN, INT16_MIN, INT16_MIN + 1, 1, INT16_MAX, INT16_MAX + 1};
    for (int n = 0; n < 3000; ++n) {
        window_t win;
        const int32_t road = roads[n % 6];
        for (auto& ch : win.s)
            for (int32_t& v : ch) v = road + pick(-2, 2);
        const int from = pick(0, 240), to = std::min(255, from + pick(0, 40));
        const int32_t level = levels[pick(0, 3)];
        for (auto& ch : win.s) {
            for (int i = from; i <= to; ++i) ch[i] = level - pick(0, 2);
            for (int k = pick(0, 6); k > 0; --k) ch[pick(0, 255)] = ends[pick(0, 5)];
        }
        stripe_params_t p{vmins[(n / 6) % 6], 0.5f, 0.07f, static_cast<uint32_t>(pick(0, 74)), table.data(), n % 5, 3};
        p.width_rising_count = width_table_rising_count(table.data());
        contrast_reach_t reach;
        build_contrast_reach(p, reach);
        p.reach = &reach;
        const auto word41 = static_cast<uint32_t>(pick(0, 329));
        ASSERT_TRUE(finds_what_the_rules_find(win, word41, p)) << "window " << n;
    }
}

TEST(StripeDetection, RpmLengthFilterCreepsTowardTheScanCount) {
    // 0.1 m at 10 m/s and 450 Hz is 4.5 scans; from 0 the first step clamps to 1.
    float t = get_filtered_rpm_suppression_distance_in_scans(0.1f, 10.0f, 450.0f, 0.0f);
    EXPECT_FLOAT_EQ(t, 1.0f);
    t = get_filtered_rpm_maxval_distance_in_scans(0.1f, 10.0f, 450.0f, t);
    EXPECT_FLOAT_EQ(t, 1.0f + 3.5f * 0.001f);
    EXPECT_FLOAT_EQ(get_filtered_rpm_maxval_distance_in_scans(0.1f, 0.0f, 450.0f, 4.5f), 4.5f + (450.0f - 4.5f) * 0.001f);
}

// Simulate mode 2 on a mono unit: the half-sine field through a whole pass.
TEST_F(PruRuntime, SimulateModeTwoScanOfAMonoUnit) {
    data_set_simulate_mode(2, 0);
    EXPECT_EQ(pru_load(pru0_data_ram()[990 + 165]), 24999u);
    ASSERT_EQ(pru_sim_step(1), 1u);   // the acquisition program derives the DDR samples
    // Waits for this scan's pass: the results of an earlier pass in the
    // same process may still stand. A wrong result shows in the checks below.
    eventually([] { return retro_windows()[0][0] == 18739 && current_retro_scans()[0].value[0] == 21508; });
    {
        std::lock_guard<std::mutex> lock(retro_data_mutex());
        EXPECT_EQ(current_retro_scans()[0].value[0], 21508);
        EXPECT_EQ(current_retro_scans()[0].left[0], 0u);
        EXPECT_EQ(current_retro_scans()[0].right[0], 255u);
        EXPECT_FLOAT_EQ(base_retro_data.width[0], 0.9723566f);
        EXPECT_NEAR(base_retro_data.contrast[0], 1.0f - 19428.0f / 21508.0f, 1e-6);
        EXPECT_NEAR(base_retro_data.contrast[0], 0.0967, 0.0001);
        EXPECT_EQ(retro_windows()[0][0], 18739);
        EXPECT_EQ(retro_windows()[0][255], 20117);
    }
    EXPECT_EQ(get_stripe_boundary_index(0, 1), 255u);
    EXPECT_NEAR(calc_std_deviation(0), 1082.01, 0.5);
    EXPECT_NEAR(get_x_plot_values_for_UI(128), 0.50063, 1e-4);
    EXPECT_NEAR(get_x_plot_values_for_UI(0), 0.0, 1e-6);
}

// A simulated road: a stripe of known width and brightness.
class PruRoad : public PruRuntime {
protected:
    sim_scene_t scene() const override {
        sim_scene_t s;
        s.road[0] = 0;
        s.noise = 3;
        s.stripes[0] = {0.45f, 0.12f, {400, 0, 0}};
        return s;
    }
};

TEST_F(PruRoad, StripeOfKnownWidthAndBrightness) {
    write_pwm_tbprd(0, 55556);   // 450 Hz: 600 samples per scan at the start-up sample period
    set_lasers_on_off(1);
    const std::vector<float> w = width_table();
    for (float brightness : {400.0f, 800.0f, 1600.0f}) {
        sim_scene_t s = scene();
        s.stripes[0].brightness[0] = brightness;
        pru_sim_set_scene(s);
        scan();
        EXPECT_EQ(word(0), 600u);
        std::lock_guard<std::mutex> lock(retro_data_mutex());
        const retro_scan_t& r = current_retro_scans()[0];
        // Edge-to-edge width spans the outermost samples inside the stripe:
        // up to two sample spacings short, one on average.
        const uint32_t centre = (r.left[0] + r.right[0]) / 2;
        const float spacing = w[22 + centre + 1] - w[22 + centre];
        EXPECT_NEAR(base_retro_data.width[0] + spacing, 0.12f, spacing) << brightness;
        EXPECT_NEAR(r.value[0], brightness, 6.0f) << "value proportional to the brightness";
        EXPECT_GT(base_retro_data.contrast[0], 0.95f);
    }
}

TEST_F(PruRoad, LasersOffShowNoStripe) {
    write_pwm_tbprd(0, 55556);
    scan();
    std::lock_guard<std::mutex> lock(retro_data_mutex());
    EXPECT_EQ(current_retro_scans()[0].value[0], 0);
}

// A noisy road, so the contrast depends on how far the search reaches; the
// pass runs without its thread.
class PruNoisyRoad : public PruRuntime {
protected:
    bool with_pass_thread() const override { return false; }
    sim_scene_t scene() const override {
        sim_scene_t s;
        s.step_mode = true;
        s.road[0] = 150;
        s.noise = 60;
        return s;
    }
};

// The pass keeps what it works out from the settings; a change of the check
// width or of the scan width (the width table) takes effect at the next
// scan, as a detection from scratch finds.
TEST_F(PruNoisyRoad, PassFollowsTheSettingsOfTheContrastSearch) {
    write_pwm_tbprd(0, 55556);
    set_lasers_on_off(1);
    pru0_reset_pass_state();
    std::vector<float> seen;
    const auto pass_and_compare = [&](const char* legend) {
        SCOPED_TRACE(legend);
        ASSERT_EQ(pru_sim_step(1), 1u);
        pru0_pass();
        float table[kWidthTableSize];
        get_width_table(table);
        const statistics_inputs_t in = current_statistics_inputs(1);
        stripe_params_t p{in.vmin, get_stripe_threshold(), get_contrast_check_width(),
                          static_cast<uint32_t>(pru_grab_start(0)), table, in.stripe_type, 1};
        stripe_bounds_t b;
        retro_scan_t scan[3] = {};
        stripe_scan_t base = {};
        int multi = 0;
        std::lock_guard<std::mutex> lock(retro_data_mutex());
        detect_stripes(retro_windows(), pru_load(sh_->peak_index), p, b, scan, base, &multi);
        ASSERT_GT(scan[0].value[0], 0);
        EXPECT_EQ(base_retro_data.contrast[0], base.contrast[0]);
        EXPECT_EQ(base_retro_data.width[0], base.width[0]);
        seen.push_back(base.contrast[0]);
    };
    pass_and_compare("as started");
    set_contrast_check_width(0.01f, 0);
    pass_and_compare("narrow check width");
    set_scan_width(0.5f, 0);
    pass_and_compare("narrower scan width");
    set_contrast_check_width(0.3f, 0);
    pass_and_compare("wide check width");
    set_scan_width(1.0f, 0);
    pass_and_compare("scan width back");
    EXPECT_GT(std::set<float>(seen.begin(), seen.end()).size(), 2u) << "the settings changed the contrast";
}

}  // namespace

namespace {

int table_lines(const std::string& log) {
    int n = 0;
    for (size_t pos = 0; (pos = log.find(",0.", pos)) != std::string::npos; ++pos) ++n;
    return n;
}

TEST(WidthTable, LoggedWhenItChangesOnly) {
    std::string box = test_support::make_sandbox();
    const std::string log_file = box + "/home/debian/templogfile";
    read_retro_settings();
    set_scan_width(0.7f, 0);
    test_support::flush_log();
    const int first = table_lines(test_support::read_file(log_file));
    EXPECT_GE(first, 300);
    build_width_table();   // the same table again: not logged
    test_support::flush_log();
    EXPECT_EQ(table_lines(test_support::read_file(log_file)), first);
    EXPECT_NEAR(get_width_table_entry(150), 0.35f, 1e-6);
    set_scan_width(0.8f, 0);   // a different table is logged
    test_support::flush_log();
    EXPECT_EQ(table_lines(test_support::read_file(log_file)), first + 300);
    EXPECT_NEAR(get_width_table_entry(150), 0.4f, 1e-6);
}

}  // namespace

#include "measurement/simulated_data.h"

#include <array>
#include <atomic>
#include <cmath>
#include <ctime>
#include <mutex>

#include "core/common.h"
#include "measurement/retro_settings.h"
#include "pru/pru_runtime.h"

namespace {

constexpr int kSamples = static_cast<int>(kPruSamplesPerBlock);
constexpr int32_t kDarkLevel = 2300;
constexpr int32_t kBurst = 250000;
using table_t = std::array<std::array<std::array<int32_t, kSamples>, 3>, 4>;

// Recorded-like scans: a road background of about 2300 to 3700 counts, a main
// stripe over samples 125..169 peaking at sample 134 near the 16-bit limit,
// and (datasets 0, 2, 3) a weaker, broken second stripe over 218..245.
// Dataset 1: channel 0 holds two close stripes over 60..109, channels 1 and 2
// the main stripe alone.
const table_t& table() {
    static const table_t t = [] {
        table_t out{};
        std::array<int32_t, kSamples> background{};
        for (int k = 0; k < kSamples; ++k)
            background[k] = 3000 + static_cast<int32_t>(650.0 * std::sin(k * 0.045) + 40.0 * std::sin(k * 1.7));
        background[0] = 60;
        background[1] = -174;
        background[2] = 2368;
        background[3] = 3688;
        background[4] = 3661;
        background[300] = -286;
        auto main_stripe = [](int k, int start) {   // 0 outside, up to 1 at start + 9
            const int d = k - start;
            if (d < 0 || d > 44) return 0.0;
            return d <= 9 ? (d + 1) / 10.0 : 1.0 - (d - 9) / 36.0;
        };
        constexpr int32_t kPeak = 65200;
        for (int ds = 0; ds < 4; ++ds) {
            for (int c = 0; c < 3; ++c) {
                for (int k = 0; k < kSamples; ++k) {
                    double v = background[k];
                    const bool two_close = ds == 1 && c == 0;
                    const int start = two_close ? 60 : 125;
                    const double s = main_stripe(k, start);
                    const bool dip = two_close && k >= 85 && k <= 91;
                    if (s > 0 && !dip) v += (kPeak - v) * s;
                    if (two_close && k >= 92 && k <= 109) v = background[k] + (kPeak - background[k]) * (110 - k) / 18.0;
                    if (ds != 1 && k >= 218 && k <= 245 && (k % 7) != 3) {
                        const double shape = 1.0 - std::fabs(k - 231.5) / 14.0;
                        v = background[k] + (49000 - background[k]) * shape;
                    }
                    out[ds][c][k] = static_cast<int32_t>(v);
                }
            }
        }
        return out;
    }();
    return t;
}

// Moving-stripe state; never reset while the daemon runs.
uint32_t simulation_counter = 0;
int32_t stripe_move_counter = 0;
int32_t stripe_move_incrementer = 1;
int32_t rpm_start_index[2] = {0, 0};
int32_t rpm_end_index[2] = {0, 0};
uint32_t rpm_remover_count = 0;
std::atomic<int> simulate_dataset_{0};
// A mode change (JSON thread) and the per-scan rewrite take turns on the samples.
std::mutex samples_mutex;
// A sine field written without the mode change's wait (the set port's way)
// is written again by the per-scan thread from this time on (monotonic ms;
// -1: none due), when a scan under way at the change has ended.
std::atomic<int64_t> sine_rewrite_due_ms{-1};
constexpr int64_t kModeChangeWaitMs = 5;

int wrap(int index) { return ((index % kSamples) + kSamples) % kSamples; }

void write_sine_field(pru_word_t* ram) {
    std::lock_guard<std::mutex> lock(samples_mutex);
    for (unsigned c = 0; c < 3; ++c) {
        for (unsigned i = 0; i < kPruSamplesPerBlock; ++i) {
            const double v = 20000.0 + std::sin(i * 3.14159 / 330) * (5000.0 + 1300.0 * c);
            pru_store(ram[pru0_light_word(c, i)], static_cast<uint32_t>(static_cast<int32_t>(v)));
            pru_store(ram[pru0_dark_word(c, i)], static_cast<uint32_t>(kDarkLevel));
        }
    }
}

// Steps 3 to 5 of a mode change, once its wait is over or left to the
// per-scan thread.
void finish_mode_change(uint32_t m, int store) {
    pru_word_t* ram = pru0_data_ram();
    if (m == Data_Simulate_Datasets) update_simulated_data(ram, simulate_dataset_.load());
    if (m == Data_Simulate_Sine) write_sine_field(ram);
    if (store == 1) store_retro_settings();
}

uint32_t set_mode_word(int mode) {
    const auto m = static_cast<uint32_t>(check_range_int(mode, 0, 2));
    pru_store(pru_shared_mem()->simulate_mode, m);
    return m;
}

// The sine field again once the scan under way at a mode change has ended,
// as long as the mode is the sine field.
void rewrite_sine_when_due(pru_word_t* ram) {
    const int64_t due = sine_rewrite_due_ms.load();
    if (due < 0 || monotonic_ms() <= due) return;   // whole milliseconds: more than the wait
    sine_rewrite_due_ms = -1;
    if (pru_load(pru_shared_mem()->simulate_mode) == Data_Simulate_Sine) write_sine_field(ram);
}

}  // namespace

int32_t simulated_data_value(int dataset, int channel, int sample) {
    return table()[static_cast<size_t>(check_range_int(dataset, 0, 3))][static_cast<size_t>(check_range_int(channel, 0, 2))]
                  [static_cast<size_t>(check_range_int(sample, 0, kSamples - 1))];
}

int data_set_simulate_mode(int mode, int store) {
    if (!pru_memories_mapped()) return 0;
    const uint32_t m = set_mode_word(mode);
    sleep_ms(kModeChangeWaitMs);
    finish_mode_change(m, store);
    return 0;
}

int data_request_simulate_mode(int mode, int store) {
    if (!pru_memories_mapped()) return 0;
    const uint32_t m = set_mode_word(mode);
    if (m == Data_Simulate_Sine) sine_rewrite_due_ms = monotonic_ms() + kModeChangeWaitMs;
    finish_mode_change(m, store);
    return 0;
}

uint32_t data_get_simulate_mode() { return get_pru_simulate_mode(); }

void set_simulate_dataset(int n, int store) {
    simulate_dataset_ = check_range_int(n, 0, 3);
    if (store) store_retro_settings();
}

int get_simulate_dataset() { return simulate_dataset_.load(); }

uint32_t simulated_data_counter() {
    std::lock_guard<std::mutex> lock(samples_mutex);
    return simulation_counter;
}

void update_simulated_data(pru_word_t* ram, int dataset) {
    if (!pru_memories_mapped()) return;
    rewrite_sine_when_due(ram);
    if (pru_load(pru_shared_mem()->simulate_mode) != Data_Simulate_Datasets) return;
    dataset = check_range_int(dataset, 0, 3);
    std::lock_guard<std::mutex> lock(samples_mutex);
    const uint32_t n = ++simulation_counter;
    bool moved = false;
    if (n % 20 == 0) {
        const int32_t m = stripe_move_counter + stripe_move_incrementer;
        stripe_move_counter = m;
        if (m >= 10) stripe_move_incrementer = -1;
        else if (m < -9) stripe_move_incrementer = 1;
        moved = true;
    }
    if (n % 600 == 0) {
        rpm_start_index[0] = 58;
        rpm_end_index[0] = 70;
        rpm_start_index[1] = 109;
        rpm_end_index[1] = 121;
        rpm_remover_count = n + 4;
    } else if (n == rpm_remover_count) {
        rpm_start_index[0] = rpm_end_index[0] = rpm_start_index[1] = rpm_end_index[1] = 0;
    } else if (!moved) {
        return;
    }
    const int32_t m = stripe_move_counter;
    const table_t& t = table();
    for (unsigned c = 0; c < 3; ++c) {
        for (int k = 0; k < kSamples; ++k) {
            const int index = wrap(k + m);
            bool burst = false;
            for (int w = 0; w < 2; ++w)
                if (rpm_start_index[w] + m <= index && index < rpm_end_index[w] + m) burst = true;
            const int32_t light = burst ? kBurst : t[static_cast<size_t>(dataset)][c][static_cast<size_t>(k)];
            pru_store(ram[pru0_light_word(c, static_cast<unsigned>(index))], static_cast<uint32_t>(light));
            pru_store(ram[pru0_dark_word(c, static_cast<unsigned>(index))], static_cast<uint32_t>(kDarkLevel));
        }
    }
}

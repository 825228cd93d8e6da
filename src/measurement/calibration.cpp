#include "measurement/calibration.h"
#include "measurement/calibration_test_seams.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>

#include "core/common.h"
#include "core/conf_hardware.h"
#include "core/debug.h"
#include "core/language.h"
#include "core/sys_message.h"
#include "measurement/algorithms.h"
#include "measurement/retro_settings.h"
#include "measurement/retro_statistics.h"
#include "measurement/threshold.h"
#include "pru/pru_runtime.h"

namespace {

std::atomic<int> calibrating{0};
// Ends being announced (hand_over_ended): the stop waits for them too, so
// what was held behind a calibration or a measurement is applied before it.
std::atomic<int> announcing{0};


std::atomic<int> calibration_check{0};
std::atomic<void (*)(long)> sleep_hook{nullptr};

// The stop: a calibration ends at its next wait, and no calibration or
// flatness request starts after it.
std::mutex stop_mutex;
std::condition_variable stop_cv;
bool stop_requested = false;

// Flatness requests are applied one at a time, in the order asked: the set
// port's requests made while a measurement runs or waits are queued behind
// it and applied when it ends, as after the blocking call a measurement is.
std::mutex apply_mutex;   // the correction table, the stored tables and the mode
struct flatness_request_t {
    int mode;
    int store;
};
// What the queue holds, in the order it is applied: a measurement, then a
// mode 0 or 1, then a mode that only sets 1. A request asked later merges
// with the ones before it where the end state is the same: a measurement
// makes the modes before it of no effect (it sets the table, the
// correction and the mode), and so does a mode 0 or 1 for the modes 0, 1
// and other before it; two measurements waiting measure once. A merged
// request stores when any of those it stands for does.
struct flatness_queue_t {
    std::optional<flatness_request_t> measure, correction, other;

    void add(flatness_request_t r) {
        auto stores = [](const std::optional<flatness_request_t>& q) { return q ? q->store : 0; };
        if (r.mode == 2) {
            r.store |= stores(measure) | stores(correction) | stores(other);
            measure = r;
            correction.reset();
            other.reset();
        } else if (r.mode == 0 || r.mode == 1) {
            r.store |= stores(correction) | stores(other);
            correction = r;
            other.reset();
        } else {
            r.store |= stores(other);
            other = r;
        }
    }
    bool take(flatness_request_t& r) {
        for (std::optional<flatness_request_t>* q : {&measure, &correction, &other}) {
            if (*q) {
                r = **q;
                q->reset();
                return true;
            }
        }
        return false;
    }
};
std::mutex request_mutex;   // the queue, the worker flag and the stop of requests
flatness_queue_t flatness_queue;
bool flatness_worker = false;
bool flatness_stopped = false;

// Recording states and the stripe type, as the recording names them.
constexpr int kRecordingStopped = 0;
constexpr int kRecordingPaused = 1;
constexpr unsigned kSingleSolid = 0;

constexpr float kMinCountsForFactor = 100.0f;

bool stopping() {
    std::lock_guard<std::mutex> lock(stop_mutex);
    return stop_requested;
}

// A wait of the calibration: ends early at the stop.
void cal_sleep(long ms) {
    if (void (*fn)(long) = sleep_hook.load()) {
        fn(ms);
        return;
    }
    std::unique_lock<std::mutex> lock(stop_mutex);
    stop_cv.wait_for(lock, std::chrono::milliseconds(ms), [] { return stop_requested; });
}

// A wait of the flatness measurement, which always runs to its end.
void flatness_sleep(long ms) {
    if (void (*fn)(long) = sleep_hook.load()) fn(ms);
    else sleep_ms(ms);
}

uint32_t channels() {
    const uint32_t n = get_num_channels();
    return n < kRetroChannels ? n : kRetroChannels;
}

forced_setting_t factor_of(uint32_t c) { return static_cast<forced_setting_t>(FORCED_CAL_FACTOR_0 + c); }

// Channel 1 of a two-channel unit is the infrared channel: its own standard
// and a wider tolerance.
bool infrared_channel(uint32_t c) { return c == 1 && get_num_channels() == 2; }

struct window_t {
    uint32_t valid_scans;
    float mean;
    float mean_retro;
};

window_t window_of(uint32_t c) {
    std::lock_guard<std::mutex> lock(retro_data_mutex());
    const retro_average_t& a = averaged_retro(c);
    return {a.valid_scans[0], a.mean[0], a.mean_retro[0]};
}

void post_warning(const char* english_format, uint32_t c, double factor, double error, bool with_values) {
    const std::string fmt = lang_translate_format(english_format);
    char text[256];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (with_values) snprintf(text, sizeof text, fmt.c_str(), static_cast<int>(c), factor, error);
    else snprintf(text, sizeof text, fmt.c_str(), static_cast<int>(c));
#pragma GCC diagnostic pop
    set_sys_message(text, SYS_MSG_WARNING);
}

// The stripe type in force before the calibration selected its own.
struct saved_stripe_t {
    int type;
    int was_on;
};

// The forced settings get the user's values back, in this order.
void release_forced(const saved_stripe_t& stripe) {
    const measurement_recording_hooks_t& recording = measurement_recording_hooks();
    release_threshold_min(COLORLIMITS_WHITE, THRESHOLD_GOOD);
    release_threshold_min(COLORLIMITS_WHITE, THRESHOLD_VALID);
    release_forced_setting(FORCED_Y_AXIS_RANGE);
    release_forced_setting(FORCED_RPM_LIMIT);
    set_valid_values_in_counts();
    // A unit with no stripe type on gets none back (not type 0).
    recording.set_stripetype_on(static_cast<unsigned>(stripe.type), stripe.was_on ? 1 : 0);
    release_forced_setting(FORCED_COLOR_SET);
    recording.normal_interval_record();
    release_forced_setting(FORCED_MIN_STRIPEWIDTH);
    release_forced_setting(FORCED_MAX_STRIPEWIDTH);
}

// The two windows on the standard and the check (pass[c] 1 for a channel
// that passed); false when the stop came first, with nothing checked.
bool measure_and_check(uint32_t n, int pass[kRetroChannels]) {
    const measurement_recording_hooks_t& recording = measurement_recording_hooks();
    // 12: while calibrating the statistics accumulate as in a recording
    recording.request_recording_state(kRecordingPaused);
    cal_sleep(10000);
    if (stopping()) return false;
    // 13
    reset_retro_data();
    cal_sleep(5000);
    if (stopping()) return false;
    // 14: the factor is clamped as every setter clamps it, so the value
    // checked is the value kept.
    for (uint32_t c = 0; c < n; ++c) {
        const window_t w = window_of(c);
        const float standard = infrared_channel(c) ? get_ir_standard_value() : get_standard_value();
        float factor = 0.0f;
        if (w.valid_scans != 0 && w.mean >= kMinCountsForFactor) factor = standard / w.mean;
        force_setting(factor_of(c), factor);
        set_valid_values_in_counts();
    }
    // 15
    reset_retro_data();
    cal_sleep(5000);
    if (stopping()) return false;
    // 16
    for (uint32_t c = 0; c < n; ++c) {
        const window_t w = window_of(c);
        if (w.valid_scans == 0) {
            post_warning("Channel %d calibrate FAIL, no data.", c, 0.0, 0.0, false);
            return true;
        }
        const bool ir = infrared_channel(c);
        const float standard = ir ? get_ir_standard_value() : get_standard_value();
        const float tolerance = ir ? 0.05f : 0.01f;
        const float error = std::fabs(w.mean_retro - standard) / standard;
        const float factor = get_cal_value(c);
        if (!(error <= tolerance)) {
            post_warning("Channel %d calibrate FAIL, cal factor=%f, error=%f", c, static_cast<double>(factor),
                         static_cast<double>(error), true);
            return true;
        }
        pass[c] = 1;
        log_infof("Channel %d calibrated OK, cal factor=%f, error=%f ", static_cast<int>(c),
                  static_cast<double>(factor), static_cast<double>(error));
    }
    return true;
}

void* calibration_thread_body(void*) {
    run_calibration();
    return nullptr;
}

// Mode 2 of build_flatness (under apply_mutex): the sums of 100 scans of a
// uniform target give each sample's gain.
void measure_flatness() {
    const uint32_t n = channels();
    const bool mapped = pru_memories_mapped();
    pru_shared_ram_t* sh = mapped ? pru_shared_mem() : nullptr;
    static int64_t sums[kRetroChannels][kPruSamplesPerBlock];  // 64-bit: no overflow on any gain
    for (uint32_t c = 0; c < n; ++c) {
        for (unsigned i = 0; i < kPruSamplesPerBlock; ++i) {
            sums[c][i] = 0;
            if (sh) pru_store(sh->flatness_correction[c][i], 4095u);
        }
    }
    flatness_sleep(50);
    const pru_word_t* ddr = mapped ? pru_ddr_area() : nullptr;
    for (int k = 0; k < 100; ++k) {
        for (uint32_t c = 0; c < n && ddr; ++c)
            for (unsigned i = 0; i < kPruSamplesPerBlock; ++i)
                sums[c][i] += static_cast<int32_t>(pru_load(ddr[kPruSamplesPerBlock * c + i]));
        flatness_sleep(10);
    }
    for (uint32_t c = 0; c < n; ++c) {
        const int32_t start = pru_grab_start(c);
        int64_t a = 1;
        for (int32_t i = start; i < start + 256; ++i)
            if (i >= 0 && i < static_cast<int32_t>(kPruSamplesPerBlock) && sums[c][i] > a) a = sums[c][i];
        for (unsigned i = 0; i < kPruSamplesPerBlock; ++i) {
            const int64_t b = sums[c][i] > 0 ? sums[c][i] : 1;
            const double gain = std::fmin(static_cast<double>(a) / static_cast<double>(b), 2.0);
            const auto word = static_cast<uint32_t>(gain * 4095.0);
            set_flatness_table_entry(c, i, static_cast<int32_t>(word));
            if (sh) pru_store(sh->flatness_correction[c][i], word);
        }
    }
}

// build_flatness: one apply at a time, each to its end.
void apply_flatness(int mode, int store) {
    std::lock_guard<std::mutex> lock(apply_mutex);
    if (mode == 2) {
        measure_flatness();
    } else if (mode == 0 || mode == 1) {
        pru_shared_ram_t* sh = pru_memories_mapped() ? pru_shared_mem() : nullptr;
        for (uint32_t c = 0; c < channels() && sh; ++c)
            for (unsigned i = 0; i < kPruSamplesPerBlock; ++i)
                pru_store(sh->flatness_correction[c][i],
                          mode == 0 ? 4095u : static_cast<uint32_t>(get_flatness_table_entry(c, i)));
    }
    set_flatness_mode(mode == 0 ? 0 : 1, 0);
    if (store == 1) store_retro_settings();
}

// Applies the queued requests until none is left.
void* flatness_worker_body(void*) {
    for (;;) {
        flatness_request_t r;
        {
            std::lock_guard<std::mutex> lock(request_mutex);
            if (!flatness_queue.take(r)) {   // idle in the same step as the queue found empty
                announcing.fetch_add(1);
                flatness_worker = false;
                break;
            }
        }
        apply_flatness(r.mode, r.store);
    }
    hand_over_ended();
    announcing.fetch_sub(1);
    return nullptr;
}

// A detached thread of the given name; false when none could be made.
bool start_detached(void* (*body)(void*), const char* name) {
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const int rc = pthread_create(&t, &attr, body, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        log_infof("Calibration thread could not be started (error %d)", rc);
        return false;
    }
    pthread_setname_np(t, name);
    return true;
}

}  // namespace

bool claim_calibration() {
    int idle = 0;
    return calibrating.compare_exchange_strong(idle, 1);
}

int initialize_calibration(int go) {
    if (go != 1) return 0;
    if (stopping()) {
        log_info("Calibration not started: the daemon is stopping");
        note_value_refused();
        return 0;
    }
    // Check and mark in one step: a second request while one runs starts nothing.
    if (!claim_calibration()) {
        log_info("Calibration already running, request ignored");
        return 0;
    }
    if (!start_detached(calibration_thread_body, "vrel_cal")) calibrating.store(0);
    return 0;
}

int request_flatness(int mode, int store) {
    std::lock_guard<std::mutex> lock(request_mutex);
    if (flatness_stopped && mode == 2) {
        log_info("Flatness measurement not started: the daemon is stopping");
        note_value_refused();
        return 0;
    }
    if (flatness_worker) {   // behind the requests before it
        flatness_queue.add({mode, store});
        return 0;
    }
    if (mode != 2) {   // nothing before it: at once
        apply_flatness(mode, store);
        return 0;
    }
    flatness_queue.add({mode, store});
    flatness_worker = true;
    if (start_detached(flatness_worker_body, "vrel_cal")) return 0;
    // No worker: measured here, as a blocking call.
    flatness_worker = false;
    flatness_queue = flatness_queue_t{};
    apply_flatness(mode, store);
    return 0;
}

int flatness_request_refused(int mode) {
    std::lock_guard<std::mutex> lock(request_mutex);
    return flatness_stopped && mode == 2 ? 1 : 0;
}

int calibration_request_refused(int go) { return go == 1 && stopping() ? 1 : 0; }

int calibration_ending() { return announcing.load() > 0 ? 1 : 0; }

int get_flatness_busy() {
    std::lock_guard<std::mutex> lock(request_mutex);
    return flatness_worker ? 1 : 0;
}

int get_calibration_busy() { return calibrating.load(); }
int get_calibration_OK() { return calibration_check.load(); }

int get_formatted_cal_value(char* buf, size_t size, uint32_t channel) {
    if (buf == nullptr || size == 0 || channel >= get_num_channels()) return 0;
    const int n = snprintf(buf, size, "%f", static_cast<double>(get_cal_value(channel)));
    return n < 0 ? 0 : (static_cast<size_t>(n) < size ? n : static_cast<int>(size - 1));
}

void set_calibration_sleep(void (*sleep_fn)(long)) { sleep_hook.store(sleep_fn); }

void run_calibration() {
    const uint32_t n = channels();
    const measurement_recording_hooks_t& recording = measurement_recording_hooks();

    // 1
    calibration_check.store(0);
    // 2
    if (recording.recording_state() != kRecordingStopped) {
        recording.request_recording_state(kRecordingStopped);
        cal_sleep(1000);
    }
    // 3
    reset_retro_data();
    // 4
    for (uint32_t c = 0; c < n; ++c) {
        force_setting(factor_of(c), 1.0f);
        set_valid_values_in_counts();
    }
    // 5
    force_setting(FORCED_COLOR_SET, COLORLIMITS_WHITE);
    recording.normal_interval_record();
    // 6
    const int type = recording.stripe_type();
    const saved_stripe_t stripe{type, recording.stripetype_on(static_cast<unsigned>(type))};
    recording.set_stripetype_on(kSingleSolid, 1);
    // 7
    force_setting(FORCED_RPM_LIMIT, static_cast<float>(kMaxThresholdCounts));
    set_valid_values_in_counts();
    // 8
    force_setting(FORCED_Y_AXIS_RANGE, 1000.0f);
    // 9
    force_threshold_min(COLORLIMITS_WHITE, THRESHOLD_GOOD, 100.0f);
    force_threshold_min(COLORLIMITS_WHITE, THRESHOLD_VALID, 0.0f);
    // 10
    force_setting(FORCED_MIN_STRIPEWIDTH, 0.0f);
    force_setting(FORCED_MAX_STRIPEWIDTH, 1.0f);
    // 11
    debuggage("Starting Calibration\r\n");
    // 12 to 16
    int pass[kRetroChannels] = {0, 0, 0};
    const bool measured = !stopping() && measure_and_check(n, pass);
    // 17
    recording.request_recording_state(kRecordingStopped);
    // 18
    release_forced(stripe);
    // 19
    if (measured && static_cast<uint32_t>(pass[0] + pass[1] + pass[2]) == n) {
        // The new factors become the user's, except one the user wrote
        // meanwhile, which came later.
        for (uint32_t c = 0; c < n; ++c) keep_forced_setting(factor_of(c));
        set_valid_values_in_counts();
        calibration_check.store(2);
        set_sys_message("System Calibration Good", SYS_MSG_INFO);
        char date[32];
        char time_text[32];
        gps_get_formatted_date(date, sizeof date, 1);
        gps_get_formatted_time(time_text, sizeof time_text, 0);
        set_cal_date_time((std::string(date) + "_" + time_text).c_str(), 0);
        store_retro_settings();
    } else {
        for (uint32_t c = 0; c < n; ++c) release_forced_setting(factor_of(c));
        set_valid_values_in_counts();
        if (measured) calibration_check.store(1);
        else log_info("Calibration stopped before its end: the factors and settings are those of before");
    }
    // 20
    announcing.fetch_add(1);
    calibrating.store(0);
    hand_over_ended();
    announcing.fetch_sub(1);
}

int build_flatness(int mode, int store) {
    apply_flatness(mode, store);
    return 0;
}

void shutdown_calibration() {
    {
        std::lock_guard<std::mutex> lock(stop_mutex);
        stop_requested = true;
    }
    stop_cv.notify_all();
    {
        std::lock_guard<std::mutex> lock(request_mutex);
        flatness_stopped = true;
    }
    // A calibration ends at once; the flatness requests asked before the
    // stop take about a second each.
    for (int i = 0; i < 500 && (get_calibration_busy() || get_flatness_busy() || calibration_ending()); ++i)
        sleep_ms(10);
}

void calibration_clear_stop_for_test() {
    {
        std::lock_guard<std::mutex> lock(stop_mutex);
        stop_requested = false;
    }
    std::lock_guard<std::mutex> lock(request_mutex);
    flatness_stopped = false;
}

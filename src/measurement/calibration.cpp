#include "measurement/calibration.h"

#include <atomic>
#include <cmath>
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
std::atomic<int> calibration_check{0};
std::atomic<void (*)(long)> sleep_hook{nullptr};

// Flatness requests, in the order asked: each takes the next number, and
// one asked later supersedes it. An apply writes the correction table, the
// stored tables and the mode only while no later request was made, checked
// under table_mutex, so a mode asked during a measurement is the one that
// stays and the table has one writer at a time.
std::atomic<uint64_t> flatness_last_request{0};
std::mutex table_mutex;     // the correction table, the stored tables and the mode
std::mutex measure_mutex;   // one measurement's sums at a time
// The measurement the set port asked for and a worker has not begun (with
// its number and store flag), and whether a worker runs to take it.
struct flatness_request_t {
    uint64_t number;
    int store;
};
std::mutex request_mutex;
std::optional<flatness_request_t> flatness_pending;
bool flatness_worker = false;

// Recording states and the stripe type, as the recording names them.
constexpr int kRecordingStopped = 0;
constexpr int kRecordingPaused = 1;
constexpr unsigned kSingleSolid = 0;

constexpr float kMinFactor = 0.00001f;
constexpr float kMaxFactor = 10000.0f;
constexpr float kMinCountsForFactor = 100.0f;

void cal_sleep(long ms) {
    void (*fn)(long) = sleep_hook.load();
    if (fn) fn(ms);
    else sleep_ms(ms);
}

uint32_t channels() {
    const uint32_t n = get_num_channels();
    return n < kRetroChannels ? n : kRetroChannels;
}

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

// The settings a calibration forces, as they were before it.
struct saved_settings_t {
    retro_threshold_t white_valid;
    retro_threshold_t white_good;
    float cal_factor[kRetroChannels];
    int32_t colorlimits_color;
    int stripetype;
    int stripetype_was_on;
    float rpm_limit;
    float y_axis_range;
    float minimum_stripewidth;
    float maximum_stripewidth;
};

void restore(const saved_settings_t& s) {
    setThreshold(COLORLIMITS_WHITE, THRESHOLD_GOOD, 0, nullptr, s.white_good.min, s.white_good.red,
                 s.white_good.green, s.white_good.blue);
    setThreshold(COLORLIMITS_WHITE, THRESHOLD_VALID, 0, nullptr, s.white_valid.min, s.white_valid.red,
                 s.white_valid.green, s.white_valid.blue);
    set_y_axis_range(s.y_axis_range, 0);
    set_rpm_limit(s.rpm_limit, 0);
    set_valid_values_in_counts();
    // A unit with no stripe type on gets none back (not type 0).
    measurement_recording_hooks().set_stripetype_on(static_cast<unsigned>(s.stripetype), s.stripetype_was_on ? 1 : 0);
    set_colorlimits_color(s.colorlimits_color, 0);   // writes its interval record
    set_minimum_stripewidth(s.minimum_stripewidth, 0);
    set_maximum_stripewidth(s.maximum_stripewidth, 0);
}

void* calibration_thread_body(void*) {
    run_calibration();
    return nullptr;
}

bool superseded(uint64_t number) { return flatness_last_request.load() != number; }

// Mode 2 of build_flatness for request `number`: false when a later request
// came first, which then sets the table and the mode itself.
bool measure_flatness(uint64_t number) {
    std::lock_guard<std::mutex> measure_lock(measure_mutex);
    const uint32_t n = channels();
    const bool mapped = pru_memories_mapped();
    pru_shared_ram_t* sh = mapped ? pru_shared_mem() : nullptr;
    static int64_t sums[kRetroChannels][kPruSamplesPerBlock];  // 64-bit: no overflow on any gain
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        if (superseded(number)) return false;
        for (uint32_t c = 0; c < n; ++c) {
            for (unsigned i = 0; i < kPruSamplesPerBlock; ++i) {
                sums[c][i] = 0;
                if (sh) pru_store(sh->flatness_correction[c][i], 4095u);
            }
        }
    }
    cal_sleep(50);
    const pru_word_t* ddr = mapped ? pru_ddr_area() : nullptr;
    for (int k = 0; k < 100; ++k) {
        if (superseded(number)) return false;
        for (uint32_t c = 0; c < n && ddr; ++c)
            for (unsigned i = 0; i < kPruSamplesPerBlock; ++i)
                sums[c][i] += static_cast<int32_t>(pru_load(ddr[kPruSamplesPerBlock * c + i]));
        cal_sleep(10);
    }
    static uint32_t words[kRetroChannels][kPruSamplesPerBlock];
    for (uint32_t c = 0; c < n; ++c) {
        const int32_t start = pru_grab_start(c);
        int64_t a = 1;
        for (int32_t i = start; i < start + 256; ++i)
            if (i >= 0 && i < static_cast<int32_t>(kPruSamplesPerBlock) && sums[c][i] > a) a = sums[c][i];
        for (unsigned i = 0; i < kPruSamplesPerBlock; ++i) {
            const int64_t b = sums[c][i] > 0 ? sums[c][i] : 1;
            const double gain = std::fmin(static_cast<double>(a) / static_cast<double>(b), 2.0);
            words[c][i] = static_cast<uint32_t>(gain * 4095.0);
        }
    }
    std::lock_guard<std::mutex> lock(table_mutex);
    if (superseded(number)) return false;
    for (uint32_t c = 0; c < n; ++c) {
        for (unsigned i = 0; i < kPruSamplesPerBlock; ++i) {
            set_flatness_table_entry(c, i, static_cast<int32_t>(words[c][i]));
            if (sh) pru_store(sh->flatness_correction[c][i], words[c][i]);
        }
    }
    set_flatness_mode(1, 0);
    return true;
}

// build_flatness for request `number`; a request superseded before it
// applies changes nothing and stores nothing.
void apply_flatness(int mode, int store, uint64_t number) {
    if (mode == 2) {
        if (!measure_flatness(number)) return;
    } else {
        std::lock_guard<std::mutex> lock(table_mutex);
        if (superseded(number)) return;
        pru_shared_ram_t* sh = pru_memories_mapped() ? pru_shared_mem() : nullptr;
        if ((mode == 0 || mode == 1) && sh) {
            for (uint32_t c = 0; c < channels(); ++c)
                for (unsigned i = 0; i < kPruSamplesPerBlock; ++i)
                    pru_store(sh->flatness_correction[c][i],
                              mode == 0 ? 4095u : static_cast<uint32_t>(get_flatness_table_entry(c, i)));
        }
        set_flatness_mode(mode == 0 ? 0 : 1, 0);
    }
    if (store == 1) store_retro_settings();
}

// Takes the measurements asked for until none is pending.
void* flatness_worker_body(void*) {
    for (;;) {
        flatness_request_t r;
        {
            std::lock_guard<std::mutex> lock(request_mutex);
            if (!flatness_pending) {
                flatness_worker = false;
                return nullptr;
            }
            r = *flatness_pending;
            flatness_pending.reset();
        }
        apply_flatness(2, r.store, r.number);
    }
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
    // Check and mark in one step: a second request while one runs starts nothing.
    if (!claim_calibration()) {
        log_info("Calibration already running, request ignored");
        return 0;
    }
    if (!start_detached(calibration_thread_body, "vrel_cal")) calibrating.store(0);
    return 0;
}

int request_flatness(int mode, int store) {
    uint64_t number;
    {
        std::lock_guard<std::mutex> lock(request_mutex);
        number = ++flatness_last_request;
        if (mode == 2) {
            // The worker takes it; a measurement pending or running gives way.
            flatness_pending = flatness_request_t{number, store};
            if (flatness_worker) return 0;
            flatness_worker = true;
            if (start_detached(flatness_worker_body, "vrel_cal")) return 0;
            flatness_pending.reset();
            flatness_worker = false;
            return 0;
        }
        flatness_pending.reset();   // superseded: a later mode wins over a measurement not yet begun
    }
    apply_flatness(mode, store, number);
    return 0;
}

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
    saved_settings_t s{};
    int pass[kRetroChannels] = {0, 0, 0};

    // 1
    calibration_check.store(0);
    s.white_valid = get_threshold(COLORLIMITS_WHITE, THRESHOLD_VALID);
    s.white_good = get_threshold(COLORLIMITS_WHITE, THRESHOLD_GOOD);
    // 2
    const measurement_recording_hooks_t& recording = measurement_recording_hooks();
    if (recording.recording_state() != kRecordingStopped) {
        recording.request_recording_state(kRecordingStopped);
        cal_sleep(1000);
    }
    // 3
    reset_retro_data();
    // 4
    for (uint32_t c = 0; c < kRetroChannels; ++c) {
        s.cal_factor[c] = get_cal_value(c);
        if (c < n) set_cal_value(c, 0, 1.0f);
    }
    // 5
    s.colorlimits_color = get_colorlimits_color();
    set_colorlimits_color(COLORLIMITS_WHITE, 0);   // writes its interval record
    // 6
    s.stripetype = recording.stripe_type();
    s.stripetype_was_on = recording.stripetype_on(static_cast<unsigned>(s.stripetype));
    recording.set_stripetype_on(kSingleSolid, 1);
    // 7
    s.rpm_limit = get_rpm_limit();
    set_rpm_limit(static_cast<float>(kMaxThresholdCounts), 0);
    set_valid_values_in_counts();
    // 8
    s.y_axis_range = get_y_axis_range();
    set_y_axis_range(1000.0f, 0);
    // 9
    setThreshold(COLORLIMITS_WHITE, THRESHOLD_GOOD, 0, nullptr, 100.0f, s.white_good.red, s.white_good.green,
                 s.white_good.blue);
    setThreshold(COLORLIMITS_WHITE, THRESHOLD_VALID, 0, nullptr, 0.0f, s.white_valid.red, s.white_valid.green,
                 s.white_valid.blue);
    // 10
    s.minimum_stripewidth = get_minimum_stripewidth();
    s.maximum_stripewidth = get_maximum_stripewidth();
    set_minimum_stripewidth(0.0f, 0);
    set_maximum_stripewidth(1.0f, 0);
    // 11
    debuggage("Starting Calibration\r\n");
    // 12: while calibrating the statistics accumulate as in a recording
    recording.request_recording_state(kRecordingPaused);
    cal_sleep(10000);
    // 13
    reset_retro_data();
    cal_sleep(5000);
    // 14: the factor is clamped here, as every later reading of it would
    // clamp it, so the value checked is the value kept.
    for (uint32_t c = 0; c < n; ++c) {
        const window_t w = window_of(c);
        const float standard = infrared_channel(c) ? get_ir_standard_value() : get_standard_value();
        float factor = 0.0f;
        if (w.valid_scans != 0 && w.mean >= kMinCountsForFactor) factor = standard / w.mean;
        set_cal_value(c, 0, check_range_float(factor, kMinFactor, kMaxFactor));
    }
    // 15
    reset_retro_data();
    cal_sleep(5000);
    // 16
    for (uint32_t c = 0; c < n; ++c) {
        const window_t w = window_of(c);
        if (w.valid_scans == 0) {
            pass[c] = 0;
            post_warning("Channel %d calibrate FAIL, no data.", c, 0.0, 0.0, false);
            break;
        }
        const bool ir = infrared_channel(c);
        const float standard = ir ? get_ir_standard_value() : get_standard_value();
        const float tolerance = ir ? 0.05f : 0.01f;
        const float error = std::fabs(w.mean_retro - standard) / standard;
        const float factor = get_cal_value(c);
        if (!(error <= tolerance)) {
            pass[c] = 0;
            post_warning("Channel %d calibrate FAIL, cal factor=%f, error=%f", c, static_cast<double>(factor),
                         static_cast<double>(error), true);
            break;
        }
        pass[c] = 1;
        log_infof("Channel %d calibrated OK, cal factor=%f, error=%f ", static_cast<int>(c),
                  static_cast<double>(factor), static_cast<double>(error));
    }
    // 17
    recording.request_recording_state(kRecordingStopped);
    // 18
    restore(s);
    // 19
    if (static_cast<uint32_t>(pass[0] + pass[1] + pass[2]) == n) {
        calibration_check.store(2);
        set_sys_message("System Calibration Good", SYS_MSG_INFO);
        char date[32];
        char time_text[32];
        gps_get_formatted_date(date, sizeof date, 1);
        gps_get_formatted_time(time_text, sizeof time_text, 0);
        set_cal_date_time((std::string(date) + "_" + time_text).c_str(), 0);
        store_retro_settings();
    } else {
        for (uint32_t c = 0; c < n; ++c) set_cal_value(c, 0, s.cal_factor[c]);
        calibration_check.store(1);
    }
    // 20
    calibrating.store(0);
}

int build_flatness(int mode, int store) {
    apply_flatness(mode, store, ++flatness_last_request);
    return 0;
}

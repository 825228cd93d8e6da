// The calibration run stepped on its own clock (its waits call the test,
// which puts the standard's averages in place), and the flatness modes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/debug.h"
#include "core/sys_message.h"
#include "measurement/algorithms.h"
#include "measurement/calibration.h"
#include "measurement/calibration_test_seams.h"
#include "measurement/retro_statistics.h"
#include "measurement/threshold.h"
#include "measurement_fixture.h"
#include "pru_fixture.h"

namespace {

// What the standard gives per channel in each of the two windows: valid
// scans and mean counts.
struct window_data_t {
    uint32_t scans[3];
    float mean[3];
};

struct scenario_t {
    window_data_t factor_window;
    window_data_t check_window;
    std::vector<long> waits;
    std::function<void()> while_paused;
};
scenario_t* scenario = nullptr;

void fill(const window_data_t& w) {
    std::lock_guard<std::mutex> lock(retro_data_mutex());
    for (uint32_t c = 0; c < 3; ++c) {
        averaged_retro(c).valid_scans[0] = w.scans[c];
        averaged_retro(c).mean[0] = w.mean[c];
        // As the statistics do: counts times the factor in force.
        averaged_retro(c).mean_retro[0] = w.mean[c] * get_cal_value(c);
    }
}

// The calibration's waits: the first 5 s window measures the factors, the
// second checks them; the 10 s wait is the paused measurement.
void scripted_sleep(long ms) {
    scenario->waits.push_back(ms);
    if (ms == 10000 && scenario->while_paused) scenario->while_paused();
    const size_t fives = static_cast<size_t>(std::count(scenario->waits.begin(), scenario->waits.end(), 5000L));
    if (ms == 5000 && fives == 1) fill(scenario->factor_window);
    if (ms == 5000 && fives == 2) fill(scenario->check_window);
}

// The recording as the calibration sees it: a request takes effect at once,
// and one stripe type at most is selected (none: Single_Solid in force).
struct fake_recording_t {
    std::atomic<int> state{0};
    std::atomic<int> stripe_selected{0};   // -1: none
};
fake_recording_t recording;

void install_fake_recording() {
    recording.state = 0;
    recording.stripe_selected = 0;
    measurement_recording_hooks_t h = measurement_recording_hooks();
    h.recording_state = [] { return recording.state.load(); };
    h.request_recording_state = [](int state) { recording.state = state; };
    h.stripe_type = [] { return recording.stripe_selected < 0 ? 0 : recording.stripe_selected.load(); };
    h.stripetype_on = [](unsigned i) { return recording.stripe_selected == static_cast<int>(i) ? 1 : 0; };
    h.set_stripetype_on = [](unsigned i, int on) {
        if (i < 6) recording.stripe_selected = on == 1 ? static_cast<int>(i) : -1;
        return 0;
    };
    set_measurement_recording_hooks(h);
}

std::string newest_message() {
    char text[256] = {};
    get_sys_message(text, sizeof text, 0);
    const std::string t = text;   // after its "YYYY-MM-DD HH:MM:SS " stamp
    return t.size() > 20 ? t.substr(20) : t;
}

class Calibration : public MeasurementSandbox {
protected:
    void SetUp() override {
        MeasurementSandbox::SetUp();
        read_retro_settings();
        saved_hooks_ = measurement_recording_hooks();
        install_fake_recording();
        set_calibration_sleep(scripted_sleep);
        scenario = &scenario_;
    }
    void TearDown() override {
        set_measurement_recording_hooks(saved_hooks_);
        set_calibration_sleep(nullptr);
        calibration_clear_stop_for_test();
        scenario = nullptr;
        MeasurementSandbox::TearDown();
    }
    void run() {
        ASSERT_TRUE(claim_calibration());
        run_calibration();
        EXPECT_EQ(get_calibration_busy(), 0);
    }
    scenario_t scenario_;
    measurement_recording_hooks_t saved_hooks_;
};

struct cal_case_t {
    const char* legend;
    uint32_t channels;
    float standard, ir_standard;
    window_data_t factor_window, check_window;
    int check;                  // SCPF afterwards
    float factor[2];            // channel factors afterwards
    const char* message;        // newest system message
};

TEST_F(Calibration, FactorsCheckAndResult) {
    const cal_case_t cases[] = {
        {"passes within 1 %", 1, 1000, 1, {{50, 0, 0}, {500, 0, 0}}, {{50, 0, 0}, {502, 0, 0}}, 2, {2.0f, 0},
         "System Calibration Good"},
        {"fails beyond 1 %", 1, 1000, 1, {{50, 0, 0}, {500, 0, 0}}, {{50, 0, 0}, {506, 0, 0}}, 1, {1.5f, 0},
         "Channel 0 calibrate FAIL, cal factor=2.000000, error=0.012000"},
        {"no scans in the check", 1, 1000, 1, {{50, 0, 0}, {500, 0, 0}}, {{0, 0, 0}, {0, 0, 0}}, 1, {1.5f, 0},
         "Channel 0 calibrate FAIL, no data."},
        {"too few counts: factor 0, clamped", 1, 1000, 1, {{50, 0, 0}, {99, 0, 0}}, {{50, 0, 0}, {99, 0, 0}}, 1,
         {1.5f, 0}, "Channel 0 calibrate FAIL, cal factor=0.000010, error=0.999999"},
        {"factor below the range is clamped when computed", 1, 1, 1, {{50, 0, 0}, {200000, 0, 0}},
         {{50, 0, 0}, {200000, 0, 0}}, 1, {1.5f, 0}, "Channel 0 calibrate FAIL, cal factor=0.000010, error=1.000000"},
        {"infrared channel: its own standard and 5 %", 2, 1000, 500, {{50, 40, 0}, {500, 250, 0}},
         {{50, 40, 0}, {500, 260, 0}}, 2, {2.0f, 2.0f}, "System Calibration Good"},
        {"infrared channel beyond 5 %; channel 0 passed", 2, 1000, 500, {{50, 40, 0}, {500, 250, 0}},
         {{50, 40, 0}, {500, 264, 0}}, 1, {1.5f, 1.25f},
         "Channel 1 calibrate FAIL, cal factor=2.000000, error=0.056000"},
        {"first failing channel stops the check", 2, 1000, 500, {{50, 40, 0}, {500, 250, 0}},
         {{0, 0, 0}, {0, 0, 0}}, 1, {1.5f, 1.25f}, "Channel 0 calibrate FAIL, no data."},
    };
    for (const cal_case_t& k : cases) {
        SCOPED_TRACE(k.legend);
        set_channels(k.channels);
        set_cal_value(0, 1, 1.5f);
        set_cal_value(1, 1, 1.25f);
        set_standard_value(1, k.standard);
        set_ir_standard_value(1, k.ir_standard);
        const std::string file_before = settings_text();
        char date_before[80];
        get_cal_date_time_stamp(date_before, sizeof date_before);
        scenario_ = {k.factor_window, k.check_window, {}, {}};

        run();

        EXPECT_EQ(get_calibration_OK(), k.check);
        EXPECT_EQ(newest_message(), k.message);
        for (uint32_t c = 0; c < k.channels; ++c) EXPECT_FLOAT_EQ(get_cal_value(c), k.factor[c]) << c;
        char date[80];
        get_cal_date_time_stamp(date, sizeof date);
        if (k.check == 2) {
            EXPECT_TRUE(std::regex_match(date, std::regex(R"(\d{4}-\d\d-\d\d_\d\d:\d\d:\d\d)"))) << date;
            EXPECT_EQ(stored_value("SCL0"), "2.000000");
            EXPECT_EQ(stored_value("SCDT"), date);
        } else {
            EXPECT_STREQ(date, date_before);
            EXPECT_EQ(settings_text(), file_before);
        }
        EXPECT_EQ(scenario_.waits, (std::vector<long>{10000, 5000, 5000}));
    }
}

TEST_F(Calibration, ForcedSettingsDuringTheRunAndRestoredAfterPassOrFail) {
    set_rpm_limit(2000, 0);
    set_y_axis_range(3000, 0);
    set_minimum_stripewidth(0.1f, 0);
    set_maximum_stripewidth(0.5f, 0);
    set_colorlimits_color(1, 0);
    measurement_recording_hooks().set_stripetype_on(3, 1);
    setThreshold(0, THRESHOLD_VALID, 0, nullptr, 15, 1, 2, 3);
    setThreshold(0, THRESHOLD_GOOD, 0, nullptr, 90, 4, 5, 6);
    set_standard_value(0, 1000);
    set_cal_value(0, 0, 2.0f);
    const int32_t counts_before = get_count_thresholds(0).rpm_limit_counts;

    for (int check_mean : {600, 502}) {
        SCOPED_TRACE(check_mean);
        bool paused_seen = false;
        scenario_ = {{{50, 0, 0}, {500, 0, 0}}, {{50, 0, 0}, {static_cast<float>(check_mean), 0, 0}}, {}, [&] {
                         paused_seen = true;
                         EXPECT_EQ(get_calibration_busy(), 1);
                         EXPECT_FLOAT_EQ(get_cal_value(0), 1.0f);
                         EXPECT_FLOAT_EQ(get_rpm_limit(), 131071.0f);
                         EXPECT_FLOAT_EQ(get_y_axis_range(), 1000.0f);
                         EXPECT_FLOAT_EQ(get_minimum_stripewidth(), 0.0f);
                         EXPECT_FLOAT_EQ(get_maximum_stripewidth(), 1.0f);
                         EXPECT_EQ(get_colorlimits_color(), 0);
                         EXPECT_EQ(measurement_recording_hooks().stripe_type(), 0);   // Single_Solid
                         EXPECT_EQ(measurement_recording_hooks().stripetype_on(3), 0);
                         EXPECT_FLOAT_EQ(get_threshold(0, THRESHOLD_VALID).min, 0.0f);
                         EXPECT_FLOAT_EQ(get_threshold(0, THRESHOLD_GOOD).min, 100.0f);
                     }};
        run();
        EXPECT_TRUE(paused_seen);
        EXPECT_FLOAT_EQ(get_rpm_limit(), 2000.0f);
        EXPECT_FLOAT_EQ(get_y_axis_range(), 3000.0f);
        EXPECT_FLOAT_EQ(get_minimum_stripewidth(), 0.1f);
        EXPECT_FLOAT_EQ(get_maximum_stripewidth(), 0.5f);
        EXPECT_EQ(get_colorlimits_color(), 1);
        EXPECT_EQ(measurement_recording_hooks().stripe_type(), 3);
        EXPECT_EQ(measurement_recording_hooks().stripetype_on(3), 1);
        const retro_threshold_t valid = get_threshold(0, THRESHOLD_VALID);
        const retro_threshold_t good = get_threshold(0, THRESHOLD_GOOD);
        EXPECT_FLOAT_EQ(valid.min, 15.0f);
        EXPECT_FLOAT_EQ(good.min, 90.0f);
        EXPECT_EQ(valid.blue, 3);
        EXPECT_EQ(good.red, 4);
        EXPECT_EQ(recording.state, 0);   // stopped
        if (check_mean == 600) {   // failed: the count thresholds are those of the old factor again
            EXPECT_EQ(get_count_thresholds(0).rpm_limit_counts, counts_before);
        }
    }
}

// The user's own values of the settings a calibration forces (and the
// standard), each away from its default and from the forced value.
void set_users_values() {
    set_cal_value(0, 1, 1.5f);
    set_standard_value(1, 443);
    set_rpm_limit(2000, 1);
    set_y_axis_range(3000, 1);
    set_minimum_stripewidth(0.1f, 1);
    set_maximum_stripewidth(0.4f, 1);
    set_colorlimits_color(1, 1);
    setThreshold(0, THRESHOLD_VALID, 0, nullptr, 15, 1, 2, 3);
    setThreshold(0, THRESHOLD_GOOD, 0, nullptr, 90, 4, 5, 6);
    store_retro_settings();
}

// The user's writes while a calibration runs, each stored as the set port
// stores it: a setting the calibration does not force, and two it forces
// (which stay forced until it ends).
void users_writes_during_the_run() {
    set_rpm_suppression_distance(2.0f, 1);
    set_y_axis_range(2500, 1);
    readThreshold("RTHRWhiteGoodmin", "95");
    store_retro_settings();
    EXPECT_FLOAT_EQ(get_y_axis_range(), 1000.0f);
    EXPECT_FLOAT_EQ(get_threshold(0, THRESHOLD_GOOD).min, 100.0f);
}

// The settings as the user has them after those writes: in the file, and
// in force once the calibration has ended (SCL0 aside, which a good
// calibration replaces).
const std::vector<std::pair<std::string, std::string>> kUsersFile = {
    {"SCL0", "1.500000"}, {"RPML", "2000.000000"}, {"RYAR", "2500.000000"}, {"RMIS", "0.100000"},
    {"RMAS", "0.400000"}, {"RPFC", "1"}, {"RTHRWhiteValidmin", "15.000000"}, {"RTHRWhiteGoodmin", "95.000000"},
    {"RPMD", "2.000000"}, {"SCSV", "443.000000"},
};

void expect_users_values_in_force(float scl0) {
    EXPECT_FLOAT_EQ(get_cal_value(0), scl0);
    EXPECT_FLOAT_EQ(get_rpm_limit(), 2000.0f);
    EXPECT_FLOAT_EQ(get_y_axis_range(), 2500.0f);
    EXPECT_FLOAT_EQ(get_minimum_stripewidth(), 0.1f);
    EXPECT_FLOAT_EQ(get_maximum_stripewidth(), 0.4f);
    EXPECT_EQ(get_colorlimits_color(), 1);
    EXPECT_FLOAT_EQ(get_threshold(0, THRESHOLD_VALID).min, 15.0f);
    EXPECT_FLOAT_EQ(get_threshold(0, THRESHOLD_GOOD).min, 95.0f);
    EXPECT_EQ(get_threshold(0, THRESHOLD_GOOD).red, 4);
    EXPECT_FLOAT_EQ(get_rpm_suppression_distance(), 2.0f);
}

// A settings file written while a calibration forces its values holds the
// user's; the end puts the user's values in force (a good calibration's
// factor replacing the user's old one, unless the user wrote one during
// it), and a restart reads them back.
TEST_F(Calibration, SettingsFileDuringTheRunHoldsTheUsersValues) {
    const struct {
        const char* legend;
        window_data_t check_window;
        bool users_factor_during;   // the user writes SCL0 1.7 during the run
        int check;
        float scl0;
    } cases[] = {
        {"fails on a bare road: the old factor", {{0, 0, 0}, {0, 0, 0}}, false, 1, 1.5f},
        {"good: the new factor", {{50, 0, 0}, {500, 0, 0}}, false, 2, 0.886f},
        {"good, the user's factor written during it", {{50, 0, 0}, {500, 0, 0}}, true, 2, 1.7f},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.legend);
        read_retro_settings();
        set_users_values();
        bool paused_seen = false;
        scenario_ = {{{50, 0, 0}, {500, 0, 0}}, k.check_window, {}, [&] {
                         paused_seen = true;
                         users_writes_during_the_run();
                         if (k.users_factor_during) set_cal_value(0, 1, 1.7f);
                         EXPECT_FLOAT_EQ(get_cal_value(0), 1.0f);   // still forced
                         for (const auto& [key, value] : kUsersFile)
                             EXPECT_EQ(stored_value(key), key == "SCL0" && k.users_factor_during ? "1.700000" : value)
                                 << key;
                     }};
        run();
        ASSERT_TRUE(paused_seen);
        EXPECT_EQ(get_calibration_OK(), k.check);
        expect_users_values_in_force(k.scl0);
        read_retro_settings();   // a restart
        expect_users_values_in_force(k.scl0);
    }
}

// A stop during a calibration: the run ends at once, with the user's values
// in force and in the file, and posts no result.
TEST_F(Calibration, StopDuringTheRunLeavesTheUsersValuesAndPostsNothing) {
    set_users_values();
    set_calibration_sleep(nullptr);   // the real waits, which the stop ends
    initialize_calibration(1);
    const auto paused = [] { return recording.state.load() == 1; };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!paused() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(paused());   // measuring the standard, its settings forced
    users_writes_during_the_run();
    set_sys_message("before the stop", SYS_MSG_INFO);

    shutdown_calibration();
    EXPECT_EQ(get_calibration_busy(), 0);
    EXPECT_EQ(newest_message(), "before the stop");
    EXPECT_EQ(get_calibration_OK(), 0);
    EXPECT_EQ(recording.state.load(), 0);
    for (const auto& [key, value] : kUsersFile) EXPECT_EQ(stored_value(key), value) << key;
    expect_users_values_in_force(1.5f);
    read_retro_settings();   // a restart
    expect_users_values_in_force(1.5f);

    initialize_calibration(1);   // after the stop: none starts
    EXPECT_EQ(get_calibration_busy(), 0);
}

TEST_F(Calibration, StartingTextGoesToTheDebugOutput) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    debug_out_attach(fds[0]);
    scenario_ = {{{50, 0, 0}, {500, 0, 0}}, {{50, 0, 0}, {500, 0, 0}}, {}, {}};
    run();
    debug_out_detach();
    char buf[256] = {};
    const ssize_t n = recv(fds[1], buf, sizeof buf - 1, MSG_DONTWAIT);
    close(fds[1]);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "Starting Calibration\r\n");
}

std::atomic<int> thread_waits{0};
void counting_sleep(long) { ++thread_waits; }

TEST_F(Calibration, OneRunAtATime) {
    set_calibration_sleep(counting_sleep);
    thread_waits = 0;
    ASSERT_TRUE(claim_calibration());
    initialize_calibration(1);   // one runs: nothing starts
    EXPECT_FALSE(claim_calibration());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(thread_waits.load(), 0);
    set_calibration_sleep(scripted_sleep);
    scenario_ = {{{50, 0, 0}, {500, 0, 0}}, {{50, 0, 0}, {500, 0, 0}}, {}, {}};
    run_calibration();
    EXPECT_EQ(get_calibration_busy(), 0);

    // A request of its own runs on "vrel_cal" to its end.
    set_calibration_sleep(counting_sleep);
    initialize_calibration(0);
    EXPECT_EQ(get_calibration_busy(), 0);
    initialize_calibration(1);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (get_calibration_busy() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(get_calibration_busy(), 0);
    EXPECT_EQ(thread_waits.load(), 3);
    EXPECT_EQ(get_calibration_OK(), 1);   // no data under the head
}

TEST_F(Calibration, AccessorsOfTheFactors) {
    set_channels(1);
    set_cal_value(0, 0, 2.0f);
    char buf[32] = "unwritten";
    EXPECT_EQ(get_formatted_cal_value(buf, sizeof buf, 0), 8);
    EXPECT_STREQ(buf, "2.000000");
    strcpy(buf, "unwritten");
    EXPECT_EQ(get_formatted_cal_value(buf, sizeof buf, 1), 0);
    EXPECT_STREQ(buf, "unwritten");
    set_channels(3);
    set_cal_value(3, 1, 2.0f);   // no such channel: nothing
    set_cal_value(0, 0, 0.0f);
    EXPECT_FLOAT_EQ(get_cal_value(0), 0.00001f);
    set_cal_date_time("2024-05-17_09:30:12", 0);
    char date[8] = "xxxxxxx";
    EXPECT_EQ(get_cal_date_time_stamp(date, 5), 4);
    EXPECT_STREQ(date, "2024");
}

void no_sleep(long) {}

class Flatness : public PruRuntime {
protected:
    bool with_pass_thread() const override { return false; }
    void SetUp() override {
        PruRuntime::SetUp();
        std::filesystem::create_directories(box_ + "/home/debian/config_files");
        read_retro_settings();
        set_calibration_sleep(no_sleep);
    }
    void TearDown() override {
        set_calibration_sleep(nullptr);
        calibration_clear_stop_for_test();
        PruRuntime::TearDown();
    }
    uint32_t gain(unsigned i) const { return word(256 + i); }
};

TEST_F(Flatness, MeasuredGainsAndTheOtherModes) {
    const int32_t start = pru_grab_start(0);
    ASSERT_GE(start, 0);
    ASSERT_LE(start + 256, 330);
    pru_word_t* ddr = pru_ddr_area();
    // A target that peaks at 30000 counts (sums of 3,000,000) inside the
    // window; 20000 gives 1.5, half the peak or less the 2.0 cap.
    for (unsigned i = 0; i < 330; ++i) pru_store(ddr[i], 15000);
    const unsigned peak = static_cast<unsigned>(start) + 100;
    pru_store(ddr[peak], 30000);
    pru_store(ddr[peak + 1], 20000);
    pru_store(ddr[peak + 2], 0);
    pru_store(ddr[peak + 3], static_cast<uint32_t>(-50));
    pru_store(ddr[0], 90000);   // outside the window: not the reference
    pru_store(ddr[330 + peak], 7);   // channel 1 is not measured on a mono unit

    build_flatness(2, 1);
    EXPECT_EQ(get_flatness(), 1u);
    const struct { unsigned i; uint32_t gain; } expect[] = {
        {peak, 4095}, {peak + 1, 6142}, {peak + 2, 8190}, {peak + 3, 8190}, {peak + 4, 8190}, {0, 4095 / 3},
    };
    for (const auto& e : expect) {
        EXPECT_EQ(gain(e.i), e.gain) << e.i;
        EXPECT_EQ(get_flatness_table_entry(0, e.i), static_cast<int32_t>(e.gain)) << e.i;
    }
    EXPECT_EQ(get_flatness_table_entry(1, peak), 4095);
    const std::string file = test_support::read_file(box_ + "/home/debian/config_files/retro_settings.txt");
    EXPECT_NE(file.find("RFR" + std::to_string(peak + 1) + " 6142\n"), std::string::npos);
    EXPECT_NE(file.find("SCFL 1\n"), std::string::npos);

    build_flatness(0, 0);   // unity gains, the table kept
    EXPECT_EQ(get_flatness(), 0u);
    EXPECT_EQ(gain(peak + 1), 4095u);
    EXPECT_EQ(get_flatness_table_entry(0, peak + 1), 6142);

    build_flatness(5, 0);   // any other mode: mode 1, both tables as they are
    EXPECT_EQ(get_flatness(), 1u);
    EXPECT_EQ(gain(peak + 1), 4095u);

    build_flatness(1, 0);   // the stored table into the correction
    EXPECT_EQ(gain(peak + 1), 6142u);
    EXPECT_EQ(gain(peak + 2), 8190u);
}

// The measurement's first wait holds the worker until the test opens it.
std::atomic<int> measurements{0};
std::mutex gate_mutex;
std::condition_variable gate_cv;
bool gate_open = false;
void gated_sleep(long ms) {
    if (ms != 50) return;   // each measurement waits 50 ms once before its samples
    ++measurements;
    std::unique_lock<std::mutex> lock(gate_mutex);
    gate_cv.wait_for(lock, std::chrono::seconds(10), [] { return gate_open; });
}

bool wait_for(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

// The set port's measurement runs on a worker: the request returns while
// it runs, and the requests made meanwhile give one more measurement.
TEST_F(Flatness, SetPortMeasuresOnAWorkerOnceMoreHoweverOftenAsked) {
    measurements = 0;
    gate_open = false;
    set_calibration_sleep(gated_sleep);
    request_flatness(2, 1);
    ASSERT_TRUE(wait_for([] { return measurements.load() == 1; }));
    for (int i = 0; i < 5; ++i) request_flatness(2, 1);
    EXPECT_EQ(get_flatness_busy(), 1);
    {
        std::lock_guard<std::mutex> lock(gate_mutex);
        gate_open = true;
    }
    gate_cv.notify_all();
    ASSERT_TRUE(wait_for([] { return get_flatness_busy() == 0; }));
    EXPECT_EQ(measurements.load(), 2);
    EXPECT_EQ(get_flatness(), 1u);
    EXPECT_NE(test_support::read_file(box_ + "/home/debian/config_files/retro_settings.txt").find("SCFL 1\n"),
              std::string::npos);
}

// A target whose gain is 2.0 at one sample of the window (half the level
// of the rest), on a unit whose stored row there is 6000, off: another
// road than the last measurement's.
void lay_target_and_old_row(unsigned s) {
    pru_word_t* ddr = pru_ddr_area();
    for (unsigned i = 0; i < 330; ++i) pru_store(ddr[i], 15000);
    pru_store(ddr[s], 7500);
    set_flatness_table_entry(0, s, 6000);
    build_flatness(0, 1);
}

void open_gate() {
    {
        std::lock_guard<std::mutex> lock(gate_mutex);
        gate_open = true;
    }
    gate_cv.notify_all();
}

// The set port's measurement, held at its start until the test has asked
// the later modes.
void measure_with_later_requests(const std::vector<int>& later) {
    measurements = 0;
    gate_open = false;
    set_calibration_sleep(gated_sleep);
    request_flatness(2, 1);
    ASSERT_TRUE(wait_for([] { return measurements.load() == 1; }));
    for (int mode : later) request_flatness(mode, 1);
    open_gate();
    ASSERT_TRUE(wait_for([] { return get_flatness_busy() == 0; }));
}

// Modes asked while the set port's measurement runs are applied after it,
// in turn: the state is that of the measurement to its end, then each
// request, as blocking calls give it; the table measured is stored.
TEST_F(Flatness, ALaterRequestDuringAMeasurementFollowsIt) {
    const unsigned s = static_cast<unsigned>(pru_grab_start(0)) + 10;
    const struct {
        std::vector<int> later;
        uint32_t mode;      // SCFL afterwards
        uint32_t gain;      // correction of sample s afterwards
        int measurements;
    } cases[] = {
        {{0}, 0, 4095, 1},   // off, the new table stored
        {{1}, 1, 8190, 1},
        {{5}, 1, 8190, 1},   // only the mode: the measured table stays in force
        {{2}, 1, 8190, 2},   // measured afresh
        {{2, 0}, 0, 4095, 2},
        {{0, 5}, 1, 4095, 1},   // off, then only the mode
        {{1, 0, 2, 5, 0}, 0, 4095, 2},
    };
    const std::string path = box_ + "/home/debian/config_files/retro_settings.txt";
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.later));
        lay_target_and_old_row(s);
        measure_with_later_requests(c.later);
        EXPECT_EQ(get_flatness(), c.mode);
        EXPECT_EQ(gain(s), c.gain);
        EXPECT_EQ(get_flatness_table_entry(0, s), 8190);
        EXPECT_EQ(measurements.load(), c.measurements);
        const std::string file = test_support::read_file(path);
        EXPECT_NE(file.find("SCFL " + std::to_string(c.mode) + "\n"), std::string::npos);
        char row_line[32];
        snprintf(row_line, sizeof row_line, "RFR%03u 8190\n", s);
        EXPECT_NE(file.find(row_line), std::string::npos);

        // The same as the blocking calls in the order asked.
        lay_target_and_old_row(s);
        build_flatness(2, 1);
        for (int mode : c.later) build_flatness(mode, 1);
        EXPECT_EQ(get_flatness(), c.mode);
        EXPECT_EQ(gain(s), c.gain);
        EXPECT_EQ(test_support::read_file(path), file);
    }
}

// The stop applies what was asked before it, and nothing asked after it.
TEST_F(Flatness, StopAppliesTheRequestsAskedBeforeIt) {
    const unsigned s = static_cast<unsigned>(pru_grab_start(0)) + 10;
    lay_target_and_old_row(s);
    measurements = 0;
    gate_open = false;
    set_calibration_sleep(gated_sleep);
    request_flatness(2, 1);
    ASSERT_TRUE(wait_for([] { return measurements.load() == 1; }));
    request_flatness(0, 1);
    std::thread stop(shutdown_calibration);   // waits for the measurement and the mode after it
    open_gate();
    stop.join();
    EXPECT_EQ(get_flatness_busy(), 0);
    EXPECT_EQ(get_flatness_table_entry(0, s), 8190);
    EXPECT_EQ(get_flatness(), 0u);
    // After the stop a mode needs no worker and is applied; a measurement
    // is refused with a log line.
    request_flatness(1, 1);
    request_flatness(2, 1);
    EXPECT_EQ(get_flatness_busy(), 0);
    EXPECT_EQ(get_flatness(), 1u);
    EXPECT_EQ(gain(s), 8190u);
    EXPECT_NE(test_support::read_file(box_ + "/home/debian/config_files/retro_settings.txt").find("\nSCFL 1\n"),
              std::string::npos);
    EXPECT_EQ(measurements.load(), 1);
    test_support::flush_log();
    EXPECT_NE(test_support::read_file(box_ + "/home/debian/templogfile")
                  .find("Flatness measurement not started: the daemon is stopping"),
              std::string::npos);
}

}  // namespace

// A recording with the instrument around it faked: odometer, speed, stick,
// scanners, lasers, video and clocks are plain values of the test; the
// records are read back from the CSV queue.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/common.h"
#include "core/debug.h"
#include "measurement/retro_statistics.h"
#include "positioning/gps.h"
#include "recording/data_recording.h"
#include "recording/data_writer.h"
#include "recording/recording_settings.h"
#include "recording/road_status.h"
#include "gps_wiring.h"
#include "test_support.h"

namespace rec_test {

using test_support::count_of;
using test_support::split;

struct fake_instrument_t {
    double odo = 0.0;
    double start = 0.0;
    float speed = 20.0f;
    int usb = 1;
    int usb_checks = 0;
    // What the stick check does when asked (a pulled stick: usb 0 and, as
    // the real check does, an active recording stopped).
    std::function<void()> on_usb_check;
    float free_mb = 1000.0f;
    int scanners = 1;
    int lasers = 1;
    uint32_t simulate = 0;
    std::vector<int> laser_calls;
    std::vector<int> video_calls;
    struct timespec now{1000, 0};
    int odometer_resets = 0;
    // Runs while a record is formatted (when it reads the temperature).
    std::function<void()> while_formatting;
};

inline fake_instrument_t fake;

inline recording_inputs_t fake_inputs() {
    recording_inputs_t in = default_recording_inputs();
    in.odometer_m = [] { return fake.odo; };
    in.odometer_start_m = [] { return fake.start; };
    in.reset_odometer = [] { ++fake.odometer_resets; fake.start = fake.odo; return 0; };
    in.speed_m_per_s = [] { return fake.speed; };
    in.usb_connected = [] { return fake.usb; };
    in.check_usb = [] {
        ++fake.usb_checks;
        if (fake.on_usb_check) fake.on_usb_check();
        return 0;
    };
    in.usb_free_mb = [] { return fake.free_mb; };
    in.scanners_operating_ok = [] { return fake.scanners; };
    in.lasers_ok = [] { return fake.lasers; };
    in.simulate_mode = [] { return fake.simulate; };
    in.lasers_on_off = [](int on) { fake.laser_calls.push_back(on); };
    in.video_recording = [](int on) { fake.video_calls.push_back(on); };
    in.raw_now = [] { return fake.now; };
    in.local_time = [](struct tm* t) {
        *t = {};
        t->tm_year = 124;
        t->tm_mon = 4;
        t->tm_mday = 6;
        t->tm_hour = 14;
        t->tm_min = 30;
        t->tm_sec = 0;
    };
    in.temperature_user = [] {
        if (fake.while_formatting) fake.while_formatting();
        return 21.5f;
    };
    in.humidity_percent = [] { return 40.0f; };
    return in;
}

struct entry_t {
    std::string file;
    int command;
    std::string text;
};

// Everything queued to the CSV queue since the last call.
inline std::vector<entry_t> drain() {
    std::vector<entry_t> out;
    data_queue_entry_t e;
    while (QueuePop(get_csv_queue(), &e) == 0) out.push_back({e.file_name, e.command, e.text});
    return out;
}

// Data lines of the data file (not the header), without their newline.
inline std::vector<std::string> data_lines(const std::vector<entry_t>& entries) {
    std::vector<std::string> out;
    for (const entry_t& e : entries) {
        if (e.command == DATA_QUEUE_CLOSE || e.file.find("-EN") != std::string::npos ||
            e.file.find("_IR") != std::string::npos)
            continue;
        std::string t = e.text;
        if (!t.empty() && t.back() == '\n') t.pop_back();
        if (split(t).size() != 35 || t.rfind("Record #", 0) == 0) continue;
        out.push_back(t);
    }
    return out;
}

// "H" for a new header, "R<col 1>" for each record, "C" for a close marker.
inline std::string summary(const std::vector<entry_t>& entries) {
    std::string s;
    for (const entry_t& e : entries) {
        if (e.file.find("-EN") != std::string::npos || e.file.find("_IR") != std::string::npos) continue;
        std::string item;
        if (e.command == DATA_QUEUE_CLOSE) item = "C";
        else if (e.text.rfind("\xEF\xBB\xBF" "Filename", 0) == 0) item = "H";
        else if (!data_lines({e}).empty()) item = "R" + split(e.text)[0];
        if (item.empty()) continue;
        if (!s.empty()) s += ' ';
        s += item;
    }
    return s;
}

class RecordingFixture : public ::testing::Test {
protected:
    void SetUp() override {
        box = test_support::make_sandbox();
        mkdir((box + "/home/debian/config_files").c_str(), 0700);
        wire_gps_to_recording();
        set_measurement_recording_hooks(recording_hooks_for_measurement());
        fake = fake_instrument_t{};
        gps_reset_records();   // the odometer counts up
        reset_data_recording_for_test();
        set_recording_inputs(fake_inputs());
        read_data_recording_settings();
        read_road_condition_labels();
        set_data_save_interval_from_user(0, 0.010f);   // 10 m
        set_stripetype_on(0, 1);
        QueueInit(get_csv_queue(), "CSV Queue");
        QueueInit(get_rpm_queue(), "RPM Queue");
        averaged_retro(0) = {};
        log_start = log_text().size();
    }
    void TearDown() override {
        reset_data_recording_for_test();
        gps_reset_records();
        data_update_interval();
    }

    std::string log_text() {
        test_support::flush_log();
        return test_support::read_file(box + "/home/debian/templogfile");
    }
    // Lines logged since the test's start (or the last mark).
    std::string new_log() { return log_text().substr(log_start); }
    void mark_log() { log_start = log_text().size(); }

    // One sampler cycle, 2 ms later than the last.
    void cycle() {
        fake.now = timespec_add(fake.now, timespec{0, 2000000});
        data_record_cycle(fake.now);
    }
    void drive_to(double odo, double step = 1.0) {
        while (fake.odo + step <= odo + 1e-4f) {
            fake.odo += step;
            cycle();
        }
    }

    std::string box;
    size_t log_start = 0;
};

}  // namespace rec_test

// The recording state machine and the sampler, with a faked instrument.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>
#include <unistd.h>

#include "core/common.h"
#include "core/sys_message.h"
#include "core/usb.h"
#include "odometer_streams.h"
#include "platform/host.h"
#include "recording_fixture.h"

using namespace rec_test;

namespace {

enum class From { stopped, paused_from_stopped, active, paused_from_active };

struct transition_case_t {
    const char* legend;
    From from;
    int request;
    // conditions at the request
    int usb, scanners, lasers;
    float free_mb;
    uint32_t simulate;
    bool auto_pause_on;
    int maxtime;
    // expected
    int state, requested;
    std::vector<int> lasers_calls, video_calls;
    const char* records;    // summary() of what was queued
    const char* messages;   // system messages in order, "P:text;" (P priority)
};

const transition_case_t kTransitions[] = {
    {"start", From::stopped, 2, 1, 1, 1, 1000, 0, false, 0, 2, 2, {1}, {1}, "H R0", ""},
    {"start without stick", From::stopped, 2, 0, 1, 1, 1000, 0, false, 0, 0, 0, {}, {}, "",
     "2:Unable to Start Data Collection, No USB Drive Present;"},
    {"start on a full stick", From::stopped, 2, 1, 1, 1, 0.05f, 0, false, 0, 0, 0, {}, {}, "",
     "2:Collection Stopped, No Memory Available;"},
    {"start, scanners not ready", From::stopped, 2, 1, 0, 1, 1000, 0, false, 0, 0, 0, {}, {}, "",
     "2:Unable to Start Data Collection, Scanners not Ready;"},
    {"start, scanners not ready, data simulated", From::stopped, 2, 1, 0, 0, 1000, 1, false, 0, 2, 2, {1}, {1},
     "H R0", ""},
    {"start, laser fault", From::stopped, 2, 1, 1, 0, 1000, 0, false, 0, 0, 0, {}, {}, "",
     "2:Unable to Start Data Collection due to Laser Fault;"},
    {"start, stick checked before scanners", From::stopped, 2, 0, 0, 0, 1000, 0, false, 0, 0, 0, {}, {}, "",
     "2:Unable to Start Data Collection, No USB Drive Present;"},
    {"start with a time interval: a time record at once", From::stopped, 2, 1, 1, 1, 1000, 0, false, 5, 2, 2,
     {1}, {1}, "H R0 R1",
     "1:Data Save Time Interval is not Zero;0:Data Recording Started;"},
    {"start with an auto-pause button on", From::stopped, 2, 1, 1, 1, 1000, 0, true, 0, 0, 0, {}, {}, "", ""},
    {"pause", From::active, 1, 1, 1, 1, 1000, 0, false, 0, 1, 1, {1}, {}, "R1", ""},
    {"pause, scanners fail: files finished, lasers off", From::active, 1, 1, 0, 1, 1000, 0, false, 0, 0, 0,
     {1, 0}, {0}, "R1 C", "2:Error, Scanners not Ready;"},
    {"pause from stopped opens no files", From::stopped, 1, 1, 1, 1, 1000, 0, false, 0, 1, 1, {1}, {}, "", ""},
    {"pause from stopped, scanners fail: lasers off", From::stopped, 1, 1, 0, 1, 1000, 0, false, 0, 0, 0, {1, 0},
     {}, "", "2:Error, Scanners not Ready;"},
    {"resume", From::paused_from_active, 2, 1, 1, 1, 1000, 0, false, 0, 2, 2, {}, {}, "R2", ""},
    {"resume without stick: files finished, lasers off", From::paused_from_active, 2, 0, 1, 1, 1000, 0, false, 0,
     0, 0, {0}, {0}, "R2 C", "2:Unable to Start Data Collection, No USB Drive Present;"},
    {"resume with an auto-pause button on", From::paused_from_active, 2, 1, 1, 1, 1000, 0, true, 0, 1, 1, {}, {},
     "R(Road Condition Start[Data Paused])", ""},
    {"resume of a pause from stopped starts new files", From::paused_from_stopped, 2, 1, 1, 1, 1000, 0, false, 0,
     2, 2, {1}, {1}, "H R0", ""},
    {"stop", From::active, 0, 1, 1, 1, 1000, 0, false, 0, 0, 0, {0}, {0}, "R1 C", ""},
    {"stop a pause", From::paused_from_active, 0, 1, 1, 1, 1000, 0, false, 0, 0, 0, {0}, {0}, "R2 C", ""},
    {"stop when stopped", From::stopped, 0, 1, 1, 1, 1000, 0, false, 0, 0, 0, {}, {}, "", ""},
    {"unknown request 3", From::active, 3, 1, 1, 1, 1000, 0, false, 0, 2, 2, {}, {}, "", ""},
    {"unknown request -1", From::stopped, -1, 1, 1, 1, 1000, 0, false, 0, 0, 0, {}, {}, "", ""},
};

std::string messages_in(const std::string& log) {
    std::string out;
    static const char* const kinds[] = {"System Message Information Issued: ", "System Message Warning Issued: ",
                                        "System Message Error Issued: "};
    size_t pos = 0;
    for (;;) {
        size_t best = std::string::npos;
        int prio = -1;
        for (int p = 0; p < 3; ++p) {
            size_t at = log.find(kinds[p], pos);
            if (at < best) best = at, prio = p;
        }
        if (best == std::string::npos) break;
        size_t start = best + strlen(kinds[prio]);
        size_t end = log.find('\n', start);
        out += std::to_string(prio) + ":" + log.substr(start, end - start) + ";";
        pos = end;
    }
    return out;
}

class RecordingStateMachine : public RecordingFixture {};

TEST_F(RecordingStateMachine, TransitionsChecksAndMessages) {
    for (const transition_case_t& c : kTransitions) {
        SCOPED_TRACE(c.legend);
        TearDown();
        SetUp();
        switch (c.from) {
            case From::stopped: break;
            case From::paused_from_stopped: set_data_recording_state(1); break;
            case From::active: set_data_recording_state(2); break;
            case From::paused_from_active:
                set_data_recording_state(2);
                set_data_recording_state(1);
                break;
        }
        drain();
        fake.laser_calls.clear();
        fake.video_calls.clear();
        fake.usb = c.usb;
        fake.scanners = c.scanners;
        fake.lasers = c.lasers;
        fake.free_mb = c.free_mb;
        fake.simulate = c.simulate;
        set_data_save_maxtime(c.maxtime);
        if (c.auto_pause_on) {
            set_road_condition_action(4, ROAD_CONDITION_ON_OFF_AUTO_PAUSE);
            set_road_condition(4, 1);
            // A button switched on while paused is reported by the sampler.
            if (c.from == From::paused_from_active) cycle();
        }
        mark_log();
        const int before = get_data_recording_state();
        request_data_recording_state(c.request);
        EXPECT_EQ(get_data_recording_state_for_UI(), c.request == before ? before : 3);
        cycle();
        EXPECT_EQ(get_data_recording_state(), c.state);
        EXPECT_EQ(get_data_recording_state_for_UI(), c.requested);
        EXPECT_EQ(fake.laser_calls, c.lasers_calls);
        EXPECT_EQ(fake.video_calls, c.video_calls);
        EXPECT_EQ(summary(drain()), c.records);
        const std::string log = new_log();
        EXPECT_EQ(messages_in(log), c.messages);
        const char* from_name = recording_state_toString(before);
        char line[160];
        snprintf(line, sizeof line, "set_data_recording_state() from %s to %s", from_name,
                 recording_state_toString(c.request));
        // The sampler runs a transition only for a request that differs.
        EXPECT_EQ(log.find(line) != std::string::npos, c.request != before) << log;
    }
}

// The direction flip as the positioning module makes it.
void gps_like_direction_flip() { gps_set_odometer_direction(0); }

class RecordingSampler : public RecordingFixture {
protected:
    void start() {
        set_data_recording_state(2);
        ASSERT_EQ(get_data_recording_state(), 2);
        drain();
    }
    // The GPS odometer itself under the recording, fed by NAV-ODO messages.
    static void use_the_gps_odometer() {
        recording_inputs_t in = fake_inputs();
        in.odometer_m = gps_get_odometer_meters;
        in.odometer_start_m = gps_get_odometer_start_m;
        in.reset_odometer = gps_reset_odometer;
        set_recording_inputs(in);
    }
    // The lines logged since the mark, once the log budget's second that
    // left lines out is over and its summary is written (waits at most 3 s).
    std::string log_once_the_budgets_second_is_over() {
        std::string log;
        for (int i = 0; i < 150 && !test_support::contains(log, "log lines of network clients left out"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            log = new_log();
        }
        return log;
    }
    // Record number and odometer column of every record queued.
    std::vector<std::string> records() {
        std::vector<std::string> out;
        for (const std::string& l : data_lines(drain())) {
            auto f = split(l);
            out.push_back(f[0] + "@" + f[1]);
        }
        return out;
    }
};

// A stop from another thread (the shutdown, the stick check) sets the state
// before it answers the request; a sampler cycle that comes in between (here
// while the stop switches the video off) must not start a new recording.
std::thread racing_sampler;

void video_off_with_a_sampler_cycle(int on) {
    if (on != 0 || racing_sampler.joinable()) return;
    static std::atomic<pid_t> tid;
    tid = 0;
    const struct timespec now = fake.now;
    racing_sampler = std::thread([now] {
        tid = gettid();
        data_record_cycle(now);
    });
    // Until the cycle waits for the stop to finish (asleep on the guard).
    const auto asleep = [] {
        if (tid == 0) return false;
        const std::string stat = test_support::read_file("/proc/self/task/" + std::to_string(tid.load()) + "/stat");
        const size_t paren = stat.rfind(')');
        return paren != std::string::npos && stat.compare(paren + 1, 3, " S ") == 0;
    };
    for (int i = 0; i < 500 && !asleep(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST_F(RecordingSampler, AStopFromAnotherThreadIsNotUndoneByTheSampler) {
    start();
    recording_inputs_t in = fake_inputs();
    in.video_recording = video_off_with_a_sampler_cycle;
    set_recording_inputs(in);
    set_data_recording_state(0);
    ASSERT_TRUE(racing_sampler.joinable());
    racing_sampler.join();
    EXPECT_EQ(get_data_recording_state(), 0);
    EXPECT_EQ(get_data_recording_state_for_UI(), 0);
    EXPECT_EQ(summary(drain()), "R1 C");   // the stop's record and close, no new file
}

TEST_F(RecordingSampler, OneRecordPerDistanceInterval) {
    start();
    drive_to(100.0f, 0.5f);
    EXPECT_EQ(records(), (std::vector<std::string>{"1@0.010", "2@0.020", "3@0.030", "4@0.040", "5@0.050",
                                                    "6@0.060", "7@0.070", "8@0.080", "9@0.090", "10@0.100"}));
    set_data_recording_state(0);
    EXPECT_EQ(summary(drain()), "R11 C");
}

// However far the odometer moved since the last record (a drive through a
// receiver's silence, an hour's stand and then 2 km), each following cycle
// writes one record at the next due point, one per interval, until the
// odometer is caught up.
TEST_F(RecordingSampler, ADriveIsCaughtUpOneRecordPerCycleHoweverFar) {
    struct {
        const char* legend;
        int wait_ms;   // after the first record, before the odometer reads `odo`
        float odo;
    } cases[] = {
        {"35 m at once", 0, 35},
        {"200 intervals after an hour's stand", 3600 * 1000, 2010},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        fake = fake_instrument_t{};
        set_recording_inputs(fake_inputs());
        start();
        mark_log();
        drive_to(10.0f);
        ASSERT_EQ(records(), std::vector<std::string>{"1@0.010"});
        fake.now = timespec_add(fake.now, timespec{c.wait_ms / 1000, (c.wait_ms % 1000) * 1000000L});
        fake.odo = c.odo;
        for (int due = 20, n = 2;; due += 10, ++n) {
            cycle();
            char want[32];
            snprintf(want, sizeof want, "%d@%.3f", n, due / 1000.0);
            if (due > c.odo) {
                EXPECT_TRUE(records().empty()) << "caught up at " << due - 10;
                break;
            }
            ASSERT_EQ(records(), std::vector<std::string>{want}) << "one record a cycle";
        }
        set_data_recording_state(0);
        drain();
    }
    // A line for each record of a catch-up, under the log budget: the rest
    // are counted once the budget's second is over.
    const std::string log = log_once_the_budgets_second_is_over();
    EXPECT_NE(log.find("GPS Warning! We moved a long way!  Next odometer to write is set at 0.020000, current "
                       "odometer is 2.010000"),
              std::string::npos) << log;
    EXPECT_LT(count_of(log, "GPS Warning! We moved a long way!"), 100u) << "not one a record";
    EXPECT_TRUE(test_support::contains(log, "log lines of network clients left out in the last second")) << log;
}

using odo_streams::nav_odo;

// The GPS odometer itself under the recording: a start it cannot carry is
// refused and a receiver's jump is re-based where it comes in, so the
// odometer stays a number that counts the road. The rule the records
// follow: one per 100 m the odometer counts, the n-th at the start (GSTR
// when it was taken, else 0) plus n times 100 m. The odometer counts the
// road driven, less the one step that jumped (it continues from its value).
// A drive of 1004 m at 20 m/s, a record every 100 m, a NAV-ODO every 0.2 s.
TEST_F(RecordingSampler, OdometerValuesTheRecordingCannotCarry) {
    const double no_start = -1.0;   // GSTR not set
    struct {
        const char* legend;
        double gstr_km;
        bool refused;
        uint32_t jump_m;   // added to the receiver's distance from 500 m on
    } cases[] = {
        {"GSTR 1e13 km: refused", 1e13, true, 0},
        {"GSTR 1e308 km, infinite in metres: refused", 1e308, true, 0},
        {"GSTR infinite: refused", std::numeric_limits<double>::infinity(), true, 0},
        {"GSTR not a number: refused", std::nan(""), true, 0},
        {"GSTR -0.25 km: counts from there", -0.25, false, 0},
        {"receiver's distance jumps by 4e9 m", no_start, false, 4000000000u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        gps_reset_records();
        fake = fake_instrument_t{};
        use_the_gps_odometer();
        set_data_save_interval_from_user(0, 0.1f);
        mark_log();
        if (c.gstr_km != no_start) gps_set_odometer_start_from_user(c.gstr_km);
        ubx_message_t m = nav_odo(0, 0);
        gps_process_message(&m, 0.0);
        start();
        for (uint32_t k = 1; k <= 251; ++k) {
            m = nav_odo(4 * k + (k > 125 ? c.jump_m : 0), 200 * k);
            gps_process_message(&m, 0.2 * k);
            for (int i = 0; i < 100; ++i) cycle();
        }
        const double start_m = c.gstr_km == no_start || c.refused ? 0.0 : c.gstr_km * 1000.0;
        const double counted_m = 251 * 4 - (c.jump_m != 0 ? 4 : 0);
        std::vector<std::string> want;
        for (int n = 1; n * 100 <= counted_m; ++n) {
            char record[32];
            snprintf(record, sizeof record, "%d@%.3f", n, (start_m + 100.0 * n) / 1000.0);
            want.push_back(record);
        }
        EXPECT_EQ(records(), want);
        EXPECT_NEAR(gps_get_odometer_meters(), start_m + counted_m, 1e-6);
        const std::string log = new_log();
        EXPECT_EQ(count_of(log, "gps_set_odometer_start_from_user("), c.refused ? 1u : 0u) << log;
        EXPECT_EQ(count_of(log, "GPS receiver odometer jumped"), c.jump_m != 0 ? 1u : 0u) << log;
        EXPECT_EQ(count_of(log, "GPS Warning!"), 0u) << log;   // the recording sees a drive
        set_data_recording_state(0);
        drain();
    }
}

// Far up the odometer's scale, up to the limit GSTR takes, every metre
// still counts: with a record each metre (or thousandth of a mile), each
// record carries its own odometer, 1,500 of them from the start.
TEST_F(RecordingSampler, FarUpTheScaleEachRecordKeepsItsMetre) {
    struct {
        const char* legend;
        uint32_t units;
        const char* start;   // GSTR, in the unit's thousandths as the column shows them
        int64_t start_thousandths;
    } cases[] = {
        {"16776.9 km", 0, "16776.9", 16776900},
        {"9,007,199,254,000 km, near the limit", 0, "9007199254000", 9007199254000000},
        {"-9,007,199,254,740 km, near the limit the other way", 0, "-9007199254740", -9007199254740000},
        {"16776.9 mi", 1, "16776.9", 16776900},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        gps_reset_records();
        set_unit_type(c.units, 0);
        use_the_gps_odometer();
        set_data_save_interval_from_user(0, 0.001f);   // a thousandth of the unit
        gps_set_odometer_start_from_user(std::stod(c.start));
        ubx_message_t m = nav_odo(0, 0);
        gps_process_message(&m, 0.0);
        start();
        std::vector<std::string> got;
        for (uint32_t k = 1; k <= (c.units == 0 ? 1500u : 2415u); ++k) {
            m = nav_odo(k, 200 * k);   // 5 m/s
            gps_process_message(&m, 0.2 * k);
            for (int i = 0; i < 3; ++i) cycle();
            for (const std::string& r : records()) got.push_back(r);
        }
        ASSERT_EQ(got.size(), 1500u);
        for (size_t n = 1; n <= got.size(); ++n) {
            const int64_t t = c.start_thousandths + static_cast<int64_t>(n);
            const int64_t a = t < 0 ? -t : t;
            char want[48];
            snprintf(want, sizeof want, "%zu@%s%lld.%03lld", n, t < 0 ? "-" : "", static_cast<long long>(a / 1000),
                     static_cast<long long>(a % 1000));
            ASSERT_EQ(got[n - 1], want);
        }
        set_data_recording_state(0);
        drain();
    }
    set_unit_type(0, 0);
}

// The top speed itself is recorded, as the odometer's bound allows it: 60 s
// at 89.999, 90 and 90.001 m/s (the receiver's speed in whole mm/s) with a
// record every 100 m.
TEST_F(RecordingSampler, TheTopSpeedItselfIsRecorded) {
    struct {
        const char* legend;
        int32_t speed_mm_s;
        size_t records;
    } cases[] = {
        {"89.999 m/s", 89999, 53},
        {"90 m/s", 90000, 54},
        {"90.001 m/s: above the top speed", 90001, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        gps_reset_records();
        fake = fake_instrument_t{};
        use_the_gps_odometer();
        recording_inputs_t in = recording_inputs();
        in.speed_m_per_s = gps_get_currentspeed_m_per_s;
        set_recording_inputs(in);
        set_data_save_interval_from_user(0, 0.1f);
        mark_log();
        auto send = [&](int k) {
            const uint32_t itow = 200u * static_cast<uint32_t>(k);
            ubx_message_t m = odo_streams::nav_pvt(c.speed_mm_s, itow);
            gps_process_message(&m, 0.2 * k);
            m = nav_odo(static_cast<uint32_t>(static_cast<int64_t>(c.speed_mm_s) * itow / 1000000), itow);
            gps_process_message(&m, 0.2 * k);
        };
        send(0);
        start();
        std::vector<std::string> got;
        for (int k = 1; k <= 300; ++k) {
            send(k);
            for (int i = 0; i < 100; ++i) cycle();
            for (const std::string& r : records()) got.push_back(r);
        }
        std::vector<std::string> want;
        for (size_t n = 1; n <= c.records; ++n) {
            char record[32];
            snprintf(record, sizeof record, "%zu@%.3f", n, static_cast<double>(n) / 10.0);
            want.push_back(record);
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(count_of(new_log(), "GPS error! Hi Speed!") > 0, c.records == 0) << new_log();
        set_data_recording_state(0);
        drain();
    }
    // The lines above the top speed came under the log budget: the next
    // test starts once its second is over.
    const std::string log = log_once_the_budgets_second_is_over();
    EXPECT_TRUE(test_support::contains(log, "log lines of network clients left out in the last second")) << log;
}

TEST_F(RecordingSampler, BackwardJumpRebasesTheNextRecord) {
    // A replayed route starting over, a change of position source or a
    // receiver reset: the odometer falls back by far more than an interval.
    start();
    drive_to(50.0f);
    ASSERT_EQ(records().size(), 5u);
    fake.odo = 5.0f;
    for (int i = 0; i < 100; ++i) cycle();
    EXPECT_TRUE(records().empty()) << "no record while the odometer is behind the due point";
    EXPECT_NE(new_log().find("Odometer went back"), std::string::npos);
    drive_to(26.0f);
    EXPECT_EQ(records(), (std::vector<std::string>{"6@0.015", "7@0.025"}));
}

TEST_F(RecordingSampler, DirectionChangeDuringARecordingKeepsTheSpacing) {
    start();
    drive_to(20.0f);
    records();
    // The direction setting applies to the odometer at its next reset: the
    // interval turns negative at once, the odometer still counts up.
    gps_like_direction_flip();
    ASSERT_LT(get_data_save_interval_m(), 0.0f);
    drive_to(60.0f);
    EXPECT_EQ(records(), (std::vector<std::string>{"3@0.030", "4@0.040", "5@0.050", "6@0.060"}));
}

TEST_F(RecordingSampler, ANewIntervalTakesEffectFromTheOdometerReached) {
    struct {
        const char* legend;
        float interval_km;
        float drive_to;
        std::vector<std::string> after;
    } cases[] = {
        {"shorter: due one new interval past 18 m, never at the old 20 m", 0.001f, 22.0f,
         {"2@0.019", "3@0.020", "4@0.021", "5@0.022"}},
        {"longer: the old due point at 20 m is dropped too", 0.025f, 50.0f, {"2@0.043"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        set_data_save_interval_from_user(0, 0.010f);
        fake = fake_instrument_t{};
        set_recording_inputs(fake_inputs());
        start();
        drive_to(18.0f);
        EXPECT_EQ(records(), std::vector<std::string>{"1@0.010"});
        set_data_save_interval_from_user(0, c.interval_km);
        cycle();   // the sampler's next cycle, still at 18 m
        drive_to(c.drive_to);
        EXPECT_EQ(records(), c.after);
        set_data_recording_state(0);
        drain();
    }
}

TEST_F(RecordingSampler, HighSpeedWritesNoRecordAndLogsOncePerDuePoint) {
    start();
    fake.speed = 95.0f;
    drive_to(15.0f);
    for (int i = 0; i < 20; ++i) cycle();
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(count_of(new_log(), "GPS error! Hi Speed!"), 1u);
    fake.speed = 90.0f;   // not above the limit
    drive_to(30.0f);
    EXPECT_EQ(records(), (std::vector<std::string>{"1@0.010", "2@0.020", "3@0.030"}));
}

TEST_F(RecordingSampler, TimeIntervalAddsRecordsAtTheTimeAndAtEachDistance) {
    set_data_save_maxtime(2);
    start();
    fake.odo = 3.0f;
    cycle();   // seconds since the last time record (or boot): one at once
    EXPECT_EQ(records(), (std::vector<std::string>{"1@0.003"}));   // the odometer reached
    for (int i = 0; i < 10; ++i) cycle();
    EXPECT_TRUE(records().empty());
    fake.now.tv_sec += 2;
    cycle();
    EXPECT_EQ(records(), (std::vector<std::string>{"2@0.003"}));
    drive_to(12.0f);
    EXPECT_TRUE(records().empty());   // the next by distance is due an interval on from it
    drive_to(13.0f);
    EXPECT_EQ(records(), (std::vector<std::string>{"3@0.013"}));
}

// Random drives of the GPS odometer (receivers read late, silences, jumps,
// times of week that lie) under a recording by distance and by time: no
// record stands ahead of the odometer when it is written, and the column
// never goes back.
TEST_F(RecordingSampler, NoRecordStandsAheadOfTheOdometer) {
    use_the_gps_odometer();
    for (uint64_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        odo_streams::generator_t gen(seed);
        const odo_streams::stream_t s = gen.make(false);
        gps_reset_records();
        set_data_save_interval_from_user(0, seed % 2 == 0 ? 0.1f : 0.005f);
        set_data_save_maxtime(seed % 4 < 2 ? 2 : 0);
        fake.now = timespec_from_double(s.msgs.front().taken_s);
        double newest = -1e300;
        size_t ahead = 0;
        size_t back = 0;
        auto look = [&] {
            const double odo_km = gps_get_odometer_meters() / 1000.0;
            for (const std::string& r : records()) {
                const double km = std::stod(r.substr(r.find('@') + 1));
                if (km > odo_km + 0.0005) ++ahead;
                if (km < newest) ++back;
                newest = km;
            }
        };
        for (size_t i = 0; i < s.msgs.size(); ++i) {
            ubx_message_t m = nav_odo(s.msgs[i].distance_m, s.msgs[i].itow_ms);
            gps_process_message(&m, s.msgs[i].taken_s);
            if (i == 0) start();
            const double next = i + 1 < s.msgs.size() ? s.msgs[i + 1].taken_s : s.msgs[i].taken_s + 1.0;
            for (int c = 0; c < 10; ++c) {
                fake.now = timespec_from_double(s.msgs[i].taken_s + (next - s.msgs[i].taken_s) * c / 10.0);
                data_record_cycle(fake.now);
                look();
            }
        }
        set_data_recording_state(0);
        look();
        EXPECT_EQ(ahead, 0u) << "records ahead of the odometer";
        EXPECT_EQ(back, 0u) << "records behind the one before";
        drain();
    }
    set_data_save_maxtime(0);
}

TEST_F(RecordingSampler, ButtonsWriteTheirRecords) {
    set_road_condition_action(1, ROAD_CONDITION_ON_OFF);
    set_road_condition_action(2, ROAD_CONDITION_MOMENTARY);
    set_road_condition_action(3, ROAD_CONDITION_MOMENTARY_SUMMARY);
    set_road_condition_action(5, ROAD_CONDITION_ON_OFF_AUTO_PAUSE);
    start();
    averaged_retro(0).valid_scans[0] = 4;

    // Two buttons in one cycle: two records, lower index first.
    set_road_condition(2, 1);
    set_road_condition(1, 1);
    cycle();
    std::vector<std::string> lines = data_lines(drain());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(split(lines[0])[0], "(Road Condition Start)");
    EXPECT_EQ(split(lines[0])[10], "") << "no data with a road-condition start";
    EXPECT_EQ(split(lines[1])[0], "(Data Flag)");
    EXPECT_EQ(split(lines[1])[34], "21");

    // A button switched while another one's record is being written gets
    // a record of its own in the next cycle.
    set_road_condition(6, 1);
    fake.while_formatting = [] {
        fake.while_formatting = nullptr;
        set_road_condition(1, 0);
    };
    cycle();
    cycle();
    lines = data_lines(drain());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(split(lines[0])[0], "(Road Condition Start)");
    EXPECT_EQ(split(lines[1])[0], "(Road Condition End)");
    set_road_condition(6, 0);
    set_road_condition(1, 1);
    cycle();
    EXPECT_EQ(data_lines(drain()).size(), 2u);

    // The momentary button goes off by itself after a second, without a record.
    fake.now.tv_sec += 1;
    cycle();
    EXPECT_TRUE(data_lines(drain()).empty());
    fake.now.tv_nsec += 10000000;
    cycle();
    EXPECT_EQ(get_road_condition(2), 0u);
    EXPECT_TRUE(data_lines(drain()).empty());
    EXPECT_EQ(count_of(new_log(), "Button Off"), 1u);

    // A data-summary flag carries the interval's data while active.
    set_road_condition(3, 1);
    cycle();
    lines = data_lines(drain());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(split(lines[0])[10], "4");

    // On and off within one cycle: nothing.
    set_road_condition(7, 1);
    set_road_condition(7, 0);
    cycle();
    EXPECT_TRUE(data_lines(drain()).empty());

    // The auto-pause button pauses and resumes.
    set_road_condition(5, 1);
    cycle();
    cycle();
    EXPECT_EQ(get_data_recording_state(), 1);
    set_road_condition(5, 0);
    cycle();
    cycle();
    EXPECT_EQ(get_data_recording_state(), 2);
    EXPECT_EQ(summary(drain()), "R(Road Condition Start[Data Paused]) R1 R(Road Condition End[Data Resumed]) R2");

    // A stop ends the buttons still on with a record each.
    set_data_recording_state(0);
    EXPECT_EQ(summary(drain()), "R3 R(Road Condition End) R C");
    EXPECT_EQ(get_road_condition(1), 0u);
}

TEST_F(RecordingSampler, StripChartNeedsActiveAndValidScansAndHolds450) {
    start();
    drive_to(30.0f);
    EXPECT_TRUE(get_strip_chart_points().empty()) << "no valid scan";
    averaged_retro(0).valid_scans[0] = 3;
    averaged_retro(0).mean_retro[0] = 42.0f;
    for (int i = 0; i < 460; ++i) {
        averaged_retro(0).valid_scans[0] = 3;   // each record resets the statistics
        pushStripChartDataPoint();
    }
    auto points = get_strip_chart_points();
    EXPECT_EQ(points.size(), 450u);
    EXPECT_FLOAT_EQ(points[0].left, 42.0f);
    EXPECT_NE(std::string(get_strip_chart_info()).find("num_point_in_strip_chart: 450 / 450\r\n"), std::string::npos);
    clearStripChartDataPoints();
    // The distance trigger adds a point every strip-chart step (1 m here).
    averaged_retro(0).valid_scans[0] = 3;
    drive_to(40.0f);
    EXPECT_EQ(get_strip_chart_points().size(), 1u);
    EXPECT_FLOAT_EQ(get_strip_chart_points()[0].odometer, 0.040f);
    set_data_recording_state(1);
    averaged_retro(0).valid_scans[0] = 3;
    pushStripChartDataPoint();
    EXPECT_EQ(get_strip_chart_points().size(), 1u) << "no point while paused";
}

TEST_F(RecordingSampler, FullStickStopsTheRecording) {
    start();
    drive_to(20.0f);
    drain();
    fake.free_mb = 0.05f;
    cycle();
    EXPECT_EQ(get_data_recording_state(), 0);
    EXPECT_EQ(summary(drain()), "R3 C");
    EXPECT_EQ(fake.laser_calls.back(), 0);
    EXPECT_NE(new_log().find("System Message Error Issued: Collection Stopped, No Memory Available"), std::string::npos);
}

// A record the writer could not put on the stick: the stick is asked at
// once, and the stop names a pulled stick as the stick check does, not as a
// stick that refuses writes. The writer writes on the simulated stick; the
// recording's own view of the stick is the fake's.
TEST_F(RecordingSampler, AFailedWriteAsksTheStickBeforeSayingWhy) {
    struct failed_write_case_t {
        const char* legend;
        int paused;            // the recording is paused when the write fails
        bool pulled;           // the stick is pulled (else its data folder is refused)
        bool check_stops;      // the stick check stops the recording itself, with its message
        int priority;          // the one message posted
        const char* message;
    };
    const failed_write_case_t cases[] = {
        {"stick still in: it refuses writes", 0, false, false, 2, "Collection Stopped, USB Drive Cannot Be Written"},
        {"stick pulled: the stick check stops it", 0, true, true, 1, "Collection Stopped, No USB Drive Present"},
        {"stick pulled during a pause", 1, true, false, 1, "Collection Stopped, No USB Drive Present"},
    };
    const std::string data_folder = box + "/sim/usb/Vantorel_Data";
    for (const failed_write_case_t& c : cases) {
        SCOPED_TRACE(c.legend);
        mkdir((box + "/sim/usb").c_str(), 0755);
        check_usb_drive();
        ASSERT_EQ(get_usb_connected(), 1);
        reset_data_recording_for_test();
        fake = fake_instrument_t{};
        set_recording_inputs(fake_inputs());
        take_data_write_error();
        start();
        if (c.paused) set_data_recording_state(1);
        if (c.pulled) {
            host_set_stick_pulled(true);
        } else {
            ASSERT_EQ(rename(data_folder.c_str(), (data_folder + ".away").c_str()), 0);
            test_support::write_file(data_folder, "");
        }
        drive_to(fake.odo + 25.0f);
        ASSERT_GT(QueueLength(get_csv_queue()), 0);
        data_write_cycle();
        fake.on_usb_check = [&c] {
            fake.usb = c.pulled ? 0 : 1;
            if (c.check_stops) {
                set_data_recording_state(0);
                set_sys_message("Collection Stopped, No USB Drive Present", SYS_MSG_WARNING);
            }
        };
        auto message = [](int age) {
            char text[256];
            get_sys_message(text, sizeof text, age);
            return std::string(text);
        };
        const std::string before = message(0);
        cycle();
        EXPECT_EQ(fake.usb_checks, 1);
        EXPECT_EQ(get_data_recording_state(), 0);
        EXPECT_TRUE(message(0).ends_with(c.message)) << message(0);
        EXPECT_EQ(get_sys_message_priority(0), c.priority);
        EXPECT_EQ(message(1), before);
        cycle();   // reported once
        EXPECT_EQ(fake.usb_checks, 1);

        host_set_stick_pulled(false);
        if (!c.pulled) {
            remove(data_folder.c_str());
            rename((data_folder + ".away").c_str(), data_folder.c_str());
        }
        drain();
    }
}

TEST_F(RecordingSampler, ShutdownWritesTheFinalRecordsAndStopsBothThreads) {
    start();
    drive_to(10.0f);
    drain();
    recording_set_shutitdown(0);
    shutdown_data_recording();
    EXPECT_EQ(summary(drain()), "R2 C");
    EXPECT_EQ(recording_shutitdown(), 1);
    recording_set_shutitdown(0);
}

}  // namespace

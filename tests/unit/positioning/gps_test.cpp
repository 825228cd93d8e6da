// The GPS record: parsers, odometer, system clock, time zone, settings file
// and the position texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "core/common.h"
#include "platform/host.h"
#include "positioning/gps.h"
#include "positioning/gps_sim.h"
#include "positioning/gps_test_seams.h"
#include "positioning/gps_values.h"
#include "positioning/ubx.h"
#include "odometer_streams.h"
#include "test_support.h"

namespace {

void put4(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

ubx_message_t message(uint8_t cls, uint8_t id, int32_t length) {
    ubx_message_t m{};
    m.sync1 = 0xB5;
    m.sync2 = 0x62;
    m.msg_class = cls;
    m.msg_id = id;
    m.length = length;
    return m;
}

struct pvt_in {
    int year = 2024, month = 3, day = 5, hour = 14, minute = 7, second = 9;
    uint8_t valid = 0x37;
    uint8_t fix = 3;
    int32_t lat_e7 = 453456789, lon_e7 = -1171129260, hmsl_mm = 15600;
    int32_t gspeed_mm_s = 13889;
    uint32_t hacc_mm = 1234;
    uint8_t num_sv = 11;
};

// Date, time and validity flags at the same offsets in NAV-PVT and HNR-PVT.
void put_time_header(uint8_t* p, const pvt_in& v) {
    p[4] = static_cast<uint8_t>(v.year);
    p[5] = static_cast<uint8_t>(v.year >> 8);
    p[6] = static_cast<uint8_t>(v.month);
    p[7] = static_cast<uint8_t>(v.day);
    p[8] = static_cast<uint8_t>(v.hour);
    p[9] = static_cast<uint8_t>(v.minute);
    p[10] = static_cast<uint8_t>(v.second);
    p[11] = v.valid;
}

ubx_message_t nav_pvt(const pvt_in& v) {
    ubx_message_t m = message(0x01, 0x07, 92);
    uint8_t* p = m.payload;
    put_time_header(p, v);
    p[20] = v.fix;
    p[21] = 0x01;
    p[23] = v.num_sv;
    put4(p + 24, static_cast<uint32_t>(v.lon_e7));
    put4(p + 28, static_cast<uint32_t>(v.lat_e7));
    put4(p + 36, static_cast<uint32_t>(v.hmsl_mm));
    put4(p + 40, v.hacc_mm);
    put4(p + 60, static_cast<uint32_t>(v.gspeed_mm_s));
    return m;
}

ubx_message_t hnr_pvt(const pvt_in& v) {
    ubx_message_t m = message(0x28, 0x00, 72);
    uint8_t* p = m.payload;
    put_time_header(p, v);
    p[16] = v.fix;
    put4(p + 20, static_cast<uint32_t>(v.lon_e7));
    put4(p + 24, static_cast<uint32_t>(v.lat_e7));
    put4(p + 32, static_cast<uint32_t>(v.hmsl_mm));
    put4(p + 36, static_cast<uint32_t>(v.gspeed_mm_s));
    put4(p + 52, v.hacc_mm);
    return m;
}

ubx_message_t nav_odo(uint32_t distance_m, uint32_t itow_ms = 0) {
    ubx_message_t m = message(0x01, 0x09, 20);
    put4(m.payload + 4, itow_ms);
    put4(m.payload + 8, distance_m);
    put4(m.payload + 16, 2);
    return m;
}

ubx_message_t nav_sat(int count, int used) {
    ubx_message_t m = message(0x01, 0x35, 8 + 12 * count);
    put4(m.payload, 0x1234);
    m.payload[4] = 1;
    m.payload[5] = static_cast<uint8_t>(count);
    for (int i = 0; i < count; ++i) {
        uint8_t* s = m.payload + 8 + 12 * i;
        s[0] = static_cast<uint8_t>(i % 8);
        s[1] = static_cast<uint8_t>(i + 1);
        s[2] = 40;
        s[3] = static_cast<uint8_t>(i == 0 ? -5 : 30);
        s[4] = 0x2C;
        s[5] = 0x01;  // azimuth 300
        put4(s + 8, i < used ? 0x1C : 0x04);
    }
    return m;
}

class Gps : public ::testing::Test {
protected:
    void SetUp() override {
        test_support::flush_log();  // earlier lines go to the earlier sandbox
        dir_ = test_support::make_sandbox();
        mkdir((dir_ + "/home/debian/config_files").c_str(), 0700);
        gps_reset_records();
        // The user's units as the measurement settings give them: metric
        // until a test asks for English.
        unit_type = 0;
        gps_hooks_t h = gps_hooks();
        h.unit_type = [] { return unit_type; };
        h.speed_units = [] { return unit_type == 1 ? "mph" : "km/h"; };
        set_gps_hooks(h);
    }
    static inline uint32_t unit_type = 0;   // 0 metric, 1 English
    std::string commands() { return test_support::read_file(dir_ + "/sim/commands.log"); }
    std::string settings() { return test_support::read_file(dir_ + "/home/debian/config_files/gps_settings.txt"); }
    std::string log() {
        test_support::flush_log();
        return test_support::read_file(dir_ + "/home/debian/templogfile");
    }
    static size_t count(const std::string& s, const std::string& what) {
        size_t n = 0;
        for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
        return n;
    }
    std::string dir_;
};

// ---- odometer -----------------------------------------------------------------------

TEST(GpsOdometer, Table) {
    struct {
        const char* legend;
        double start_at_reset, distance_at_reset, distance, prev;
        int direction;
        float speed;
        int32_t ms;
        int est;
        float want;
    } cases[] = {
        {"before any NAV-ODO", 0, 0, 0, 0, 1, 10, 500, 1, 0},
        {"counts up from the start value", 1500, 100, 350, 340, 1, 0, 0, 0, 1750},
        {"counts down with any other direction", 1500, 100, 350, 340, 0, 0, 0, 0, 1250},
        {"estimate fills in between updates", 0, 0, 100, 94, 1, 30, 100, 1, 103},
        {"estimate is capped at the last step", 0, 0, 100, 94, 1, 30, 1000, 1, 106},
        {"estimate is 0 when the distance did not change", 0, 0, 100, 100, 1, 30, 100, 1, 100},
        {"estimate counts down too", 200, 0, 100, 94, 2, 30, 100, 1, 97},
        {"estimate off", 0, 0, 100, 94, 1, 30, 100, 0, 100},
    };
    for (const auto& c : cases) {
        gps_data_t d{};
        d.odo_start_at_reset_m = c.start_at_reset;
        d.odo_distance_at_reset_m = c.distance_at_reset;
        d.odo_distance_m = c.distance;
        d.odo_distance_prev_m = c.prev;
        d.odo_direction_at_reset = c.direction;
        d.ground_speed = c.speed;
        EXPECT_NEAR(gps_odometer_from(d, c.ms, c.est), c.want, 1e-4) << c.legend;
    }
    gps_data_t d{};
    d.ground_speed = 30;
    d.odo_distance_m = 100;
    d.odo_distance_prev_m = 94;
    EXPECT_FLOAT_EQ(gps_estimate_from(d, 1000, 0), 30.0f);  // uncapped
    EXPECT_FLOAT_EQ(gps_estimate_from(d, -5, 1), 0.0f);
}

TEST_F(Gps, OdometerStartsAtTheFirstNavOdoAndTakesStartAndDirectionAtReset) {
    EXPECT_EQ(gps_get_odometer_meters(), 0.0f);
    gps_set_odometer_start_m(1500.0f);
    // At 20 m/s: the times the messages came, in seconds.
    ubx_message_t m = nav_odo(1000);
    gps_process_message(&m, 0.0);  // the first NAV-ODO resets the odometer
    EXPECT_FLOAT_EQ(gps_get_odometer_meters(), 1500.0f);
    EXPECT_EQ(count(log(), "Successful GPS Odometer parse read"), 1u);
    m = nav_odo(1250, 12500);
    gps_process_message(&m, 12.5);
    EXPECT_FLOAT_EQ(gps_get_odometer_meters(), 1750.0f);

    gps_set_odometer_direction(0);
    gps_set_odometer_start_m(0.0f);
    EXPECT_FLOAT_EQ(gps_get_odometer_meters(), 1750.0f);  // only at the next reset
    gps_reset_odometer();
    m = nav_odo(1300, 15000);
    gps_process_message(&m, 15.0);
    EXPECT_FLOAT_EQ(gps_get_odometer_meters(), -50.0f);
    EXPECT_EQ(count(log(), "Successful GPS Odometer parse read"), 1u);
    EXPECT_EQ(gps_get_msg_counters().odo, 3u);
}

// The odometer counts in double precision: a start it cannot carry to the
// metre (2^53 m either way) or that is no number is refused with a line, and
// the start stays; a negative start is a start like any other.
TEST_F(Gps, OdometerStartBeyondTheMetreIsRefused) {
    const double inf = std::numeric_limits<double>::infinity();
    struct {
        const char* legend;
        uint32_t units;
        double value;
        double want_m;   // 1500: refused, the start stays
    } cases[] = {
        {"metric", 0, 2.5, 2500.0},
        {"negative: the reference lies ahead", 0, -2.5, -2500.0},
        {"16776.9 km keeps its metre", 0, 16776.9, 16776900.0},
        {"just below 2^53 m", 0, 9007199254740.0, 9007199254740000.0},
        {"2^53 m", 0, 9007199254740.992, 1500.0},
        {"-1e13 km", 0, -1e13, 1500.0},
        {"1e300 km, infinite in metres", 0, 1e308, 1500.0},
        {"infinite", 0, inf, 1500.0},
        {"not a number", 0, std::nan(""), 1500.0},
        {"English, below the limit", 1, 5596828000000.0, 5596828000000.0 * 1609.34},
        {"English, above the limit", 1, 5596828100000.0, 1500.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        unit_type = 0;
        gps_set_odometer_start_m(1500.0f);
        const size_t refusals = count(log(), "gps_set_odometer_start_from_user(");
        unit_type = c.units;
        EXPECT_EQ(gps_set_odometer_start_from_user(c.value), c.units);
        EXPECT_DOUBLE_EQ(gps_get_odometer_start_m(), c.want_m);
        const bool refused = c.want_m == 1500.0f;
        EXPECT_EQ(count(log(), "gps_set_odometer_start_from_user("), refusals + (refused ? 1 : 0));
    }
    unit_type = 0;
    gps_set_odometer_start_from_user(1e13);
    EXPECT_NE(log().find("gps_set_odometer_start_from_user(1e+13): refused, the odometer start must be a number below "
                         "9007199254740.992 km either way; it stays 1.500 km"),
              std::string::npos);
    gps_set_odometer_start_m(-inf);
    EXPECT_EQ(gps_get_odometer_start_m(), 1500.0f);
    EXPECT_NE(log().find("gps_set_odometer_start_m(-inf): refused"), std::string::npos);
    // The odometer never shows what was refused.
    ubx_message_t m = nav_odo(10);
    gps_process_message(&m);
    EXPECT_EQ(gps_get_odometer_meters(), 1500.0f);
}

// A step of the receiver's distance that no drive explains is re-based where
// it comes in: the odometer continues from its value, with one line under
// the log budget. A change of source continues it as well, without a line.
TEST_F(Gps, NavOdoStepsNoDriveExplainsAreReBasedWithOneLine) {
    struct step_t {
        double after_s;    // real time since the step before
        uint32_t distance_m;
        double want_m;     // the odometer after it
        bool new_source = false;
    };
    struct {
        const char* legend;
        std::vector<step_t> steps;
        std::vector<const char*> lines;  // the re-basing lines logged, each once
    } cases[] = {
        {"a jump forward of 4e9 m, and the receiver back to its count later",
         {{0, 500, 0}, {0.2, 504, 4}, {0.2, 4000000508u, 4}, {0.2, 4000000512u, 8}, {0.2, 516, 8}, {0.2, 520, 12}},
         {"GPS receiver odometer jumped from 504 m to 4000000508 m in 200 ms, odometer continues from its value",
          "GPS receiver odometer went back from 4000000512 m to 516 m, odometer continues from its value"}},
        {"another source's own count, ahead or behind",
         {{0, 500, 0}, {0.2, 90000, 0, true}, {0.2, 90010, 10}, {0.2, 7, 10, true}, {0.2, 17, 20}},
         {}},
        {"four changes of source in one instant share the one allowance of 3 m",
         {{0, 500, 0}, {0, 9000, 0, true}, {0, 9002, 2}, {0, 70, 2, true}, {0, 72, 2}, {0, 5, 2, true}, {0, 6, 3},
          {0, 800, 3, true}, {0, 802, 3}, {1.0, 892, 93}},
         {"GPS receiver odometer jumped from 70 m to 72 m in 0 ms, odometer continues from its value",
          "GPS receiver odometer jumped from 800 m to 802 m in 0 ms, odometer continues from its value"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        gps_reset_records();
        const std::string before = log();
        double t = 1000.0;
        for (const step_t& st : c.steps) {
            t += st.after_s;
            if (st.new_source) gps_odometer_source_changed();
            ubx_message_t m = nav_odo(st.distance_m, static_cast<uint32_t>(std::lround(t * 1000.0)));
            gps_process_message(&m, t);
            EXPECT_DOUBLE_EQ(gps_get_odometer_meters(), st.want_m) << st.distance_m;
        }
        const std::string logged = log().substr(before.size());
        EXPECT_EQ(count(logged, "GPS receiver odometer"), c.lines.size()) << logged;
        for (const char* line : c.lines) EXPECT_EQ(count(logged, line), 1u) << line << "\n" << logged;
    }
}

// ---- the odometer against the true road ------------------------------------------------

namespace {

using odo_streams::sent_t;
using odo_streams::seen_t;
using odo_streams::stream_t;

// The estimate's clock, set to the real time of the stream.
struct timespec odometer_clock_now{};
struct timespec odometer_clock() { return odometer_clock_now; }

// One NAV-ODO as its source gives it to the GPS thread.
void take(const sent_t& m, bool replay) {
    ubx_message_t o = odo_streams::nav_odo(m.distance_m, m.itow_ms);
    gps_process_message(&o, gps_msg_time_t{m.taken_s, replay});
}

// Feeds a stream to fresh records and reads the odometer after each message
// (with the estimate on, a NAV-PVT with the true speed comes before each
// NAV-ODO, and the odometer is read again halfway to the next).
std::vector<seen_t> feed(const stream_t& s, bool estimate) {
    gps_reset_records();
    gps_set_odometer_clock(odometer_clock);
    gps_set_enable_odo_est(estimate ? 1 : 0);
    std::vector<seen_t> seen;
    double stands_for = 0.0;
    double last_true_epoch = -1e300;
    for (size_t i = 0; i < s.msgs.size(); ++i) {
        const sent_t& m = s.msgs[i];
        odometer_clock_now = timespec_from_double(m.taken_s);
        if (estimate) {
            pvt_in v;
            v.gspeed_mm_s = static_cast<int32_t>(m.speed_m_s * 1000.0);
            ubx_message_t p = nav_pvt(v);
            gps_process_message(&p, m.taken_s);
        }
        take(m, s.replay);
        if (m.true_time) last_true_epoch = m.epoch_s;
        stands_for = s.replay ? m.taken_s : std::max(last_true_epoch, m.taken_s - odo_streams::kLateS);
        seen.push_back({m.taken_s, gps_get_odometer_meters(), stands_for});
        if (estimate && i + 1 < s.msgs.size()) {
            const double mid = (m.taken_s + s.msgs[i + 1].taken_s) / 2.0;
            odometer_clock_now = timespec_from_double(mid);
            seen.push_back({mid, gps_get_odometer_meters(), stands_for});
        }
    }
    gps_set_odometer_clock(nullptr);
    gps_set_enable_odo_est(0);
    return seen;
}

}  // namespace

// Random streams (seeded, so a failure comes again): the odometer never goes
// back; over any window of the daemon's clock it advances no more than 90
// m/s of real time (since the road it stood for, for a receiver at most 5 s
// before the window) plus 3 m, however the receiver's time of week or a
// replay's stamps lie; and a receiver's road is credited (messages read late
// included) but for what the stream's events may cost: a time of week that
// freezes at most the road of 5 s, one at half pace twice that.
TEST_F(Gps, OdometerFollowsTheRoadOnRandomStreams) {
    int lies[odo_streams::kLies] = {};
    int standing = 0, big_jumps = 0;
    for (uint64_t seed = 1; seed <= 80; ++seed) {
        odo_streams::generator_t gen(seed);
        const stream_t s = gen.make(seed % 4 == 0);
        SCOPED_TRACE(testing::Message() << "seed " << seed << (s.replay ? ", replay" : ", receiver")
                                        << (s.clocks_lie ? ", a clock lies" : ""));
        for (int k = 0; k < odo_streams::kLies; ++k) lies[k] += s.lies[k];
        standing += s.lies_standing;
        big_jumps += s.big_jumps;
        // The time of week in whole milliseconds: an epoch up to half of one
        // off its true time.
        const double extra_m = odo_streams::kTopMPerS * 0.0005;
        for (bool estimate : {false, true}) {
            SCOPED_TRACE(estimate ? "estimate on" : "estimate off");
            const std::vector<seen_t> seen = feed(s, estimate);
            EXPECT_EQ(odo_streams::check_windows(seen, extra_m), "");
            if ((s.replay && s.clocks_lie) || estimate) continue;
            const double road = s.msgs.back().road_m - s.msgs.front().road_m;
            const double counted = seen.back().odo_m - seen.front().odo_m;
            EXPECT_LE(road - counted, s.loss_allowed_m) << "road " << road << " m";
            EXPECT_LE(counted - road, s.gain_allowed_m) << "road " << road << " m";
        }
    }
    // Each kind of lie came often, the receiver's clock frozen or slow while
    // the vehicle stood, and counts jumping beyond what real time allows.
    for (int k = 0; k < odo_streams::kLies; ++k) EXPECT_GE(lies[k], 10) << "lie " << k;
    EXPECT_GE(standing, 10);
    EXPECT_GE(big_jumps, 5);
}

// Three times at 35 m/s the line holds 3 s of messages; the first held one
// comes out, the rest are lost, fresh ones follow at once. The receiver's
// time of week tells when each was: the road is credited.
TEST_F(Gps, ADriveReadLateWithLossesIsCredited) {
    const uint32_t itow0 = 345600000;
    double epoch = 2000.0;
    double road = 0.0;
    uint32_t itow = itow0;
    auto send = [&](double taken) {
        ubx_message_t m = nav_odo(10000 + static_cast<uint32_t>(road), itow);
        gps_process_message(&m, taken);
    };
    auto next = [&] {
        epoch += 0.2;
        road += 35.0 * 0.2;
        itow += 200;
    };
    send(epoch);
    for (int event = 0; event < 3; ++event) {
        for (int i = 0; i < 25; ++i) {
            next();
            send(epoch + 0.01);
        }
        next();
        const double held_out = epoch + 3.0;
        send(held_out);   // the first held epoch
        for (int i = 0; i < 15; ++i) next();   // lost
        send(held_out + 0.001);   // fresh
    }
    const double lost = road - gps_get_odometer_meters();
    EXPECT_GE(lost, 0.0);
    EXPECT_LT(lost, 45.0);
    EXPECT_EQ(count(log(), "GPS receiver odometer"), 0u) << log();
}

// NAV-ODO's time of week runs 1 s ahead on each message for 10 s, its count
// 80 m further each time: the steps no real time explains are not taken.
TEST_F(Gps, ATimeOfWeekRunningAheadGainsNoRoad) {
    const uint32_t itow0 = 100000;
    double road = 0.0;
    uint32_t extra = 0;
    double ahead = 0.0;   // the farthest the odometer stood ahead of the road
    for (int k = 0; k <= 50; ++k) {
        const double t = 500.0 + 0.2 * k;
        road = 20.0 * 0.2 * k;
        if (k > 0) extra += 80;
        ubx_message_t m = nav_odo(static_cast<uint32_t>(road) + extra, itow0 + 200 * k + 1000 * k);
        gps_process_message(&m, t + 0.005);
        ahead = std::max(ahead, gps_get_odometer_meters() - road);
    }
    EXPECT_LE(ahead, 3.0);
    EXPECT_LT(std::fabs(gps_get_odometer_meters() - road), 300.0);
}

// A receiver's time of week that freezes or runs slow builds up no lateness
// for a later step to spend: a message stands for no time more than 5 s
// before it was read. Standing with the time of week frozen or at half pace
// for a minute, then the true time of week with a count far ahead: no road
// is gained. Driving with it frozen: at most the road of 5 s is lost.
TEST_F(Gps, ATimeOfWeekThatFreezesOrRunsSlowGainsNoRoadAndLosesAtMostFiveSeconds) {
    constexpr double kLateS = 5.0;
    struct {
        const char* legend;
        double speed;             // m/s, for the whole stream
        double pace;              // of the time of week in the lying span (0 frozen)
        int lying;                // messages at 1 Hz whose time of week lies
        uint32_t jump_m;          // the count's jump with the true time back
        double max_gain_m, max_loss_m;
    } cases[] = {
        {"standing 60 s frozen, then 5 km on", 0, 0.0, 60, 5000, 0, 0},
        {"standing 60 s at half pace, then 2 km on", 0, 0.5, 60, 2000, 0, 0},
        {"25 m/s frozen for 20 messages", 25, 0.0, 20, 0, 1, 25 * kLateS + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        gps_reset_records();
        const uint32_t itow0 = 604790000;   // the week's end comes within the stream
        double road = 0.0;
        auto send = [&](double t, double itow_s, uint32_t extra_m) {
            ubx_message_t m = nav_odo(4000 + static_cast<uint32_t>(road) + extra_m,
                                      static_cast<uint32_t>((itow0 + std::llround(itow_s * 1000.0)) % 604800000));
            gps_process_message(&m, 1000.0 + t + 0.01);
        };
        int t = 0;
        for (; t <= 5; ++t, road += c.speed) send(t, t, 0);   // in time
        const int lie_from = t - 1;
        for (int k = 1; k <= c.lying; ++k, ++t, road += c.speed) send(t, lie_from + k * c.pace, 0);
        const double odo_before = gps_get_odometer_meters();
        send(t, t, c.jump_m);   // the true time back, the count jumped
        ++t;
        road += c.speed;
        for (; t <= c.lying + 12; ++t, road += c.speed) send(t, t, c.jump_m);
        const double counted = gps_get_odometer_meters();
        const double driven = road - c.speed;
        EXPECT_LE(counted - driven, c.max_gain_m) << "odometer " << counted << " m, road " << driven << " m";
        EXPECT_LE(driven - counted, c.max_loss_m) << "odometer " << counted << " m, road " << driven << " m";
        if (c.jump_m != 0) {
            EXPECT_EQ(counted, odo_before) << "the jump is not taken";
        }
    }
}

// A change through the synthetic source, whose own count is re-based: the
// bound goes on from where the odometer stood. Changes there and back in
// one instant leave the allowance as used before them, and real time
// passing lets a drive on again.
TEST_F(Gps, TheBoundGoesOnThroughTheSyntheticSource) {
    gps_sim_reset_for_test();
    gps_reset_records();
    double t = 1000.0;
    uint32_t distance = 500;
    auto receiver = [&](uint32_t step_m, double after_s) {
        t += after_s;
        distance += step_m;
        ubx_message_t m = nav_odo(distance, static_cast<uint32_t>(std::lround(t * 1000.0)));
        gps_process_message(&m, t);
        return gps_get_odometer_meters();
    };
    receiver(0, 0);
    for (int k = 0; k < 20; ++k) receiver(5, 0.2);   // 25 m/s
    EXPECT_DOUBLE_EQ(receiver(2, 0.0), 102.0);   // 2 m of the allowance used
    gps_odometer_source_changed();
    gps_synthetic_step();   // its own count: re-based
    EXPECT_DOUBLE_EQ(gps_get_odometer_meters(), 102.0);
    gps_odometer_source_changed();
    EXPECT_DOUBLE_EQ(receiver(0, 0.0), 102.0);   // its own count: re-based
    EXPECT_DOUBLE_EQ(receiver(2, 0.0), 102.0);   // 4 m in no time
    EXPECT_DOUBLE_EQ(receiver(1, 0.0), 103.0);
    EXPECT_DOUBLE_EQ(receiver(90, 1.0), 193.0);
    gps_sim_reset_for_test();
}

// With the estimate on, a step that is re-based keeps the estimate's base:
// the odometer shown never goes back, through four re-based jumps.
TEST_F(Gps, TheEstimateKeepsItsBaseThroughReBasedSteps) {
    gps_set_odometer_clock(odometer_clock);
    gps_set_enable_odo_est(1);
    pvt_in v;
    v.gspeed_mm_s = 20000;
    ubx_message_t p = nav_pvt(v);
    gps_process_message(&p, 100.0);
    double last = -1.0;
    uint32_t jump = 0;
    for (int k = 0; k <= 40; ++k) {
        const double t = 100.0 + 0.2 * k;
        if (k % 10 == 5) jump += 1000000;
        ubx_message_t m = nav_odo(4 * k + jump, 200 * k);
        for (double at : {t, t + 0.05, t + 0.1, t + 0.15}) {
            odometer_clock_now = timespec_from_double(at);
            if (at == t) gps_process_message(&m, t);
            const double odo = gps_get_odometer_meters();
            EXPECT_GE(odo, last) << "at " << at;
            last = odo;
        }
    }
    EXPECT_NEAR(last, 4 * 40 - 4 * 4 + 3, 4.0);   // four steps of 4 m re-based
    gps_set_odometer_clock(nullptr);
    gps_set_enable_odo_est(0);
}

// ---- parsers and clock ----------------------------------------------------------------

TEST_F(Gps, ClockIsSetOnceFromTheFirstValidFixAndAgainOnlyOnRequest) {
    pvt_in v;
    v.fix = 0;  // no fix yet: time only
    ubx_message_t m = nav_pvt(v);
    gps_process_message(&m);
    v.fix = 3;
    v.valid = 0x00;  // time not yet valid
    m = nav_pvt(v);
    gps_process_message(&m);
    EXPECT_EQ(count(commands(), "date "), 0u) << commands();
    EXPECT_EQ(gps_get_msg_counters().fix, 1u);

    v.valid = 0x37;
    for (int s = 9; s < 14; ++s) {
        v.second = s;
        m = nav_pvt(v);
        gps_process_message(&m);
    }
    EXPECT_EQ(count(commands(), "date "), 1u) << commands();
    EXPECT_NE(commands().find("emulated: date -u -s '2024-03-05 14:07:09'"), std::string::npos) << commands();
    EXPECT_NE(log().find("Setting System UTC Time from GPS to 2024-03-05 14:07:09"), std::string::npos);

    // The daemon's clock follows; the machine's does not.
    struct timespec machine;
    clock_gettime(CLOCK_REALTIME, &machine);
    EXPECT_GT(machine.tv_sec, 1700000000 + 86400 * 365);  // still today's date, not 2024
    struct timespec ours = host_realtime();
    EXPECT_NEAR(static_cast<double>(ours.tv_sec), 1709647629.0, 60.0);

    update_clock_from_gps_data(0);
    m = nav_pvt(v);
    gps_process_message(&m);
    EXPECT_EQ(count(commands(), "date "), 2u);
}

TEST_F(Gps, HighRateMessagesTakeOverUnlessDeadReckoningIsOn) {
    pvt_in v;
    ubx_message_t hnr = hnr_pvt(v);
    gps_process_message(&hnr);
    EXPECT_EQ(gps_hnr_available(), 1);
    EXPECT_EQ(count(log(), "GPS Switching to High Navigation Rate Sentence."), 1u);
    gps_process_message(&hnr);
    EXPECT_EQ(count(log(), "GPS Switching to High Navigation Rate Sentence."), 1u);

    pvt_in other;
    other.lat_e7 = 100000000;
    other.num_sv = 17;
    ubx_message_t pvt = nav_pvt(other);
    gps_process_message(&pvt);
    gps_data_t d = get_current_gps_data();
    EXPECT_EQ(d.satellites_used, 17u);  // NAV-PVT still gives the satellites
    EXPECT_EQ(d.latitude_e7, 453456789);  // but no longer the position
    EXPECT_EQ(gps_get_msg_counters().fix, 2u);
    EXPECT_FLOAT_EQ(d.ground_speed_sum, 2 * 13.889f);
    EXPECT_EQ(d.h_acc_sum_mm, 2468u);
}

TEST_F(Gps, ShortOrForeignMessagesChangeNothing) {
    ubx_message_t m = nav_pvt(pvt_in{});
    m.length = 91;
    gps_process_message(&m);
    ubx_message_t sat = nav_sat(3, 3);
    sat.length = 8 + 12 * 2;  // says 3, holds 2
    gps_process_message(&sat);
    gps_parse_NAVPVT(nullptr);
    gps_parse_NAVSAT(&m);  // a NAV-PVT is no NAV-SAT
    gps_data_t d = get_current_gps_data();
    EXPECT_EQ(d.pvt_fix, GPS_FIX_NONE);
    EXPECT_EQ(d.latitude_e7, 0);
    EXPECT_EQ(gps_get_sat_data().num_svs, 2u);
    EXPECT_NE(log().find("GPS NAV-PVT message of 91 bytes is too short, ignored"), std::string::npos) << log();
    EXPECT_EQ(gps_get_msg_counters().loop, 2u);
}

TEST_F(Gps, ValuesNoReceiverSendsAreNotUsed) {
    struct {
        const char* legend;
        void (*edit)(pvt_in&);
        bool used;
    } cases[] = {
        {"latitude 115.05", [](pvt_in& v) { v.lat_e7 = 1150500000; }, false},
        {"latitude below -90", [](pvt_in& v) { v.lat_e7 = -900000001; }, false},
        {"longitude beyond 180", [](pvt_in& v) { v.lon_e7 = 1800000001; }, false},
        {"longitude below -180", [](pvt_in& v) { v.lon_e7 = -1805000000; }, false},
        {"4,926,504 km/h", [](pvt_in& v) { v.gspeed_mm_s = 1368473333; }, false},
        {"just above 500 km/h", [](pvt_in& v) { v.gspeed_mm_s = 138890; }, false},
        {"a negative speed", [](pvt_in& v) { v.gspeed_mm_s = -1; }, false},
        {"the date 34501-102-147", [](pvt_in& v) { v.year = 34501; v.month = 102; v.day = 147; }, false},
        {"month 13", [](pvt_in& v) { v.month = 13; }, false},
        {"day 0", [](pvt_in& v) { v.day = 0; }, false},
        {"29 February of a common year", [](pvt_in& v) { v.year = 2023; v.month = 2; v.day = 29; }, false},
        {"31 April", [](pvt_in& v) { v.month = 4; v.day = 31; }, false},
        {"hour 24", [](pvt_in& v) { v.hour = 24; }, false},
        {"minute 60", [](pvt_in& v) { v.minute = 60; }, false},
        {"second 61", [](pvt_in& v) { v.second = 61; }, false},
        {"a bad date without a fix", [](pvt_in& v) { v.fix = 0; v.day = 32; }, false},
        {"the poles and the date line", [](pvt_in& v) { v.lat_e7 = -900000000; v.lon_e7 = 1800000000; }, true},
        {"500 km/h", [](pvt_in& v) { v.gspeed_mm_s = 138889; }, true},
        {"29 February of a leap year, a leap second", [](pvt_in& v) { v.year = 2024; v.month = 2; v.day = 29; v.second = 60; }, true},
        {"no fix: the position is not taken, so not looked at", [](pvt_in& v) { v.fix = 0; v.lat_e7 = 1150500000; }, true},
    };
    for (bool high_rate : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.legend) + (high_rate ? " (HNR-PVT)" : " (NAV-PVT)"));
            gps_reset_records();
            pvt_in v;
            c.edit(v);
            ubx_message_t m = high_rate ? hnr_pvt(v) : nav_pvt(v);
            const size_t clock_steps = count(commands(), "date ");
            gps_process_message(&m);
            const gps_data_t d = get_current_gps_data();
            const bool fix = c.used && v.fix != 0;
            EXPECT_EQ(gps_get_ignored_messages(), c.used ? 0u : 1u);
            EXPECT_EQ(d.utc_year, c.used ? v.year : 0);
            EXPECT_EQ(d.utc_day, c.used ? v.day : 0);
            EXPECT_EQ(static_cast<uint32_t>(d.pvt_fix), c.used ? v.fix : 0u);
            EXPECT_EQ(gps_hnr_available(), high_rate && fix ? 1 : 0);
            if (!high_rate) {
                EXPECT_EQ(d.satellites_used, c.used ? v.num_sv : 0u);
            }
            EXPECT_EQ(d.latitude_e7, fix ? v.lat_e7 : 0);
            EXPECT_FLOAT_EQ(d.ground_speed, fix ? static_cast<float>(v.gspeed_mm_s) * 0.001f : 0.0f);
            EXPECT_EQ(gps_get_msg_counters().fix, fix ? 1u : 0u);
            EXPECT_EQ(count(commands(), "date "), clock_steps + (fix ? 1 : 0)) << commands();
        }
    }
}

TEST_F(Gps, AStreamOfUnusableMessagesIsLoggedOnceAndCounted) {
    pvt_in v;
    v.lat_e7 = 1150500000;
    for (int i = 0; i < 40; ++i) {
        ubx_message_t m = i % 2 ? nav_pvt(v) : hnr_pvt(v);
        gps_process_message(&m);
        m = nav_pvt(pvt_in{});
        m.length = 60;
        gps_process_message(&m);
    }
    EXPECT_EQ(gps_get_ignored_messages(), 80u);
    const std::string text = log();
    EXPECT_EQ(count(text, "ignored"), 1u) << text;
    EXPECT_NE(text.find("GPS HNR-PVT message ignored, position 115.0500000 -117.1129260 out of range"), std::string::npos)
        << text;
    // A good fix in the middle of the stream is taken.
    ubx_message_t good = nav_pvt(pvt_in{});
    gps_process_message(&good);
    EXPECT_EQ(get_current_gps_data().latitude_e7, 453456789);
    EXPECT_EQ(count(commands(), "date -u -s '2024-03-05 14:07:09'"), 1u) << commands();
}

TEST_F(Gps, SatelliteListKeeps32) {
    ubx_message_t m = nav_sat(18, 16);
    gps_process_message(&m);
    gps_sat_data_t s = gps_get_sat_data();
    std::string list = gps_navsat_to_string(&s);
    EXPECT_EQ(list.rfind("0x1234, 16/18:[\r\n    {GPS.1, cno=40, elev=-5, azim=300, q=4, svUsed=1, health=1},", 0), 0u)
        << list;
    EXPECT_EQ(count(list, "{"), 18u);
    EXPECT_EQ(list.substr(list.size() - 3), "\r\n]");

    m = nav_sat(40, 40);
    gps_process_message(&m);
    s = gps_get_sat_data();
    EXPECT_EQ(s.num_svs, 32u);
    list = gps_navsat_to_string(&s);
    EXPECT_EQ(list.rfind("0x1234, 32/32:[", 0), 0u);
    EXPECT_EQ(count(list, "{"), 32u);
    EXPECT_EQ(GoodSatCount(&s), 32u);
    EXPECT_STREQ(GetLabel4GnssId(6), "GLONASS");
    EXPECT_STREQ(GetLabel4GnssId(7), "(unknown)");
    EXPECT_STREQ(GetLabel4GnssId(255), "(unknown)");
}

// ---- time zone and settings file -----------------------------------------------------------

TEST_F(Gps, TimeZoneOffsetTable) {
    struct stat before;
    ASSERT_EQ(stat("/etc", &before), 0);
    const bool machine_zone = stat("/etc/localtime", &before) == 0;
    struct {
        int in;
        int stored;
        const char* command;
    } cases[] = {
        {3, 3, "emulated: sudo cp /usr/share/zoneinfo/Etc/GMT-3 /etc/localtime"},
        {-5, -5, "emulated: sudo cp /usr/share/zoneinfo/Etc/GMT+5 /etc/localtime"},
        {15, 12, "emulated: sudo cp /usr/share/zoneinfo/Etc/GMT-12 /etc/localtime"},
        {0, 0, "emulated: sudo cp /usr/share/zoneinfo/Etc/GMT /etc/localtime"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gps_set_timezone_offset(c.in), 0);
        EXPECT_EQ(gps_get_timezone_offset(), c.stored) << c.in;
        EXPECT_NE(commands().find(c.command), std::string::npos) << c.in << "\n" << commands();
        EXPECT_EQ(settings(), "GOFF " + std::to_string(c.stored) + "\nGDRK 0\nGEST 0\n") << c.in;
    }
    // The daemon's local time follows the zone; -3 h at GMT+3.
    gps_set_timezone_offset(-3);
    struct tm local;
    host_localtime(0, &local);
    EXPECT_EQ(local.tm_hour, 21);
    EXPECT_EQ(local.tm_mday, 31);

    // No zone file for GMT+14: refused, nothing changes.
    gps_set_timezone_offset(-20);
    EXPECT_EQ(gps_get_timezone_offset(), -3);
    EXPECT_EQ(settings(), "GOFF -3\nGDRK 0\nGEST 0\n");
    EXPECT_NE(commands().find("emulated: sudo cp /usr/share/zoneinfo/Etc/GMT+14 /etc/localtime"), std::string::npos);
    EXPECT_NE(log().find("GPS time zone /usr/share/zoneinfo/Etc/GMT+14 could not be set, time zone offset stays -3"),
              std::string::npos)
        << log();

    // The machine's zone is untouched.
    if (machine_zone) {
        struct stat after;
        ASSERT_EQ(stat("/etc/localtime", &after), 0);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_ino, before.st_ino);
    }
}

TEST_F(Gps, SettingsFileIsReadWithoutCommandsAndWrittenWhenMissing) {
    read_gps_configuration();
    EXPECT_EQ(settings(), "GOFF 0\nGDRK 0\nGEST 0\n");
    test_support::write_file(dir_ + "/home/debian/config_files/gps_settings.txt",
                             "GOFF 20\nGEST 7\nAVERYLONGKEYWORDTHATGOESONANDONGOFFX 5\n");
    read_gps_configuration();
    EXPECT_EQ(gps_get_timezone_offset(), 12);
    EXPECT_EQ(gps_get_enable_odo_est(), 1);
    EXPECT_EQ(commands().find("sudo cp"), std::string::npos) << commands();
    gps_set_enable_odo_est(5);
    EXPECT_EQ(settings(), "GOFF 12\nGDRK 0\nGEST 1\n");
    gps_set_enable_odo_est(0);
    EXPECT_EQ(settings(), "GOFF 12\nGDRK 0\nGEST 0\n");
}

// ---- position texts ----------------------------------------------------------------------------

TEST_F(Gps, PositionTextsMetric) {
    ubx_message_t m = nav_pvt(pvt_in{});
    gps_process_message(&m);
    char buf[64];
    struct {
        const char* legend;
        std::string got;
        const char* want;
    } cases[] = {
        {"latitude", (gps_get_formatted_latitude(buf, sizeof buf), buf), "45.345680"},
        {"longitude", (gps_get_formatted_longitude(buf, sizeof buf), buf), "-117.112923"},
        {"speed", (gps_get_formatted_speed(buf, sizeof buf, 0), buf), "50km/h"},
        {"speed bare", (gps_get_formatted_speed(buf, sizeof buf, 1), buf), "50"},
        {"altitude", (gps_get_formatted_altitude(buf, sizeof buf), buf), "15.6m"},
        {"position error", (gps_get_formatted_position_error(buf, sizeof buf, 0), buf), "1.23m"},
        {"position error bare", (gps_get_formatted_position_error(buf, sizeof buf, 1), buf), "1.23"},
        {"average speed", (gps_get_formatted_average_speed(buf, sizeof buf, 0), buf), "50.0km/h"},
        {"average position error", (gps_get_formatted_average_position_error(buf, sizeof buf, 1), buf), "1.23"},
        {"fix", (gps_get_formatted_fix_type(buf, sizeof buf), buf), "3D Fix"},
        {"status", get_gps_status_string(), " sim:0  init:0  flags:0x1"},
        {"date", get_gps_dttm_string(), " 2024-03-05 14:07:09.0 (+0)"},
        {"nav", get_gps_nav_string(), " fix:3  sat:11  (45.345680N  -117.112923E  15.6m  +-1.23m)"},
        {"counters", gps_data_get_info(), "loop:1, navpvt:1, hnrpvt:0 fix:1, odo:0, esf:0, sat:0"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.legend;
    EXPECT_FLOAT_EQ(convert_distance_user_to_m(1.0f), 1000.0f);
    EXPECT_FLOAT_EQ(convert_distance_m_to_user(1000.0f), 1.0f);
    EXPECT_FLOAT_EQ(get_current_gps_data().ground_speed_avg, 13.889f);
    EXPECT_EQ(get_current_gps_data().h_acc_avg_mm, 1234u);

    gps_reset_stuff_for_new_data_record();
    gps_get_formatted_average_speed(buf, sizeof buf, 1);
    EXPECT_STREQ(buf, "0.0");
}

TEST_F(Gps, PositionTextsAndOdometerStartInEnglishUnits) {
    unit_type = 1;   // English
    ubx_message_t m = nav_pvt(pvt_in{});
    gps_process_message(&m);
    char buf[64];
    gps_get_formatted_speed(buf, sizeof buf, 0);
    EXPECT_STREQ(buf, "31mph");
    gps_get_formatted_speed(buf, sizeof buf, 1);
    EXPECT_STREQ(buf, "31");
    gps_get_formatted_altitude(buf, sizeof buf);
    EXPECT_STREQ(buf, "51.2ft");
    EXPECT_STREQ(get_gps_nav_string(), " fix:3  sat:11  (45.345680N  -117.112923E  51.2ft  +-1.23m)");
    EXPECT_FLOAT_EQ(convert_distance_user_to_m(1.0f), 1609.34f);
    EXPECT_FLOAT_EQ(convert_distance_m_to_user(1000.0f), 0.6213728f);
    EXPECT_EQ(gps_set_odometer_start_from_user(1.5f), 1u);   // English
    EXPECT_FLOAT_EQ(gps_get_odometer_start_m(), 2414.01f);
    unit_type = 0;
    gps_set_odometer_start_from_user(1.5f);
    EXPECT_FLOAT_EQ(gps_get_odometer_start_m(), 1500.0f);
}

TEST(GpsTexts, FixTexts) {
    struct {
        int source;
        uint32_t fix;
        const char* want;
    } cases[] = {
        {0, 0, "No Fix"},   {0, 1, "DR Only"},       {0, 2, "2D Fix"},     {0, 3, "3D Fix"}, {0, 4, "3D + DR"},
        {2, 3, "3D Fix(Sim)"}, {2, 0, "No Fix(Sim)"}, {1, 3, "Simulated"}, {1, 0, "Simulated"}, {0, 5, ""},
        {0, 9, ""},        {2, 255, ""},
    };
    for (const auto& c : cases) EXPECT_STREQ(gps_fix_text(c.source, c.fix), c.want) << c.source << "/" << c.fix;
}

TEST(GpsTexts, SensorText) {
    gps_data_t d{};
    d.esf_version = 2;
    d.esf_fusion_mode = 1;
    d.esf_num_sensors = 3;  // the message holds two blocks only
    ubx_message_t m = message(0x10, 0x10, 16 + 4 * 2);
    const uint8_t blocks[] = {0xC5, 0x02, 10, 0x00, 0x0A, 0x00, 0, 0x05};
    memcpy(m.payload + 16, blocks, sizeof blocks);
    const std::string t = gps_esf_to_string(1, d, &m);
    EXPECT_EQ(t,
              "Enabled=1, Version=2, Mode=Fusion, NumSensors=3, ["
              "\r\n    {Sensor Status=Ready,     Sensor Status=Used,     Type=Gyroscope Z,     Status=Calibrated,     "
              "Freq=10, Faults=None}"
              "\r\n    {Sensor Status=Not Ready, Sensor Status=Not Used, Type=Other,           Status=Not Calibrated, "
              "Freq=00, Faults=Bad Measurements, Missing Measurements, }"
              "\r\n]");
    d.esf_fusion_mode = 7;
    d.esf_num_sensors = 0;
    EXPECT_EQ(std::string(gps_esf_to_string(0, d, nullptr)), "Enabled=0, Version=2, NumSensors=0, [\r\n]");
}

// The receiver falling silent, stepped with the test's own clock: only a
// receiver that has spoken is missed, a set-up's pauses do not count, the
// loss is said once and drops the fix, and the next message brings it back.
TEST_F(Gps, SilentReceiverIsReportedOnceAndLosesItsFix) {
    const std::string lost = "Issued: Lost GPS Receiver Connection";
    const std::string back = "Issued: GPS Receiver Connection OK";
    ubx_message_t m = nav_pvt(pvt_in{});
    // Never heard: silence is no news.
    gps_receiver_watch(false, false, 0);
    gps_receiver_watch(false, false, 60000);
    EXPECT_EQ(gps_receiver_lost(), 0);

    gps_process_message(&m);
    gps_receiver_watch(true, false, 100000);
    ASSERT_EQ(get_current_gps_data().pvt_fix, GPS_FIX_3D);
    gps_receiver_watch(false, false, 100000 + kReceiverSilentMs - 1);
    EXPECT_EQ(gps_receiver_lost(), 0);
    // A set-up blocks the thread: its time is no silence.
    gps_receiver_watch(false, true, 100000 + 5 * kReceiverSilentMs);
    gps_receiver_watch(false, false, 100000 + 6 * kReceiverSilentMs - 1);
    EXPECT_EQ(gps_receiver_lost(), 0);
    EXPECT_EQ(count(log(), lost), 0u);

    gps_receiver_watch(false, false, 100000 + 6 * kReceiverSilentMs);
    EXPECT_EQ(gps_receiver_lost(), 1);
    EXPECT_EQ(get_current_gps_data().pvt_fix, GPS_FIX_NONE);
    char text[64];
    gps_get_formatted_fix_type(text, sizeof text);
    EXPECT_STREQ(text, "No Fix");
    gps_receiver_watch(false, false, 100000 + 20 * kReceiverSilentMs);
    EXPECT_EQ(count(log(), lost), 1u) << log();
    EXPECT_EQ(count(log(), back), 0u);

    gps_process_message(&m);
    gps_receiver_watch(true, false, 100000 + 21 * kReceiverSilentMs);
    EXPECT_EQ(gps_receiver_lost(), 0);
    EXPECT_EQ(get_current_gps_data().pvt_fix, GPS_FIX_3D);
    gps_receiver_watch(true, false, 100000 + 21 * kReceiverSilentMs + 200);
    EXPECT_EQ(count(log(), back), 1u) << log();
    EXPECT_EQ(count(log(), lost), 1u);

    // Another source re-arms the watch without a word.
    gps_receiver_watch(false, false, 100000 + 30 * kReceiverSilentMs);
    ASSERT_EQ(gps_receiver_lost(), 1);
    gps_receiver_watch_rearm();
    EXPECT_EQ(gps_receiver_lost(), 0);
    gps_receiver_watch(false, false, 100000 + 40 * kReceiverSilentMs);
    EXPECT_EQ(gps_receiver_lost(), 0);
    EXPECT_EQ(count(log(), back), 1u);
}

// Readers in other threads see whole fixes: latitude and longitude of one
// message, never one of each.
TEST_F(Gps, ReadersNeverSeeHalfAFix) {
    std::atomic<bool> done{false};
    std::thread writer([&] {
        pvt_in a, b;
        a.lat_e7 = 100;
        a.lon_e7 = -100;
        b.lat_e7 = 200;
        b.lon_e7 = -200;
        const ubx_message_t ma = nav_pvt(a), mb = nav_pvt(b);
        for (int i = 0; i < 20000; ++i) gps_parse_NAVPVT(i % 2 ? &ma : &mb);
        done = true;
    });
    int torn = 0;
    while (!done) {
        gps_data_t d = get_current_gps_data();
        if (d.latitude_e7 != -d.longitude_e7) ++torn;
    }
    writer.join();
    EXPECT_EQ(torn, 0);
}

}  // namespace

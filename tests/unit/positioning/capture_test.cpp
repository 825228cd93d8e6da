// Real receiver captures: decoded against gpsd's own decoding of the same
// bytes, run through the GPS thread's dispatch, and the deliberately broken
// streams.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <jansson.h>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "positioning/gps.h"
#include "positioning/gps_values.h"
#include "positioning/ubx.h"
#include "test_support.h"

namespace {

// Taken from the source directory known at build time, so the tests find the captures from any
// working directory.
const std::string kData = std::string(VANTOREL_SOURCE_DIR) + "/tests/data/ubx/";

// Returns an empty vector when the file cannot be opened, which have_captures relies on.
std::vector<uint8_t> load(const std::string& name) {
    std::ifstream in(kData + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Tests skip rather than fail when the capture set is absent.
bool have_captures() { return !load("pyubx2-pygpsdata-ALL.log").empty(); }

// Resets the framer and zeroes its counters, so the counts belong to this stream alone. f->msg is
// copied out because the next frame overwrites it.
std::vector<ubx_message_t> frames_of(const std::vector<uint8_t>& bytes, ubx_framer_t* f) {
    ubx_framer_reset(f);
    f->frames = f->bad_checksum = f->oversize = 0;
    std::vector<ubx_message_t> out;
    for (uint8_t b : bytes)
        if (ubx_framer_push(f, b)) out.push_back(f->msg);
    return out;
}

// ---- gpsd's decoding as the oracle ----------------------------------------------

struct fix_seen {
    int32_t lat_e7, lon_e7;
    // Compared against the mode field of each gpsd TPV report.
    int mode;  // gpsd's mode: 1 none, 2 2D, 3 3D
};

// Builds gpsd's UTC time text to the millisecond. The rounded nanoseconds are added in
// milliseconds before formatting, so a carry rolls into the next second. For example, 10:00:59
// with nano 999600000 becomes 10:01:00.000.
std::string iso_ms(const ubx_pvt_t& p) {
    struct tm t{};
    t.tm_year = p.year - 1900;
    t.tm_mon = p.month - 1;
    t.tm_mday = p.day;
    t.tm_hour = p.hour;
    t.tm_min = p.minute;
    t.tm_sec = p.second;
    int64_t ms = static_cast<int64_t>(timegm(&t)) * 1000 + std::llround(p.nano / 1e6);
    time_t s = static_cast<time_t>(ms / 1000);
    struct tm u;
    gmtime_r(&s, &u);
    char buf[96];
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", u.tm_year + 1900, u.tm_mon + 1, u.tm_mday,
             u.tm_hour, u.tm_min, u.tm_sec, static_cast<int>(ms % 1000));
    return buf;
}

int gpsd_mode(uint8_t fix) {
    switch (fix) {
    case 2: return 2;
    // Fix type 4, GNSS with dead reckoning, also counts as 3D.
    case 3: case 4: return 3;
    case 5: return 3;  // time only, at a surveyed position: gpsd reports it as 3D
    default: return 1;
    }
}

TEST(UbxCaptures, DecodeToTheTimesPositionsAndModesOfGpsd) {
    if (!have_captures()) GTEST_SKIP() << "captures not found in " << kData;
    for (const char* name : {"gpsd-ublox-neo-m8l.log", "gpsd-ublox-lea-m8f.log"}) {
        static ubx_framer_t f;
        // A multimap, because NAV-PVT and HNR-PVT messages can share an epoch's time. Each TPV
        // report may match any of them that has its mode.
        std::multimap<std::string, fix_seen> ours;
        for (const ubx_message_t& m : frames_of(load(name), &f)) {
            ubx_pvt_t p;
            // Either decoder fills p: the NAV-PVT decoder when it accepts the message, otherwise
            // the HNR-PVT decoder.
            if (ubx_decode_nav_pvt(&m, &p) || ubx_decode_hnr_pvt(&m, &p))
                ours.insert({iso_ms(p), {p.lat_e7, p.lon_e7, gpsd_mode(p.fix_type)}});
        }
        std::ifstream chk(kData + name + ".chk");
        std::string line;
        int tpv = 0, exact = 0;
        while (std::getline(chk, line)) {
            // A prefix test: only TPV reports are compared.
            if (line.rfind("{\"class\":\"TPV\"", 0) != 0) continue;
            json_error_t err;
            json_t* j = json_loads(line.c_str(), 0, &err);
            ASSERT_NE(j, nullptr) << line;
            const std::string time = json_string_value(json_object_get(j, "time"));
            const int mode = static_cast<int>(json_integer_value(json_object_get(j, "mode")));
            const double lat = json_real_value(json_object_get(j, "lat"));
            const double lon = json_real_value(json_object_get(j, "lon"));
            json_decref(j);
            ++tpv;
            auto range = ours.equal_range(time);
            ASSERT_NE(range.first, range.second) << name << ": no message of ours at " << time;
            bool near = false, same = false;
            for (auto it = range.first; it != range.second; ++it) {
                if (it->second.mode != mode) continue;
                const double dlat = std::fabs(it->second.lat_e7 * 1e-7 - lat);
                const double dlon = std::fabs(it->second.lon_e7 * 1e-7 - lon);
                // About a metre of latitude counts as near, while same requires equality at the
                // seventh decimal.
                near = near || (dlat < 1e-5 && dlon < 1e-5);
                same = same || (dlat < 0.5e-7 && dlon < 0.5e-7);
            }
            EXPECT_TRUE(near) << name << " " << time;
            exact += same;
        }
        // Fails if too few TPV reports were checked.
        EXPECT_GT(tpv, 20) << name;
        // gpsd merges several messages of an epoch now and then; nearly all
        // positions are the message's own, to the last digit.
        EXPECT_GE(exact * 100, tpv * 95) << name << ": " << exact << " of " << tpv;
    }
}

// Every checked frame at any offset, found by trying each position: a
// different algorithm than the framer's state machine.
size_t brute_force_frames(const std::vector<uint8_t>& b) {
    size_t found = 0;
    size_t i = 0;
    // Eight bytes are the smallest frame: sync, class, id, length and two checksum bytes.
    while (i + 8 <= b.size()) {
        if (b[i] == 0xB5 && b[i + 1] == 0x62) {
            // The length is little-endian, and lengths above 1023 are not taken as frames.
            size_t len = b[i + 4] | (b[i + 5] << 8);
            if (len <= 1023 && i + 8 + len <= b.size()) {
                uint8_t a = 0, c = 0;
                // The two running sums over class, id, length and payload, compared with the
                // frame's two checksum bytes.
                for (size_t k = i + 2; k < i + 6 + len; ++k) {
                    a = static_cast<uint8_t>(a + b[k]);
                    c = static_cast<uint8_t>(c + a);
                }
                if (a == b[i + 6 + len] && c == b[i + 7 + len]) {
                    ++found;
                    // A match skips the whole frame, so bytes inside it never start another frame.
                    // A miss advances one byte, so a sync inside a broken frame is still tried.
                    i += 8 + len;
                    continue;
                }
            }
        }
        ++i;
    }
    return found;
}

TEST(UbxCaptures, BrokenStreamsKeepTheirGoodFrames) {
    if (!have_captures()) GTEST_SKIP() << "captures not found in " << kData;
    for (const char* name : {"pyubx2-pygpsdata-BADCK2.log", "pyubx2-pygpsdata-BADEOF1.log",
                             "pyubx2-pygpsdata-BADEOF2.log", "pyubx2-pygpsdata-BADEOF3.log",
                             "pyubx2-pygpsdata-BADHDR.log", "pyubx2-pygpsdata-MIXED3BADCK.log",
                             "pyubx2-pygpsdata-ALL.log", "pyubx2-pygpsdata-NAV.log", "gpsd-ublox-neo-m8l.log"}) {
        const std::vector<uint8_t> bytes = load(name);
        ASSERT_FALSE(bytes.empty()) << name;
        static ubx_framer_t f;
        std::vector<ubx_message_t> frames = frames_of(bytes, &f);
        EXPECT_EQ(frames.size(), brute_force_frames(bytes)) << name;
        // Cut anywhere, the reader still returns only whole frames.
        for (size_t cut = 1; cut < bytes.size(); cut += bytes.size() / 7 + 1) {
            std::vector<uint8_t> part(bytes.begin(), bytes.begin() + static_cast<long>(cut));
            EXPECT_LE(frames_of(part, &f).size(), frames.size()) << name;
        }
    }
    static ubx_framer_t f;
    frames_of(load("pyubx2-pygpsdata-BADCK2.log"), &f);
    // These counts are fixed properties of the capture files: one bad checksum, 102 frames, and
    // one frame too long.
    EXPECT_EQ(f.bad_checksum, 1u);
    frames_of(load("pyubx2-pygpsdata-ALL.log"), &f);
    EXPECT_EQ(f.frames, 102u);
    EXPECT_EQ(f.oversize, 1u);  // the 1148-byte frame
}

// ---- through the GPS thread's dispatch ------------------------------------------------

class GpsCapture : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_captures()) GTEST_SKIP() << "captures not found in " << kData;
        // Lines still buffered would otherwise be written into the new sandbox.
        test_support::flush_log();  // earlier lines go to the earlier sandbox
        dir_ = test_support::make_sandbox();
        gps_reset_records();
    }
    void play(const char* name) {
        static ubx_framer_t f;
        // Every framed message goes through the dispatch in file order, with no time given.
        for (const ubx_message_t& m : frames_of(load(name), &f)) gps_process_message(&m);
    }
    std::string commands() { return test_support::read_file(dir_ + "/sim/commands.log"); }
    static std::string text(int (*fn)(char*, size_t)) {
        // The buffer starts as "unwritten", so a formatter that writes nothing shows in the
        // failure.
        char buf[64] = "unwritten";
        fn(buf, sizeof buf);
        return buf;
    }
    static std::string text3(int (*fn)(char*, size_t, int), int bare) {
        char buf[64] = "unwritten";
        fn(buf, sizeof buf, bare);
        return buf;
    }
    static size_t count(const std::string& s, const std::string& what) {
        size_t n = 0;
        // The search resumes one past each hit, so overlapping occurrences are counted too.
        for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
        return n;
    }
    std::string dir_;
};

TEST_F(GpsCapture, PyubxAllMessages) {
    play("pyubx2-pygpsdata-ALL.log");
    gps_msg_counters_t c = gps_get_msg_counters();
    // Every frame of the file is dispatched. The 14 fixes are the one NAV-PVT plus the 13 HNR-PVT
    // messages.
    EXPECT_EQ(c.loop, 102u);
    EXPECT_EQ(c.navpvt, 1u);
    EXPECT_EQ(c.hnrpvt, 13u);
    EXPECT_EQ(c.fix, 14u);
    EXPECT_EQ(c.odo, 1u);
    EXPECT_EQ(c.sat, 1u);

    gps_sat_data_t s = gps_get_sat_data();
    // 32 of the 40 satellites in the message are kept.
    EXPECT_EQ(s.num_svs, 32u);  // of 40 sent
    const std::string list = gps_navsat_to_string(&s);
    EXPECT_EQ(list.rfind("0x1d5f5150, 17/32:[", 0), 0u) << list;
    EXPECT_EQ(count(list, "{"), 32u);

    EXPECT_EQ(text(gps_get_formatted_latitude), "51.892754");
    EXPECT_EQ(text(gps_get_formatted_longitude), "4.516186");
    EXPECT_EQ(text(gps_get_formatted_altitude), "22.4m");
    EXPECT_EQ(text3(gps_get_formatted_position_error, 0), "36.54m");
    EXPECT_EQ(text3(gps_get_formatted_speed, 0), "2km/h");
    EXPECT_EQ(gps_get_number_satellites(), 20u);
    EXPECT_EQ(text(gps_get_formatted_fix_type), "3D Fix");
    // A single NAV-ODO adds nothing to the odometer.
    EXPECT_EQ(gps_get_odometer_meters(), 0.0f);

    const std::string cmds = commands();
    // The clock is set from the capture once only, though many fixes carry a date.
    EXPECT_EQ(count(cmds, "date "), 1u) << cmds;
    EXPECT_NE(cmds.find("emulated: date -u -s '2021-11-12 16:52:46'"), std::string::npos) << cmds;
}

TEST_F(GpsCapture, DeadReckoningReceiver) {
    play("gpsd-ublox-neo-m8l.log");
    EXPECT_NE(commands().find("emulated: date -u -s '2024-01-30 15:31:52'"), std::string::npos) << commands();
    EXPECT_EQ(count(commands(), "date "), 1u);
    EXPECT_EQ(text(gps_get_formatted_fix_type), "3D + DR");
    EXPECT_EQ(gps_get_sat_data().num_svs, 32u);  // of 34
    EXPECT_EQ(text(gps_get_formatted_latitude), "48.740944");
    EXPECT_EQ(text(gps_get_formatted_longitude), "9.311752");
    EXPECT_EQ(text(gps_get_formatted_altitude), "259.6m");
    // With bare set to 1, the value is written without its unit.
    EXPECT_EQ(text3(gps_get_formatted_position_error, 1), "4.90");
    EXPECT_EQ(text3(gps_get_formatted_speed, 1), "7");
    EXPECT_EQ(gps_get_number_satellites(), 15u);
    EXPECT_EQ(gps_get_odometer_meters(), 0.0f);

    const std::string esf = get_gps_esf_string();
    EXPECT_EQ(esf.rfind("Enabled=0, Version=2, Mode=Fusion, NumSensors=6, [", 0), 0u) << esf;
    size_t pos = 0;
    for (const char* type : {"Gyroscope Z", "Gyroscope Y", "Gyroscope X", "Accelerometer X", "Accelerometer Y",
                             "Accelerometer Z"}) {
        // Each search starts at the previous hit, so the sensor types must appear in this order.
        pos = esf.find(type, pos);
        ASSERT_NE(pos, std::string::npos) << type << " in order in\n" << esf;
    }
    // All six sensors are reported as ready and used.
    EXPECT_EQ(count(esf, "{Sensor Status=Ready,     Sensor Status=Used,     "), 6u) << esf;
    EXPECT_EQ(count(esf, "Status=Calibrated,     Freq=11, Faults=None}"), 6u) << esf;
}

}  // namespace

// The GPS sources seen from outside: synthetic positions, the raw recording
// of the simulated receiver and its replay, a real capture replayed, and the
// replay name's checks.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "harness.h"
#include "positioning/ubx.h"
#include "test_support.h"

using namespace std::chrono_literals;
using harness::Daemon;
using harness::Receiver;
using harness::Sandbox;
using test_support::contains;
using test_support::count_of;

namespace {

std::string value(const std::string& key) { return harness::get_value(key); }
double number(const std::string& key) { return atof(value(key).c_str() + 1); }   // a text value

struct position_t {
    double stamp;
    double lat, lon;
};

// The records of a raw recording file, checked: each a frame with a good
// checksum followed by its 8-byte stamp, nothing before, between or after.
// Returns the positions of the fixes in it, or stops at the first fault.
std::vector<position_t> read_recording(const std::string& bytes, size_t* records) {
    std::vector<position_t> out;
    size_t at = 0;
    *records = 0;
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    while (at < bytes.size()) {
        EXPECT_GE(bytes.size() - at, 16u) << "record " << *records;
        if (bytes.size() - at < 16) break;
        const size_t len = b[at + 4] | b[at + 5] << 8;
        EXPECT_EQ(b[at], 0xB5);
        EXPECT_EQ(b[at + 1], 0x62);
        ubx_framer_t f{};
        ubx_framer_reset(&f);
        int whole = 0;
        for (size_t k = 0; k < len + 8 && at + k < bytes.size(); ++k) whole = ubx_framer_push(&f, b[at + k]);
        EXPECT_EQ(whole, 1) << "record " << *records << " at byte " << at;
        if (!whole) break;
        int32_t s, ns;
        memcpy(&s, b + at + len + 8, 4);
        memcpy(&ns, b + at + len + 12, 4);
        EXPECT_TRUE(ns >= 0 && ns < 1000000000) << ns;
        ubx_pvt_t p;
        if ((ubx_decode_hnr_pvt(&f.msg, &p) || ubx_decode_nav_pvt(&f.msg, &p)) && p.fix_type >= 1 && p.fix_type <= 4)
            out.push_back({s + ns * 1e-9, p.lat_e7 * 1e-7, p.lon_e7 * 1e-7});
        at += len + 16;
        ++*records;
    }
    return out;
}

std::string only_file(const std::string& folder, const std::string& prefix) {
    std::string found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        if (e.path().filename().string().rfind(prefix, 0) == 0) found = e.path().filename();
    return found;
}

// A real capture (first fix 2024-01-30 15:31:52) converted into the replay
// file "capture" of the stick's log folder.
bool convert_capture(const Sandbox& box) {
    const std::string converted = box.path("sim/usb/Vantorel_Log/capture.ubx");
    const std::string cmd = std::string(VANTOREL_BINARY_DIR) + "/ubx-to-replay --step-ms 2 --end-pause-ms 3000 " +
                            harness::source_dir() + "/tests/data/ubx/gpsd-ublox-neo-m8l.log " + converted + " 2>/dev/null";
    return system(cmd.c_str()) == 0;
}

}  // namespace

// The tool with its defaults stamps a capture at the capture's own time:
// each high-rate fix of the real capture is stamped as far after the first
// as its time of day is (the replay plays it at the pace it was made); a
// NAV-PVT, which comes after the high-rate fixes of up to a second later,
// at the latest of those. A capture without any time of week is
// stamped a fixed step apart, and says so.
TEST(GpsSimBlackBox, TheReplayToolStampsACaptureAtItsOwnTime) {
    Sandbox box;
    const std::string tool = std::string(VANTOREL_BINARY_DIR) + "/ubx-to-replay ";
    const std::string out = box.path("sim/capture.ubx");
    const std::string said =
        test_support::run_output(tool + harness::source_dir() + "/tests/data/ubx/gpsd-ublox-neo-m8l.log " + out + " 2>&1");
    EXPECT_TRUE(contains(said, "1388 frames written")) << said;
    EXPECT_TRUE(contains(said, "stamped at the capture's own time, 18.800 s from the first frame to the last")) << said;
    const std::string bytes = box.read("sim/capture.ubx");
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    double first_stamp = -1, first_time = -1;
    size_t fixes = 0;
    for (size_t at = 0; at + 16 <= bytes.size();) {
        const size_t len = b[at + 4] | b[at + 5] << 8;
        ubx_framer_t f{};
        ubx_framer_reset(&f);
        int whole = 0;
        for (size_t k = 0; k < len + 8; ++k) whole = ubx_framer_push(&f, b[at + k]);
        ASSERT_EQ(whole, 1) << "at byte " << at;
        int32_t s, ns;
        memcpy(&s, b + at + len + 8, 4);
        memcpy(&ns, b + at + len + 12, 4);
        at += len + 16;
        ubx_pvt_t p;
        const bool high_rate = ubx_decode_hnr_pvt(&f.msg, &p);
        if (!high_rate && !ubx_decode_nav_pvt(&f.msg, &p)) continue;
        const double stamp = s + ns * 1e-9;
        const double time = p.hour * 3600.0 + p.minute * 60.0 + p.second + p.nano * 1e-9;
        if (first_stamp < 0) {
            first_stamp = stamp;
            first_time = time;
        }
        if (high_rate) {
            EXPECT_NEAR(stamp - first_stamp, time - first_time, 0.001) << "fix " << fixes;
        } else {
            EXPECT_GE(stamp - first_stamp, time - first_time - 0.001) << "fix " << fixes;
            EXPECT_LE(stamp - first_stamp, time - first_time + 1.0) << "fix " << fixes;
        }
        ++fixes;
    }
    EXPECT_EQ(fixes, 189u + 19u);

    const std::string untimed = box.path("sim/untimed.log");
    std::string frames;
    for (int i = 0; i < 3; ++i) frames += std::string("\xB5\x62\x05\x01\x02\x00\x06\x01\x0F\x38", 10);   // ACK-ACK
    test_support::write_file(untimed, frames);
    const std::string fixed = test_support::run_output(tool + untimed + " " + out + " 2>&1");
    EXPECT_TRUE(contains(fixed, "3 frames written")) << fixed;
    EXPECT_TRUE(contains(fixed, "the capture holds no time of week, frames stamped 10 ms apart")) << fixed;
}

TEST(GpsSimBlackBox, SyntheticSourceAndPlainReplayNames) {
    Sandbox box;
    mkdir(box.path("home/debian/config_files").c_str(), 0700);
    Daemon d(box);
    ASSERT_TRUE(harness::wait_until([] { return value("SSGP") == "0"; }, 20s)) << box.log();

    // A replay name is a plain name; anything that would leave the log
    // folder or break the settings file is refused and changes nothing.
    ASSERT_TRUE(harness::set_props(R"({"GSFN": "drive_7"})"));
    const std::string settings = "home/debian/config_files/gpssim_settings.txt";
    ASSERT_TRUE(harness::wait_until([&] { return box.read(settings) == "SSGP 0\nGSFN drive_7\n"; }, 15s)) << box.read(settings);
    for (const char* bad : {R"("../x")", R"("a/b")", R"("x\nSSGP 1")", R"("a b")", "5"}) {
        ASSERT_TRUE(harness::set_props(std::string(R"({"GSFN": )") + bad + "}"));
        EXPECT_EQ(box.read(settings), "SSGP 0\nGSFN drive_7\n") << bad;
    }
    // The control character is refused by the set port itself.
    EXPECT_TRUE(harness::wait_until([&] {
        const std::string log = box.log();
        return count_of(log, "GPS Simulation File refused") == 4 && count_of(log, "GSFN: text with a control character refused") == 1;
    }, 15s)) << box.log();

    // Synthetic positions, 3 m further at each 100 ms step; the clock is
    // never set from them.
    ASSERT_TRUE(harness::set_props(R"({"SSGP": 1})"));
    ASSERT_TRUE(harness::wait_until([] { return value("GFIX") == "\"Simulated\""; }, 15s)) << value("GFIX");
    // The first step comes once the thread's start-up set-up of the (absent)
    // receiver has given up.
    ASSERT_TRUE(harness::wait_until([] { return number("GLAT") > 3.0; }, 60s)) << value("GLAT");
    EXPECT_EQ(box.read(settings), "SSGP 1\nGSFN drive_7\n");
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<double> odo;   // km
    for (int i = 0; i < 30; ++i) {
        const std::vector<std::string> v = harness::get_values({"GLAT", "GLON", "GODO"});
        const double lat = atof(v[0].c_str() + 1);
        const double lon = atof(v[1].c_str() + 1);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() + 5;
        EXPECT_GE(lat, 3.2902777 - 1e-6) << v[0];
        EXPECT_LE(lat, 3.2902777 + (seconds * 10 * 200 + 1000) * 1e-7) << v[0];
        EXPECT_GE(lon, -11.7112926 - 1e-6) << v[1];
        EXPECT_LE(lon, -11.7112926 + (seconds * 10 * 200 + 1000) * 1e-7) << v[1];
        odo.push_back(atof(v[2].c_str() + 1));
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_GT(odo.back(), odo.front());
    for (size_t i = 1; i < odo.size(); ++i) {
        const double metres = (odo[i] - odo[i - 1]) * 1000.0;
        EXPECT_NEAR(std::fmod(metres + 0.01, 3.0), 0.01, 0.02) << metres;   // whole steps of 3 m
    }
    EXPECT_GE(number("GSPD"), 108.0);   // 30 m/s base speed, km/h
    EXPECT_FALSE(contains(box.read("sim/commands.log"), "date ")) << box.read("sim/commands.log");
    EXPECT_EQ(d.quit(25s), 0);
}

TEST(GpsSimBlackBox, RawRecordingAndCaptureReplay) {
    Sandbox box;
    mkdir(box.path("home/debian/config_files").c_str(), 0700);
    mkdir(box.path("sim/usb").c_str(), 0755);
    Receiver rx(box, {"--baud", "230400", "--configured", "--speed", "20", "--start", "2024-05-01 10:00:00"});
    ASSERT_TRUE(rx.linked());
    Daemon d(box);
    const std::string log_folder = box.path("sim/usb/Vantorel_Log");
    ASSERT_TRUE(harness::wait_until([&] {
        return value("GFIX") == "\"3D Fix\"" && std::filesystem::exists(log_folder);
    }, 40s)) << box.log();

    // Ten seconds of the receiver's messages recorded raw.
    ASSERT_TRUE(harness::set_props(R"({"GRDT": 1})"));
    std::this_thread::sleep_for(10s);
    ASSERT_TRUE(harness::set_props(R"({"GRDT": 0})"));
    const std::string name = only_file(log_folder, "gps_sim_");
    ASSERT_FALSE(name.empty());
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(gps_sim_File_Name_\d{4}-\d\d-\d\d_\d\d_\d\d_\d\d\.ubx)"))) << name;
    size_t records = 0;
    const std::vector<position_t> recorded = read_recording(box.read("sim/usb/Vantorel_Log/" + name), &records);
    ASSERT_GT(recorded.size(), 50u) << records << " records";
    const double span = recorded.back().stamp - recorded.front().stamp;
    EXPECT_GT(span, 9.0);

    // Replayed by its name: the same positions in the same order, at the
    // recorded pace.
    const std::string base = name.substr(0, name.size() - 4);
    ASSERT_TRUE(harness::set_props("{\"GSFN\": \"" + base + "\", \"SSGP\": 2}"));
    const auto t0 = std::chrono::steady_clock::now();
    size_t next = 0;
    double first_seen = -1, last_seen = -1;
    size_t first_index = 0, last_index = 0, matched = 0, unmatched = 0;
    std::string previous;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::duration<double>(span - 1.0)) {
        const std::vector<std::string> v = harness::get_values({"GLAT", "GLON", "GFIX"});
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (v[0] + v[1] == previous || v[2] != "\"3D Fix(Sim)\"") {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        previous = v[0] + v[1];
        const double lat = atof(v[0].c_str() + 1), lon = atof(v[1].c_str() + 1);
        size_t k = next;
        while (k < recorded.size() && !(std::fabs(recorded[k].lat - lat) < 1e-5 && std::fabs(recorded[k].lon - lon) < 1e-5)) ++k;
        if (k == recorded.size()) {
            ++unmatched;   // the receiver's last position before the first replayed one
            continue;
        }
        if (first_seen < 0) {
            first_seen = t;
            first_index = k;
        }
        last_seen = t;
        last_index = k;
        next = k;
        ++matched;
    }
    EXPECT_LE(unmatched, 1u);
    EXPECT_GT(matched, 20u);
    const double replayed = last_seen - first_seen;
    const double wanted = recorded[last_index].stamp - recorded[first_index].stamp;
    EXPECT_GT(wanted, span - 3.0);
    EXPECT_NEAR(replayed, wanted, 0.5);

    // A real capture, converted, replays to its receiver's positions; its
    // first fix sets the daemon's clock through the emulated command only.
    ASSERT_TRUE(convert_capture(box));
    ASSERT_TRUE(harness::set_props(R"({"GSFN": "capture", "SSGP": 1})"));   // through 1: the new name opens
    ASSERT_TRUE(harness::set_props(R"({"SSGP": 2})"));
    EXPECT_TRUE(harness::wait_until([] {
        return harness::get_values({"GLAT", "GLON", "GFIX"}) ==
               std::vector<std::string>{"\"48.740944\"", "\"9.311752\"", "\"3D + DR(Sim)\""};
    }, 15s)) << value("GLAT") << value("GLON") << value("GFIX");
    const std::string commands = box.read("sim/commands.log");
    EXPECT_TRUE(contains(commands, "emulated: date -u -s '2024-01-30 15:31:52'")) << commands;
    EXPECT_FALSE(contains(commands, "run: date")) << commands;
    EXPECT_EQ(d.quit(25s), 0);
}

TEST(GpsSimBlackBox, ASwitchOfSourceSetsTheClockOnlyFromTheNewSource) {
    Sandbox box;
    mkdir(box.path("home/debian/config_files").c_str(), 0700);
    mkdir(box.path("sim/usb").c_str(), 0755);
    Receiver rx(box, {"--baud", "230400", "--configured", "--speed", "20", "--start", "2024-05-01 10:00:00"});
    ASSERT_TRUE(rx.linked());
    Daemon d(box);
    auto clock_steps = [&](const std::string& day) {
        return count_of(box.read("sim/commands.log"), "emulated: date -u -s '" + day);
    };
    ASSERT_TRUE(harness::wait_until([&] { return clock_steps("2024-05-01") == 1; }, 40s)) << box.log();
    ASSERT_TRUE(harness::wait_until([&] { return std::filesystem::exists(box.path("sim/usb/Vantorel_Log")); }, 10s));
    ASSERT_TRUE(convert_capture(box));
    ASSERT_TRUE(harness::set_props(R"({"GSFN": "capture"})"));

    // The receiver streams all the while. A message it sent just before a
    // switch is not taken after it: the synthetic source never sets the
    // clock, and the replay sets it to the capture's time.
    size_t receiver = 1;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(harness::set_props(R"({"SSGP": 1})"));
        ASSERT_TRUE(harness::wait_until([] { return value("GFIX") == "\"Simulated\"" && number("GLAT") < 10.0; }, 10s))
            << value("GFIX") << value("GLAT");
        EXPECT_EQ(clock_steps("2024-05-01"), receiver) << box.read("sim/commands.log");
        ASSERT_TRUE(harness::set_props(R"({"SSGP": 0})"));
        ASSERT_TRUE(harness::wait_until([&] { return clock_steps("2024-05-01") == receiver + 1; }, 30s))
            << box.read("sim/commands.log");
        ++receiver;
    }
    for (size_t replays = 1; replays <= 2; ++replays) {
        SCOPED_TRACE(replays);
        ASSERT_TRUE(harness::set_props(R"({"SSGP": 2})"));
        ASSERT_TRUE(harness::wait_until([&] { return clock_steps("2024-01-30 15:31:5") == replays; }, 15s))
            << box.read("sim/commands.log");
        EXPECT_EQ(clock_steps("2024-05-01"), receiver) << box.read("sim/commands.log");
        ASSERT_TRUE(harness::set_props(R"({"SSGP": 0})"));
        ASSERT_TRUE(harness::wait_until([&] { return clock_steps("2024-05-01") == receiver + 1; }, 30s))
            << box.read("sim/commands.log");
        ++receiver;
    }
    EXPECT_EQ(d.quit(25s), 0);
}

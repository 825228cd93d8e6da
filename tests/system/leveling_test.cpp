// Levelling seen from outside: homing against a stuck switch and a free
// one, levelling to the target heights on a moving road, a page of settings
// that homes the head, a broken distance sensor, a supply too low to move
// the motors, and a write taken during the stop's homing. The simulated head is
// changed through sim/scene.txt while the daemon runs; its true heights are
// read from sim/head.txt.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <tuple>

#include "harness.h"
#include "test_support.h"

using namespace std::chrono_literals;
using harness::Daemon;
using harness::Sandbox;
using test_support::contains;
using test_support::count_of;

namespace {

// The reply of the JSON get port to one key, as the client prints it.
std::string get_key(const char* key) {
    const std::string cmd = std::string(VANTOREL_BINARY_DIR) + "/vantorel-client get " + key + " 2>/dev/null";
    return test_support::run_output(cmd);
}

bool key_is(const char* key, const std::string& value) {
    return contains(get_key(key), "\"" + std::string(key) + "\": " + value);
}

// The true sensor heights of the simulated head (front, rear); NaN while unknown.
void head_heights(const Sandbox& box, double* front, double* rear) {
    *front = *rear = NAN;
    sscanf(box.read("sim/head.txt").c_str(), "height_mm %lf %lf", front, rear);
}

const char* kScene =
    "head_home_mm 230\ntravel_mm 100\nhead_start_mm 5\nroad_bumps 1 20\n";

}  // namespace

TEST(Leveling, HomingLevellingSensorErrorAndLowSupply) {
    Sandbox box;
    harness::prepare_recording_sandbox(box);   // simulated data: the scanners count as initialised
    box.write("home/debian/config_files/motor_settings.txt", "SMVL 4\nSMAC 40\nSMOE 1\n");
    box.write("sim/scene.txt", std::string(kScene) + "stuck_switch upper\n");
    Daemon d(box);
    auto log = [&] { return box.log(); };

    // The start-up homing meets the stuck switch: errors, motors disabled.
    ASSERT_TRUE(harness::wait_until([&] { return contains(log(), "Issued: Leveling Motors Error"); }, 30s)) << log();
    EXPECT_TRUE(contains(log(), "Starting to Home Motors"));
    EXPECT_TRUE(contains(log(), "Issued: Error Moving Front Motor Off Limit Switch"));
    EXPECT_TRUE(contains(log(), "Issued: Motor Home Error"));
    EXPECT_FALSE(contains(log(), "Motor Home OK"));
    EXPECT_FALSE(contains(log(), "Motors Homed"));
    EXPECT_TRUE(key_is("SMOE", "0"));
    EXPECT_TRUE(key_is("SLLS", "2"));

    // The switch freed, SMOE 1 homes: the earlier error is answered by "Motor Home OK".
    box.write("sim/scene.txt", kScene);
    std::this_thread::sleep_for(1500ms);   // the simulated instrument reads the scene again
    ASSERT_TRUE(harness::set_props(R"({"SMOE": 1})"));
    ASSERT_TRUE(harness::wait_until([&] { return contains(log(), "Motors Homed"); }, 30s)) << log();
    EXPECT_EQ(count_of(log(), "Starting to Home Motors"), 2u);
    EXPECT_TRUE(contains(get_key("SMSG"), "Motor Home OK"));
    EXPECT_TRUE(key_is("SLLS", "0"));

    // Levelling: both heights to their targets within 20 s, and held there on the moving road.
    ASSERT_TRUE(harness::set_props(R"({"SLV0": 200, "SLV1": 205, "SLAL": 1})"));
    double front = NAN, rear = NAN;
    EXPECT_TRUE(harness::wait_until([&] {
        head_heights(box, &front, &rear);
        return std::fabs(front - 200) <= 1 && std::fabs(rear - 205) <= 1;
    }, 20s)) << front << " " << rear;
    EXPECT_TRUE(key_is("SLLS", "1"));
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(1s);
        head_heights(box, &front, &rear);
        EXPECT_NEAR(front, 200, 1);
        EXPECT_NEAR(rear, 205, 1);
    }

    // A page of settings from the levelled head: levelling off with a new
    // speed, then (levelled again) the motors on with the test mode that
    // skips homings. Each homes the head at the speed in force, without a
    // fault, and the new value applies after it.
    const auto level = [&] {
        return harness::wait_until([&] {
            head_heights(box, &front, &rear);
            return std::fabs(front - 200) <= 1 && std::fabs(rear - 205) <= 1;
        }, 30s);
    };
    for (const auto& [page, key, value] : {std::tuple{R"({"SLAL": 0, "SMVL": 0.1})", "SMVL", "0.1"},
                                          std::tuple{R"({"SMOE": 1, "SLTM": 2})", "SLTM", "2"}}) {
        SCOPED_TRACE(page);
        const size_t homed = count_of(log(), "Motors Homed"), faults = count_of(log(), "Motor Home Error");
        ASSERT_TRUE(harness::set_props(page));
        EXPECT_TRUE(harness::wait_until([&] { return count_of(log(), "Motors Homed") > homed; }, 50s)) << log();
        EXPECT_TRUE(harness::wait_until([&] { return key_is(key, value); }, 5s)) << get_key(key);
        EXPECT_TRUE(harness::wait_until([&] {   // at the upper switches
            head_heights(box, &front, &rear);
            return std::fabs(front - 230) <= 1.5 && std::fabs(rear - 230) <= 1.5;
        }, 10s)) << front << " " << rear;
        // The motors stay at the switches: no motor runs on with levelling
        // off (one that did would leave them within seconds).
        for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(1s);
            double travel[2] = {-99, -99};
            const std::string head = box.read("sim/head.txt");
            sscanf(head.c_str() + std::min(head.size(), head.find("travel_mm")), "travel_mm %lf %lf", &travel[0],
                   &travel[1]);
            EXPECT_TRUE(travel[0] >= -1.5 && travel[1] >= -1.5) << head;
        }
        EXPECT_TRUE(key_is("SLLS", "0"));
        EXPECT_TRUE(key_is("SMOE", "1"));
        EXPECT_EQ(count_of(log(), "Motor Home Error"), faults);
        ASSERT_TRUE(harness::set_props(R"({"SMVL": 4, "SLTM": 0, "SLAL": 1})"));
        EXPECT_TRUE(level()) << front << " " << rear;
    }

    // A broken front sensor: one error, status 2, the motors at rest; then back.
    box.write("sim/scene.txt", std::string(kScene) + "sensor_raw 0 5\n");
    ASSERT_TRUE(harness::wait_until([&] { return contains(log(), "Issued: Ground Sensor Error"); }, 15s));
    EXPECT_TRUE(key_is("SLLS", "2"));
    std::this_thread::sleep_for(1200ms);
    const std::string travel = box.read("sim/head.txt").substr(box.read("sim/head.txt").find("travel_mm"));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(box.read("sim/head.txt").substr(box.read("sim/head.txt").find("travel_mm")), travel);
    EXPECT_EQ(count_of(log(), "Issued: Ground Sensor Error"), 1u);
    box.write("sim/scene.txt", kScene);
    ASSERT_TRUE(harness::wait_until([&] { return contains(log(), "Issued: Ground Sensor OK"); }, 15s));

    // Supply below 11 V: no homing when levelling is switched off.
    box.write("sim/scene.txt", std::string(kScene) + "ain 0 1100\n");
    std::this_thread::sleep_for(3500ms);   // read again, and the analog rings full of the new value
    const size_t homings_before = count_of(log(), "Starting to Home Motors");
    ASSERT_TRUE(harness::set_props(R"({"SLAL": 0})"));
    EXPECT_TRUE(harness::wait_until([&] { return contains(log(), "Issued: Voltage too low to move motors"); }, 15s));
    EXPECT_EQ(count_of(log(), "Starting to Home Motors"), homings_before);
    EXPECT_TRUE(key_is("SLAL", "0"));

    // The stop from a levelled head homes it before the ports close: a write
    // taken meanwhile is applied whole (the flatness mode needs no worker).
    box.write("sim/scene.txt", kScene);
    std::this_thread::sleep_for(3500ms);   // read again, and the analog rings full of the new value
    ASSERT_TRUE(harness::set_props(R"({"SLAL": 1, "SCFL": 1})"));
    ASSERT_TRUE(level()) << front << " " << rear;
    ASSERT_TRUE(key_is("SCFL", "1"));
    const size_t homings = count_of(log(), "Starting to Home Motors");
    int quit_status = -1;
    std::thread stop([&] { quit_status = d.quit(60s); });
    EXPECT_TRUE(harness::wait_until([&] { return count_of(log(), "Starting to Home Motors") > homings; }, 30s)) << log();
    const char* during = R"({"SCFL": 0, "RPMD": 2.5})";
    EXPECT_TRUE(harness::set_props(during));
    stop.join();
    EXPECT_EQ(quit_status, 0);
    EXPECT_TRUE(contains(log(), during)) << "the set port took the write";
    const std::string settings = box.read("home/debian/config_files/retro_settings.txt");
    EXPECT_TRUE(contains(settings, "\nSCFL 0\n")) << settings;
    EXPECT_TRUE(contains(settings, "\nRPMD 2.500000\n")) << settings;
    EXPECT_TRUE(contains(log(), "Leveling Thread Stopped"));
}

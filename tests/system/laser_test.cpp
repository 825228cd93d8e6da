// The lasers seen from outside: the daemon polls the simulated controllers
// on its serial line, sends power requests, reports faults once, and its
// temperature control leaves the heater off for a silent reference laser.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "harness.h"
#include "test_support.h"

using namespace std::chrono_literals;
using harness::Daemon;
using harness::Sandbox;
using test_support::contains;
using test_support::count_of;

namespace {

// The diode temperature controller `ch` last sent on the line (sim/lasers.state).
std::string reported(const Sandbox& box, int ch) {
    std::istringstream in(box.read("sim/lasers.state"));
    int c;
    std::string t, rest;
    while (in >> c >> t && std::getline(in, rest))
        if (c == ch) return t;
    return "";
}

bool reads_number(const std::string& key, double want, double tolerance) {
    const std::string v = harness::get_value(key);
    if (v.empty() || v[0] == '"') return false;
    return std::fabs(strtod(v.c_str(), nullptr) - want) <= tolerance;
}

void three_channel_unit(const Sandbox& box) {
    mkdir(box.path("home/debian/config_files").c_str(), 0700);
    box.write("home/debian/config_files/hardware_settings.txt", "SNCH 3\n");
}

}  // namespace

TEST(Lasers, ControllersOnTheLine) {
    Sandbox box;
    three_channel_unit(box);
    box.write("sim/scene.txt", "laser_fault 2 1 0x20\n");
    Daemon d(box);

    // SLT0..2: what each controller sent.
    for (int ch = 0; ch < 3; ++ch) {
        const std::string key = "SLT" + std::to_string(ch);
        EXPECT_TRUE(harness::wait_until(
            [&] {
                const std::string t = reported(box, ch);
                return !t.empty() && t != "-" && reads_number(key, strtod(t.c_str(), nullptr), 0.006);
            },
            30s))
            << key << " " << harness::get_value(key) << " sent " << reported(box, ch);
    }

    // A power request reaches controller 1 within 2 s and is read back.
    ASSERT_TRUE(harness::set_props(R"({"SLP1": 50})"));
    EXPECT_TRUE(harness::wait_until(
        [&] { return contains(box.read("sim/lasers.log"), "1 SOUR:POW:LEV:IMM:AMPL 0.050000\\r\n"); }, 15s))
        << box.read("sim/lasers.log");
    EXPECT_TRUE(harness::wait_until([] { return reads_number("SLP1", 50, 0); }, 15s)) << harness::get_value("SLP1");

    // Over current on channel 2: posted once; cleared: "Laser OK" once.
    const char* fault = "Laser Over Current Error on Channel 2";
    EXPECT_TRUE(harness::wait_until([&] { return contains(harness::get_value("SMSG"), fault); }, 15s));
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(count_of(harness::get_value("SMSG"), fault), 1u);
    box.write("sim/scene.txt", "\n");
    // The newest message comes first: the clearing's "OK" is one newer than
    // the fault. A start-up slowed by a loaded machine may post its own "Not
    // Responding" and "OK" before the fault; that older "OK" is no sign of
    // the clearing, which is waited for itself, however long the daemon's
    // passes take.
    auto newer_than_fault = [&](const std::string& messages) {
        const size_t at = messages.find(fault);
        return at == std::string::npos ? std::string() : messages.substr(0, at);
    };
    EXPECT_TRUE(harness::wait_until(
        [&] { return contains(newer_than_fault(harness::get_value("SMSG")), "Laser OK Channel 2"); }, 15s))
        << harness::get_value("SMSG");
    std::this_thread::sleep_for(2500ms);
    const std::string messages = harness::get_value("SMSG");
    EXPECT_EQ(count_of(newer_than_fault(messages), "Laser OK Channel 2"), 1u) << messages;
    EXPECT_EQ(count_of(messages, fault), 1u) << messages;

    // The target temperature is clamped and stored.
    ASSERT_TRUE(harness::set_props(R"({"SLLT": 60})"));
    EXPECT_TRUE(harness::wait_until([] { return reads_number("SLLT", 50, 0); }, 15s)) << harness::get_value("SLLT");
    // The set port applies the value, then rewrites the file: a read of the
    // value may come between the two.
    EXPECT_TRUE(harness::wait_until(
        [&] { return contains(box.read("home/debian/config_files/thermo_settings.txt"), "SLLT 50.000000\n"); }, 15s))
        << box.read("home/debian/config_files/thermo_settings.txt");

    EXPECT_EQ(d.quit(30s), 0);
    const std::string log = box.log();
    for (const char* line : {"Laser Com Thread Started", "Channel 2 Initial Laser Temperature is",
                             "SOUR:POW:LEV:IMM:AMPL 0.050000", "Laser Management Thread Stopped",
                             "Temperature Control Thread Started", "Turning down TEC's",
                             "Temperature Control Thread Stopped"})
        EXPECT_TRUE(contains(log, line)) << line;
}

// A mono unit whose controller never answers: -99.0, one message, and past
// the heater's 10 s the heater stays off (a silent reference is no reason to heat).
TEST(Lasers, SilentControllerIsNotHealthyAndDoesNotHeat) {
    Sandbox box;
    box.write("sim/scene.txt", "laser_silent 0 1\n");
    Daemon d(box);
    EXPECT_TRUE(harness::wait_until([] { return harness::get_value("SLT0") == "-99.0"; }, 30s))
        << harness::get_value("SLT0");
    EXPECT_TRUE(harness::wait_until(
        [] { return contains(harness::get_value("SMSG"), "Laser Not Responding on Channel 0"); }, 15s));
    std::this_thread::sleep_for(14s);   // past the uptime from which the heater may come on
    EXPECT_EQ(count_of(harness::get_value("SMSG"), "Laser Not Responding on Channel 0"), 1u);
    EXPECT_EQ(harness::get_value("SLT0"), "-99.0");
    const std::string gpio = box.read("sim/gpio.log");
    EXPECT_TRUE(contains(gpio, " 0 0x00000010 low")) << "the heater was never driven";
    EXPECT_FALSE(contains(gpio, " 0 0x00000010 high"));
    EXPECT_EQ(d.quit(30s), 0);
}

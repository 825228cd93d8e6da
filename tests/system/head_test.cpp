// The optical head seen from outside: the board's analog inputs follow the
// scene while the daemon runs; the scanners start up on the simulated mirrors.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "harness.h"
#include "test_support.h"

using namespace std::chrono_literals;
using harness::Daemon;
using harness::Sandbox;

TEST(OpticalHead, AnalogInputsFollowTheScene) {
    Sandbox box;
    box.write("sim/scene.txt", "ain 0 1257\nain 1 2048\nain 2 1774\nain 3 631\nain 4 569\n");
    Daemon d(box);
    auto reads = [](const char* key, const char* want) {
        return harness::wait_until([&] { return harness::get_value(key) == want; }, 30s);
    };
    EXPECT_TRUE(reads("SVOL", "\"12.00V\"")) << harness::get_value("SVOL");
    EXPECT_TRUE(reads("ETMP", "\"38.89C\"")) << harness::get_value("ETMP");
    EXPECT_TRUE(reads("EHUM", "\" 50.0%\"")) << harness::get_value("EHUM");
    EXPECT_TRUE(reads("SAMP", "\" 2.00A\"")) << harness::get_value("SAMP");

    // A changed supply reaches the keys (about 3 s: 1 s to see the file, 2 s of ring).
    box.write("sim/scene.txt", "ain 0 1000\nain 1 2048\nain 2 1774\nain 3 375\nain 4 569\n");
    EXPECT_TRUE(harness::wait_until([] { return harness::get_value("SAMP") == "\" 0.00A\"" &&
                                                harness::get_value("SVOL") == "\" 9.61V\""; }, 15s))
        << harness::get_value("SVOL") << " " << harness::get_value("SAMP");
    EXPECT_EQ(d.quit(30s), 0);
    EXPECT_NE(box.log().find("Internal ADC Thread Started"), std::string::npos);
    EXPECT_NE(box.log().find("Analog Thread Stopped"), std::string::npos);
}

namespace {

// The newest system messages, as the JSON text of SMSG.
std::string messages() { return harness::get_value("SMSG"); }

double lock_frequency(const std::string& log, unsigned ch) {
    const std::string mark = "Scanner " + std::to_string(ch) + " Resonant Frequency of ";
    const size_t at = log.find(mark);
    return at == std::string::npos ? 0.0 : std::stod(log.substr(at + mark.size()));
}

}  // namespace

// The one test that waits real start-ups: a three-channel unit measuring in
// simulate mode 0 through the simulated mirrors; then a mirror whose
// resonance lies outside the sweep.
TEST(OpticalHead, ScannersLockOnTheSimulatedMirrorsAndAFailureIsNoSuccess) {
    Sandbox box;
    mkdir(box.path("sim/usb").c_str(), 0755);
    mkdir(box.path("home/debian/config_files").c_str(), 0700);
    box.write("home/debian/config_files/hardware_settings.txt", "SNCH 3\n");
    box.write("home/debian/config_files/retro_settings.txt", "SSDC 0\n");
    box.write("sim/scene.txt", "resonance 447.3 451.8 456.6\n");
    const double resonance[3] = {447.3, 451.8, 456.6};
    Daemon d(box);

    ASSERT_TRUE(harness::wait_until([&] { return box.log().find("Scanner 2 Done Initializing") != std::string::npos; }, 40s))
        << box.log();
    const std::string log = box.log();
    for (unsigned ch = 0; ch < 3; ++ch) EXPECT_NEAR(lock_frequency(log, ch), resonance[ch], 0.5) << ch << "\n" << log;
    EXPECT_EQ(harness::get_value("SSDC"), "0");
    EXPECT_EQ(harness::get_value("SCHM"), "0");
    EXPECT_TRUE(harness::wait_until([] {
        const std::string n = harness::get_value("SSA0");
        return !n.empty() && std::abs(std::stoi(n) - 600) <= 12;
    }, 15s)) << harness::get_value("SSA0");
    const int plot = harness::plot_socket();
    harness::plot_subscribe(plot);
    EXPECT_FALSE(harness::plot_receive_for(plot, 15s, 1).empty());
    close(plot);

    // Settings: clamped, stored, an unknown channel changes nothing.
    ASSERT_TRUE(harness::set_props(R"({"SCT0": 70000, "SCPP": 1.5, "SCT9": 9000})"));
    EXPECT_TRUE(harness::wait_until([&] {
        const std::string f = box.read("home/debian/config_files/scanner_settings.txt");
        return f.find("SCT0 60000\n") != std::string::npos && f.find("SCPP 0.990000\n") != std::string::npos;
    }, 15s)) << box.read("home/debian/config_files/scanner_settings.txt");
    EXPECT_EQ(harness::get_value("SCT0"), "60000");
    ASSERT_TRUE(harness::set_props(R"({"SCT0": 30000, "SCPP": 0.5})"));

    // Channel 0's mirror now resonates beyond the sweep; halt and restart.
    box.write("sim/scene.txt", "resonance 600 451.8 456.6\n");
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(harness::set_props(R"({"SCHM": 1})"));
    EXPECT_TRUE(harness::wait_until([] { return harness::get_value("SCHM") == "1"; }, 15s));
    ASSERT_TRUE(harness::set_props(R"({"SCHM": 0})"));
    EXPECT_TRUE(harness::wait_until([] {
        return messages().find("Error, Scanner 0 Resonant Frequency Not Found") != std::string::npos;
    }, 40s)) << messages();
    EXPECT_TRUE(harness::wait_until([&] { return box.log().find("Scanner 2 Done Initializing", log.size()) != std::string::npos; }, 10s));
    EXPECT_EQ(harness::get_value("SCHM"), "1");
    ASSERT_TRUE(harness::set_props(R"({"RCCO": 2})"));
    EXPECT_TRUE(harness::wait_until([] {
        return messages().find("Unable to Start Data Collection, Scanners not Ready") != std::string::npos;
    }, 15s)) << messages();
    EXPECT_EQ(harness::get_value("RCCO"), "0");
    EXPECT_EQ(d.quit(30s), 0);
    EXPECT_NE(box.log().find("Turning off Scanners"), std::string::npos);
}

// A halt asked a few seconds into a restart (before optical alignment)
// stands: the restart ends without a fault and the mirrors stay off until
// the next restart, which runs the whole start-up again.
TEST(OpticalHead, HaltDuringARestartStands) {
    Sandbox box;
    mkdir(box.path("home/debian/config_files").c_str(), 0700);
    box.write("home/debian/config_files/hardware_settings.txt", "SNCH 3\n");
    box.write("home/debian/config_files/retro_settings.txt", "SSDC 0\n");
    box.write("sim/scene.txt", "resonance 447.3 451.8 456.6\n");
    Daemon d(box);
    auto logged = [&](const char* line, size_t times) {
        return harness::wait_until([&] { return test_support::count_of(box.log(), line) >= times; }, 40s);
    };
    ASSERT_TRUE(logged("Scanner 2 Done Initializing", 1)) << box.log();
    ASSERT_EQ(harness::get_value("SCHM"), "0");

    ASSERT_TRUE(harness::set_props(R"({"SCHM": 1})"));
    ASSERT_TRUE(harness::set_props(R"({"SCHM": 0})"));
    ASSERT_TRUE(logged("Dialing Up Scanner 0 for Frequency Scan", 2)) << box.log();
    std::this_thread::sleep_for(3s);   // into the restart's sweep
    ASSERT_TRUE(harness::set_props(R"({"SCHM": 1})"));
    ASSERT_TRUE(logged("Scanner 2 Done Initializing", 2)) << box.log();
    EXPECT_TRUE(test_support::contains(box.log(), "Scanner 0 Start-up Ended by Halt")) << box.log();
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(harness::get_value("SCHM"), "1") << "read " << i;
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_FALSE(test_support::contains(box.log(), "Resonant Frequency Not Found")) << box.log();
    EXPECT_FALSE(test_support::contains(messages(), "Resonant Frequency Not Found")) << messages();

    // The next restart follows the halt.
    ASSERT_TRUE(harness::set_props(R"({"SCHM": 0})"));
    ASSERT_TRUE(logged("Scanner 2 Done Initializing", 3)) << box.log();
    EXPECT_EQ(test_support::count_of(box.log(), "Scanner 0 Resonant Frequency of "), 2u) << box.log();
    EXPECT_TRUE(harness::wait_until([] { return harness::get_value("SCHM") == "0"; }, 5s));
    EXPECT_FALSE(test_support::contains(box.log(), "Resonant Frequency Not Found")) << box.log();
    EXPECT_EQ(d.quit(30s), 0);
}

TEST(OpticalHead, PwmUnitsThatCannotBeMappedEndTheProcessWith255) {
    Sandbox box;
    box.write("sim/mem.open_fails", "");
    Daemon d(box);
    EXPECT_EQ(d.wait_exit(30s), 255);
    EXPECT_NE(d.stdout_text().find("Error Opening /dev/mem, will exit"), std::string::npos) << d.stdout_text();
}

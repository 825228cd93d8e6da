// The daemon's life seen from outside: start, single instance, device
// checks, the ordered shutdown on "quit" and on SIGTERM.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <regex>
#include <sys/stat.h>
#include <vector>

#include "harness.h"
#include "test_support.h"

using namespace std::chrono_literals;
using harness::Daemon;
using harness::Sandbox;

namespace {

const char* const kStartLine = "Starting Vantorel Library Software Version 1.4123";

// Stand-ins for the commands that would act on the machine: each leaves a
// mark in the sandbox and fails, so a call shows up.
std::string make_denylist_standins(const Sandbox& box) {
    std::string bin = box.path("standins");
    mkdir(bin.c_str(), 0755);
    for (const char* name : {"mount", "umount", "fusermount", "sudo", "systemctl", "date", "renice", "pgrep"}) {
        std::string script = "#!/bin/sh\necho \"$0 $*\" >> '" + box.path("sim/denylist-called") + "'\nexit 1\n";
        box.write(std::string("standins/") + name, script);
        chmod((bin + "/" + name).c_str(), 0755);
    }
    return bin;
}

std::string last_line(const std::string& text) {
    std::string t = text;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    size_t pos = t.rfind('\n');
    return pos == std::string::npos ? t : t.substr(pos + 1);
}

}  // namespace

TEST(DaemonLife, QuitRunsTheOrderedShutdownAndTouchesNothingOfTheMachine) {
    Sandbox box;
    box.write("home/debian/templogfile", "previous run\n");
    box.write("tmp/recording_on", "old recorder command\n");
    Daemon d(box, {}, make_denylist_standins(box));

    ASSERT_TRUE(harness::wait_until([&] { return box.read("home/debian/templogfile").find(kStartLine) != std::string::npos; }, 15s))
        << box.read("home/debian/templogfile");
    std::string log = box.read("home/debian/templogfile");
    std::regex line_format(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d Starting Vantorel Library Software Version 1\.4123$)");
    bool found = false;
    for (size_t pos = 0; pos < log.size();) {
        size_t end = log.find('\n', pos);
        std::string line = log.substr(pos, end - pos);
        if (std::regex_match(line, line_format)) found = true;
        pos = end == std::string::npos ? log.size() : end + 1;
    }
    EXPECT_TRUE(found) << log;

    // Start-up effects on the sandbox.
    EXPECT_EQ(box.read("home/debian/templogfile.old"), "previous run\n");
    EXPECT_FALSE(box.exists("tmp/recording_on"));
    struct stat st;
    ASSERT_EQ(stat(box.path("home/debian/config_files").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // No stick: five probes, one warning, the log stays on board, and a
    // missing unit-identity file is written with its defaults.
    // The start-up's probes come before the PRU programs start (their pass
    // thread renices itself); the stick check thread probes once a second later.
    std::string commands = box.read("sim/commands.log");
    commands = commands.substr(0, commands.find("emulated: renice -7"));
    size_t probes = 0;
    for (size_t pos = commands.find("emulated: file -s /dev/sda1"); pos != std::string::npos;
         pos = commands.find("emulated: file -s /dev/sda1", pos + 1))
        ++probes;
    EXPECT_EQ(probes, 5u) << commands;
    const std::string warning = "System Message Warning Issued: No USB Memory Found";
    size_t at = log.find(warning);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find("No USB Memory Found", at + warning.size()), std::string::npos) << log;
    EXPECT_NE(log.find("System Message Information Issued: Mono Vantorel OK"), std::string::npos) << log;
    EXPECT_FALSE(box.exists("sim/usb"));
    EXPECT_EQ(box.read("home/debian/config_files/hardware_settings.txt"), "SNCH 1\n");
    EXPECT_EQ(box.read("home/debian/config_files/serial_number.txt"), "VR1000\n");

    d.write_stdin("please xxquitxx now\n");
    int status = d.wait_exit(15s);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(last_line(d.stdout_text()), "Vantorel Stopped");
    log = box.read("home/debian/templogfile");
    EXPECT_NE(log.find("********Stopping Vantorel with Signal = 2"), std::string::npos) << log;
    EXPECT_NE(log.find("Done Shutting Down, Terminating"), std::string::npos) << log;

    // Safety flasher (GPIO0 bit 10): three pulses of 60 ms at start, thirty
    // of 20 to 310 ms (as long off) while the threads wind down, and one
    // while the logs are saved, the last. The general thread blinks it once
    // a second while the daemon runs stopped, so the pulses between are not
    // counted: how many there are depends on how long the machine took.
    std::vector<long long> rises_ms;
    for (const std::string& line : test_support::lines_of(box.read("sim/gpio.log"))) {
        long long t_us = 0;
        unsigned bank = 0, mask = 0;
        char kind[8] = "";
        if (sscanf(line.c_str(), "%lld %u 0x%x %7s", &t_us, &bank, &mask, kind) == 4 && bank == 0 && mask == 0x400 &&
            strcmp(kind, "high") == 0)
            rises_ms.push_back(t_us / 1000);
    }
    ASSERT_GE(rises_ms.size(), 34u);
    // From one rise to the next at least the pulse and its pause (2 ms
    // spared for the clock's rounding), longer on a loaded machine.
    for (size_t i = 0; i < 2; ++i) EXPECT_GE(rises_ms[i + 1] - rises_ms[i], 118) << "start pulse " << i;
    const size_t wind_down = rises_ms.size() - 31;
    for (size_t k = 0; k < 30; ++k)
        EXPECT_GE(rises_ms[wind_down + k + 1] - rises_ms[wind_down + k], static_cast<long long>(2 * (20 + 10 * k)) - 2)
            << "wind-down pulse " << k;

    EXPECT_FALSE(box.exists("sim/denylist-called")) << box.read("sim/denylist-called");
    commands = box.read("sim/commands.log");
    EXPECT_NE(commands.find("emulated: sudo renice -2 -p " + std::to_string(d.pid())), std::string::npos) << commands;
    EXPECT_NE(commands.find("run: mv /home/debian/templogfile /home/debian/templogfile.old"), std::string::npos)
        << commands;
}

TEST(DaemonLife, SigtermStopsLikeQuitAndSecondInstanceIsRefused) {
    Sandbox box;
    Daemon first(box, {"-debug"});
    ASSERT_TRUE(harness::wait_until([&] { return box.read("home/debian/templogfile").find(kStartLine) != std::string::npos; }, 15s));
    EXPECT_NE(first.stdout_text().find("Starting Vantorel in Debug Mode"), std::string::npos);

    // Worker threads carry their names.
    std::string comms = harness::thread_names(first.pid());
    EXPECT_NE(comms.find("vrel_logging"), std::string::npos) << comms;

    Daemon second(box);
    EXPECT_EQ(second.wait_exit(30s), 0);
    EXPECT_EQ(second.stdout_text(), "Vantorel is already running!\n");
    EXPECT_TRUE(first.running());

    first.signal(SIGTERM);
    ASSERT_TRUE(harness::wait_until([&] { return box.read("home/debian/templogfile").find("Signal = 15") != std::string::npos; }, 15s));
    first.signal(SIGINT);   // a second request during the shutdown changes nothing
    EXPECT_EQ(first.wait_exit(15s), 0);
    EXPECT_EQ(last_line(first.stdout_text()), "Vantorel Stopped");
    std::string log = box.read("home/debian/templogfile");
    EXPECT_NE(log.find("********Stopping Vantorel with Signal = 15"), std::string::npos);
    EXPECT_EQ(log.find("Signal = 2"), std::string::npos) << log;
}

TEST(DaemonLife, MissingDeviceEndsTheProcessWith255) {
    const struct {
        const char* missing;
        const char* message;
    } cases[] = {
        {"sys/class/pwm/pwmchip0/pwm0/enable", "Vantorel PWM0 hardware not configured correctly, must exit"},
        {"sys/class/pwm/pwmchip2/pwm0/enable", "Vantorel PWM2 hardware not configured correctly, must exit"},
        {"sys/class/pwm/pwmchip4/pwm0/enable", "Vantorel PWM4 hardware not configured correctly, must exit"},
        {"dev/uio0", "Vantorel PRU hardware not configured correctly, must exit"},
    };
    for (const auto& c : cases) {
        Sandbox box;
        box.remove(c.missing);
        Daemon d(box);
        EXPECT_EQ(d.wait_exit(10s), 255) << c.missing;
        EXPECT_EQ(d.stdout_text(), std::string(c.message) + "\n");
    }
}

TEST(DaemonLife, RootPrefixMustNameASandbox) {
    for (const char* setting : {"VANTOREL_ROOT", "VANTOREL_ROOT=", "VANTOREL_ROOT=/", "VANTOREL_ROOT=/nonexistent-vantorel-root"}) {
        const char* root = setting;
        Sandbox box;   // only for the harness; the daemon gets the bad root
        Daemon d(box, {}, "", {setting});
        EXPECT_NE(d.wait_exit(5s), 0) << root;
        EXPECT_EQ(d.stdout_text(), "") << root;
    }
}

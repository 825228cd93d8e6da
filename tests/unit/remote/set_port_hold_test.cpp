// No write request holds the set port: for every key of the daemon's write
// table, a request of as many members naming that key as its 64 KB holds
// (some 4,000) is applied within a second, whatever the members ask (on a
// machine loaded far beyond its processors, within a second at one of
// three tries). What
// sleeps, waits on a peer or rewrites files is left to its owner, or done
// once per request.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "head/leveling.h"
#include "measurement/retro_settings.h"
#include "pru/pru_fixture.h"
#include "recording/recording_settings.h"
#include "recording/road_status.h"
#include "remote/lib_functions.h"
#include "video/video.h"

namespace {

constexpr size_t kRequestBytes = 64000;   // within the port's 65,536
// The values the members take in turn: integers that start and stop the
// owners' actions, and a text.
const char* const kValues[] = {"1", "0", "2", "\"v\""};

// A request of members all naming `e`: each under a name of its own (the
// parser keeps one member per name), or, for a key only its whole name
// matches, each in a "setProps" member of its own.
std::string request_naming(const set_key_t& e) {
    std::string req = "{";
    const bool whole_name = e.match == key_match_t::exact;
    if (!whole_name) req += "\"setProps\": {";
    for (int i = 0; req.size() < kRequestBytes; ++i) {
        const std::string n = std::to_string(i);
        if (i) req += ", ";
        if (whole_name) {
            req += "\"setProps" + n + "\": {\"" + e.key + "\": " + kValues[i % 4] + "}";
            continue;
        }
        std::string name = e.key;
        if (e.match == key_match_t::stem) name += "0";
        else if (e.match == key_match_t::threshold) name = "RTHRYellowGoodred";
        req += "\"" + name + n + "\": " + kValues[i % 4];
    }
    return req + (whole_name ? "}" : "}}");
}

class SetPortHold : public PruStarted {
protected:
    uint32_t channels() const override { return 3; }
    // The memories only: no program or pass thread runs, so the sweep's
    // process can be forked safely (and on an emulator that cannot start
    // the test binary again).
    void start() override {
        pru_map_memories();
        pru_set_mapped();
        pru_set_ready();
    }
    void SetUp() override {
        PruStarted::SetUp();
        mkdir((box_ + "/home/debian/config_files").c_str(), 0700);
        read_retro_settings();
        read_data_recording_settings();
        read_road_condition_labels();
        read_leveling_settings();
        read_video_configuration();
    }
};

// The key whose request is being applied, for the watchdog.
char key_now[64];

// A request still held after kStuckS seconds would hold the port far
// longer (a flatness measurement per member): the sweep ends there.
constexpr unsigned kStuckS = 10;
void stuck(int) {
    static const char head[] = "held the port: ";
    static const char tail[] = " for 10 s and more\n";
    (void)!write(2, head, sizeof head - 1);
    (void)!write(2, key_now, strnlen(key_now, sizeof key_now));
    (void)!write(2, tail, sizeof tail - 1);
    _exit(1);
}

// The keys whose request held the port a second or more, with the time.
std::string slow_keys() {
    // A calibration or flatness measurement that a member starts waits as
    // on the instrument (nothing stands in for its waits), so one that ran
    // on the port would hold it.
    signal(SIGALRM, stuck);
    std::string slow;
    for (const set_key_t& e : set_key_table()) {
        const std::string req = request_naming(e);
        snprintf(key_now, sizeof key_now, "%s", e.key);
        // A machine loaded far beyond its processors can stall one request
        // past the second: a key is slow when its request held the port
        // that long three times in a row. What sleeps or rewrites a file
        // for each member is slow every time.
        std::string times;
        for (int attempt = 0; attempt < 3; ++attempt) {
            alarm(kStuckS);
            const auto begun = std::chrono::steady_clock::now();
            lib_set_value(req.c_str());
            const std::chrono::duration<double> held = std::chrono::steady_clock::now() - begun;
            if (held.count() < 1.0) {
                times.clear();
                break;
            }
            times += " " + std::to_string(held.count()) + " s";
        }
        if (!times.empty()) slow += std::string(e.key) + times + "; ";
    }
    alarm(0);
    return slow;
}

// The sweep changes nearly every setting and leaves work to the owners'
// threads: it runs in a process of its own (a death test's, forked), so
// that no later test meets what it left.
TEST_F(SetPortHold, EveryKeyOfTheTableLeavesThePortWithinASecond) {
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            const std::string slow = slow_keys();
            fprintf(stderr, "held the port: %s\n", slow.empty() ? "none" : slow.c_str());
            fflush(stderr);
            test_support::remove_sandbox(box_);   // no static destructor runs under the threads left
            _exit(slow.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "held the port: none");
}

}  // namespace

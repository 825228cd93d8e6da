// The recording state machine and the sampler, with a faked instrument.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/common.h"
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

}  // namespace

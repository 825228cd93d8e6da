// The levelling keys through the JSON ports: the side index checked, and
// the homing a set request asks for left to the levelling thread.
#include "head/leveling_fixture.h"
#include "remote/lib_functions.h"

namespace {

using test_support::contains;
using test_support::count_of;

TEST_F(Leveling, JsonKeysCheckTheSideIndex) {
    lib_set_value(R"({"setProps": {"SLV": 300, "SLV2": 310, "SLV1": 320, "SLO:": 5, "SLC0": 0.5}})");
    EXPECT_FLOAT_EQ(get_leveling_setpoint(0), 200.0f);
    EXPECT_FLOAT_EQ(get_leveling_setpoint(1), 320.0f);
    EXPECT_FLOAT_EQ(get_distance_sensor_offset(1), -8888.753f);
    EXPECT_FLOAT_EQ(get_distance_sensor_gain(0), 0.5f);
    char reply[kJsonReplySize];
    lib_get_value(R"({"requestProps": ["SLV1", "SLV", "SLO7", "SLTH", "SLT0", "SLLS", "SLAL"]})", reply);
    const std::string r = reply;
    EXPECT_TRUE(contains(r, "\"SLV1\": 320")) << r;
    EXPECT_FALSE(contains(r, "\"SLV\"")) << r;
    EXPECT_FALSE(contains(r, "SLO7")) << r;
    EXPECT_TRUE(contains(r, "\"SLTH\": 0")) << r;
    EXPECT_TRUE(contains(r, "\"SLLS\": 0")) << r;

    set_word(48, 20500);
    lib_set_value(R"({"setProps": {"SACC": 2}})");
    EXPECT_FLOAT_EQ(get_accel_axis(0).axis_offset, 20000.0f);
    lib_set_value(R"({"setProps": {"SACC": 1}})");
    EXPECT_FLOAT_EQ(get_accel_axis(0).axis_offset, 20500.0f);
}

// The set port leaves the homing to the levelling thread: the request
// returns at once, and the thread's pass homes once however often asked.
TEST_F(Leveling, SetPortHomingRunsOnceOnTheThread) {
    enable_without_homing();
    set_autolevel(1);
    lib_set_value(R"({"setProps": {"SMOE": 1, "SMOE1": 1, "SMOE_x": 1}})");
    lib_set_value(R"({"setProps": {"SLAL": 0}})");
    lib_set_value(R"({"setProps": {"SLAL3": 2, "SMOE": 1}})");
    EXPECT_EQ(get_autolevel(), 0);   // levelling stops at once
    EXPECT_EQ(get_motors_enabled(), 1);
    EXPECT_EQ(count_of(log(), "Starting to Home Motors"), 0u);
    EXPECT_EQ(leveling_run_requests(), 1);
    EXPECT_EQ(count_of(log(), "Starting to Home Motors"), 1u);
    EXPECT_EQ(count_of(log(), "Motors Homed"), 1u);
    EXPECT_EQ(leveling_run_requests(), 0);
    // Levelling on, and SMOE 0, ask for no homing.
    lib_set_value(R"({"setProps": {"SLAL": 1, "SMOE": 0}})");
    EXPECT_EQ(leveling_run_requests(), 0);
}

}  // namespace

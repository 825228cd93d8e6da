// The optical head seen from outside: the board's analog inputs follow the
// scene while the daemon runs.
#include <gtest/gtest.h>

#include "harness.h"

using namespace std::chrono_literals;
using harness::Daemon;
using harness::Sandbox;

TEST(OpticalHead, AnalogInputsFollowTheScene) {
    Sandbox box;
    box.write("sim/scene.txt", "ain 0 1257\nain 1 2048\nain 2 1774\nain 3 631\nain 4 569\n");
    Daemon d(box);
    auto reads = [](const char* key, const char* want) {
        return harness::wait_until([&] { return harness::get_prop(key) == want; }, 10s);
    };
    EXPECT_TRUE(reads("SVOL", "\"12.00V\"")) << harness::get_prop("SVOL");
    EXPECT_TRUE(reads("ETMP", "\"38.89C\"")) << harness::get_prop("ETMP");
    EXPECT_TRUE(reads("EHUM", "\" 50.0%\"")) << harness::get_prop("EHUM");
    EXPECT_TRUE(reads("SAMP", "\" 2.00A\"")) << harness::get_prop("SAMP");

    // A changed supply reaches the keys within 3 s (1 s to see the file, 2 s of ring).
    box.write("sim/scene.txt", "ain 0 1000\nain 1 2048\nain 2 1774\nain 3 375\nain 4 569\n");
    EXPECT_TRUE(harness::wait_until([] { return harness::get_prop("SAMP") == "\" 0.00A\"" &&
                                                harness::get_prop("SVOL") == "\" 9.61V\""; }, 3s))
        << harness::get_prop("SVOL") << " " << harness::get_prop("SAMP");
    EXPECT_EQ(d.quit(30s), 0);
    EXPECT_NE(box.log().find("Internal ADC Thread Started"), std::string::npos);
    EXPECT_NE(box.log().find("Analog Thread Stopped"), std::string::npos);
}

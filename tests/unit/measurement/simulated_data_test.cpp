// Simulated data: the simulate modes, the half-sine field, the stored
// datasets with the drifting stripe and the RPM bursts.
#include "measurement/simulated_data.h"

#include <chrono>
#include <thread>

#include "pru_fixture.h"

namespace {

// The per-scan thread is left out: the test makes its moving-stripe steps.
class SimulatedData : public PruRuntime {
protected:
    bool with_pass_thread() const override { return false; }
    int32_t light(unsigned c, unsigned i) const { return static_cast<int32_t>(pru_load(pru0_data_ram()[990 + 330 * c + i])); }
    int32_t dark(unsigned c, unsigned i) const { return static_cast<int32_t>(pru_load(pru0_data_ram()[330 * c + i])); }
    void step() { update_simulated_data(pru0_data_ram(), get_simulate_dataset()); }
    // Steps until the counter is a multiple of `n` (the step that lands there included).
    void step_to_multiple(uint32_t n) {
        do step();
        while (simulated_data_counter() % n != 0);
    }
};

TEST_F(SimulatedData, ModesAreClampedAndModeTwoWritesTheSineField) {
    data_set_simulate_mode(5, 0);
    EXPECT_EQ(data_get_simulate_mode(), 2u);
    EXPECT_EQ(light(0, 0), 20000);
    EXPECT_EQ(light(0, 22), 21039);
    EXPECT_EQ(light(0, 165), 24999);
    EXPECT_EQ(light(1, 165), 26299);
    EXPECT_EQ(light(2, 165), 27599);
    EXPECT_EQ(dark(2, 329), 2300);
    for (int i = 0; i < 50; ++i) step();   // the field stays as written
    EXPECT_EQ(light(0, 165), 24999);
    data_set_simulate_mode(-1, 0);
    EXPECT_EQ(data_get_simulate_mode(), 0u);
}

// The set port's way waits for nothing: the field is there at once, and
// the per-scan step after the mode change's wait writes it again over what
// a scan under way at the change left (here a sample overwritten by hand).
TEST_F(SimulatedData, ModeAskedThroughTheSetPortWritesTheFieldAgainAfterTheWait) {
    const auto asked = std::chrono::steady_clock::now();
    data_request_simulate_mode(2, 0);
    EXPECT_EQ(data_get_simulate_mode(), 2u);
    EXPECT_EQ(light(0, 165), 24999);
    pru_store(pru0_data_ram()[990 + 165], 123u);
    while (light(0, 165) != 24999 && std::chrono::steady_clock::now() - asked < std::chrono::seconds(10)) step();
    EXPECT_EQ(light(0, 165), 24999);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(5));
    pru_store(pru0_data_ram()[990 + 165], 123u);
    step();
    EXPECT_EQ(light(0, 165), 123) << "written again once only";
    // A mode left before its wait was over leaves the samples to that mode.
    data_request_simulate_mode(2, 0);
    data_request_simulate_mode(1, 0);
    pru_store(pru0_data_ram()[990 + 165], 123u);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    step();
    EXPECT_NE(light(0, 165), 24999);
}

TEST_F(SimulatedData, DatasetNumberIsClamped) {
    set_simulate_dataset(9, 0);
    EXPECT_EQ(get_simulate_dataset(), 3);
    set_simulate_dataset(-4, 0);
    EXPECT_EQ(get_simulate_dataset(), 0);
}

TEST_F(SimulatedData, StripeDriftsAndBurstsComeEvery600Scans) {
    set_simulate_dataset(0, 0);
    data_set_simulate_mode(1, 0);
    step_to_multiple(20);
    // Find the shift: the table row moved by m samples, wrapping around the block.
    int m = -100;
    for (int cand = -10; cand <= 10 && m == -100; ++cand) {
        bool all = true;
        for (int k = 0; k < 330 && all; ++k) all = light(0, static_cast<unsigned>(((k + cand) % 330 + 330) % 330)) == simulated_data_value(0, 0, k);
        if (all) m = cand;
    }
    ASSERT_NE(m, -100);
    step_to_multiple(20);
    int m2 = -100;
    for (int cand : {m - 1, m + 1}) {
        bool all = true;
        for (int k = 0; k < 330 && all; ++k) all = light(0, static_cast<unsigned>(((k + cand) % 330 + 330) % 330)) == simulated_data_value(0, 0, k);
        if (all) m2 = cand;
    }
    EXPECT_EQ(std::abs(m2 - m), 1) << "one sample per 20 scans";
    EXPECT_EQ(dark(0, static_cast<unsigned>((m2 + 330) % 330)), 2300);

    step_to_multiple(600);
    const int shift = [&] {
        for (int cand = -10; cand <= 10; ++cand)
            if (light(0, static_cast<unsigned>(((200 + cand) % 330 + 330) % 330)) == simulated_data_value(0, 0, 200)) return cand;
        return -100;
    }();
    for (int scan = 0; scan < 4; ++scan) {
        for (int k : {58, 69, 109, 120}) EXPECT_EQ(light(1, static_cast<unsigned>(k + shift)), 250000) << scan << " " << k;
        EXPECT_NE(light(1, static_cast<unsigned>(70 + shift)), 250000);
        step();
    }
    // Four scans later the windows close and the table values return.
    EXPECT_EQ(light(1, static_cast<unsigned>(58 + shift)), simulated_data_value(0, 1, 58));
}

TEST_F(SimulatedData, DatasetsHaveTheirShape) {
    int peak_at = 0;
    for (int k = 0; k < 330; ++k)
        if (simulated_data_value(0, 0, k) > simulated_data_value(0, 0, peak_at)) peak_at = k;
    EXPECT_EQ(peak_at, 134);
    EXPECT_GT(simulated_data_value(0, 0, 134), 60000);
    EXPECT_EQ(simulated_data_value(0, 0, 0), 60);
    EXPECT_EQ(simulated_data_value(0, 0, 1), -174);
    EXPECT_EQ(simulated_data_value(2, 1, 230), simulated_data_value(0, 0, 230));   // 0, 2, 3 alike in every channel
    EXPECT_GT(simulated_data_value(0, 0, 231), 40000);                              // the broken second stripe
    EXPECT_LT(simulated_data_value(1, 1, 231), 4000);                               // dataset 1: main stripe alone
    EXPECT_LT(simulated_data_value(1, 0, 88), 4000);                                // two close stripes split by a dip
    EXPECT_GT(simulated_data_value(1, 0, 70), 60000);
}

TEST(SimulatedDataUnmapped, ModeChangesNothingBeforeTheMemoriesAreMapped) {
    data_set_simulate_mode(2, 1);
    EXPECT_EQ(data_get_simulate_mode(), 0u);
}

}  // namespace

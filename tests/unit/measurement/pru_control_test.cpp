// The start-up of the PRU runtime: the words it lays down, the grab indexes
// and acquisition offsets from the measurement settings, and a failed open.
#include "measurement/retro_settings.h"
#include "measurement/simulated_data.h"
#include "pru_fixture.h"

namespace {

// Runs the same start-up as PruRuntime, but with channels() returning 2, so channel 1's indexes
// and words are laid down too.
class PruRuntimeDualie : public PruRuntime {
protected:
    uint32_t channels() const override { return 2; }
};

TEST_F(PruRuntime, StartUpLaysDownTheWordMapAndLeavesUnusedChannelsAlone) {
    EXPECT_EQ(is_pru_ready(), 1);
    EXPECT_EQ(word(13), 0x7FFA7CB6u);
    EXPECT_EQ(word(23), 800u);
    EXPECT_EQ(word(34), 16u);
    EXPECT_EQ(word(28), 65530u);
    EXPECT_EQ(word(25), 0xFDE801F4u);
    EXPECT_EQ(word(12), 0x077F077Fu);   // both motors stopped
    EXPECT_EQ(word(3), 140u);
    EXPECT_EQ(word(42), prussdrv_get_phys_addr(pru_ddr_area()));
    // On this one-channel unit these words stay 0; on a two-channel unit word 4 holds 140.
    for (unsigned w : {4u, 5u, 26u, 27u, 29u, 30u}) EXPECT_EQ(word(w), 0u) << "word " << w;
    for (unsigned i = 0; i < 330; ++i) ASSERT_EQ(word(256 + i), 4095u) << i;   // flatness off: gain 1.0
    EXPECT_EQ(word(256 + 330), 0u);   // channel 1 is not on this unit
    EXPECT_EQ(pru_grab_start(0), 22);
    EXPECT_EQ(prussdrv_sim_program(0), 0);
    EXPECT_EQ(prussdrv_sim_program(1), 1);

    test_support::flush_log();
    std::string log = test_support::read_file(box_ + "/home/debian/templogfile");
    size_t started = log.find("PRU Thread Started, PID=");
    size_t ddr = log.find("262144 bytes of shared DDR available. Physical (PRU-side) address:9f1c0000");
    size_t mapping = log.find("Memory Mapping Various PRU Memories");
    // The chain fails if started or ddr is npos, and the last test catches a missing mapping line,
    // so all three messages must be present and in this order.
    EXPECT_TRUE(started < ddr && ddr < mapping && mapping != std::string::npos) << log;
}

TEST_F(PruRuntimeDualie, GrabIndexesOfEveryChannelComeFromTheSamplesPerHalfScan) {
    // The dark and DDR indexes, 352, are 330 past the grab start of 22, and the light index, 1342,
    // is 990 past them.
    EXPECT_EQ(pru_grab_start(1), 22);
    EXPECT_EQ(pru_light_index(1), 1342);
    EXPECT_EQ(pru_dark_index(1), 352);
    EXPECT_EQ(pru_ddr_index(1), 352);
    EXPECT_EQ(word(4), 140u);
}

// The settings' acquisition offset reaches its word.
TEST_F(PruRuntime, AcquireOffsetIsClampedAndSentToItsWord) {
    // 250 is above the 200 ceiling, so 200 is kept; the store flag is 0, so nothing is written,
    // yet word 3 still takes 200.
    set_acquire_offset(0, 250, 0);
    EXPECT_EQ(get_acquire_offset(0), 200u);
    EXPECT_EQ(word(3), 200u);
}

TEST(PruUnmapped, SimulateModeReadsOffBeforeTheMemoriesAreMapped) {
    ASSERT_EQ(is_pru_ready(), 0);
    EXPECT_EQ(data_get_simulate_mode(), 0u);
}

TEST(PruOpenFailure, IsLoggedAndStartUpGoesOn) {
    test_support::flush_log();
    std::string box = test_support::make_sandbox();
    // Step mode is forced and the next open is made to fail before the start-up is run by hand;
    // the error is logged and the unit still reports ready.
    pru_sim_force_step_mode(true);
    prussdrv_sim_fail_next_open();
    pru_startup();
    EXPECT_EQ(is_pru_ready(), 1);
    shutdown_pru();
    pru_release();
    // Step mode is turned off again so that the tests that follow do not inherit it.
    pru_sim_force_step_mode(false);
    EXPECT_EQ(is_pru_ready(), 0);
    test_support::flush_log();
    std::string log = test_support::read_file(box + "/home/debian/templogfile");
    EXPECT_NE(log.find("Error opening PRU Interrupts"), std::string::npos);
    EXPECT_NE(log.find("PRU0 Thread Stopped"), std::string::npos);
    EXPECT_NE(log.find("Wow, even the PRUs are shutdown now"), std::string::npos);
}

}  // namespace

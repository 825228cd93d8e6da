// The PRU runtime: the accessors and their rules, the grab-offset
// supervision, and accessors that stay inert while unmapped.
#include <cmath>
#include <thread>

#include "pru_fixture.h"

namespace {

TEST_F(PruStarted, TecCodesFollowThePowerAndAreWrittenOnlyWhenChanged) {
    const struct {
        float watts;
        uint32_t code;
    } cases[] = {{0.0f, 0xFF00}, {0.1f, 0xFF00}, {1.0f, 0x6600}, {2.0f, 0x4800}, {5.0f, 0x2D00}, {7.0f, 0x2D00}};
    for (const auto& c : cases) {
        set_tec_power_in_watts(0, c.watts);
        EXPECT_EQ(word(7), c.code) << c.watts;
    }
    set_tec_power_in_watts(2, 1.0f);
    EXPECT_EQ(word(9), 0x6600u);
    EXPECT_EQ(word(11), 4u);
    set_word(11, 0);
    set_tec_power_in_watts(2, 1.0f);   // same code: nothing written
    EXPECT_EQ(word(11), 0u);
    set_tec_power_in_watts(4, 1.0f);   // no such output
    EXPECT_EQ(word(11), 0u);
}

TEST_F(PruStarted, Ad8BandwidthPicksAPowerOfTwoDivider) {
    set_word(24, 1000);
    EXPECT_FLOAT_EQ(set_ad8_bandwidth(3, 100.0f), 156.25f);
    EXPECT_EQ(word(35), 256u);
    set_word(24, 800);
    EXPECT_FLOAT_EQ(set_ad8_bandwidth(3, 50.0f), 97.65625f);
    EXPECT_EQ(word(35), 512u);
    EXPECT_FLOAT_EQ(set_ad8_bandwidth(2, 50.0f), 1.0f);   // not a decimated channel: nothing written
    EXPECT_EQ(word(34), 16u);
    set_word(24, 1000);
    EXPECT_FLOAT_EQ(set_ad8_bandwidth(5, 0.0f), 40000.0f / 32768.0f);   // 0 Hz counts as 1 Hz
    EXPECT_EQ(word(37), 32768u);
}

TEST_F(PruStarted, DriveAndLoopAccessorsKeepTheirLimits) {
    write_pwm_tbprd(0, 30000);
    EXPECT_EQ(word(28), 50000u);
    EXPECT_EQ(get_pwm_tbprd(1), 0u);   // beyond the channel count
    write_pwm_cmp(5, 0x12345678u);     // an invalid channel writes channel 0's word
    EXPECT_EQ(word(25), 0x12345678u);
    EXPECT_EQ(get_pwm_cmp(7), 0x12345678u);

    set_scanner_pid_k_factor(0, 12);
    set_scanner_pid_i_factor(0, 5);
    EXPECT_EQ(word(55), (5u << 16) | 12u);
    set_scanner_pid_k_factor(0, 16);   // out of range: unchanged
    EXPECT_EQ(word(55), (5u << 16) | 12u);

    set_pid_control(0, 1);
    EXPECT_EQ(word(51), 1u);
    set_pid_control(0, 7);   // neither on nor off
    EXPECT_EQ(word(51), 1u);
    set_pid_control(0, 0);
    EXPECT_EQ(word(51), 0u);

    write_acquire_offset(0, 400);   // never past the block
    EXPECT_EQ(word(3), 330u);
    write_acquire_offset(1, 140);   // beyond the channel count
    EXPECT_EQ(word(4), 0u);
}

TEST_F(PruStarted, Ad8ValuesAndTheirFreshBits) {
    set_word(43 + 7, 0xABCD1234u);
    EXPECT_EQ(get_ad8_val(9, 0), 0x1234u);   // index above 7 reads value 7

    // Taking value 3 with wait clears bit 3 only; bit 5 set by the program stays.
    set_word(46, 777);
    set_word(16, (1u << 3) | (1u << 5));
    EXPECT_EQ(get_ad8_val(3, 1), 777u);
    EXPECT_EQ(word(16), 1u << 5);

    // A wait returns once the program publishes the value.
    scan();
    EXPECT_NE(word(16) & 1u, 0u);
    EXPECT_GT(get_ad8_number_reads_per_scan(0), 0);
    EXPECT_EQ(get_ad8_number_reads_per_scan(1), 0);   // beyond the count

    set_word(31, 900u << 16);
    EXPECT_EQ(get_peak_accel_raw(0, 1), 900u);
    EXPECT_EQ(word(31), 0u);
}

// The scan's sample count goes to the caller and to the scan record's setter.
TEST_F(PruStarted, SamplesOfTheLastScanReachTheScanRecord) {
    static uint32_t handed[3];
    handed[0] = handed[1] = handed[2] = 0xFFFFFFFFu;
    set_scan_samples_hook([](uint32_t ch, uint32_t n) { handed[ch < 3 ? ch : 0] = n; });
    scan();
    ASSERT_GT(word(0), 0u);
    EXPECT_EQ(get_num_data_points(0), word(0));
    EXPECT_EQ(handed[0], word(0));
    EXPECT_EQ(get_num_data_points(1), 0u);   // beyond the count: nothing handed on
    EXPECT_EQ(handed[1], 0xFFFFFFFFu);
    set_scan_samples_hook(nullptr);
    EXPECT_EQ(get_num_data_points(0), word(0));
}

TEST_F(PruStarted, ConcurrentBitChangesOfSharedWordsLoseNothing) {
    // The recording thread switches the lasers while the JSON thread switches
    // the alignment mode: every change of one bit must leave the other alone.
    std::thread lasers([] {
        for (int i = 0; i < 20000; ++i) set_lasers_on_off(i % 2 == 0 ? 1 : 0);
        set_lasers_on_off(1);
    });
    std::thread alignment([] {
        for (int i = 0; i < 20000; ++i) set_scanner_alignment_mode(i % 2 == 0 ? 1 : 0);
        set_scanner_alignment_mode(0);
    });
    lasers.join();
    alignment.join();
    EXPECT_EQ(word(22), 2u);
    EXPECT_EQ(get_scanner_alignment_mode(), 0);
}

TEST(PruSupervision, WindowStaysInsideTheBlockWhateverTheFrequencies) {
    const float nan = std::nanf("");
    const struct {
        float f0, fc;
        int32_t expected;
    } cases[] = {
        {450.0f, 450.0f, 22},  // equal frequencies: the start value
        {450.0f, 400.0f, 41},  // n = 338
        {450.0f, 0.0f, 30},    // no tuned frequency yet: keep
        {0.0f, 450.0f, 30},
        {nan, 450.0f, 30},
        {450.0f, 600.0f, 30},  // n below 256 would wrap
        {450.0f, 330.0f, 30},  // window would leave the block
        {450.0f, 333.8f, 74},  // the last window that fits
    };
    for (const auto& c : cases)
        EXPECT_EQ(supervised_grab_start(300, c.f0, c.fc, 30), c.expected) << c.f0 << " " << c.fc;
}

TEST(PruUnmapped, AccessorsAreInertBeforeTheMemoriesAreMapped) {
    ASSERT_EQ(is_pru_ready(), 0);
    EXPECT_EQ(get_pru_code_version(0), 0u);
    EXPECT_EQ(get_ad8_val(0, 1), 0u);   // would otherwise wait for a fresh bit
    EXPECT_EQ(get_ad8_number_reads_per_scan(0), 1);
    EXPECT_FLOAT_EQ(set_ad8_bandwidth(3, 10.0f), 1.0f);
    EXPECT_EQ(get_num_data_points(0), 0u);
    EXPECT_EQ(get_raw_value_subtracted(0, 3), 0);
    EXPECT_EQ(get_pru_simulate_mode(), 0u);
    set_lasers_on_off(1);   // nothing to write to: must not crash
    write_acquire_offset(0, 140);
    EXPECT_EQ(get_scanner_alignment_mode(), 0);
}

}  // namespace

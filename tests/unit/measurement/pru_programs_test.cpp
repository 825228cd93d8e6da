// The simulated PRU programs keep the word contract: the words they own,
// never a word the daemon owns, the DDR derivation, the peak index, the AD8
// fresh bits, the amplitude loop, the end-of-scan event; and the scene file.
#include <array>
#include <thread>

#include "measurement/simulated_data.h"
#include "pru_fixture.h"
#include "core/common.h"
#include "platform/bbbio.h"
#include "platform/epwm.h"
#include "sim/motor_program.h"
#include "sim/scene.h"

namespace {

// PWM unit c set up for the push-pull drive as the scanner start-up does:
// up-down count at 50 MHz, compare A and B actions on both outputs.
void setup_pwm_unit(unsigned c, uint16_t tbctl = 0x0432) {
    volatile uint32_t* w = host_map_pwm_window(host_mem_open(), c);
    ASSERT_NE(w, nullptr);
    write_register_16(w, 0x200, tbctl);
    write_register_16(w, 0x216, 0x0420);
    write_register_16(w, 0x218, 0x0180);
}

// Words the daemon owns (written only by it), but 25..27, which the
// amplitude loop adjusts while it runs.
const std::array<unsigned, 33> kDaemonWords = {3,  4,  5,  7,  8,  9,  10, 11, 12, 13, 20, 22, 23, 25, 26, 27, 28,
                                               29, 30, 34, 35, 36, 37, 38, 39, 42, 51, 52, 53, 54, 55, 56, 57};

TEST_F(PruRuntime, AcquisitionProgramWritesOnlyItsOwnWords) {
    std::array<uint32_t, kDaemonWords.size()> before{};
    for (size_t k = 0; k < kDaemonWords.size(); ++k) before[k] = word(kDaemonWords[k]);
    std::vector<uint32_t> gains(990);
    for (unsigned i = 0; i < 990; ++i) gains[i] = word(256 + i);
    uint64_t made = pru_sim_scans_produced();
    for (int i = 0; i < 20; ++i) scan();
    EXPECT_EQ(pru_sim_scans_produced(), made + 20);
    for (size_t k = 0; k < kDaemonWords.size(); ++k) EXPECT_EQ(word(kDaemonWords[k]), before[k]) << "word " << kDaemonWords[k];
    for (unsigned i = 0; i < 990; ++i) ASSERT_EQ(word(256 + i), gains[i]) << i;

    // ... and every word it owns.
    EXPECT_EQ(word(6) & 0xFFFFu, kSimPru0Version);
    EXPECT_EQ(get_pru_code_version(0), kSimPru0Version);
    EXPECT_EQ(word(24), 1000u);
    EXPECT_EQ(word(0), static_cast<uint32_t>(216e6 / (25e6 / 65530.0) / 800));   // start-up drive and sample period
    EXPECT_EQ(get_num_data_points(0), word(0));
    EXPECT_EQ(word(16) & 7u, 7u);   // amplitudes published every scan
    EXPECT_GT(word(17), 0u);        // zero crossing
}

TEST_F(PruRuntime, DdrSamplesAreDarkSubtractedWithTheFlatnessGainAndPeakIndexIsTheFirstMaximum) {
    scan();
    set_word(256 + 10, 8190);   // gain 2.0 on channel 0 sample 10
    set_word(256 + 11, 0);      // gain 0.0
    scan();
    pru_word_t* raw = pru0_data_ram();
    pru_word_t* ddr = pru_ddr_area();
    auto light = [&](unsigned i) { return static_cast<int32_t>(pru_load(raw[990 + i])); };
    auto dark = [&](unsigned i) { return static_cast<int32_t>(pru_load(raw[i])); };
    auto sub = [&](unsigned i) { return static_cast<int32_t>(pru_load(ddr[i])); };
    EXPECT_EQ(sub(9), light(9) - dark(9));
    EXPECT_EQ(sub(10), 2 * (light(10) - dark(10)));
    EXPECT_EQ(sub(11), 0);
    uint32_t best = 0;
    for (unsigned i = 1; i < 330; ++i)
        if (sub(i) > sub(best)) best = i;
    EXPECT_EQ(word(41), best);
}

TEST_F(PruRuntime, AmplitudeLoopHoldsTheTargetThroughTheCompareWord) {
    setup_pwm_unit(0);
    write_pwm_tbprd(0, 55804);   // 448 Hz: the default mirror's resonance
    set_scanner_pid_k_factor(0, 12);
    set_scanner_pid_i_factor(0, 5);
    set_scanner_target_amplitude_pru(0, 30000);
    write_pwm_cmp(0, ((55804u - 1u) << 16) | 1u);   // drive 0
    set_pid_control(0, 1);
    for (int i = 0; i < 200; ++i) scan();
    EXPECT_NEAR(static_cast<double>(get_ad8_val(0, 0)), 30000.0, 1000.0);
    const uint32_t cmp = get_pwm_cmp(0);
    EXPECT_EQ((cmp & 0xFFFFu) + (cmp >> 16), 55804u);   // low p + 1, high P - p - 1
    set_pid_control(0, 0);
    scan();
    EXPECT_EQ(get_pwm_cmp(0), cmp);   // loop off: the word stays where it settled
}

TEST_F(PruRuntime, DecimatedAd8ChannelsPublishAtTheirBandwidth) {
    scan();
    EXPECT_FLOAT_EQ(set_ad8_bandwidth(3, 10.0f), 40000.0f / 2048.0f);
    set_word(16, 0);
    int published = 0;
    for (int i = 0; i < 1000; ++i) {   // one second of the motor program, which samples them
        motor_program_run_ms(1);
        if (word(16) & (1u << 3)) {
            ++published;
            set_word(16, 0);
        }
    }
    EXPECT_NEAR(published, 40000.0 / 2048.0, 1.0);
}

TEST(SimScene, FileKeysAndMalformedLines) {
    std::string errors;
    sim_scene_t s = sim_scene_parse(
        "# a test road\n"
        "mode step\n"
        "dark 2000\n"
        "road 10 20 30\n"
        "noise 0\n"
        "stripe 0.3 0.1 500 400 300\n"
        "stripe 0.7 0.15 250 200 100  # dashed\n"
        "stripe 0.5 -1 1 1 1\n"
        "colour blue\n",
        &errors);
    EXPECT_TRUE(s.step_mode);
    EXPECT_EQ(s.dark, 2000);
    EXPECT_EQ(s.road[2], 30.0f);
    EXPECT_EQ(s.noise, 0.0f);
    ASSERT_EQ(s.stripe_count, 2);
    EXPECT_FLOAT_EQ(s.stripes[1].width_m, 0.15f);
    EXPECT_EQ(s.stripes[1].brightness[2], 100.0f);
    EXPECT_NE(errors.find("scene line 8 ignored"), std::string::npos) << errors;
    EXPECT_NE(errors.find("scene line 9 ignored"), std::string::npos) << errors;
    EXPECT_EQ(sim_scene_parse("no_stripes\n", nullptr).stripe_count, 0);
}

// The peers outside the head: the stick, the camera, the receiver.
TEST(SimScene, PeerKeys) {
    std::string errors;
    const sim_scene_t none = sim_scene_parse("", nullptr);
    EXPECT_FALSE(none.stick_out || none.camera_gone || none.receiver_silent);
    sim_scene_t s = sim_scene_parse("stick out\ncamera gone\nreceiver_silent 1\n", &errors);
    EXPECT_TRUE(s.stick_out && s.camera_gone && s.receiver_silent);
    EXPECT_EQ(errors, "");
    s = sim_scene_parse("stick out\nstick in\ncamera gone\ncamera present\nreceiver_silent 0\n"
                        "stick sideways\ncamera\nreceiver_silent 2\n", &errors);
    EXPECT_FALSE(s.stick_out || s.camera_gone || s.receiver_silent);
    for (const char* line : {"scene line 6 ignored", "scene line 7 ignored", "scene line 8 ignored"})
        EXPECT_NE(errors.find(line), std::string::npos) << errors;
}

TEST(SimProgramFiles, MissingOrForeignProgramFileStartsNothing) {
    std::string box = test_support::make_sandbox();
    test_support::write_file(box + "/home/debian/prucode1.bin", "something else\n");
    unlink((box + "/home/debian/prucode0.bin").c_str());
    EXPECT_EQ(prussdrv_exec_program(0, "/home/debian/prucode0.bin"), -1);
    EXPECT_EQ(prussdrv_exec_program(1, "/home/debian/prucode1.bin"), -1);
    EXPECT_EQ(prussdrv_sim_program(0), -1);
    EXPECT_EQ(prussdrv_sim_program(1), -1);
}


TEST(SimRunMode, EventsFollowTheDriveAndTheMotorsStopAtTheirSwitch) {
    std::string box = test_support::make_sandbox();
    test_support::write_file(box + "/sim/scene.txt", "mode run\nhead_start_mm 0.01\n");
    pru_startup(false);
    ASSERT_EQ(is_pru_ready(), 1);
    // Events arrive on their own, at the start-up drive's 381 Hz (the first
    // wait may take one raised before the count was read).
    const uint64_t start = pru_sim_scans_produced();
    for (int i = 0; i < 10; ++i) ASSERT_GE(prussdrv_pru_wait_event(PRU_EVTOUT_0), 1);
    EXPECT_GE(pru_sim_scans_produced(), start + 9);

    // Motor 0 upward at an interval of 5 loops: it climbs the 52 steps to its
    // upper switch, stops there and its position reads 0 mm.
    pru_shared_ram_t* sh = pru_shared_mem();
    setup_gpio_pins();
    BBBIO_GPIO_low(BBBIO_GPIO1, 0x20000);   // drivers on
    for (unsigned k = 0; k < 1920; ++k) pru_store(pru1_data_ram()[64 + k], 5);
    pru_store(sh->motor_preset_position, kSimMotorUpperSwitch - 50);   // read when the program starts
    prussdrv_exec_program(1, "/home/debian/prucode1.bin");
    pru_store(sh->motor_velocity_index, (kMotorStopIndex << 16) | (kMotorStopIndex + 1));
    bool stopped = false;
    for (int i = 0; i < 2000 && !stopped; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stopped = (pru_load(sh->limit_switches) & 1u) != 0 && (pru_load(sh->motor_velocity_now) & 0xFFFFu) == kMotorStopIndex;
    }
    EXPECT_TRUE(stopped);
    EXPECT_EQ(pru_load(sh->motor_position[0]), kSimMotorUpperSwitch);
    EXPECT_EQ(pru_load(sh->motor_position[1]), kSimMotorUpperSwitch - 50);
    EXPECT_EQ(get_pru_code_version(1), kSimPru1Version);
    shutdown_pru();
    pru_release();
}

}  // namespace

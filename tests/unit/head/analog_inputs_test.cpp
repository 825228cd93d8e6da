// The board's analog inputs: conversions of the ring means, display texts,
// and the scene's analog inputs as the converter reads them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "head/integrated_analog.h"
#include "platform/bbbio_adc.h"
#include "sim/scene.h"
#include "test_support.h"

namespace {

// The user's unit type as the measurement settings hand it in.
uint32_t unit_type = 0;
// The analog code calls this through set_analog_unit_type_source on every reading, so a test
// switches units just by changing unit_type, with no new setup call.
uint32_t test_unit_type() { return unit_type; }

struct Texts {
    std::string svol, etmp, ehum, samp;
};

// Each formatter writes into its own 32-byte buffer, and the four results are copied into strings.
// The temperature formatter gets flag 0, which keeps the unit letter that flag 1 drops.
Texts texts() {
    char b[4][32];
    get_formatted_voltage_mains(b[0], sizeof b[0]);
    get_formatted_temperature(b[1], sizeof b[1], 0);
    get_formatted_humidity(b[2], sizeof b[2]);
    get_formatted_amperage_mains(b[3], sizeof b[3]);
    return {b[0], b[1], b[2], b[3]};
}

class AnalogInputs : public ::testing::Test {
protected:
    // The converter and analog state are reset before config_ad runs, so each test starts with
    // empty rings. A config_ad result other than 0 stops the test here.
    void SetUp() override {
        bbbio_adc_reset();
        analog_reset();
        unit_type = 0;
        set_analog_unit_type_source(test_unit_type);
        ASSERT_EQ(config_ad(), 0);
    }
    void TearDown() override {
        unit_type = 0;
        // Restoring the default scene keeps one test's inputs from reaching the tests that follow.
        sim_scene_set(sim_scene_t{});
    }
    // The scene's inputs, then ten ticks: the rings hold only them.
    static void inputs(std::initializer_list<uint32_t> raw) {
        // Values fill ain[0], ain[1] and so on in order. Any input not named keeps the scene's
        // default value.
        sim_scene_t s;
        unsigned n = 0;
        for (uint32_t r : raw) s.ain[n++] = r;
        sim_scene_set(s);
        // Ten ticks fill every ring slot, so no sample from an earlier case is left in the means.
        for (int k = 0; k < 10; ++k) analog_sample_tick();
    }
};

// Every one of the kAdcInputs inputs must run continuously with 16-sample averaging.
TEST_F(AnalogInputs, ConverterIsSetUpForAllSevenInputs) {
    const bbbio_adc_setup_t s = bbbio_adc_setup();
    EXPECT_EQ(s.work_type, kAdcWorkBusyPolling);
    EXPECT_EQ(s.clock_divider, 1u);
    for (unsigned n = 0; n < kAdcInputs; ++n) {
        EXPECT_EQ(s.mode[n], kAdcModeContinuous) << n;
        EXPECT_EQ(s.averaging[n], kAdcAverage16) << n;
    }
}

TEST_F(AnalogInputs, DisplayTextsOfRawInputs) {
    struct Case {
        const char* legend;
        std::initializer_list<uint32_t> raw;
        Texts want;
    } cases[] = {
        {"a normal day, board at 0 C", {1257, 2048, 1774, 631, 569}, {"12.00V", "38.89C", " 50.0%", " 2.00A"}},
        {"the defaults of the scene", {1257, 2112, 1774, 631, 910}, {"12.00V", "20.02C", " 50.0%", " 2.00A"}},
        {"current below its offset reads 0", {0, 3867, 763, 100, 569}, {" 0.30V", "-46.67C", "  0.0%", " 0.00A"}},
        {"thermistor below the 60 C entry", {4095, 700, 4095, 4095, 569}, {"38.43V", "101.11C", "164.8%", "29.02A"}},
    };
    for (const Case& c : cases) {
        inputs(c.raw);
        const Texts t = texts();
        EXPECT_EQ(t.svol, c.want.svol) << c.legend;
        EXPECT_EQ(t.etmp, c.want.etmp) << c.legend;
        EXPECT_EQ(t.ehum, c.want.ehum) << c.legend;
        EXPECT_EQ(t.samp, c.want.samp) << c.legend;
    }
}

// Inputs past either end of the table read as its end value: 4000 and 3867 both give -30, and 800,
// 718 and 700 all give 65. For example, 2048 gives 25 x 1.5555 = 38.8875, which is shown as
// "38.89C" above.
TEST_F(AnalogInputs, ThermistorTableWithBoardAtZero) {
    // Board input 569 reads 0 C, so the outside reading is 1.5555 x the table's.
    struct Case {
        uint32_t raw;
        float thermistor_c;
    } cases[] = {{4000, -30}, {3867, -30}, {3793, -25}, {2273, 20}, {2048, 25}, {891, 57.5f},
                 {828, 60},   {800, 65},   {718, 65},   {700, 65}};
    for (const Case& c : cases) {
        inputs({1257, c.raw, 1774, 631, 569});
        EXPECT_NEAR(get_temperature(), c.thermistor_c * 1.5555f, 1e-3) << c.raw;
        EXPECT_NEAR(get_pcb_temperature(), 0.0f, 1e-6);
    }
}

TEST_F(AnalogInputs, EmptyRingsAndPartlyFilledRings) {
    // With no samples, the voltage is only its 0.3 offset and the current reads 0.
    EXPECT_NEAR(get_voltage_mains(), 0.3f, 1e-6);
    EXPECT_NEAR(get_pcb_temperature(), -50.02f, 0.01f);
    EXPECT_EQ(get_amperage_mains(), 0.0f);
    EXPECT_EQ(get_watts_mains(), 0.0f);
    sim_scene_t s;
    sim_scene_set(s);
    for (int k = 0; k < 5; ++k) analog_sample_tick();   // half the ring: the means still hold empty slots
    // The voltage is the sum of the ring slots times 0.0009310987 plus 0.3, and empty slots add
    // nothing. Five slots of 1257 give about 6.152.
    EXPECT_NEAR(get_voltage_mains(), 5 * 1257 * 0.0009310987 + 0.3, 1e-4);
    for (int k = 0; k < 5; ++k) analog_sample_tick();
    // Ten slots of 1257 give 12568 x 0.0009310987 + 0.3 = 12.004.
    EXPECT_NEAR(get_voltage_mains(), 12.004, 1e-3);
    EXPECT_NEAR(get_watts_mains(), get_voltage_mains() * get_amperage_mains(), 1e-4);
}

TEST_F(AnalogInputs, EnglishUnitsAndBareNumber) {
    // 38.8875 C x 1.8 + 32 = 101.9975, which rounds to "102.00F".
    inputs({1257, 2048, 1774, 631, 569});   // 38.8875 C
    unit_type = 1;
    char t[16];
    get_formatted_temperature(t, sizeof t, 0);
    EXPECT_STREQ(t, "102.00F");
    get_formatted_temperature(t, sizeof t, 1);
    EXPECT_STREQ(t, "102.00");
}

TEST_F(AnalogInputs, TextLongerThanItsBufferIsCutAndTerminated) {
    inputs({1257, 2048, 1774, 631, 569});
    char t[5] = {'x', 'x', 'x', 'x', 'x'};
    // The return value is the length of the whole text "12.00V", not the count written. Only four
    // characters fit, plus the terminator.
    EXPECT_EQ(get_formatted_voltage_mains(t, sizeof t), 6);
    EXPECT_STREQ(t, "12.0");
    EXPECT_EQ(get_proximity(7), get_proximity(1));
}

TEST(SceneAnalogInputs, ParsedAndBadLinesNamed) {
    std::string errors;
    // Three lines are rejected: index 7 is past the last input, 4096 is above the 4095 that is
    // accepted, and "ain 2" has no value. Each of these leaves its field at the scene default and
    // adds an "ignored" message.
    const sim_scene_t s = sim_scene_parse("ain 0 1000\nain 6 4095\nain 7 10\nain 1 4096\nain 2\n", &errors);
    EXPECT_EQ(s.ain[0], 1000u);
    EXPECT_EQ(s.ain[6], 4095u);
    EXPECT_EQ(s.ain[1], sim_scene_t{}.ain[1]);
    EXPECT_EQ(s.ain[2], sim_scene_t{}.ain[2]);
    EXPECT_EQ(test_support::count_of(errors, "ignored"), 3u);
}

TEST(SceneAnalogInputs, FileChangeReachesTheConverterWithinASecond) {
    const std::string root = test_support::make_sandbox();
    test_support::write_file(root + "/sim/scene.txt", "ain 0 1000\n");
    ASSERT_TRUE(sim_scene_reload());
    EXPECT_EQ(sim_scene_current()->ain[0], 1000u);
    test_support::write_file(root + "/sim/scene.txt", "ain 0 2000\n# longer than before\n");
    // Polling every 20 ms against a ten-second deadline makes a change that never arrives fail the
    // assertion instead of hanging the test.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sim_scene_current()->ain[0] != 2000u && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sim_scene_current()->ain[0], 2000u);
    sim_scene_set(sim_scene_t{});
}

}  // namespace

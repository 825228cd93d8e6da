// Laser temperature control, one second at a time on the test's own clock:
// the rules of a second, the settings, the stop, and the closed loop with
// the simulated lasers' thermal model.
#include <cmath>

#include "core/core_test_util.h"
#include "head/laser_manager.h"
#include "head/thermo.h"
#include "platform/bbbio.h"
#include "pru/pru_fixture.h"
#include "sim/laser_sim.h"

namespace {

float laser_c[3];
float board_c;
uint32_t uptime;

float test_laser(uint32_t ch) { return ch < 3 ? laser_c[ch] : 0.0f; }
float test_board() { return board_c; }
uint32_t test_uptime() { return uptime; }

bool pin(unsigned bank, uint32_t mask) { return BBBIO_GPIO_get(bank, mask) != 0; }

}  // namespace

class Thermo : public PruStarted {
protected:
    uint32_t channels() const override { return 3; }
    void SetUp() override {
        PruStarted::SetUp();
        core_test::make_config_dir(box_);
        // The module keeps its values across starts, as in a running daemon.
        set_target_laser_temperature(40);
        set_heater_temperature_threshold(20);
        bbbio_reset();
        setup_gpio_pins();
        for (float& t : laser_c) t = 40.0f;
        board_c = 25.0f;
        uptime = 0;
        set_thermo_inputs({test_laser, test_board, test_uptime});
        thermo_start();
    }
    void TearDown() override {
        set_thermo_inputs(default_thermo_inputs());
        PruStarted::TearDown();
    }
    uint32_t tec_word(unsigned n) const { return word(7 + n); }
};

TEST_F(Thermo, FreshSettingsFileAndClampedSetters) {
    unlink((box_ + "/home/debian/config_files/thermo_settings.txt").c_str());
    thermo_start();
    EXPECT_EQ(test_support::read_file(box_ + "/home/debian/config_files/thermo_settings.txt"),
              "SLLT 40.000000\nSHTT 20.000000\n");
    struct {
        const char* key;
        float given, stored;
    } cases[] = {{"SLLT", 60, 50}, {"SLLT", 19.5f, 20}, {"SLLT", NAN, 20}, {"SLLT", 33.5f, 33.5f},
                 {"SHTT", 5, 10}, {"SHTT", 25, 20}, {"SHTT", 12.25f, 12.25f}};
    for (const auto& c : cases) {
        const bool target = std::string(c.key) == "SLLT";
        if (target) set_target_laser_temperature(c.given);
        else set_heater_temperature_threshold(c.given);
        EXPECT_FLOAT_EQ(target ? get_target_laser_temperature() : get_heater_temperature_threshold(), c.stored)
            << c.key << " " << c.given;
    }
    EXPECT_EQ(test_support::read_file(box_ + "/home/debian/config_files/thermo_settings.txt"),
              "SLLT 33.500000\nSHTT 12.250000\n");
    // The next start reads them back (the target from the file, not the default).
    thermo_start();
    EXPECT_FLOAT_EQ(get_target_laser_temperature(), 33.5f);
    EXPECT_FLOAT_EQ(get_heater_temperature_threshold(), 12.25f);
}

// One second's rules: TEC powers, supply, heater, fan, in that order.
TEST_F(Thermo, RulesOfOneSecond) {
    struct {
        const char* legend;
        float t0, t1, t2;   // laser temperatures; the reference is channel 2
        uint32_t up;
        bool supply, heater;
        bool tec0_driven;   // word 7 carries a power code (not 0xFF00)
    } cases[] = {
        {"all at target: no demand", 40, 40, 40, 20, false, false, false},
        {"cooling demand", 45, 40, 40, 20, true, false, true},
        {"demand held back before 10 s", 45, 40, 40, 10, true, false, false},
        {"no answer anywhere: nothing on", kLaserNoAnswer, kLaserNoAnswer, kLaserNoAnswer, 20, false, false, false},
        {"reference exactly at the threshold is warm", 40, 40, 20, 20, false, false, false},
        {"cold reference beats a cooling demand", 45, 40, 15, 20, false, true, true},
        {"cold reference before 10 s: no heater", 40, 40, 15, 10, false, false, false},
        {"silent reference does not heat", 45, 40, kLaserNoAnswer, 20, true, false, true},
    };
    for (const auto& c : cases) {
        bbbio_reset();   // outputs from the case before
        setup_gpio_pins();
        thermo_start();
        laser_c[0] = c.t0;
        laser_c[1] = c.t1;
        laser_c[2] = c.t2;
        uptime = c.up;
        thermo_step();
        EXPECT_EQ(pin(kTecSupplyBank, kTecSupplyMask), c.supply) << c.legend;
        EXPECT_EQ(pin(kHeaterBank, kHeaterMask), c.heater) << c.legend;
        EXPECT_EQ(pin(kFanBank, kFanMask), c.heater) << c.legend;   // board at 25: the fan follows the heater
        EXPECT_EQ(tec_word(0) != 0xFF00u, c.tec0_driven) << c.legend;
        if (c.t0 > 40) {
            EXPECT_GT(get_thermo_power(0), 0.0f) << c.legend;   // computed even while held back
        }
    }
}

TEST_F(Thermo, SilentLaserKeepsItsLastTecPower) {
    laser_c[1] = 48;
    uptime = 30;
    for (int i = 0; i < 5; ++i) thermo_step();
    const float power = get_thermo_power(1);
    const uint32_t code = tec_word(1);
    ASSERT_GT(power, 0.0f);
    ASSERT_NE(code, 0xFF00u);
    laser_c[1] = kLaserNoAnswer;
    thermo_step();
    EXPECT_FLOAT_EQ(get_thermo_power(1), power);
    EXPECT_EQ(tec_word(1), code);
    // Its demand no longer counts: the others want nothing, so the supply is off.
    EXPECT_FALSE(pin(kTecSupplyBank, kTecSupplyMask));
    EXPECT_FLOAT_EQ(get_thermo_power(3), 0.0f);
}

// The heater warms the head only through a pin set as an output; a pin left
// as an input drives nothing, though its latch reads on.
TEST_F(Thermo, HeaterWarmsTheHeadOnlyThroughAnOutputPin) {
    const struct {
        const char* legend;
        bool output;
    } cases[] = {{"heater pin an output", true}, {"heater pin left as input", false}};
    for (const auto& c : cases) {
        bbbio_reset();
        setup_gpio_pins();
        if (!c.output) BBBIO_GPIO_set_dir(kHeaterBank, kHeaterMask, 0);
        thermo_start();
        laser_c[2] = 15;   // a cold reference
        uptime = 20;
        thermo_step();
        EXPECT_TRUE(pin(kHeaterBank, kHeaterMask)) << c.legend;
        EXPECT_EQ(laser_plant_inputs_now(20.0f).heater, c.output) << c.legend;
    }
}

TEST_F(Thermo, FanFollowsTheBoardWithItsGap) {
    struct {
        float board;
        bool fan;
    } steps[] = {{26, false}, {30, false}, {30.5f, true}, {28, true}, {27, true}, {26.9f, false}, {29, false}};
    uptime = 30;
    for (const auto& s : steps) {
        board_c = s.board;
        thermo_step();
        EXPECT_EQ(pin(kFanBank, kFanMask), s.fan) << s.board;
        EXPECT_EQ(get_fan_status(), s.fan ? 1 : 0) << s.board;
    }
}

TEST_F(Thermo, StopSwitchesEverythingOff) {
    laser_c[0] = 46;
    laser_c[2] = 12;
    board_c = 35;
    uptime = 30;
    thermo_step();
    ASSERT_TRUE(pin(kHeaterBank, kHeaterMask));
    ASSERT_TRUE(pin(kFanBank, kFanMask));
    ASSERT_NE(tec_word(0), 0xFF00u);
    BBBIO_GPIO_high(kTecSupplyBank, kTecSupplyMask);
    thermo_stop();
    EXPECT_FALSE(pin(kHeaterBank, kHeaterMask));
    EXPECT_FALSE(pin(kTecSupplyBank, kTecSupplyMask));
    EXPECT_FALSE(pin(kFanBank, kFanMask));
    EXPECT_EQ(get_fan_status(), 0);
    for (unsigned n = 0; n < 3; ++n) EXPECT_EQ(tec_word(n), 0xFF00u) << n;
    EXPECT_TRUE(test_support::contains(core_test::log_text(box_), "Turning down TEC's"));
}

// The closed loop: the control reads the simulated diodes, drives the TEC
// words and pins, and the thermal model follows them, one second a step.
TEST_F(Thermo, LasersSettleAtTheTarget) {
    struct {
        float ambient, target;
    } cases[] = {{25, 40}, {25, 30}, {35, 45}, {15, 30}};
    for (const auto& c : cases) {
        set_target_laser_temperature(c.target);
        thermo_start();
        for (float& t : laser_c) t = c.ambient;
        float worst = 0;
        for (uptime = 1; uptime <= 400; ++uptime) {
            thermo_step();
            const laser_plant_inputs_t in = laser_plant_inputs_now(c.ambient);
            for (unsigned ch = 0; ch < 3; ++ch) {
                laser_c[ch] = laser_plant_step(laser_c[ch], ch, in, 1.0);
                if (uptime > 300) worst = std::max(worst, std::fabs(laser_c[ch] - c.target));
            }
        }
        EXPECT_LE(worst, 0.5f) << "ambient " << c.ambient << " target " << c.target;
    }
}

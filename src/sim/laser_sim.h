// The simulated laser controllers: one per channel on one pseudo-terminal
// linked at the sandbox's dev/ttyO4, behind the multiplexer pins. A command
// (text up to "\r") reaches the controller that the pins select at the
// moment it arrives (bank 2 bit 16 and bank 0 bit 8: both low channel 0,
// bank 2 high channel 1, bank 0 high channel 2, both high nobody). They
// answer without echo ("<value>\r\nOK\r\n"), keep the power setting, and
// report the diode temperature of a thermal model of each laser fed by its
// TEC drive word (PRU shared memory words 7..9), the TEC supply, heater and
// fan pins and the ambient temperature of the scene.
//
// Scene knobs (sim/scene.txt): laser_silent, laser_fault, laser_reply,
// ambient. Setting commands (those without '?') are appended to
// sim/lasers.log as "<channel> <text>" with the carriage return written "\r";
// sim/lasers.state is rewritten every 200 ms with one line per controller:
// channel, the diode temperature it last sent ("-" before any), the model's
// temperature and the power in W.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/scene.h"

// Thermal model of one laser on its TEC: first order, time constant
// kLaserPlantTauS, towards
//   ambient + 25 + 15 (heater on) - 2 (fan on) - 5 K/W * TEC power,
// the TEC power counting only while the TEC supply is on.
constexpr double kLaserPlantTauS = 20.0;
struct laser_plant_inputs_t {
    float tec_w[3];
    bool tec_supply;
    bool heater;
    bool fan;
    float ambient_c;
};
// TEC power in watts of a drive code (0xFF00, and 0 for a word never written, is 0 W).
float laser_tec_watts_from_code(uint32_t code);
// The inputs as the head sees them now: drive words and pins, with the given ambient.
laser_plant_inputs_t laser_plant_inputs_now(float ambient_c);
// The diode temperature `dt_s` seconds on from `t_c`.
float laser_plant_step(float t_c, unsigned ch, const laser_plant_inputs_t& in, double dt_s);

// Opens the pseudo-terminal, links it at <sandbox>/dev/ttyO4 and starts the
// controllers, which follow the scene in force (sim_scene_current). False
// when there is no sandbox, no pseudo-terminal, or a live device is already
// linked there (another peer keeps the line). A second start while running
// does nothing. Stopping removes the link.
bool laser_sim_start();
void laser_sim_stop();

// Tests: with the manual clock the model moves only by laser_sim_advance.
void laser_sim_manual_clock(bool on);
void laser_sim_advance(double seconds);
float laser_sim_diode_temperature(unsigned ch);
void laser_sim_set_diode_temperature(unsigned ch, float t_c);
float laser_sim_power_w(unsigned ch);
// Every command each controller received, oldest first (the last 256).
std::vector<std::string> laser_sim_received(unsigned ch);
void laser_sim_clear_received();

// Laser temperature control: "vrel_TEC" holds each channel's laser at the
// target temperature with its TEC (one PID controller per channel, once a
// second, output 0..5 W through the PRU's TEC drive words), switches the
// heater and the TEC supply for cold conditions and runs the electronics fan
// by the board temperature. Settings file thermo_settings: SLLT, SHTT.
#pragma once

#include <cstdint>

// Heater, TEC supply and fan outputs (high = on).
constexpr unsigned kHeaterBank = 0;
constexpr uint32_t kHeaterMask = 0x10;
constexpr unsigned kTecSupplyBank = 2;
constexpr uint32_t kTecSupplyMask = 0x40;
constexpr unsigned kFanBank = 1;
constexpr uint32_t kFanMask = 0x10000000;

// Thread body of "vrel_TEC".
void* laser_temp_control(void* arg);
// Sets the stop flag; the thread switches everything off within a second.
void shutdown_thermo();

// Key SLLT: clamped to 20..50 deg C, the setpoint of every controller, stored.
void set_target_laser_temperature(float t);
float get_target_laser_temperature();
// Key SHTT: clamped to 10..20 deg C, stored.
void set_heater_temperature_threshold(float t);
float get_heater_temperature_threshold();
// The last TEC power of a channel, W; 0.0 for a channel at or above the count.
float get_thermo_power(uint32_t ch);
// 1 while the fan output is on.
int get_fan_status();

// What one second of the control reads. The daemon reads the laser thread's
// diode temperatures, the board temperature and the program's uptime; a
// test gives its own.
struct thermo_inputs_t {
    float (*laser_temperature)(uint32_t ch);   // -99.0: the controller did not answer
    float (*pcb_temperature)();
    uint32_t (*uptime_s)();
};
thermo_inputs_t default_thermo_inputs();
void set_thermo_inputs(const thermo_inputs_t& in);

// The thread's steps, callable one at a time: the start once the PRU
// programs run (TEC outputs 0 W, controllers, settings file, setpoints, TEC
// supply off, without the 100 ms wait), one second of control, and the stop
// (heater off, TECs 0 W, supply and fan off).
void thermo_start();
void thermo_step();
void thermo_stop();

// Reads thermo_settings (target first set to 40; the threshold keeps its
// value); a missing file is written with the values in hand.
int read_thermo_settings();
int store_thermo_settings();

// The board's analog inputs: supply voltage and current, outside temperature
// (a thermistor), relative humidity, board temperature and two proximity
// inputs, sampled by the processor's AD converter every 200 ms in the thread
// "vrel_int_ad". The last ten samples of each input are kept; the getters
// convert their means (the last 2 s) and never wait.
#pragma once

#include <cstddef>
#include <cstdint>

// Converter set-up, once at start-up; returns the kit's result (0 = done).
int config_ad();
// Thread body of "vrel_int_ad".
void* read_ad_continuous(void* arg);
// The thread ends within one 200 ms tick.
void shutdown_analog_thread();

float get_voltage_mains();      // V
float get_amperage_mains();     // A, never negative
float get_watts_mains();        // W
float get_pcb_temperature();    // degrees C
float get_temperature();        // outside, degrees C
float get_humidity();           // %
float get_proximity(uint32_t i);   // counts; i above 1 counts as 1
// Ring slots that hold a sample (0..10); until 10 the means count the
// empty slots as 0 and read low.
unsigned get_analog_samples_held();

// Display texts (keys ETMP, EHUM, SVOL, SAMP), cut to the buffer and
// terminated in its last byte; each returns the count the formatting gives.
// Temperature: "%5.2fC", or "%5.2fF" on English units; bare != 0 leaves the
// unit letter off (the data files).
int get_formatted_temperature(char* buf, size_t size, int bare);
int get_formatted_humidity(char* buf, size_t size);
int get_formatted_voltage_mains(char* buf, size_t size);
int get_formatted_amperage_mains(char* buf, size_t size);
// Where the temperature text reads the user's unit type (0 metric, 1
// English): the measurement settings lie above and hand in their reader at
// start-up; until then the text is metric.
void set_analog_unit_type_source(uint32_t (*unit_type)());

// Tests: one sampling tick without the wait (enable, convert, store in the
// current slot, advance the slot), and zeroed rings with slot 0.
void analog_sample_tick();
void analog_reset();

// Housekeeping: "vrel_general" on a 10 ms tick counts running and laser
// time into lifetime totals, samples the processor load, drives the
// heartbeat and the safety flasher, prints "Ports Ready" once, and loads a
// newly requested language.
#pragma once

#include <cstdint>
#include <ctime>

void* general_things(void* arg);   // thread body of "vrel_general"
void shutdown_general_things();

uint32_t get_program_uptime();
float get_cpu_load();
void flashers(int on);

void read_odometer_total_time(uint32_t* ontime, uint32_t* lasertime);
void write_odometer_total_time(uint32_t ontime, uint32_t lasertime);

// One 10 ms tick at the given CLOCK_MONOTONIC stamp, with the recording
// state (0 stopped, 1 paused, 2 active) and whether the JSON ports listen.
// The thread calls it with the owners' values; tests drive it directly.
void general_things_start(const struct timespec& first_stamp);
void general_things_tick(const struct timespec& stamp, int recording_state, int ports_ready);

// Where the thread reads the tick's inputs. Their owners (the recording, the
// JSON ports) sit above this housekeeping, so they hand in their readers at
// start-up; until then both read 0.
struct general_things_inputs_t {
    int (*recording_state)();
    int (*ports_ready)();
};
void set_general_things_inputs(const general_things_inputs_t& in);

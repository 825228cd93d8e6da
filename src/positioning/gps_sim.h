// The GPS source: the receiver (0), synthetic data (1) or the replay of a raw
// recording (2), and the raw recording of the receiver's messages.
//
// Only the receiver source exists so far: the source is always 0, there is
// no replay and no raw recording. The replay, synthetic and recording module
// replaces this file and gps_sim.cpp with the same operations.
#pragma once

#include "positioning/gps.h"
#include "positioning/ubx.h"

int gps_get_simulate_mode();
// Reads the source settings at thread start (may switch the source).
void gpssim_init();
// The next replayed message, or null.
const ubx_message_t* SIMReadNextUbx();
int gps_get_recording();
int gps_set_recording(int on);
void gps_record_simulation_data(const ubx_message_t* msg);
// One step of the synthetic source.
void generate_sythetic_gps_data(gps_data_t* data, gps_sat_data_t* sats);

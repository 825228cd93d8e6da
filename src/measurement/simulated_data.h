// Simulated data: while the simulate mode (word 20 of the PRU shared memory)
// is not 0, the raw dark and light samples come from here instead of the
// acquisition: stored datasets with a stripe drifting sideways and a burst of
// very bright samples every 600 scans (mode 1), or a half-sine field (mode 2).
#pragma once

#include <cstdint>

#include "platform/pru_shared_ram.h"

enum data_simulate_mode_t : uint32_t {
    Data_Simulate_Off = 0,
    Data_Simulate_Datasets = 1,
    Data_Simulate_Sine = 2,
};

// Key SSDC: the mode word, a wait of 5 ms (a scan under way ends), then
// the samples of the mode; store 1 rewrites the measurement settings.
int data_set_simulate_mode(int mode, int store);
// The same without the wait (the set port's way): the samples are written
// at once, and the sine field once more by the per-scan thread's next step
// after the wait (update_simulated_data).
int data_request_simulate_mode(int mode, int store);
uint32_t data_get_simulate_mode();
void set_simulate_dataset(int n, int store);       // key SSDS
int get_simulate_dataset();
// One moving-stripe step over PRU0 data RAM; called once per scan while
// data are simulated. Writes a sine field again first, when a mode change
// left that due.
void update_simulated_data(pru_word_t* ram, int dataset);

// Calls of update_simulated_data so far (tests).
uint32_t simulated_data_counter();
// The stored datasets: light counts [dataset][channel][sample].
int32_t simulated_data_value(int dataset, int channel, int sample);

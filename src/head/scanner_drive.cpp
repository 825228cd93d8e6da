// Stand-in for the scanner drive until its owner lands.
#include "head/scanner_drive.h"

#include "measurement/simulated_data.h"

int scanner_calculate_PID(uint32_t) { return 0; }   // no channel is in state 3 or 5
int get_scanners_initialized() { return data_get_simulate_mode() != 0 ? 1 : 0; }
// amplitude_ok is set when the scanner thread starts; without it, only simulate mode counts.
int get_scanners_operating_ok() { return data_get_simulate_mode() != 0 ? 1 : 0; }
float get_tuned_scanner_freq(uint32_t) { return 0.0f; }

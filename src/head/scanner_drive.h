// Stand-in for the scanner drive until its owner lands: the four calls the
// measurement engine makes. Without the scanner thread every channel stays
// off (state 0) with no tuned frequency, so the scanners count as ready only
// while data are simulated, as the drive itself reports then.
#pragma once

#include <cstdint>

int scanner_calculate_PID(uint32_t ch);
int get_scanners_initialized();
int get_scanners_operating_ok();
float get_tuned_scanner_freq(uint32_t ch);

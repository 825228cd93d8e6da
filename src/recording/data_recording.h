// Stand-in for the recording state machine and the data files until their
// owner lands: the recording state (always stopped here) and the RPM records.
#pragma once

#include <cstdint>

int get_data_recording_state();   // 0 stopped, 1 paused, 2 active
// Queues one RPM record (file 0 the RPM file, 1 the infrared RPM file).
int add_rpm_to_rpm_file(uint32_t peak_number, int file, float value);

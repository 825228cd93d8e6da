// Stand-in for the recording subsystem until its owner lands.
#include "recording/data_recording.h"

int get_data_recording_state() { return 0; }
int add_rpm_to_rpm_file(uint32_t, int, float) { return 0; }

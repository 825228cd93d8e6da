// The measurement's hooks into the recording above it, as the daemon's
// start-up installs them.
#pragma once

#include "measurement/retro_statistics.h"
#include "recording/data_files.h"
#include "recording/data_recording.h"
#include "recording/road_status.h"

inline void wire_measurement_to_recording() {
    set_measurement_recording_hooks({
        get_data_recording_state,
        request_data_recording_state,
        []() { add_data_point(Normal_Interval); },
        add_rpm_to_rpm_file,
        get_stripetype,
        get_stripetype_on,
        set_stripetype_on,
    });
}

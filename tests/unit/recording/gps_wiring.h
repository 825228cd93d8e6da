// The receiver's hooks into the settings and the recording above it, as the
// daemon's start-up installs them.
#pragma once

#include "measurement/retro_settings.h"
#include "positioning/gps_values.h"
#include "recording/recording_settings.h"

inline void wire_gps_to_recording() {
    gps_hooks_t h = gps_hooks();
    h.unit_type = get_unit_type;
    h.speed_units = get_user_speed_units;
    h.file_description = get_file_description;
    h.recording_interval_changed = []() { data_update_interval(); };
    set_gps_hooks(h);
}

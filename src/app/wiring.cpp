/*
 * Gives the lower subsystems their hooks into the ones above them, so each calls upward through a
 * function it was handed rather than a direct dependency; install_hooks runs once, before any
 * worker thread starts.
 */
#include "app/wiring.h"

#include "core/common.h"
#include "core/general_things.h"
#include "core/language.h"
#include "core/usb.h"
#include "head/integrated_analog.h"
#include "head/scanner_drive.h"
#include "measurement/algorithms.h"
#include "measurement/retro_settings.h"
#include "measurement/retro_statistics.h"
#include "positioning/gps_values.h"
#include "pru/pru_runtime.h"
#include "recording/data_recording.h"
#include "recording/recording_settings.h"
#include "remote/data_pumper.h"
#include "remote/hand_over_queue.h"
#include "remote/lib_functions.h"
#include "video/video.h"

void install_hooks() {
    install_hand_over_queue();
    set_pru_code_version_source(get_pru_code_version);
    set_scan_samples_hook(set_scan_samples);
    set_analog_unit_type_source(get_unit_type);
    set_scanner_drive_hooks({get_target_samples_per_halfscan, build_width_table});
    set_language_store_hook(store_retro_settings);
    set_general_things_inputs({get_data_recording_state, get_ports_ready});
    // The two lambdas turn the setters into argument-free calls that switch data and video
    // recording off, with state 0.
    set_usb_recording_hooks({
        get_data_recording_state,
        []() { set_data_recording_state(0); },
        []() { set_video_recording(0); },
    });
    set_gps_hooks({
        get_unit_type,
        get_user_speed_units,
        get_file_description,
        []() { data_update_interval(); },
        []() { update_camera_clock(); },
    });
    set_measurement_recording_hooks(recording_hooks_for_measurement());
    // Starts from the default recording inputs and replaces only the video-recording switch, so
    // every other default stays in place.
    recording_inputs_t recording = default_recording_inputs();
    recording.video_recording = [](int on) { set_video_recording(on); };
    set_recording_inputs(recording);
}

/*
 * Brings the PRU runtime up in a fixed order and then supervises it. pru_startup maps the
 * memories, reads the motor settings and zeroes both motor velocities before the PRU programs
 * start. It then loads the measurement settings, flatness, grab offsets and acquisition offsets,
 * and only after that marks the runtime ready. pru_control runs that start-up, then every 60 s
 * re-derives the grab start of channels 1 and 2 while get_scanners_operating_ok reports 1.
 */
#include "measurement/pru_control.h"

#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include "core/common.h"
#include "core/conf_hardware.h"
#include "core/debug.h"
#include "head/motors.h"
#include "head/scanner_drive.h"
#include "measurement/algorithms.h"
#include "measurement/calibration.h"
#include "measurement/color.h"
#include "measurement/retro_settings.h"
#include "measurement/retro_statistics.h"

void pru_startup(bool with_pass_thread) {
    log_infof("PRU Thread Started, PID=%u TID=%lu", static_cast<unsigned>(getpid()), kernel_tid());
    set_plotted_data_type(0);
    srand(static_cast<unsigned>(time(nullptr)));

    pru_map_memories();

    read_motor_settings();   // also drives the motor-driver enable output

    pru_set_mapped();
    // Both velocities are zeroed after pru_set_mapped and before pru_start_programs, so the
    // programs start with the motors commanded to stand still.
    set_motor_velo(0, 0.0f);
    set_motor_velo(1, 0.0f);

    pru_start_programs();

    assign_color_boxes();
    read_retro_settings();
    set_valid_values_in_counts();
    build_flatness(static_cast<int>(get_flatness()), 0);

    pru_start_grab_offsets(get_target_samples_per_halfscan());
    send_acquire_offsets_to_pru();

    reset_retro_data();
    pru_start_pass_thread(with_pass_thread ? manage_pru0 : nullptr);
    pru_set_ready();
}

void* pru_control(void*) {
    pru_startup();
    struct timespec stamp = monotonic_now();
    for (;;) {
        wait_period(&stamp, 60000000u);
        if (get_scanners_operating_ok() == 1) calculate_grab_offsets();
    }
    return nullptr;
}

void send_acquire_offsets_to_pru() {
    for (uint32_t c = 0; c < get_num_channels() && c < 3; ++c) write_acquire_offset(c, get_acquire_offset(c));
}

void calculate_grab_offsets() {
    const uint32_t sths = get_target_samples_per_halfscan();
    const float f0 = get_tuned_scanner_freq(0);
    // Channel 0 is the reference and is never re-derived. Each other channel below 3 gets a start
    // from its own tuned frequency against channel 0's and its previous start; the PRU word is
    // written only when the value changed.
    for (uint32_t c = 1; c < get_num_channels() && c < 3; ++c) {
        const int32_t previous = pru_grab_start(c);
        const int32_t grab = supervised_grab_start(sths, f0, get_tuned_scanner_freq(c), previous);
        if (grab != previous) pru_set_grab_start(c, grab);
    }
}

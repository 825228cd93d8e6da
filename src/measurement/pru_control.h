// The start-up and supervision of the PRU runtime (pru/pru_runtime.h), run in
// "vrel_realtime": between the runtime's own steps it reads the motor
// settings and stops the motors, reads the measurement settings, places the
// measuring windows and the acquisition offsets, and starts "vrel_pru0" on
// the per-scan pass; then, every 60 s, follows the windows of channels 1 and
// up to the tuned scanner frequencies.
#pragma once

#include "pru/pru_runtime.h"

// Thread body of "vrel_realtime": start-up, then supervision every 60 s.
void* pru_control(void* arg);

// Words 3.. := the acquisition offsets (get_acquire_offset, the settings'
// SCA#) of every channel below the count; set_acquire_offset calls it.
void send_acquire_offsets_to_pru();
// The supervision's re-derivation of the grab indexes of channels 1 and up.
void calculate_grab_offsets();

// Tests and tools: the start-up of "vrel_realtime" without its supervision
// loop (with_pass_thread false leaves "vrel_pru0" unstarted, so a test can
// run the per-scan steps itself); pru_release undoes it after shutdown_pru.
void pru_startup(bool with_pass_thread = true);

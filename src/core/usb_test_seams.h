// Seams of the firmware worker for the unit tests; the daemon uses none of
// them (its thread "vrel_firmware" runs the pass below by itself).
#pragma once

// The worker's pass, as firmware_update_thread runs it once woken: stages
// the update asked, then each one asked meanwhile, in the calling thread,
// until none is left. 1 when one ran, 0 when none was asked.
int firmware_run_requests();
// Takes updates again after shutdown_firmware_update (a test that goes on).
void resume_firmware_updates();
// Called before each block of the package's copy to on-board storage (null:
// nothing), so a test can make the copy as slow as a slow stick.
void set_firmware_copy_pace(void (*pace)());

// A seam for tests that run several stops in one process: nothing in the
// daemon calls it, since a stop is never taken back there.
#pragma once

// Lets calibrations and flatness measurements start again after
// shutdown_calibration.
void calibration_clear_stop_for_test();

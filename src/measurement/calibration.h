// Stand-in for calibration and flatness correction until its owner lands:
// the calibration flag and the flatness modes 0 (off) and 1 (stored table).
#pragma once

int get_calibration_busy();
int build_flatness(int mode, int store);

// Seams of the GPS thread and odometer for the unit tests; the daemon uses
// none of them.
#pragma once

#include <ctime>

// Lets the thread body run again after shutdown_gps.
void gps_clear_stop_for_test();
// The clock the odometer's estimate measures the time since the last
// NAV-ODO by; null restores CLOCK_MONOTONIC_RAW.
void gps_set_odometer_clock(struct timespec (*now)());

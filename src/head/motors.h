// Stand-in for the levelling motors until their owner lands: the start-up
// read of the motor settings and the stop command of the PRU start-up.
#pragma once

// Defaults, then the file motor_settings (written with the defaults when missing).
int read_motor_settings();
int get_motors_enabled();
// Velocity step of one motor (0 front, 1 rear); the stand-in knows only 0 mm/s (stop).
int set_motor_velo(int motor, float mm_per_s);

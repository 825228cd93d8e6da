// The simulated motor program (PRU1) and the levelled head it moves.
//
// The program runs the loop of the real one at the loop period it reports in
// word 24: each motor's running index moves one entry per step towards the
// index the daemon requests in word 12, and the motor steps at the interval
// that the step table in PRU1 data RAM (words 64..1983) gives for the
// running index's distance from 1919. Positions go to words 14 and 15
// (steps + 2^31), the limit switches to word 21, the running indexes to
// word 58. A motor stops (running index 1919) as soon as the switch in its
// direction of travel is closed, and a motor stopped by its upper switch
// has its position word set to 2^31 (0.00 mm): positions count from the top
// of the travel, downwards negative. While the driver enable output
// (GPIO1.17) is high the drivers are off: no step, running index 1919.
// Before the daemon's first table (word 64 still 0) no motor moves. The
// program follows the scene in force (sim_scene_current): a changed scene
// changes the road and the sensors, and the head stays where it is.
//
// The head: each motor carries its end of the head; the distance sensor
// above it (AD8 3 front, 4 rear) sees the road at head_home_mm plus the
// motor's travel (0 at the upper switch, -travel_mm at the lower), less the
// road's bumps; the accelerometer (AD8 5..7: X along the head, Y across, Z
// up) sees the head's tilt and the bumps' vertical acceleration. The AD8
// channels 3..7 are published at the rate their dividers (words 35..39) set,
// with their fresh bits in word 16 and the peak readings in words 31..33.
// Running on its own, the program writes the head's state once a second to
// sim/head.txt: "height_mm FRONT REAR" (true sensor heights above the road)
// and "travel_mm FRONT REAR" (0 at the upper switch, negative below).
#pragma once

#include <cstdint>

#include "sim/scene.h"

// Started and halted by the driver. In step mode there is no thread: the
// program runs only when motor_program_run_ms is called.
void motor_program_start(bool step_mode);
void motor_program_stop();
bool motor_program_running();

// Step mode: runs ms milliseconds of program time now.
void motor_program_run_ms(uint32_t ms);

// The physical head, for tests: the motor's travel in mm (0 at its upper
// switch, negative below) and the sensor's true height above the road.
double sim_head_travel_mm(unsigned motor);
double sim_head_height_mm(unsigned sensor);

// The distance-sensor reading of a height (the sensor's own characteristic).
uint32_t sim_distance_sensor_raw(double height_mm);

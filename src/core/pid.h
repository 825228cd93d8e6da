// Stand-in for the PID controller module until its owner lands: the record
// and the three operations the per-scan sample-count controller uses.
#pragma once

#include <cstdint>

struct pid_controller_t {
    float kp_set, ki_set, kd_set;
    float kp, ki, kd;
    int32_t direction;
    float input, output, setpoint;
    float integral, last_input;
    uint32_t sample_ms;
    float out_min, out_max;
    uint8_t automatic;
};

void PID_init(pid_controller_t* c, int direction, uint32_t sample_ms, int automatic, float kp, float ki, float kd,
              float out_min, float out_max);
void PID_set_setpoint(pid_controller_t* c, float setpoint);
int PID_Compute(pid_controller_t* c);

// A small fixed-step PID controller. The record belongs to its user's loop:
// the loop writes `input`, calls PID_Compute once per sample period and reads
// `output`. The controller keeps no clock; the sample period only scales the
// integral and derivative gains.
#pragma once

#include <cstdint>

struct pid_controller_t {
    float kp_set;      // proportional gain as given
    float ki_set;      // integral gain as given (per second)
    float kd_set;      // derivative gain as given (seconds)
    float kp;          // working gains: negated for reverse action,
    float ki;          //   ki_set * T per step,
    float kd;          //   kd_set / T per step
    int32_t direction; // 0 direct, 1 reverse
    float input;
    float output;
    float setpoint;
    float integral;    // already multiplied by its gain; kept within the limits
    float last_input;
    uint32_t sample_ms;
    float out_min;
    float out_max;
    uint8_t automatic; // 1 automatic, 0 manual
};

enum { PID_DIRECT = 0, PID_REVERSE = 1 };
enum { PID_MANUAL = 0, PID_AUTOMATIC = 1 };

// A sample period of 0 ms gives no integral and no derivative action (the
// per-step gains would be undefined), never a NaN gain.
void PID_init(pid_controller_t* c, int direction, uint32_t sample_ms, int automatic, float kp, float ki, float kd,
              float out_min, float out_max);
void PID_set_setpoint(pid_controller_t* c, float setpoint);
// One step; returns 1 in automatic mode, else 0 and changes nothing.
int PID_Compute(pid_controller_t* c);
void PID_SetTunings(pid_controller_t* c, float kp, float ki, float kd);
void PID_SetSampleTime(pid_controller_t* c, int32_t new_sample_ms);
void PID_SetOutputLimits(pid_controller_t* c, float out_min, float out_max);
void PID_SetMode(pid_controller_t* c, int mode);
void PID_Initialize(pid_controller_t* c);
void PID_SetControllerDirection(pid_controller_t* c, int direction);
float PID_GetKp(const pid_controller_t* c);
float PID_GetKi(const pid_controller_t* c);
float PID_GetKd(const pid_controller_t* c);
int PID_GetMode(const pid_controller_t* c);
int PID_GetDirection(const pid_controller_t* c);

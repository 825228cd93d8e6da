// Stand-in for the PID controller module until its owner lands.
#include "core/pid.h"

void PID_init(pid_controller_t* c, int direction, uint32_t sample_ms, int automatic, float kp, float ki, float kd,
              float out_min, float out_max) {
    c->automatic = automatic ? 1 : 0;
    c->input = c->output = c->integral = c->last_input = 0;
    if (out_min < out_max) {
        c->out_min = out_min;
        c->out_max = out_max;
        if (c->automatic) {
            if (out_max < 0) c->output = c->integral = out_max;
            else if (out_min > 0) c->output = c->integral = out_min;
        }
    }
    c->sample_ms = sample_ms;
    const float t = static_cast<float>(sample_ms) * 0.001f;
    if (kp >= 0 && ki >= 0 && kd >= 0) {
        c->kp_set = kp;
        c->ki_set = ki;
        c->kd_set = kd;
        c->kp = kp;
        c->ki = ki * t;
        c->kd = t > 0 ? kd / t : 0;
        if (c->direction == 1) {
            c->kp = -c->kp;
            c->ki = -c->ki;
            c->kd = -c->kd;
        }
    }
    if (c->automatic && direction != c->direction) {
        c->kp = -c->kp;
        c->ki = -c->ki;
        c->kd = -c->kd;
    }
    c->direction = direction;
}

void PID_set_setpoint(pid_controller_t* c, float setpoint) { c->setpoint = setpoint; }

int PID_Compute(pid_controller_t* c) {
    if (!c->automatic) return 0;
    const float error = c->setpoint - c->input;
    c->integral += c->ki * error;
    if (c->integral > c->out_max) c->integral = c->out_max;
    else if (c->integral < c->out_min) c->integral = c->out_min;
    float out = c->kp * error + c->integral - c->kd * (c->input - c->last_input);
    if (out > c->out_max) out = c->out_max;
    else if (!(out >= c->out_min)) out = c->out_min;
    c->output = out;
    c->last_input = c->input;
    return 1;
}

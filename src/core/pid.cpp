/*
 * Implements a PID controller whose whole state lives in the caller's pid_controller_t. Gains are
 * kept twice: the set values that the getters return, and working values scaled to one sample
 * period and negated for reverse action, which working_gains derives and PID_SetSampleTime
 * rescales. The caller stores the input and setpoint and calls PID_Compute once per sample period,
 * which does no timing itself. The integral is clamped to the output limits, and the derivative
 * acts on the measurement. Changing the mode runs PID_Initialize.
 */
#include "core/pid.h"

namespace {

float period_s(const pid_controller_t* c) { return static_cast<float>(c->sample_ms) * 0.001f; }

void negate_gains(pid_controller_t* c) {
    c->kp = -c->kp;
    c->ki = -c->ki;
    c->kd = -c->kd;
}

// Working gains from the given ones: per step, and negated for reverse
// action. Without a period there is no integral or derivative action.
void working_gains(pid_controller_t* c) {
    float t = period_s(c);
    c->kp = c->kp_set;
    // Example: sample_ms 100 gives t 0.1, so ki_set 2 becomes 0.2 per step and kd_set 0.5 becomes
    // 5.
    c->ki = t > 0.0f ? c->ki_set * t : 0.0f;
    c->kd = t > 0.0f ? c->kd_set / t : 0.0f;
    if (c->direction == PID_REVERSE) negate_gains(c);
}

float clamp(float v, float lo, float hi) {
    if (v > hi) return hi;
    if (v < lo) return lo;
    return v;
}

}  // namespace

void PID_init(pid_controller_t* c, int direction, uint32_t sample_ms, int automatic, float kp, float ki, float kd,
              float out_min, float out_max) {
    c->automatic = automatic ? 1 : 0;
    c->input = 0.0f;
    c->output = 0.0f;
    c->integral = 0.0f;
    c->last_input = 0.0f;
    // Limits are taken only when min is below max. In automatic mode, a range that lies wholly on
    // one side of zero starts output and integral at its bound nearest zero: limits 10 to 100
    // start both at 10.
    if (out_min < out_max) {
        c->out_min = out_min;
        c->out_max = out_max;
        if (c->automatic) {
            if (out_max < 0.0f) {
                c->output = c->integral = out_max;
            } else if (out_min > 0.0f) {
                c->output = c->integral = out_min;
            }
        }
    }
    c->sample_ms = sample_ms;
    // If any gain is negative, none of the three is taken.
    if (!(kp < 0.0f || ki < 0.0f || kd < 0.0f)) {
        c->kp_set = kp;
        c->ki_set = ki;
        c->kd_set = kd;
        working_gains(c);
    }
    // working_gains above used the direction already held in c, so when automatic the sign is then
    // brought to the new direction.
    if (c->automatic && direction != c->direction) negate_gains(c);
    c->direction = direction;
}

void PID_set_setpoint(pid_controller_t* c, float setpoint) { c->setpoint = setpoint; }

int PID_Compute(pid_controller_t* c) {
    // In manual mode nothing changes and 0 is returned; output keeps whatever was last written.
    if (c->automatic != 1) return 0;
    float error = c->setpoint - c->input;
    c->integral += c->ki * error;
    // Clamping the integral to the output range keeps it from winding up while the output is
    // saturated.
    c->integral = clamp(c->integral, c->out_min, c->out_max);
    // The derivative uses the change in input, not in error, so a setpoint step gives no kick.
    // Example: kp 2, ki 0.2, kd 5, setpoint 50, input 48, last input 47 and integral 10 give error
    // 2, integral 10.4 and output 4 + 10.4 − 5 = 9.4.
    float out = c->kp * error + c->integral - c->kd * (c->input - c->last_input);
    if (out > c->out_max) {
        out = c->out_max;
    } else if (!(out >= c->out_min)) {
        out = c->out_min;   // below the range, or NaN
    }
    c->output = out;
    c->last_input = c->input;
    return 1;
}

void PID_SetTunings(pid_controller_t* c, float kp, float ki, float kd) {
    if (kp < 0.0f || ki < 0.0f || kd < 0.0f) return;
    c->kp_set = kp;
    c->ki_set = ki;
    c->kd_set = kd;
    working_gains(c);
}

void PID_SetSampleTime(pid_controller_t* c, int32_t new_sample_ms) {
    if (new_sample_ms <= 0) return;
    if (c->sample_ms == 0) {
        // No ratio from a zero period: compute the gains afresh.
        c->sample_ms = static_cast<uint32_t>(new_sample_ms);
        working_gains(c);
        return;
    }
    // Scales the working gains directly, keeping their sign: going from 100 to 50 ms gives a ratio
    // of 0.5, which halves ki and doubles kd.
    float ratio = static_cast<float>(new_sample_ms) / static_cast<float>(c->sample_ms);
    c->ki *= ratio;
    c->kd /= ratio;
    c->sample_ms = static_cast<uint32_t>(new_sample_ms);
}

void PID_SetOutputLimits(pid_controller_t* c, float out_min, float out_max) {
    if (!(out_min < out_max)) return;
    c->out_min = out_min;
    c->out_max = out_max;
    // In manual mode the values are left outside the new range until PID_Initialize clamps the
    // integral.
    if (c->automatic) {
        c->output = clamp(c->output, out_min, out_max);
        c->integral = clamp(c->integral, out_min, out_max);
    }
}

void PID_Initialize(pid_controller_t* c) {
    // Starting the integral from the current output and resetting last_input lets the next compute
    // continue without a jump.
    c->integral = c->output;
    c->last_input = c->input;
    c->integral = clamp(c->integral, c->out_min, c->out_max);
}

void PID_SetMode(pid_controller_t* c, int mode) {
    uint8_t automatic = mode == PID_AUTOMATIC ? 1 : 0;
    // Runs on any change of mode, in either direction.
    if (automatic != c->automatic) PID_Initialize(c);
    c->automatic = automatic;
}

void PID_SetControllerDirection(pid_controller_t* c, int direction) {
    if (c->automatic && direction != c->direction) negate_gains(c);
    c->direction = direction;
}

// The getters return the set gains, unscaled and with their sign as given.
float PID_GetKp(const pid_controller_t* c) { return c->kp_set; }
float PID_GetKi(const pid_controller_t* c) { return c->ki_set; }
float PID_GetKd(const pid_controller_t* c) { return c->kd_set; }
int PID_GetMode(const pid_controller_t* c) { return c->automatic; }
int PID_GetDirection(const pid_controller_t* c) { return c->direction; }

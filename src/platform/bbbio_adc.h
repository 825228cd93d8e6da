// The on-chip AD converter of the AM335x (twelve bits, inputs AIN0..AIN6)
// as the daemon calls it through the register kit. On this machine the
// converter samples the analog inputs of the simulated instrument (the
// scene's `ain` values); no device is opened.
#pragma once

#include <cstdint>

constexpr unsigned kAdcInputs = 7;
constexpr int kAdcWorkBusyPolling = 1;        // module work type: the caller polls the converter
constexpr int kAdcModeContinuous = 1;         // input mode: software-enabled, continuous
constexpr int kAdcAverage16 = 4;              // averaging code: 16 conversions per sample

// Sets the converter's work type and clock divider. Returns 0, or -1 for a
// bad argument.
int BBBIO_ADCTSC_module_ctrl(int work_type, unsigned clock_divider);
// Sets up one input: its mode, delays, averaging code and the sample buffer
// the conversions are written into (buffer_words 32-bit words, kept by the
// caller for as long as the converter runs). Returns 0, or -1 for a bad
// input, mode or buffer.
int BBBIO_ADCTSC_channel_ctrl(unsigned input, int mode, int open_delay, int sample_delay, int averaging,
                              uint32_t* buffer, unsigned buffer_words);
// Enables (1) or disables (0) an input; enabling rewinds its buffer to the
// first word. Returns 0, or -1 for a bad input.
int BBBIO_ADCTSC_channel_status(unsigned input, int enable);
// Converts `samples` samples of every enabled input, each written at its
// buffer's current position (the buffer fills up and then keeps its words).
// Returns the samples written per input.
unsigned BBBIO_ADCTSC_work(unsigned samples);

// Simulation side: the set-up the daemon made (tests).
struct bbbio_adc_setup_t {
    int work_type;
    unsigned clock_divider;
    int mode[kAdcInputs];
    int averaging[kAdcInputs];
    bool enabled[kAdcInputs];
};
bbbio_adc_setup_t bbbio_adc_setup();
void bbbio_adc_reset();

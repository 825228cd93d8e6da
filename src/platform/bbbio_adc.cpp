/*
 * Simulates the AM335x touchscreen ADC: setup accepts only busy polling with a non-zero clock
 * divider, and each input is given a buffer owned by the caller. Each work call copies the current
 * scene's value of each enabled input, cut to 12 bits, into its buffer until the requested count
 * or the buffer's end. State lives behind adc_mutex.
 */
#include "platform/bbbio_adc.h"

#include <mutex>

#include "sim/scene.h"

namespace {

struct input_t {
    int mode = 0;
    int open_delay = 0;
    int sample_delay = 0;
    int averaging = 0;
    uint32_t* buffer = nullptr;
    unsigned words = 0;
    // Next word to write; writing stops at words until the input is configured or enabled again.
    unsigned next = 0;
    bool enabled = false;
};

std::mutex adc_mutex;
int work_type = 0;
unsigned clock_divider = 0;
input_t inputs[kAdcInputs];

}  // namespace

int BBBIO_ADCTSC_module_ctrl(int type, unsigned divider) {
    if (type != kAdcWorkBusyPolling || divider == 0) return -1;
    std::lock_guard<std::mutex> lock(adc_mutex);
    work_type = type;
    clock_divider = divider;
    return 0;
}

int BBBIO_ADCTSC_channel_ctrl(unsigned input, int mode, int open_delay, int sample_delay, int averaging,
                              uint32_t* buffer, unsigned buffer_words) {
    if (input >= kAdcInputs || mode != kAdcModeContinuous || buffer == nullptr || buffer_words == 0 ||
        averaging < 0 || averaging > 4)
        return -1;
    std::lock_guard<std::mutex> lock(adc_mutex);
    input_t& in = inputs[input];
    in.mode = mode;
    in.open_delay = open_delay;
    in.sample_delay = sample_delay;
    in.averaging = averaging;
    in.buffer = buffer;
    in.words = buffer_words;
    in.next = 0;
    return 0;
}

int BBBIO_ADCTSC_channel_status(unsigned input, int enable) {
    if (input >= kAdcInputs) return -1;
    std::lock_guard<std::mutex> lock(adc_mutex);
    inputs[input].enabled = enable != 0;
    // Enabling restarts writing at the buffer's start; disabling keeps the position.
    if (enable) inputs[input].next = 0;
    return 0;
}

unsigned BBBIO_ADCTSC_work(unsigned samples) {
    // The scene is taken once, so every sample of a call carries the same value.
    const std::shared_ptr<const sim_scene_t> scene = sim_scene_current();
    std::lock_guard<std::mutex> lock(adc_mutex);
    if (work_type == 0) return 0;   // the converter was never set up
    unsigned written = 0;
    for (unsigned n = 0; n < kAdcInputs; ++n) {
        input_t& in = inputs[n];
        if (!in.enabled || in.buffer == nullptr) continue;
        unsigned k = 0;
        // E.g. words 100, next 95, samples 10: five words are written; the call returns the
        // largest count over all inputs.
        for (; k < samples && in.next < in.words; ++k) in.buffer[in.next++] = scene->ain[n] & 0xFFFu;
        if (k > written) written = k;
    }
    return written;
}

bbbio_adc_setup_t bbbio_adc_setup() {
    std::lock_guard<std::mutex> lock(adc_mutex);
    bbbio_adc_setup_t s{};
    s.work_type = work_type;
    s.clock_divider = clock_divider;
    for (unsigned n = 0; n < kAdcInputs; ++n) {
        s.mode[n] = inputs[n].mode;
        s.averaging[n] = inputs[n].averaging;
        s.enabled[n] = inputs[n].enabled;
    }
    return s;
}

void bbbio_adc_reset() {
    std::lock_guard<std::mutex> lock(adc_mutex);
    work_type = 0;
    clock_divider = 0;
    // Drops the buffer pointers, so later work calls write nothing until an input is configured
    // again.
    for (input_t& in : inputs) in = input_t{};
}

/*
 * Samples seven inputs of the processor's AD converter into ten-slot rings and turns the ring
 * means into readings and display texts. config_ad hands each input's buffer to the converter
 * once, then read_ad_continuous samples every input into the current slot, waits one tick and
 * moves to the next slot; the getters read the rings from any thread. The rings, slot and sample
 * count are the only shared state, written by the sampling thread or the test ticks alone.
 */
#include "head/integrated_analog.h"

#include <atomic>
#include <cstdio>
#include <unistd.h>

#include "core/common.h"
#include "core/debug.h"
#include "platform/bbbio_adc.h"

namespace {

constexpr unsigned kInputs = 7;
// The converter fills these buffers, but only the first word of each is stored per tick.
constexpr unsigned kBufferWords = 100;
constexpr unsigned kRingSlots = 10;
// Ten slots at 200 ms each make the two-second window the means cover.
constexpr uint32_t kTickUs = 200000;

enum : unsigned { kSupplyVoltage = 0, kThermistor = 1, kHumidity = 2, kSupplyCurrent = 3, kBoardTemperature = 4,
                  kProximity0 = 5, kProximity1 = 6 };

// Thermistor readings in counts from -30 to 65 degrees C in steps of 5.
constexpr float temp_table[20] = {3867, 3793, 3702, 3591, 3459, 3300, 3121, 2926, 2716, 2497,
                                  2273, 2048, 1830, 1623, 1431, 1256, 1097, 954,  828,  718};

uint32_t buffer_AIN[kInputs][kBufferWords];
// One ring per input, all written at the same slot; single writer, any reader.
std::atomic<uint32_t> conversion_result[kInputs][kRingSlots];
// The slot the next sample goes into; only the sampler moves it.
std::atomic<unsigned> slot{0};
std::atomic<unsigned> samples_held{0};   // ring slots that hold a sample, 0..10
std::atomic<bool> stop_requested{false};

uint32_t metric() { return 0; }
// Replaced by set_analog_unit_type_source; until then every temperature text is metric.
uint32_t (*unit_type)() = metric;

// Adds all ten slots, empty ones as 0. The loads are relaxed and unlocked, so a read during a tick
// may mix the new sample with older ones.
uint32_t ring_sum(unsigned input) {
    uint32_t s = 0;
    for (unsigned k = 0; k < kRingSlots; ++k) s += conversion_result[input][k].load(std::memory_order_relaxed);
    return s;
}

// Always divides by ten, not by samples_held, so means read low until the ring is full.
float ring_mean(unsigned input) { return static_cast<float>(ring_sum(input)) * 0.1f; }

// Converts one sample of every input into the current slot.
void sample_into_current_slot() {
    // Each channel is enabled before one conversion pass; word 0 of each buffer is then copied
    // into the same slot of every ring.
    for (unsigned n = 0; n < kInputs; ++n) BBBIO_ADCTSC_channel_status(n, 1);
    BBBIO_ADCTSC_work(1);
    const unsigned s = slot.load(std::memory_order_relaxed);
    for (unsigned n = 0; n < kInputs; ++n) conversion_result[n][s].store(buffer_AIN[n][0], std::memory_order_relaxed);
    // Stops counting at 10. Load and add are separate steps, which holds only because there is a
    // single writer.
    if (samples_held.load(std::memory_order_relaxed) < kRingSlots) samples_held.fetch_add(1, std::memory_order_relaxed);
}

void advance_slot() {
    const unsigned s = slot.load(std::memory_order_relaxed);
    // Wraps 9 back to 0, so each new sample overwrites the oldest.
    slot.store(s + 1 >= kRingSlots ? 0 : s + 1, std::memory_order_relaxed);
}

// Finds the first table entry not above m and interpolates from the one before. For m = 3000: i =
// 7 (2926), fraction = (3121 - 3000) / (3121 - 2926) = 0.62, giving -30 + 5 * 6.62 = 3.1 C. Counts
// at or above 3867 give -30 C.
float thermistor_temperature(float m) {
    unsigned i = 0;
    while (i < 20 && !(m >= temp_table[i])) ++i;
    if (i == 0) return -30.0f;
    if (i >= 19) return 65.0f;
    const float fraction = (temp_table[i - 1] - m) / (temp_table[i - 1] - temp_table[i]);
    return static_cast<float>(-30.0 + 5.0 * ((i - 1) + static_cast<double>(fraction)));
}


// The formatting's count, with the buffer's last byte set to 0 after it.
int terminated(char* buf, size_t size, int count) {
    // With size 0 nothing is written. A cut text returns more than size - 1.
    if (size > 0) buf[size - 1] = '\0';
    return count;
}

}  // namespace

// Results are ORed, so any failing channel set-up makes the result non-zero.
int config_ad() {
    int rc = BBBIO_ADCTSC_module_ctrl(kAdcWorkBusyPolling, 1);
    for (unsigned n = 0; n < kInputs; ++n)
        rc |= BBBIO_ADCTSC_channel_ctrl(n, kAdcModeContinuous, 0, 1, kAdcAverage16, buffer_AIN[n], kBufferWords);
    return rc;
}

void* read_ad_continuous(void*) {
    log_infof("Internal ADC Thread Started, PID=%u TID=%lu", static_cast<unsigned>(getpid()), kernel_tid());
    struct timespec tick = monotonic_now();
    // The stop flag is checked once per tick, after the slot has advanced.
    while (!stop_requested.load()) {
        sample_into_current_slot();
        wait_period(&tick, kTickUs);
        advance_slot();
    }
    log_info("Analog Thread Stopped");
    return nullptr;
}

void shutdown_analog_thread() { stop_requested = true; }

unsigned get_analog_samples_held() { return samples_held.load(std::memory_order_relaxed); }

float get_voltage_mains() {
    return static_cast<float>(static_cast<double>(ring_sum(kSupplyVoltage)) * 0.0009310987 + 0.3);
}

float get_amperage_mains() {
    // Ring means at or below 375 counts read as 0 A.
    const float above = ring_mean(kSupplyCurrent) - 375.0f;
    return above > 0.0f ? static_cast<float>(above * 0.0078) : 0.0f;
}

float get_watts_mains() { return get_voltage_mains() * get_amperage_mains(); }

float get_pcb_temperature() { return static_cast<float>((ring_mean(kBoardTemperature) - 569.0f) * 0.08791209); }

float get_temperature() {
    // Moves the thermistor reading away from the board temperature: thermistor 20 C and board 30 C
    // give 20 - 0.5555 * 10 = 14.4 C.
    const double t_th = thermistor_temperature(ring_mean(kThermistor));
    const double t_pcb = get_pcb_temperature();
    return static_cast<float>(t_th - 0.5555 * (t_pcb - t_th));
}

float get_humidity() { return static_cast<float>((ring_mean(kHumidity) - 763.0f) * 0.049470663); }

float get_proximity(uint32_t i) { return ring_mean(i == 0 ? kProximity0 : kProximity1); }

int get_formatted_temperature(char* buf, size_t size, int bare) {
    const bool english = unit_type() != 0;
    const double c = get_temperature();
    // 25 C becomes 77.00 with English units.
    const double t = english ? c * 1.8 + 32.0 : c;
    if (bare) return terminated(buf, size, snprintf(buf, size, "%5.2f", t));
    if (english) return terminated(buf, size, snprintf(buf, size, "%5.2fF", t));
    return terminated(buf, size, snprintf(buf, size, "%5.2fC", t));
}

int get_formatted_humidity(char* buf, size_t size) {
    return terminated(buf, size, snprintf(buf, size, "%5.1f%%", static_cast<double>(get_humidity())));
}

int get_formatted_voltage_mains(char* buf, size_t size) {
    return terminated(buf, size, snprintf(buf, size, "%5.2fV", static_cast<double>(get_voltage_mains())));
}

int get_formatted_amperage_mains(char* buf, size_t size) {
    return terminated(buf, size, snprintf(buf, size, "%5.2fA", static_cast<double>(get_amperage_mains())));
}

void set_analog_unit_type_source(uint32_t (*source)()) { unit_type = source; }

void analog_sample_tick() {
    // The same order as the thread, but with no wait in between.
    sample_into_current_slot();
    advance_slot();
}

void analog_reset() {
    for (auto& ring : conversion_result)
        for (auto& w : ring) w.store(0, std::memory_order_relaxed);
    slot = 0;
    samples_held = 0;
    // Clearing the stop lets read_ad_continuous run again after shutdown_analog_thread.
    stop_requested = false;
}

/*
 * Runs the housekeeping loop: general_things waits out each 10 ms period and calls
 * general_things_tick, which numbers the ticks within each whole second of the monotonic stamp and
 * spreads its work over fixed tick slots. Slot 0 advances uptime and laser seconds and, on a
 * minute boundary, rewrites the lifetime totals file; slot 1 samples the processor load and loads
 * a pending language; every tenth tick from slot 2 toggles the heartbeat; the flasher slots depend
 * on the recording state. general_things_start must run before the first tick, because it resets
 * the tick state and reads the stored totals that each later write adds to.
 */
#include "core/general_things.h"

#include <atomic>
#include <cstdio>
#include <pthread.h>
#include <unistd.h>

#include "core/common.h"
#include "core/debug.h"
#include "core/language.h"
#include "core/usb.h"
#include "platform/bbbio.h"
#include "platform/host.h"

namespace {

int reads_zero() { return 0; }
// Until set_general_things_inputs replaces them, both readers return 0, so the ticks run as
// stopped and not ready.
general_things_inputs_t tick_inputs{reads_zero, reads_zero};

constexpr const char* kTotalsFile = "/home/debian/odometer";
constexpr uint32_t kFlasherMask = 0x400;      // GPIO0 bit 10
constexpr uint32_t kHeartbeatMask = 0x20000;  // GPIO2 bit 17

// Set by shutdown_general_things; its address is also handed to the vrel_usb_check thread.
std::atomic<int> stop_flag{0};
time_t system_start_seconds = 0;
std::atomic<uint32_t> program_uptime_seconds{0};
// Totals read from the file at start; every write and the shutdown line add this run's counters to
// them, which is why those counters restart at zero.
uint32_t total_ontime_previous = 0;
uint32_t total_lasertime_previous = 0;
std::atomic<uint32_t> total_lasertime{0};
std::atomic<float> cpu_load{0.0f};
// The last five load samples, one a second; until five have been taken, the zeros still in the
// array pull the average down.
float cpu_load_array[5] = {0, 0, 0, 0, 0};
unsigned cpu_slot = 0;
uint32_t previous_busy = 0;
uint32_t previous_total = 0;
std::atomic<int> saftey_flashers_on{1};
int sent_ready_message = 0;

time_t previous_tick_seconds = -1;
int tick_index = 0;
bool heartbeat_high = true;   // the first toggle drives it low
bool flasher_high = true;     // the first toggle drives it low

void sample_cpu_load() {
    FILE* f = fopen("/proc/stat", "r");
    if (!f) return;
    unsigned user = 0, nice = 0, system = 0, idle = 0;
    // Parses the aggregate first line of /proc/stat and skips its label.
    int n = fscanf(f, "%*s %u %u %u %u", &user, &nice, &system, &idle);
    fclose(f);
    if (n != 4) return;
    uint32_t busy = user + nice + system;
    uint32_t total = busy + idle;
    // An unchanged total means no time passed, and skipping the sample avoids a division by zero.
    // Unsigned subtraction keeps the difference right across a wrap. Example: busy going from 300
    // to 330 while total goes from 1000 to 1100 gives a sample of 30 percent.
    if (total != previous_total) {
        float sample = static_cast<float>(busy - previous_busy) * 100.0f / static_cast<float>(total - previous_total);
        cpu_load_array[cpu_slot] = sample;
        cpu_slot = (cpu_slot + 1) % 5;
        previous_total = total;
        float sum = 0;
        for (float v : cpu_load_array) sum += v;
        // Multiplying by 0.2 gives the mean of the five slots.
        cpu_load.store(sum * 0.2f);
    }
    previous_busy = busy;
}

void toggle_flasher() {
    // With the flashers off, the pin is held low and flasher_high is left as it was, so blinking
    // resumes from its old phase.
    if (!saftey_flashers_on.load()) {
        BBBIO_GPIO_low(BBBIO_GPIO0, kFlasherMask);
        return;
    }
    flasher_high = !flasher_high;
    if (flasher_high) BBBIO_GPIO_high(BBBIO_GPIO0, kFlasherMask);
    else BBBIO_GPIO_low(BBBIO_GPIO0, kFlasherMask);
}

}  // namespace

uint32_t get_program_uptime() { return program_uptime_seconds.load(); }
float get_cpu_load() { return cpu_load.load(); }
void flashers(int on) { saftey_flashers_on.store(on == 1 ? 1 : 0); }

// Both totals start at 0, so an absent key reads as zero; each matching key overwrites its total.
void read_odometer_total_time(uint32_t* ontime, uint32_t* lasertime) {
    *ontime = 0;
    *lasertime = 0;
    read_key_value_lines(fopen(host_path(kTotalsFile).c_str(), "r"), 127,
                         [&](std::string_view key, std::string_view value) {
                             if (config_key_matches(key, "TotalOnTime(s)")) *ontime = config_to_uint(value);
                             else if (config_key_matches(key, "TotalLaserTime(s)")) *lasertime = config_to_uint(value);
                         });
}

void write_odometer_total_time(uint32_t ontime, uint32_t lasertime) {
    char text[128];
    // Two CRLF-terminated lines in the key-value form that read_odometer_total_time parses.
    snprintf(text, sizeof text, "%s %u\r\n%s %u\r\n", "TotalOnTime(s)", ontime, "TotalLaserTime(s)", lasertime);
    write_file_atomically(kTotalsFile, text);
}

void set_general_things_inputs(const general_things_inputs_t& in) { tick_inputs = in; }

void shutdown_general_things() {
    log_infof("Shutting Down, Total System Odometer Time(s)=%u, Total Laser Time(s)=%u",
              total_ontime_previous + program_uptime_seconds.load(), total_lasertime_previous + total_lasertime.load());
    stop_flag.store(1);
}

void general_things_start(const struct timespec& first_stamp) {
    system_start_seconds = first_stamp.tv_sec;
    previous_tick_seconds = -1;
    tick_index = 0;
    heartbeat_high = true;
    flasher_high = true;
    sent_ready_message = 0;
    program_uptime_seconds.store(0);
    total_lasertime.store(0);
    read_odometer_total_time(&total_ontime_previous, &total_lasertime_previous);
    log_infof("Vantorel %s Starting Up: Total System Odometer Time(s)=%u, Total Laser Time(s)=%u",
              VANTOREL_SOFTWARE_VERSION, total_ontime_previous, total_lasertime_previous);
}

void general_things_tick(const struct timespec& stamp, int recording_state, int ports_ready) {
    // tick_index counts calls within one second of the stamp, not elapsed time, so each new second
    // starts at slot 0 even after a late period.
    if (stamp.tv_sec != previous_tick_seconds) tick_index = 0;
    else ++tick_index;
    previous_tick_seconds = stamp.tv_sec;
    const int i = tick_index;
    const bool laser_time = recording_state == 1 || recording_state == 2;

    if (i == 0) {
        program_uptime_seconds.store(static_cast<uint32_t>(stamp.tv_sec - system_start_seconds));
        if (laser_time) total_lasertime.fetch_add(1);
        // The stamp is CLOCK_MONOTONIC, so this minute boundary is taken from the monotonic clock,
        // not wall time.
        if (stamp.tv_sec % 60 == 0)
            write_odometer_total_time(total_ontime_previous + program_uptime_seconds.load(),
                                      total_lasertime_previous + total_lasertime.load());
    }
    if (i == 1) sample_cpu_load();
    if (i == 1 && lang_IsNewLanguageRequested() == 1) lang_ReadRequestedLanguage();
    // Slots 2, 12, …, 92: the heartbeat level changes every 100 ms, and the one-time "Ports Ready"
    // line rides on the same slots.
    if (i % 10 == 2) {
        heartbeat_high = !heartbeat_high;
        if (heartbeat_high) BBBIO_GPIO_high(BBBIO_GPIO2, kHeartbeatMask);
        else BBBIO_GPIO_low(BBBIO_GPIO2, kHeartbeatMask);
        if (!sent_ready_message && ports_ready) {
            printf("Ports Ready\n");
            fflush(stdout);
            sent_ready_message = 1;
        }
    }
    // Active: toggles at slots 3, 28, 53 and 78. Paused: the same toggles, but slots 63 and 88
    // force the pin low without flipping flasher_high, so the later pulses are cut short. Stopped:
    // toggles at slots 3 and 53 only.
    if (recording_state == 2) {
        if (i % 25 == 3) toggle_flasher();
    } else if (recording_state == 1) {
        if (i % 25 == 3) toggle_flasher();
        else if (i % 25 == 13 && i > 50) BBBIO_GPIO_low(BBBIO_GPIO0, kFlasherMask);
    } else if (i % 50 == 3) {
        toggle_flasher();
    }
}

void* general_things(void*) {
    log_infof("General Thread Started, PID=%u TID=%lu", static_cast<unsigned>(getpid()),
              kernel_tid());
    pthread_t usb_thread;
    // If the USB check thread cannot start, this is logged and housekeeping carries on.
    if (pthread_create(&usb_thread, nullptr, check_memory_available_thread, &stop_flag) == 0) {
        pthread_setname_np(usb_thread, "vrel_usb_check");
        pthread_detach(usb_thread);
    } else {
        log_info("Unable to start thread vrel_usb_check");
    }
    struct timespec stamp = monotonic_now();
    general_things_start(stamp);
    while (!stop_flag.load()) {
        wait_period(&stamp, 10000);
        general_things_tick(stamp, tick_inputs.recording_state(), tick_inputs.ports_ready());
    }
    // Once the loop ends, this leaves the flasher low and clears the language list and any pending
    // request.
    BBBIO_GPIO_low(BBBIO_GPIO0, kFlasherMask);
    lang_Close();
    log_info("General Things Thread Stopped");
    return nullptr;
}

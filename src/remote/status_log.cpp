/*
 * Appends comma-separated rows of live health readings to a file on the USB stick at a settable
 * rate. A table of columns pairs each header with a writer that formats one reading into a fixed
 * buffer. status_log_header joins the headers and status_log_row joins the fields, both in table
 * order, so each field sits under its header by position. status_file_output waits for a GPS fix,
 * then once per period calls status_log_write, which puts the header into an empty file and
 * otherwise appends one row. The period is kept in an atomic that both the rate setter and the
 * logging loop use.
 */
#include "remote/status_log.h"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <iterator>
#include <sys/types.h>
#include <unistd.h>

#include "core/common.h"
#include "core/debug.h"
#include "core/general_things.h"
#include "core/stick_files.h"
#include "core/usb.h"
#include "positioning/gps.h"
#include "positioning/gps_values.h"
#include "pru/pru_runtime.h"
#include "recording/data_recording.h"
#include "remote/lib_functions.h"
#include "head/integrated_analog.h"
#include "head/laser_manager.h"
#include "head/leveling.h"
#include "head/motors.h"
#include "head/scanner_drive.h"
#include "head/thermo.h"

namespace {

// One minute in milliseconds: the period is this divided by the rate in rows per minute, and the
// rate read back is this divided by the period.
constexpr uint32_t kMinuteMs = 60000;
// Atomic so that the rate setter and the logging loop may run on different threads; it starts at
// one row per minute.
std::atomic<uint32_t> status_log_update_period_ms{kMinuteMs};

// Field writers by format.
void text_into(char* b, size_t n, int (*get)(char*, size_t)) { get(b, n); }
// Formats with one decimal, so 23.46 is written as "23.5"; snprintf cuts the text to n-1 bytes and
// terminates it.
void real1(char* b, size_t n, float v) { snprintf(b, n, "%.1f", static_cast<double>(v)); }

// clang-format off
// Columns in file order.
const status_column_t kColumns[] = {
    {"Date", [](char* b, size_t n) { gps_get_formatted_date(b, n, 1); }},
    {"Time", [](char* b, size_t n) { gps_get_formatted_time(b, n, 0); }},
    {"GPS Speed", [](char* b, size_t n) { gps_get_formatted_speed(b, n, 1); }},
    {"GPS Latitude", [](char* b, size_t n) { snprintf(b, n, "%f", static_cast<double>(gps_get_latitude())); }},
    {"GPS_Longitude", [](char* b, size_t n) { snprintf(b, n, "%f", static_cast<double>(gps_get_longitude())); }},
    {"GPS_Fixtype", [](char* b, size_t n) { snprintf(b, n, "%u", static_cast<unsigned>(gps_get_fix_type())); }},
    {"GPS_Satellites", [](char* b, size_t n) { snprintf(b, n, "%u", gps_get_number_satellites()); }},
    {"GPS_Odometer", [](char* b, size_t n) { snprintf(b, n, "%.2f", static_cast<double>(convert_distance_m_to_user(gps_get_odometer_meters()))); }},
    {"System Amps", [](char* b, size_t n) { real1(b, n, get_amperage_mains()); }},
    {"System Volts", [](char* b, size_t n) { real1(b, n, get_voltage_mains()); }},
    {"PCB Temp(\xC2\xB0""C)", [](char* b, size_t n) { real1(b, n, get_pcb_temperature()); }},
    {"Outside Temp(\xC2\xB0""C)", [](char* b, size_t n) { real1(b, n, get_temperature()); }},
    {"Outside Humidity", [](char* b, size_t n) { real1(b, n, get_humidity()); }},
    {"JSON requests", [](char* b, size_t n) { snprintf(b, n, "%u", static_cast<unsigned>(num_json_requests())); }},
    {"CPU Load", [](char* b, size_t n) { snprintf(b, n, "%.1f", static_cast<double>(get_cpu_load())); }},
    {"Flash Memory Free", [](char* b, size_t n) { text_into(b, n, get_formatted_memory_usb); }},
    {"Recording Status", [](char* b, size_t n) { snprintf(b, n, "%u", static_cast<unsigned>(get_data_recording_state())); }},
    {"Accel_X", [](char* b, size_t n) { real1(b, n, get_acceleration(0)); }},
    {"Accel_Y", [](char* b, size_t n) { real1(b, n, get_acceleration(1)); }},
    {"Accel_Z", [](char* b, size_t n) { real1(b, n, get_acceleration(2)); }},
    // Each row takes the peaks since the last row and restarts them.
    {"Peak_Accel_X", [](char* b, size_t n) { real1(b, n, get_peak_acceleration(0, 1)); }},
    {"Peak_Accel_Y", [](char* b, size_t n) { real1(b, n, get_peak_acceleration(1, 1)); }},
    {"Peak_Accel_Z", [](char* b, size_t n) { real1(b, n, get_peak_acceleration(2, 1)); }},
    {"F_Level_0.1s", [](char* b, size_t n) { real1(b, n, get_distance_sensor_height(0, 0)); }},
    {"F_Level_1s", [](char* b, size_t n) { real1(b, n, get_distance_sensor_height_1s(0)); }},
    {"F_Level_10s", [](char* b, size_t n) { real1(b, n, get_distance_sensor_height_10s(0)); }},
    {"F_Level_100s", [](char* b, size_t n) { real1(b, n, get_distance_sensor_height_100s(0)); }},
    {"R_Level_0.1s", [](char* b, size_t n) { real1(b, n, get_distance_sensor_height(1, 0)); }},
    {"R_Level_1s", [](char* b, size_t n) { real1(b, n, get_distance_sensor_height_1s(1)); }},
    {"R_Level_10s", [](char* b, size_t n) { real1(b, n, get_distance_sensor_height_10s(1)); }},
    {"R_Level_100s", [](char* b, size_t n) { real1(b, n, get_distance_sensor_height_100s(1)); }},
    {"PRU0 Samples0", [](char* b, size_t n) { snprintf(b, n, "%u", get_num_data_points(0)); }},
    {"PRU0 Samples1", [](char* b, size_t n) { snprintf(b, n, "%u", get_num_data_points(1)); }},
    {"PRU0 Samples2", [](char* b, size_t n) { snprintf(b, n, "%u", get_num_data_points(2)); }},
    {"AD8 Samples0", [](char* b, size_t n) { snprintf(b, n, "%u", static_cast<unsigned>(get_ad8_number_reads_per_scan(0))); }},
    {"AD8 Samples1", [](char* b, size_t n) { snprintf(b, n, "%u", static_cast<unsigned>(get_ad8_number_reads_per_scan(1))); }},
    {"AD8 Samples2", [](char* b, size_t n) { snprintf(b, n, "%u", static_cast<unsigned>(get_ad8_number_reads_per_scan(2))); }},
    {"PRU0 Zero Crossing0", [](char* b, size_t n) { snprintf(b, n, "%.1f", static_cast<double>(get_scanner_phase_offset(0))); }},
    {"PRU0 Zero Crossing1", [](char* b, size_t n) { snprintf(b, n, "%.1f", static_cast<double>(get_scanner_phase_offset(1))); }},
    {"PRU0 Zero Crossing2", [](char* b, size_t n) { snprintf(b, n, "%.1f", static_cast<double>(get_scanner_phase_offset(2))); }},
    {"Actual Laser Temperature0", [](char* b, size_t n) { real1(b, n, get_laser_temperature(0)); }},
    {"Actual Laser Temperature1", [](char* b, size_t n) { real1(b, n, get_laser_temperature(1)); }},
    {"Actual Laser Temperature2", [](char* b, size_t n) { real1(b, n, get_laser_temperature(2)); }},
    {"TEC Power(W)0", [](char* b, size_t n) { real1(b, n, get_thermo_power(0)); }},
    {"TEC Power(W)1", [](char* b, size_t n) { real1(b, n, get_thermo_power(1)); }},
    {"TEC Power(W)2", [](char* b, size_t n) { real1(b, n, get_thermo_power(2)); }},
    {"Scanner Tuned Frequency(Hz)0", [](char* b, size_t n) { snprintf(b, n, "%.1f", static_cast<double>(get_tuned_scanner_freq(0))); }},
    {"Scanner Tuned Frequency(Hz)1", [](char* b, size_t n) { snprintf(b, n, "%.1f", static_cast<double>(get_tuned_scanner_freq(1))); }},
    {"Scanner Tuned Frequency(Hz)2", [](char* b, size_t n) { snprintf(b, n, "%.1f", static_cast<double>(get_tuned_scanner_freq(2))); }},
    {"Scanner Actual Amplitude0", [](char* b, size_t n) { real1(b, n, get_average_scanner_amplitude(0)); }},
    {"Scanner Actual Amplitude1", [](char* b, size_t n) { real1(b, n, get_average_scanner_amplitude(1)); }},
    {"Scanner Actual Amplitude2", [](char* b, size_t n) { real1(b, n, get_average_scanner_amplitude(2)); }},
    {"LimSwFront", [](char* b, size_t n) { snprintf(b, n, "%1u", static_cast<unsigned>(get_upper_limit_switch_situation(0))); }},
    {"LimSwRear", [](char* b, size_t n) { snprintf(b, n, "%1u", static_cast<unsigned>(get_upper_limit_switch_situation(1))); }},
    {"MotTravFr", [](char* b, size_t n) { real1(b, n, get_motor_position(0)); }},
    {"MotTravRe", [](char* b, size_t n) { real1(b, n, get_motor_position(1)); }},
};
// clang-format on

}  // namespace

// The clamped rate is never 0, so the division is defined, and integer division rounds the period
// down: a rate of 7 gives 8571 ms.
int set_status_log_update_rate(int rate) {
    uint32_t r = check_range_unsigned_int(static_cast<uint32_t>(rate), 1, 300);
    status_log_update_period_ms.store(kMinuteMs / r);
    return 0;
}

// Dividing again means a rate may not read back as it was set: 299 stores a period of 200 ms and
// reads back as 300, while 7 (8571 ms) reads back as 7.
int get_status_log_update_rate() { return static_cast<int>(kMinuteMs / status_log_update_period_ms.load()); }

uint32_t get_status_log_update_period_ms() { return status_log_update_period_ms.load(); }

// Taken from the table with std::size, so the count follows any column that is added or removed.
size_t status_log_column_count() { return std::size(kColumns); }

std::string status_log_header() {
    std::string out;
    for (const status_column_t& c : kColumns) {
        if (!out.empty()) out += ',';
        out += c.header;
    }
    // The newline is added once, after the last header.
    return out + "\n";
}

std::string status_log_row() {
    std::string out;
    // A flag is used here rather than out.empty() as in the header. An empty first field leaves
    // out empty, so that test would drop the comma before the second field and shift every later
    // column.
    bool first = true;
    for (const status_column_t& c : kColumns) {
        if (!first) out += ',';
        first = false;
        // Each field gets its own zeroed buffer, so a writer that writes nothing leaves an empty
        // field and the row keeps its comma count.
        char field[256] = {};
        if (c.field) c.field(field, sizeof field);
        // A field never splits the row: separators and line ends become blanks.
        for (char* p = field; *p; ++p)
            if (*p == ',' || *p == '\n' || *p == '\r') *p = ' ';
        // For example, a field reading "1,5" goes into the row as "1 5".
        out += field;
    }
    return out + "\n";
}

int status_log_write(const std::string& path, bool* header_due) {
    // Opened for appending and created with mode 0644 when missing, so every write lands at the
    // end of the file.
    const int fd = stick_open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    // Wraps the descriptor in a stdio stream; if that fails, the descriptor is closed below so
    // that it does not leak.
    FILE* f = fd < 0 ? nullptr : fdopen(fd, "a");
    if (f == nullptr) {
        if (fd >= 0) close(fd);
        // The header after a failed create counts as written, as the row
        // after a failed append makes it due again.
        *header_due = !*header_due;
        return -1;
    }
    // Seeks to the end and reads the position, so a file of zero bytes counts as empty whether it
    // was just created or was already empty.
    fseek(f, 0, SEEK_END);
    const bool empty = ftell(f) == 0;
    // While the header is due, this period writes at most the header, and only into an empty file,
    // so a file that already has rows never gets a header in its middle; no row is written.
    if (*header_due) {
        if (empty) fputs(status_log_header().c_str(), f);
        *header_due = false;
    } else {
        // The check for an empty file stays on this path, so a file removed, or a stick swapped,
        // since the header was written still gets a header before its row.
        if (empty) fputs(status_log_header().c_str(), f);
        fputs(status_log_row().c_str(), f);
    }
    // fclose flushes the buffered text and also closes the descriptor. The results of fputs and
    // fclose are not checked, so 0 is returned whenever the file was opened.
    fclose(f);
    return 0;
}

void* status_file_output(void*) {
    log_infof("Status Log Thread Started, PID=%u TID=%lu", static_cast<unsigned>(getpid()), kernel_tid());
    // Sleeps at most 101 times for one second each while the fix type is below 2; after that it
    // logs with or without a fix.
    for (int i = 0; i < 101 && static_cast<int>(gps_get_fix_type()) < 2; ++i) sleep_ms(1000);
    // The stamp is taken after the wait, so periods are counted from the first write.
    struct timespec stamp = monotonic_now();
    // True at the start, so the first period only makes sure the file has its header and writes no
    // row.
    bool header_due = true;
    for (;;) {
        // With no stick, the period writes nothing and checks the drive instead; header_due keeps
        // its value.
        if (!get_usb_connected()) check_usb_drive();
        else status_log_write(kStatusLogPath, &header_due);
        // The period is read again on each turn, so a new rate applies from the next wait; it is
        // multiplied by 1000 before it is passed to wait_period.
        wait_period(&stamp, get_status_log_update_period_ms() * 1000u);
    }
    // Not reached, since the loop has no exit.
    return nullptr;
}

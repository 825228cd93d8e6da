/*
 * Builds a text screen of the unit's health values and serves it to a terminal over TCP.
 * build_status_page runs a table of line writers in order. Each writer reads live values at call
 * time and appends one formatted line through line(), which keeps the page within kStatusPageSize.
 * system_status hands a server configuration and handlers to tcp_server_run. On each tick of the
 * server loop it decides whether a page is due, builds the page at most once per tick, and queues
 * it only to clients whose last page has been fully sent. shutdown_status_port sets the atomic
 * flag that the loop watches as its stop signal.
 */
#include "remote/status_page.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <unistd.h>

#include "core/common.h"
#include "core/debug.h"
#include "core/general_things.h"
#include "core/sys_message.h"
#include "core/usb.h"
#include "head/integrated_analog.h"
#include "head/laser_manager.h"
#include "head/leveling.h"
#include "head/motors.h"
#include "head/scanner_drive.h"
#include "head/thermo.h"
#include "measurement/algorithms.h"
#include "measurement/color.h"
#include "measurement/retro_statistics.h"
#include "positioning/ubx.h"
#include "positioning/gps_values.h"
#include "pru/pru_runtime.h"
#include "recording/data_files.h"
#include "recording/data_recording.h"
#include "recording/recording_settings.h"
#include "remote/tcp_server.h"
#include "remote/lib_functions.h"
#include "video/video.h"

namespace {

// Stays 0 while serving. Once shutdown_status_port stores 1, tcp_server_run, which is given this
// as its stop flag, drops its client, closes the listener and returns.
std::atomic<int> shutitdown_status{0};

// Appends one formatted line, cut to the room the page has left.
void line(std::string& page, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void line(std::string& page, const char* fmt, ...) {
    // With one byte of room or less nothing is appended, since vsnprintf would only have room for
    // its terminator.
    if (page.size() + 1 >= kStatusPageSize) return;
    char buf[kStatusPageSize];
    va_list ap;
    va_start(ap, fmt);
    // The limit makes vsnprintf cut the line to the room left, less one byte for the terminator.
    // With a page of 32760 bytes, at most 7 characters are written and the page ends at 32767.
    int n = vsnprintf(buf, kStatusPageSize - page.size(), fmt, ap);
    va_end(ap);
    // n is the length the whole line would have had, so the length appended is taken from strnlen
    // of what was actually written; a negative n or an empty line appends nothing.
    if (n > 0) page.append(buf, strnlen(buf, sizeof buf));
}

// Widens explicitly for the floating-point formats, which receive double through the variadic
// call.
double d(float v) { return static_cast<double>(v); }

// Three per-channel values of one getter.
template <typename F>
void channels_f(std::string& page, const char* stem, F get, const char* what) {
    // Writes one line for channels 0, 1 and 2, with the stem numbered for each. %08.2f pads with
    // zeros to eight characters, so 3.5 shows as 00003.50.
    line(page, "%s0,%s1,%s2 = %08.2f %08.2f %08.2f (%s)\r\n", stem, stem, stem, d(get(0)), d(get(1)), d(get(2)), what);
}
template <typename F>
void channels_u(std::string& page, const char* stem, F get, const char* what) {
    // Each value is cast to unsigned to match %08u, so 42 shows as 00000042.
    line(page, "%s0,%s1,%s2 = %08u %08u %08u (%s)\r\n", stem, stem, stem, static_cast<unsigned>(get(0)),
         static_cast<unsigned>(get(1)), static_cast<unsigned>(get(2)), what);
}

// Side indexes passed to the left and right getters below.
constexpr uint32_t L = 0, R = 1;

using page_line_t = void (*)(std::string&);

// clang-format off
// The page's lines in order.
const page_line_t kLines[] = {
    [](std::string& p) { char v[256] = {}; get_system_software_version(v, sizeof v);
                         // %-26s pads the version to 26 columns, so the description starts in the
                         // same column as on the other single-key lines.
                         line(p, "%s           = %-26s (%s)\r\n", "SSVE", v, "System Software Version"); },
    [](std::string& p) { char date[64] = {}, time[64] = {}; gps_get_formatted_date(date, sizeof date, 1); gps_get_formatted_time(time, sizeof time, 0);
                         // Each part holds at most 63 characters, so date, blank and time come to
                         // at most 127 bytes and fit the 160-byte buffer uncut.
                         char both[160]; snprintf(both, sizeof both, "%s %s", date, time);
                         // Date and time share one padded field so that the line keeps the layout
                         // of the single-key lines.
                         line(p, "%s,%s      = %-26s (Program Uptime = %u seconds)\r\n", "GDAT", "GTIM", both, get_program_uptime()); },
    [](std::string& p) { char m[256] = {}; get_sys_message(m, sizeof m, 0); line(p, "System Message = %-80s\r\n", m); },
    [](std::string& p) { char mem[64] = {}; get_formatted_memory_usb(mem, sizeof mem);
                         // The xxxx slot in the key list lines up with the JSON request count,
                         // which has no setting key of its own.
                         line(p, "%s,xxxx,%s = %08.2f %05u %-11s (%s,JSON#,%s)\r\n", "SCPU", "SMEM", d(get_cpu_load()),
                              static_cast<unsigned>(num_json_requests()), mem, "CPU Utilization", "System Memory Available"); },
    [](std::string& p) { line(p, "%s,%s,xxxx = %08.2f %08.2f %08.2f (%s, %s, System Watts)\r\n", "SAMP", "SVOL",
                              d(get_amperage_mains()), d(get_voltage_mains()), d(get_watts_mains()), "System Amps", "System Volts"); },
    [](std::string& p) { line(p, "%s,%s      = %08u %08u          (%s,%s)\r\n", "RCCO", "VIDR",
                              static_cast<unsigned>(get_data_recording_state()), static_cast<unsigned>(get_video_recording()),
                              "Data Collection Status", "Video Recording Status"); },
    [](std::string& p) { line(p, "recording_info : %s \r\n", get_data_recording_info().c_str()); },
    [](std::string& p) { line(p, "%s           = %08u                   (%s) \r\n", "SDFW", static_cast<unsigned>(get_data_file_writes()), "Number of Records in Current File"); },
    [](std::string& p) { line(p, "\r\n"); },
    [](std::string& p) { line(p, "%s           = %08.2f                   (%s)\r\n", "STMP", d(get_pcb_temperature()), "PCB Temp(\xC2\xB0" "C)"); },
    [](std::string& p) { line(p, "%s,%s      = %08.2f %08.2f          (%s, %s)\r\n", "ETMP", "EHUM", d(get_temperature()),
                              d(get_humidity()), "Outside Temp(\xC2\xB0" "C)", "Outside Humidity"); },
    [](std::string& p) { line(p, "Heights        = %08.2f %08.2f          (Sensor Heights(mm), F and R)\r\n",
                              d(get_distance_sensor_height_1s(0)), d(get_distance_sensor_height_1s(1))); },
    [](std::string& p) { line(p, "Accelerometer  = %08.2f %08.2f %08.2f (Current Accelerometer X,Y,Z)\r\n",
                              d(get_acceleration(0)), d(get_acceleration(1)), d(get_acceleration(2))); },
    // The page only looks at the peaks; the status log restarts them.
    [](std::string& p) { line(p, "Accelerometer  = %08.2f %08.2f %08.2f (Peak Accelerometer X,Y,Z)\r\n",
                              d(get_peak_acceleration(0, 0)), d(get_peak_acceleration(1, 0)), d(get_peak_acceleration(2, 0))); },
    [](std::string& p) { line(p, "Limit Switches = %u%u%u%u                       (F Upper, F Lower, R Upper, R Lower)\r\n",
                              static_cast<unsigned>(get_upper_limit_switch_situation(0)), static_cast<unsigned>(get_lower_limit_switch_situation(0)),
                              static_cast<unsigned>(get_upper_limit_switch_situation(1)), static_cast<unsigned>(get_lower_limit_switch_situation(1))); },
    [](std::string& p) { line(p, "Motor Travel   = %08.2f %08.2f          (Front, Rear Motor) \r\n",
                              d(get_motor_position(0)), d(get_motor_position(1))); },
    [](std::string& p) { line(p, "\r\n"); },
    [](std::string& p) { channels_u(p, "SSA", get_num_data_points, "PRU0 Samples"); },
    [](std::string& p) { channels_u(p, "SS8", get_ad8_number_reads_per_scan, "AD8 Samples"); },
    [](std::string& p) { channels_f(p, "SSZ", get_scanner_phase_offset, "PRU0 Zero Crossing"); },
    [](std::string& p) { channels_f(p, "SLT", get_laser_temperature, "Actual Laser Temperature"); },
    [](std::string& p) { line(p, "%s0,%s1,%s2 = %08.2f %08.2f %08.2f (%s), Fan=%u\r\n", "STE", "STE", "STE",
                              d(get_thermo_power(0)), d(get_thermo_power(1)), d(get_thermo_power(2)), "TEC Power(W)",
                              static_cast<unsigned>(get_fan_status())); },
    [](std::string& p) { channels_f(p, "SLP", get_laser_power, "System Laser Power, %s"); },
    [](std::string& p) { channels_f(p, "SCG", get_tuned_scanner_freq, "Scanner Tuned Frequency(Hz)"); },
    [](std::string& p) { channels_f(p, "SCU", get_average_scanner_amplitude, "Scanner Actual Amplitude"); },
    [](std::string& p) { line(p, "xxx0,xxx1,xxx2 = %08.2f %08.2f %08.2f (Scanner Drive Power)\r\n",
                              d(get_scanner_drive_power(0)), d(get_scanner_drive_power(1)), d(get_scanner_drive_power(2))); },
    [](std::string& p) { channels_f(p, "RLA", [](uint32_t c) { return get_average_val(c, L, 1); }, "Average Scan Value(Left)"); },
    [](std::string& p) { channels_f(p, "RRA", [](uint32_t c) { return get_average_val(c, R, 1); }, "Average Scan Value(Right)"); },
    [](std::string& p) { channels_f(p, "RLN", [](uint32_t c) { return get_min_retro(c, L); }, "Minimum Scanned Value(Left)"); },
    [](std::string& p) { channels_f(p, "RRN", [](uint32_t c) { return get_min_retro(c, R); }, "Minimum Scanned Value(Right)"); },
    [](std::string& p) { channels_f(p, "RLM", [](uint32_t c) { return get_max_retro(c, L); }, "Maximum Scanned Value(Left)"); },
    [](std::string& p) { channels_f(p, "RRM", [](uint32_t c) { return get_max_retro(c, R); }, "Maximum Scanned Value(Right)"); },
    [](std::string& p) { channels_u(p, "RLF", [](uint32_t c) { return get_valid_scans(c, L); }, "Number of Valid Scans(Left)"); },
    [](std::string& p) { channels_u(p, "RRF", [](uint32_t c) { return get_valid_scans(c, R); }, "Number of Valid Scans(Right)"); },
    [](std::string& p) { line(p, "               = %08u %08u          (RPM Suppression Scans, RPM Maxval Scans)\r\n",
                              get_rpm_suppression_scans(), get_rpm_maxval_scans()); },
    [](std::string& p) { char w[256] = {}; get_formatted_stripe_width(w, sizeof w, L, 0);
                         // The stripe width comes back already formatted as text, so it is printed
                         // with %s rather than a number format.
                         line(p, "%s           = %s                   (%s, %s)\r\n", "RLST", w, "Stripe Width", "Left"); },
    [](std::string& p) { char w[256] = {}; get_formatted_stripe_width(w, sizeof w, R, 0);
                         line(p, "%s           = %s                   (%s, %s)\r\n", "RRST", w, "Stripe Width", "Right"); },
    [](std::string& p) { line(p, "               = %05u %05u %05u %05u    Stripe Boundary Indexes\r\n",
                              get_stripe_boundary_index(0, 0), get_stripe_boundary_index(0, 1),
                              get_stripe_boundary_index(1, 0), get_stripe_boundary_index(1, 1)); },
    [](std::string& p) { line(p, "%s           = %08u                   (%s)\r\n", "RPLC", get_rpm_count(L), "RPM Count, Left"); },
    [](std::string& p) { line(p, "%s           = %08u                   (%s)\r\n", "RPRC", get_rpm_count(R), "RPM Count, Right"); },
    [](std::string& p) { line(p, "%s,%s      = %08.4f %08.4f          (%s %s)\r\n", "RLCX", "RLCY", d(get_ciex(L)), d(get_ciey(L)), "Retro CIEX(Left)", "Retro CIEY(Left)"); },
    [](std::string& p) { line(p, "%s,%s      = %08.4f %08.4f          (%s %s)\r\n", "RRCX", "RRCY", d(get_ciex(R)), d(get_ciey(R)), "Retro CIEX(Right)", "Retro CIEY(Right)"); },
    [](std::string& p) { line(p, "%s           = %08.2F                   (%s)\r\n", "RLAS", d(get_average_stripelength()), "Stripe Length (Left)"); },
    [](std::string& p) { line(p, "\r\n"); },
    [](std::string& p) { line(p, "GPS status: %s, %s\r\n", get_gps_status_string(), get_gps_dttm_string()); },
    [](std::string& p) { line(p, "GPS NAV status: %s\r\n", get_gps_nav_string()); },
    [](std::string& p) { line(p, "GPS Parse Info : %s\r\n", gps_data_get_info()); },
    [](std::string& p) { line(p, "GPS ODO status: %s\r\n", get_gps_odo_string()); },
    [](std::string& p) { if (gps_get_deadreckoning() != 0) line(p, "GPS ESF status: %s\r\n", get_gps_esf_string()); },
    [](std::string& p) { line(p, "GPS speed est.: %s\r\n", get_gps_est_string()); },
    [](std::string& p) { line(p, "GPS Update Freqencies: %s\r\n", get_gps_freq_status_string()); },
    [](std::string& p) { line(p, "Satellite Info...%s\r\n", gps_navsat_struct_ToString()); },
};
// clang-format on

constexpr char kCursorHome[] = "\x1b[0;0H";
// One page per second; also the lateness beyond which page times restart from now instead of
// catching up.
constexpr int64_t kPageMs = 1000;

}  // namespace

// The cursor-home prefix makes a terminal draw each page over the previous one rather than scroll.
// The reserve lets a page of up to 8192 bytes be built without the string regrowing.
std::string build_status_page() {
    std::string page = kCursorHome;
    page.reserve(8192);
    // Each writer appends its own line, so the order of the table is the order of the page.
    for (page_line_t l : kLines) l(page);
    return page;
}

void* system_status(void*) {
    log_infof("Debug Status Thread Started, PID=%u TID=%lu", static_cast<unsigned>(getpid()), kernel_tid());
    tcp_port_config_t cfg;
    cfg.port = kStatusPort;
    cfg.bind_ok_log = "Success on binding to status socket, port %d";
    cfg.bind_error_log = "ERROR on binding to status socket, port %d";
    cfg.accept_error_log = "ERROR on accept status socket";
    cfg.socket_error_log = "ERROR opening status socket";
    cfg.send_error_log = "Status client stopped reading, dropped";
    cfg.max_clients = 1;   // the first terminal keeps the port until it leaves; the next waits
    // Room for about two pages: a terminal that takes nothing fills it at
    // once, and its page then waits out the reply deadline (5 s).
    cfg.send_buffer = 8192;
    // on_tick runs at most once per 100 ms, so a page goes out within about 100 ms of its due
    // time.
    cfg.tick_ms = 100;
    // Shared by on_connect and on_tick, which both capture it by reference and both run on the
    // server loop's thread inside tcp_server_run.
    int64_t next_page = 0;
    tcp_port_handlers_t h;
    h.on_connect = [&](tcp_client_t& c) {
        log_info("Status Port Accepted");
        c.queue(kCursorHome);
        // Due at once, so the first page follows at the next tick after the connection.
        next_page = monotonic_ms();
    };
    // Clearing the input and returning false means no request is ever counted, and keys a terminal
    // sends never pile up toward the input limit.
    h.on_input = [](tcp_client_t& c) {   // a terminal's keys are not read
        c.input.clear();
        return false;
    };
    h.on_close = [](tcp_client_t&, tcp_close_t) { log_info("Status Socket Closed"); };
    h.on_tick = [&] {
        const int64_t now = monotonic_ms();
        if (now < next_page) return;
        // When more than one period late, the schedule restarts from now; otherwise it steps
        // exactly one period, keeping a steady beat. Due at 5000 and ticking at 5080, the next
        // page is due at 6000; ticking at 7300 instead, it is due at 8300.
        next_page = now - next_page > kPageMs ? now + kPageMs : next_page + kPageMs;
        // Stays empty until some client can take a page, so nothing is built while the only
        // terminal is still receiving the last one.
        std::string page;
        tcp_for_each_client([&](tcp_client_t& c) {
            // A terminal still taking the last page skips this one; one that
            // takes nothing for 5 s is dropped by the port.
            if (c.queued() > 0) return;
            // Built at most once per tick and shared by every client served in that tick.
            if (page.empty()) page = build_status_page();
            c.queue(page);
        });
    };
    // Returns only once shutitdown_status is nonzero, whether the port was already bound or still
    // retrying its bind.
    tcp_server_run(cfg, h, shutitdown_status);
    log_info("Status Thread Stopped");
    return nullptr;
}

int shutdown_status_port() {
    // The server loop reads the flag at the top of each turn and while retrying its bind, so it
    // stops on its next turn; 0 is always returned.
    shutitdown_status.store(1);
    return 0;
}

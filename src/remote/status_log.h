// The status log: one comma-separated row of the unit's health values, at a
// settable rate, appended to the file "status" in the log folder of the USB
// stick once a GPS fix is available (thread "vrel_logging", the second of
// that name; the first writes the log). Its rate, key SSUR, is not stored:
// every start begins at one row per minute.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Thread body; runs until the process ends.
void* status_file_output(void* arg);

// Rows per minute, clamped as unsigned to 1..300 (a negative rate becomes
// 300); the period is 60000 ms / rate. Returns 0.
int set_status_log_update_rate(int rate);
// 60000 / the period in ms.
int get_status_log_update_rate();
uint32_t get_status_log_update_period_ms();

// The file on the stick (instrument path).
constexpr const char* kStatusLogPath = "/home/debian/USB_Storage/Vantorel_Log/status";

// One column of the log: its header and how its field is written (a column
// without a field function writes an empty field).
struct status_column_t {
    const char* header;
    void (*field)(char* buf, size_t size);
};
// The header line and one row now, each ending in "\n".
std::string status_log_header();
std::string status_log_row();
size_t status_log_column_count();
// One period's write to the file at path (an instrument path, reached on the
// stick without following a link): when the header is due, the header
// alone; otherwise one row. The file is only ever appended to, and a file
// that is empty gets the header before its first row, so a stick that is
// changed or a file that could not be opened never loses rows already
// written. An append that cannot open the file makes the header due.
// Returns 0, or -1 when the file could not be opened.
int status_log_write(const std::string& path, bool* header_due);

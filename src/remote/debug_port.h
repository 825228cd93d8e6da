// Two plain-TCP text ports for an engineer with a terminal program.
//
// The debug console (TCP 55555, thread "vrel_debug_in") takes one line per
// read: "KEY?" + CR LF reads a key through the JSON get dispatcher and sends
// back its JSON reply followed by "\n\r"; "KEY value" + CR LF (a key of four
// characters, then the value as JSON text) writes it through the JSON set
// dispatcher, logged like every write request, and sends nothing back.
// ESC [ A repeats the previous line. It offers exactly what the JSON ports
// offer, nothing more.
//
// The debug-output port (TCP 44449, thread "vrel_debug_out") keeps one
// terminal connected so that other modules can stream trace text to it
// (vdebuggage, debuggage, log_video).
#pragma once

#include <string>
#include <string_view>

constexpr unsigned short kDebugPort = 55555;
constexpr unsigned short kDebugOutputPort = 44449;

void* debug_io(void* arg);       // thread body of "vrel_debug_in"; runs until the process ends
void* debug_output(void* arg);   // thread body of "vrel_debug_out"
// Asks the debug-output thread to stop; it drops its client, closes its
// socket and ends within about 200 ms.
int shutdown_debug_out_port();

// What one received line asks for.
struct console_line_t {
    enum kind_t { ignore, read, write } kind = ignore;
    bool whole = false;  // ended by CR LF (an empty line too)
    std::string key;
    std::string value;   // write: the JSON text of the value
};
// Parses the bytes of one read; previous is the remembered line, replaced
// by this one when it counts.
console_line_t parse_console_line(std::string_view bytes, std::string& previous);
// Carries out one line: a read's reply followed by "\n\r" (empty for
// anything else). A write goes to the set dispatcher; *taken (when given)
// is set false when it was not taken whole, and the console's connection
// then ends with a reset.
std::string run_console_line(const console_line_t& line, bool* taken = nullptr);

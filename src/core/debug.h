// The log: a ring of finished lines that any thread fills without waiting
// for storage, and the writer thread "vrel_logging" that appends it to the
// log file every 200 ms. Also the log archive at start-up, the copy of the
// logs to on-board storage at shutdown, the camera command log and the
// sending of trace text to the debug-output client.
#pragma once

#include <cstddef>
#include <cstdint>

// Appends one line "YYYY-MM-DD HH:MM:SS text\n" (at most 511 characters).
void* log_info(const char* text);
// log_info of a printf-formatted text.
void log_infof(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Lines that a network client can cause (its write requests, refusals of
// what it sent, its malformed frames) have a budget: while the calling
// thread is marked, at most kPeerLinesPerSecond of its lines a second reach
// the log, together with those of every other marked thread; the rest are
// counted and summarised in one line once the second is over.
constexpr int kPeerLinesPerSecond = 20;
void log_lines_from_peers(bool on);
// Beyond that budget, the lines of each client address keep a small share
// of their own each second (for the first kPeerAddressesPerSecond
// addresses that log in it), so clients that flood the log from other
// addresses never crowd out a user interface's few lines. The port's
// thread names the client whose request it handles (0: none).
constexpr int kPeerLinesPerAddress = 3;
constexpr int kPeerAddressesPerSecond = 32;
void log_lines_peer_address(uint32_t address);

void* pop_logbuffer(void* arg);   // thread body of "vrel_logging"
// Writes what the ring holds now to the log file (the writer's one cycle).
void flush_logbuffer();
// Lines lost because the ring was full since the last call (and resets it).
uint32_t take_dropped_log_lines();

int archive_logfile();
int copy_logfiles_to_mmc();
int set_debug_mode(int flag);
int get_debug_mode();
int log_video(const char* text);

int vdebuggage(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int debuggage(const char* text);

// The debug-output connection (its port thread owns accepting and closing):
// senders and the port thread exchange the socket only through these, so a
// send never reaches a descriptor that was closed or reused meanwhile.
// greeting (may be null) goes to the client first, in one send whose result
// is ignored, and no line is sent before it; once a client has read it,
// every line sent after reaches it.
void debug_out_attach(int fd, const char* greeting = nullptr);
// Closes the current client, if any.
void debug_out_detach();
int debug_out_connected();

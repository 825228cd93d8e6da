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
// what it sent, its malformed frames) have a budget a second, while the
// calling thread is marked:
//  - each client address that holds a connection which has sent a whole
//    request (log_peer_in_use) keeps kPeerLinesPerAddress lines a second of
//    its own, for the kPeerAddressesWithShare addresses that have held one
//    longest;
//  - lines beyond an address's own share, and those of no address (the
//    thread names none) or of an address without a share, share
//    kPeerLinesPerSecond lines a second;
//  - the rest are counted and summarised once the second is over: in one
//    line for each address with a share, charged to that address's share of
//    the next second, and in one line for the others, charged to the shared
//    lines.
// So strangers on other addresses never crowd out a user interface's lines
// while it has held its connection longer than they, and no client can
// flush the log's history: at most kPeerLinesPerSecond +
// kPeerAddressesWithShare * kPeerLinesPerAddress lines a second.
constexpr int kPeerLinesPerSecond = 20;
constexpr int kPeerLinesPerAddress = 3;
constexpr int kPeerAddressesWithShare = 64;
void log_lines_from_peers(bool on);
// The IPv4 address (network order) of the client whose request the calling
// thread handles, 0 for none; and the one named now.
void log_lines_peer_address(uint32_t address);
uint32_t log_lines_current_address();
// log_info of a line that counts another address's lines (a summary of
// them): charged to that address.
void log_info_charged_to(uint32_t address, const char* text);
// A connection from the address has sent its first whole request (true),
// or such a connection has closed (false). Calls from every port count
// together.
void log_peer_in_use(uint32_t address, bool in_use);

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

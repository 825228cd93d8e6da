// The message ports of the user-interface client and the UDP data pump.
//
// "vrel_set_msg" serves write requests on TCP 55552 (no reply; a connection
// that sent a request not taken whole, one that does not parse, or one
// beyond the bound, ends with a reset rather than the orderly close),
// "vrel_get_msg" read requests on TCP 55553 (each reply followed by one NUL),
// "vrel_data_pump" sends every new plot record to the sender of the first
// datagram to UDP 55554 (a later datagram moves the stream only when it
// comes from that sender's IP address). Requests are framed by parsing whole JSON values
// from the byte stream, so a request split over several segments, or several
// requests in one, are each handled once and in order. Each TCP port serves
// its clients side by side in one poll loop (remote/tcp_server.h): a slow,
// silent or non-reading client never holds up another.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/socket.h>

#include <jansson.h>

constexpr uint16_t kSetMessagePort = 55552;
constexpr uint16_t kGetMessagePort = 55553;
constexpr uint16_t kDataPumpPort = 55554;
// Bytes of one plot record on the wire.
constexpr size_t kPlotRecordSize = 1124;

// Thread bodies, started in this order: data pump, get port, set port.
void* pump_data(void* arg);
void* get_message_port_action(void* arg);
void* set_message_port_action(void* arg);

// 1 once all three sockets are bound, else 0.
int get_ports_ready();
// Asks the three threads to stop; they leave within about 200 ms.
void shutdown_datapump_ports();

// The channel whose samples the plot records carry, 0..2; not stored.
int get_plotted_data_channel();
int set_plotted_data_channel(int32_t channel);

// The source of plot records: copies the newest record for the channel into
// out (kPlotRecordSize bytes) and returns 1 when one is ready that was not
// handed out before, else 0. The measurement's plot records are the source
// unless another is set (tests set their own).
using plot_record_source_t = int (*)(uint32_t channel, uint8_t* out);
void set_plot_record_source(plot_record_source_t source);

// The data pump's loop on a bound UDP socket, until stop is set: one pass
// every 10 ms once a datagram has arrived.
void pump_loop(int fd, const std::atomic<int>& stop);
// One pass: when the source has a new record, takes every datagram waiting
// (the first sender becomes the destination; a later one replaces it only
// from the same IP address, a client restarted on that host) and sends the
// record to the destination. Returns 1 when a record was sent.
struct pump_destination_t {
    struct sockaddr_storage addr {};
    socklen_t len = 0;
};
int pump_pass(int fd, pump_destination_t& dest);

// ---- request framing --------------------------------------------------------
// What the framer has found of the bytes pending on one connection: how far
// it has scanned the request that is not whole yet, so that each byte
// received is scanned once, however the request trickles in.
struct json_scan_t {
    size_t scanned = 0;    // bytes at the front of pending scanned so far
    int depth = 0;         // brackets open there
    bool in_text = false;  // inside a string
    bool escaped = false;  // right after a backslash inside a string
};

enum class json_take_t { none, value, garbage };

// Takes the next request off the front of pending, the bytes received so
// far (scan: what was found of them before; the same for every call on one
// stream). A request is a JSON object or array: it ends where its brackets
// close ({ and [ against } and ], outside strings).
//  - value: a whole request; *text the bytes it took;
//  - garbage: bytes that cannot begin a request (up to where one may
//    begin), or a request not whole within its first max_pending bytes
//    (all of pending, however far it would close); *text holds them;
//  - none: only blanks and NULs, or the start of a request that is not
//    whole yet.
// Blanks and NUL bytes between requests are skipped.
json_take_t take_json_text(std::string& pending, json_scan_t& scan, size_t max_pending, std::string* text);
// The same, with a whole request parsed: *value its parsed form (a new
// reference). A request that does not parse is garbage as a whole (*value
// null), so nothing nested in it is ever taken for a request of its own.
json_take_t take_json_value(std::string& pending, json_scan_t& scan, size_t max_pending, json_t** value,
                            std::string* text);
// A whole request's text parsed (null when it is not JSON).
json_t* parse_json_text(const std::string& text);

// The UBX link to the u-blox receiver on serial port 1: framing and checksum,
// one small decoder per message the GPS thread uses, sending a configuration
// message and looking for its acknowledgement, reading the next message, and
// the receiver set-up (baud rate, configuration, dead reckoning, save and
// factory reset).
//
// Layers, from the bottom:
//   - ubx_checksum / ubx_encode / ubx_framer_*: pure, no I/O;
//   - ubx_decode_*: pure decoders of one message kind each; every decoder
//     checks the payload length before it reads a field;
//   - ubx_reader_* / ubx_send_with_ack: one file descriptor, every wait
//     bounded (a silent or vanished receiver never blocks or spins);
//   - the receiver operations (COMReadNextUbx, gps_initialize, ...), which
//     use port 1 and hold the link lock, so the GPS thread's reader and a
//     set-up started from the JSON set thread never share the port at once.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- frames ----------------------------------------------------------------

constexpr uint8_t UBX_SYNC1 = 0xB5;
constexpr uint8_t UBX_SYNC2 = 0x62;
constexpr int32_t UBX_MAX_PAYLOAD = 1023;      // longer frames are dropped
constexpr unsigned UBX_MAX_SEND_PAYLOAD = 247;  // the send buffer holds 255 bytes

struct ubx_message_t {
    uint8_t sync1;
    uint8_t sync2;
    uint8_t msg_class;
    uint8_t msg_id;
    int32_t length;  // payload bytes
    uint8_t payload[1024];
    uint8_t ck_a;
    uint8_t ck_b;
};
static_assert(sizeof(ubx_message_t) == 1036, "ubx_message_t layout");

// The 8-bit Fletcher sum over `n` bytes (class, id, length and payload).
void ubx_checksum(const uint8_t* data, size_t n, uint8_t* ck_a, uint8_t* ck_b);

// Builds the frame 0xB5 0x62 class id len_lo len_hi payload CK_A CK_B into
// `out`. Returns the frame length (len + 8), or 0 when it does not fit.
size_t ubx_encode(uint8_t msg_class, uint8_t msg_id, const uint8_t* payload, uint16_t len, uint8_t* out,
                  size_t cap);

// Byte-at-a-time framer. A 0xB5 followed by anything but 0x62 is dropped
// together with that byte; a length above UBX_MAX_PAYLOAD drops the header
// and the search for the next 0xB5 0x62 starts with the following byte; a bad
// checksum drops the frame.
struct ubx_framer_t {
    int state;
    int32_t got;
    ubx_message_t msg;  // the frame being assembled, complete after a 1
    uint32_t frames;
    uint32_t bad_checksum;
    uint32_t oversize;
};
void ubx_framer_reset(ubx_framer_t* f);
// Takes one byte; returns 1 when f->msg now holds a complete, checked frame.
int ubx_framer_push(ubx_framer_t* f, uint8_t byte);

// 1 when the message's class and id equal the two bytes of `pair`.
int MsgIsInfo(const ubx_message_t* msg, const uint8_t* pair);
// The first occurrence of `count` pattern bytes in `data` at a start
// position 0 .. size - count - 1; `data` itself when count is 0 and size is
// positive; else null.
const uint8_t* find_pattern(const uint8_t* data, int size, const uint8_t* pattern, int count);

// ---- decoders --------------------------------------------------------------
// Each takes a message of its kind and returns 0 (nothing filled) when the
// message is of another kind or its payload is too short for the fields.

struct ubx_pvt_t {  // NAV-PVT and HNR-PVT
    uint32_t itow;
    int year, month, day, hour, minute, second;
    uint8_t valid;
    int32_t nano;
    uint8_t fix_type;
    uint8_t flags;
    uint8_t num_sv;  // NAV-PVT only
    int32_t lon_e7, lat_e7, height_msl_mm;
    int32_t g_speed_mm_s;
    uint32_t h_acc_mm;
};
struct ubx_odo_t {
    uint32_t itow;
    uint32_t distance_m;
    uint32_t total_m;
    uint32_t distance_std_m;
};
struct ubx_esf_status_t {
    uint8_t version;
    uint8_t fusion_mode;
    uint8_t num_sens;
    uint8_t blocks_present;  // sensor blocks the payload actually holds
};
struct ubx_sat_info_t {
    uint8_t gnss_id, sv_id, cno;
    int8_t elev;
    int16_t azim;
    uint32_t flags;
};
struct ubx_nav_sat_t {
    uint32_t itow;
    uint8_t version;
    uint8_t num_svs;        // as sent
    uint8_t num_present;    // entries the payload holds, at most 32 kept
    ubx_sat_info_t sv[32];
};

extern const uint8_t ubx_nav_pvt_info[2];
extern const uint8_t ubx_hnr_pvt_info[2];
extern const uint8_t ubx_nav_odo_info[2];
extern const uint8_t ubx_esf_status_info[2];
extern const uint8_t ubx_nav_sat_info[2];

int ubx_decode_nav_pvt(const ubx_message_t* msg, ubx_pvt_t* out);
int ubx_decode_hnr_pvt(const ubx_message_t* msg, ubx_pvt_t* out);
int ubx_decode_nav_odo(const ubx_message_t* msg, ubx_odo_t* out);
int ubx_decode_esf_status(const ubx_message_t* msg, ubx_esf_status_t* out);
int ubx_decode_nav_sat(const ubx_message_t* msg, ubx_nav_sat_t* out);

// ---- one descriptor --------------------------------------------------------

// A framer with the bytes read but not yet framed.
struct ubx_reader_t {
    ubx_framer_t framer;
    uint8_t buf[4096];
    size_t pos;
    size_t len;
};
void ubx_reader_reset(ubx_reader_t* r);
// The next checked frame from fd, waiting at most timeout_ms for it; null
// when none came. A closed peer, a read error or fd < 0 wait out the time-out
// (never a spin). The frame stays valid until the next call.
const ubx_message_t* ubx_reader_next(ubx_reader_t* r, int fd, int timeout_ms);

enum ubx_ack_result_t { UBX_NO_RESPONSE = 0, UBX_ACKNOWLEDGED = 1, UBX_NOT_ACKNOWLEDGED = 2 };
// Looks in buf[0..n) for ACK-ACK, then ACK-NAK, of class/id at the start
// positions 0 .. n - 9.
ubx_ack_result_t ubx_find_ack(const uint8_t* buf, int n, uint8_t msg_class, uint8_t msg_id);
// Flushes both queues of fd, writes the frame, waits 20 ms, makes one read
// (waiting at most ack_wait_ms for a first byte), searches the acknowledgement
// and logs the result. *bytes_read (optional) gets the read's result.
ubx_ack_result_t ubx_send_with_ack(int fd, uint8_t msg_class, uint8_t msg_id, const uint8_t* payload, unsigned len,
                                   int* bytes_read);

// ---- the receiver on serial port 1 -----------------------------------------

// Builds the frame in the send buffer without sending it; returns len + 8,
// or 0 when the payload is longer than the send buffer allows.
int gps_build_ubx_packet(uint8_t msg_class, uint8_t msg_id, const uint8_t* payload, unsigned len);
// The send buffer as built by the last gps_build_ubx_packet.
const uint8_t* gps_ubx_packet();
// Sends a configuration message and logs its acknowledgement; while the GPS
// source is not the receiver only logs "GPS ignoring send config in simulate
// mode".
void gps_build_send_ubx(uint8_t msg_class, uint8_t msg_id, const uint8_t* payload, unsigned len);
// The next message from the receiver (waits at most about 100 ms), or null.
const ubx_message_t* COMReadNextUbx();
// The receiver set-up; sets receiver_ready when the receiver answered.
int gps_initialize();
int gps_set_deadreckoning(int on, int store);
int gps_get_deadreckoning();
void reset_gps_to_factory(int go);
void gps_ubx_reset_odometer();
// 1 while the dead-reckoning switch talks to the receiver.
int gps_is_configuring();
// 1 while a receiver set-up runs (in whichever thread).
int gps_setup_running();
// What a write request asks of the receiver is handed to the GPS thread,
// which alone talks to it: a set-up, a factory reset (go 1 only) and a
// dead-reckoning switch. They run in the order asked, each kind pending once:
// asked again before it ran, it moves behind the others (one asked while it
// runs follows it). The dead-reckoning setting itself is taken and stored in
// gps_settings at once; the switch sends whatever the setting is when its
// turn comes. Actions asked before the thread runs wait for its first pass.
void gps_request_initialize();
void gps_request_factory_reset(int go);
void gps_request_deadreckoning(int on);
// The GPS thread's step: runs, in order, what was pending when it began;
// returns how many actions ran (each talked to the receiver for a while).
int gps_run_requests();
// 1 while a receiver action asked by a request is pending or runs (none
// once the GPS thread was told to stop; the thread's own set-ups do not
// count); the end of a pass that ran any is announced by hand_over_ended
// (core/common.h).
int gps_requests_busy();
// Drops every pending action (tests start from none).
void gps_clear_requests_for_test();

// The configuration payloads as the set-up sends them (for the tools and
// tests): index 0..15 of the sequence.
struct ubx_cfg_view_t {
    uint8_t id;
    uint8_t length;
    const uint8_t* payload;
};
int gps_configuration_count();
ubx_cfg_view_t gps_configuration_sentence(int index);

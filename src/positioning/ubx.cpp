/*
 * Talks UBX to the GPS receiver on serial port 1. It builds and checksums frames and decodes
 * incoming ones byte by byte. It reads the frames the receiver sends, sends class 0x06
 * configuration tables and waits for their acknowledgements. It also runs the receiver's set-up,
 * dead-reckoning switch and factory reset. All traffic on the port goes through link_mutex, and
 * the GPS thread's reader only tries that lock for a bounded time, so a set-up or switch holding
 * it makes reads return nothing. Requests from other threads go into a small queue that
 * gps_run_requests drains on the GPS thread, one kind at most once, in the order last asked.
 */
#include "positioning/ubx.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "core/common.h"
#include "core/conf_hardware.h"
#include "core/debug.h"
#include "positioning/gps.h"
#include "positioning/gps_sim.h"

// Class and id pairs that MsgIsInfo compares a received frame against; each decoder accepts only
// its own pair.
const uint8_t ubx_nav_pvt_info[2] = {0x01, 0x07};
const uint8_t ubx_hnr_pvt_info[2] = {0x28, 0x00};
const uint8_t ubx_nav_odo_info[2] = {0x01, 0x09};
const uint8_t ubx_esf_status_info[2] = {0x10, 0x10};
const uint8_t ubx_nav_sat_info[2] = {0x01, 0x35};

namespace {

// ---- little-endian field access (the caller has checked the length) -------
uint16_t u2(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Bytes are combined lowest first; i4 reinterprets the same four bytes as signed, so FF FF FF FF
// reads as -1.
uint32_t u4(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
int32_t i4(const uint8_t* p) { return static_cast<int32_t>(u4(p)); }

// States in the order a frame arrives; every frame, good or bad, ends back in WAIT_SYNC1.
enum framer_state { WAIT_SYNC1 = 0, WAIT_SYNC2, HEADER, PAYLOAD, CHECK_A, CHECK_B };

// ---- configuration messages (class CFG), edited in place -------------------

struct ubx_cfg_msg_t {
    // The CFG message id only; send_cfg supplies the class 0x06.
    uint8_t id;
    // Number of payload bytes sent, at most the 40 held.
    uint8_t length;
    uint8_t payload[40];
};

// Sent by gps_initialize at 9600 baud before the port moves to 230400, and again with the rest of
// the list once it has.
ubx_cfg_msg_t ubx_cfg_prt = {0x00, 20, {0x01, 0x00, 0x00, 0x00, 0xD0, 0x08, 0x00, 0x00, 0x00, 0x84,
                                        0x03, 0x00, 0x07, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}};
ubx_cfg_msg_t ubx_cfg_pwr = {0x57, 8, {0x01, 0x00, 0x00, 0x00, 0x20, 0x4E, 0x55, 0x52}};
// Power management: CFG-PMS, version 0, full power.
ubx_cfg_msg_t ubx_cfg_pms = {0x86, 8, {0}};
ubx_cfg_msg_t ubx_cfg_nav5 = {0x24, 36, {0xFF, 0xFF, 0x04, 0x03, 0x00, 0x00, 0x00, 0x00, 0x10, 0x27, 0x00, 0x00,
                                         0x05, 0x00, 0xFA, 0x00, 0xFA, 0x00, 0x64, 0x00, 0x2C, 0x01, 0x00, 0x3C,
                                         0x00, 0x00, 0x00, 0x00, 0xC8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};
ubx_cfg_msg_t ubx_cfg_odo = {0x1E, 20, {0x00, 0x00, 0x00, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00,
                                        0x00, 0x00, 0x0A, 0x32, 0x00, 0x00, 0x98, 0x4C, 0x00, 0x00}};
ubx_cfg_msg_t ubx_cfg_msg_gga = {0x01, 8, {0xF0, 0x00, 0, 0, 0, 0, 0, 0}};
ubx_cfg_msg_t ubx_cfg_msg_gll = {0x01, 8, {0xF0, 0x01, 0, 0, 0, 0, 0, 0}};
ubx_cfg_msg_t ubx_cfg_msg_gsa = {0x01, 8, {0xF0, 0x02, 0, 0, 0, 0, 0, 0}};
ubx_cfg_msg_t ubx_cfg_msg_gsv = {0x01, 8, {0xF0, 0x03, 0, 0, 0, 0, 0, 0}};
ubx_cfg_msg_t ubx_cfg_msg_rmc = {0x01, 8, {0xF0, 0x04, 0, 0, 0, 0, 0, 0}};
ubx_cfg_msg_t ubx_cfg_msg_vtg = {0x01, 8, {0xF0, 0x05, 0, 0, 0, 0, 0, 0}};
ubx_cfg_msg_t ubx_cfg_msg_gns = {0x01, 8, {0xF0, 0x0D, 0, 0, 0, 0, 0, 0}};
ubx_cfg_msg_t ubx_cfg_msg_nav_pvt = {0x01, 8, {0x01, 0x07, 0, 1, 0, 0, 0, 0}};
ubx_cfg_msg_t ubx_cfg_msg_nav_odo = {0x01, 8, {0x01, 0x09, 0, 1, 0, 0, 0, 0}};
ubx_cfg_msg_t ubx_cfg_msg_hnr_pvt = {0x01, 8, {0x28, 0x00, 0, 1, 0, 0, 0, 0}};
ubx_cfg_msg_t ubx_cfg_msg_nav_sat = {0x01, 8, {0x01, 0x35, 0, 1, 0, 0, 0, 0}};

// Sent in this order by gps_initialize, each as a class 0x06 frame; gps_configuration_sentence
// exposes the same entries by index. The dead-reckoning tables are kept out because their bytes
// depend on the current setting.
ubx_cfg_msg_t* const configuration_sentences[] = {
    &ubx_cfg_prt,         &ubx_cfg_pwr,         &ubx_cfg_pms,         &ubx_cfg_nav5,        &ubx_cfg_odo,
    &ubx_cfg_msg_gga,     &ubx_cfg_msg_gll,     &ubx_cfg_msg_gsa,     &ubx_cfg_msg_gsv,     &ubx_cfg_msg_rmc,
    &ubx_cfg_msg_vtg,     &ubx_cfg_msg_gns,     &ubx_cfg_msg_nav_pvt, &ubx_cfg_msg_nav_odo, &ubx_cfg_msg_hnr_pvt,
    &ubx_cfg_msg_nav_sat,
};
constexpr int kConfigurationCount = sizeof configuration_sentences / sizeof configuration_sentences[0];

// Dead reckoning (written for the current state before every send).
ubx_cfg_msg_t ubx_cfg_navx5 = {0x23, 40, {0x02, 0x00, 0x4C, 0x66, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0x05, 0x1C, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};
// Its first two bytes are overwritten with 1000 or 200, little-endian, by
// send_deadreckoning_locked, and the first byte of the HNR table below with 0 or 20.
ubx_cfg_msg_t ubx_cfg_rate = {0x08, 6, {0xC8, 0x00, 0x01, 0x00, 0x01, 0x00}};
ubx_cfg_msg_t ubx_cfg_hnr = {0x5C, 4, {20, 0x00, 0x00, 0x00}};
ubx_cfg_msg_t ubx_cfg_msg_esf_status = {0x01, 8, {0x10, 0x10, 0, 0, 0, 0, 0, 0}};
ubx_cfg_msg_t ubx_cfg_msg_esf_meas = {0x01, 8, {0x10, 0x02, 0, 0, 0, 0, 0, 0}};

// Sent at the end of set-up, after every other table; the revert table below is sent only by
// reset_gps_to_factory.
ubx_cfg_msg_t ubx_cfg_msg_cfg_save_current = {
    0x09, 13, {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
ubx_cfg_msg_t ubx_cfg_msg_cfg_revert_to_factory = {
    0x09, 13, {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x01}};

// The dead-reckoning state, mirrored from the ESF-STATUS rate byte for
// readers in other threads.
std::atomic<int> deadreckoning_state{0};
// Set to 1 only while switch_deadreckoning runs; gps_is_configuring lets other threads see it.
std::atomic<int> configuring{0};
// Count of gps_initialize calls begun and not yet returned, including ones still waiting for
// link_mutex.
std::atomic<int> setup_running{0};

// One user of port 1 at a time: the GPS thread's reader gives way (it only
// waits a bounded time for the lock) while a set-up, a dead-reckoning switch
// or a factory reset talks to the receiver.
std::recursive_mutex link_mutex;
// Last frame built by gps_build_ubx_packet, readable through gps_ubx_packet; its 255 bytes bound
// the payload it can hold to 247.
uint8_t ubx_packet[255];
// Framer and read buffer for port 1; every flush of the port resets it so a half-received frame is
// not joined to later bytes.
ubx_reader_t port_reader;
// COMReadNextUbx copies each frame here so the caller's message is not overwritten by the next
// byte the framer takes; the next call overwrites it instead.
ubx_message_t last_ubx_msg;
// Bytes the receiver sent during the current set-up (any answer at all).
int setup_bytes_seen = 0;

constexpr int kReadWaitMs = 100;     // the reader's longest wait for a frame
constexpr int kAckWaitMs = 100;      // longest wait for the first byte of an answer
constexpr int kSilentGapTries = 250; // about 1 s without a byte: the receiver is silent

// ---- serial port 1 ------------------------------------------------------------
// The receiver's port of the serial-port table, opened at start-up.
int gps_port_fd() { return get_serial_port_num(1); }

// vmin and vtime are the termios read settings: set-up probes with 0,0 so a read returns at once
// with whatever arrived, and leaves the port at 1,0 so a read waits for at least one byte.
int gps_port_set(speed_t speed, unsigned vmin, unsigned vtime) {
    return serial_port_update_parameters(1, speed, vmin, vtime);
}

// Discards both directions in the driver, then the reader's state, so neither keeps bytes from
// before.
void flush_port(int fd) {
    if (fd >= 0) tcflush(fd, TCIOFLUSH);
    ubx_reader_reset(&port_reader);
}

// Bytes queued in the driver for reading; a closed port or failed ioctl reads as 0, the same as
// silence.
int waiting_bytes(int fd) {
    int n = 0;
    if (fd < 0 || ioctl(fd, FIONREAD, &n) != 0) return 0;
    return n;
}

// Going through gps_build_send_ubx means it is dropped in simulate mode, waits for the
// acknowledgement and adds reply bytes to setup_bytes_seen.
void send_cfg(const ubx_cfg_msg_t& m) { gps_build_send_ubx(0x06, m.id, m.payload, m.length); }

bool stop_requested() { return gps_stop_requested() != 0; }

// Sends the dead-reckoning messages for `on` (1 on, else off), the tables
// edited first. The caller holds the link.
void send_deadreckoning_locked(int on) {
    // Only on == 1 enables; any other value, such as 2, sends the off settings.
    const bool enable = on == 1;
    ubx_cfg_navx5.payload[39] = enable ? 1 : 0;  // useAdr
    ubx_cfg_msg_esf_status.payload[3] = enable ? 1 : 0;
    ubx_cfg_msg_esf_meas.payload[3] = enable ? 1 : 0;
    // Written little-endian: 1000 is 0x03E8, so bytes E8 03; 200 gives C8 00.
    const uint16_t meas_rate = enable ? 1000 : 200;
    ubx_cfg_rate.payload[0] = static_cast<uint8_t>(meas_rate & 0xFF);
    ubx_cfg_rate.payload[1] = static_cast<uint8_t>(meas_rate >> 8);
    ubx_cfg_hnr.payload[0] = enable ? 0 : 20;

    // Sent one after another, each taking at least 20 ms and up to about 120 ms while
    // ubx_send_with_ack waits for its answer.
    log_info("GPS Dead Reckoning sending configuration NavX5");
    send_cfg(ubx_cfg_navx5);
    log_info("GPS Setting Navigation Rate");
    send_cfg(ubx_cfg_rate);
    log_info("GPS Setting HNR Rate");
    send_cfg(ubx_cfg_hnr);
    log_info("GPS Setting msg_cfg_status");
    send_cfg(ubx_cfg_msg_esf_status);
    log_info("GPS Setting msg_cfg_meas");
    send_cfg(ubx_cfg_msg_esf_meas);
    log_info("GPS finished configuring Dead Reckoning");
}

// The dead-reckoning switch as the receiver sees it: the reader stands aside
// while the current setting goes out.
void switch_deadreckoning() {
    // Raised before the lock, with a short pause, so a reader polling gps_is_configuring can stand
    // aside before the link is taken.
    configuring.store(1);
    sleep_ms(50);
    {
        std::lock_guard<std::recursive_mutex> lock(link_mutex);
        // The state is read at send time, so a change made after the request but before this runs
        // is the one sent.
        send_deadreckoning_locked(deadreckoning_state.load());
    }
    configuring.store(0);
    gps_clear_hnr_available();
}

}  // namespace

// ---- frames ------------------------------------------------------------------

void ubx_checksum(const uint8_t* data, size_t n, uint8_t* ck_a, uint8_t* ck_b) {
    // Eight-bit running sums: a adds each byte, b adds each new a. For class 0x01, id 0x07 and
    // zero length, a goes 1, 8, 8, 8 and b goes 1, 9, 17, 25, giving ck_a 0x08 and ck_b 0x19.
    uint8_t a = 0;
    uint8_t b = 0;
    for (size_t i = 0; i < n; ++i) {
        a = static_cast<uint8_t>(a + data[i]);
        b = static_cast<uint8_t>(b + a);
    }
    *ck_a = a;
    *ck_b = b;
}

size_t ubx_encode(uint8_t msg_class, uint8_t msg_id, const uint8_t* payload, uint16_t len, uint8_t* out,
                  size_t cap) {
    // Two sync bytes, class, id, two length bytes, payload and two checksum bytes: 20 payload
    // bytes make 28. The checksum covers class through payload.
    const size_t total = static_cast<size_t>(len) + 8;
    if (out == nullptr || cap < total) return 0;
    out[0] = UBX_SYNC1;
    out[1] = UBX_SYNC2;
    out[2] = msg_class;
    out[3] = msg_id;
    out[4] = static_cast<uint8_t>(len & 0xFF);
    out[5] = static_cast<uint8_t>(len >> 8);
    // A null payload with a non-zero length is sent as zeros rather than read.
    if (len > 0 && payload != nullptr) memcpy(out + 6, payload, len);
    else if (len > 0) memset(out + 6, 0, len);
    ubx_checksum(out + 2, static_cast<size_t>(len) + 4, &out[6 + len], &out[7 + len]);
    return total;
}

void ubx_framer_reset(ubx_framer_t* f) {
    f->state = WAIT_SYNC1;
    f->got = 0;
}

// Returns 1 only when a whole frame with a matching checksum has been built in f->msg, which stays
// valid until a later push overwrites it. An over-long length or a wrong checksum is counted in
// oversize or bad_checksum, and the framer goes back to hunting for the first sync byte.
int ubx_framer_push(ubx_framer_t* f, uint8_t byte) {
    ubx_message_t& m = f->msg;
    switch (f->state) {
    case WAIT_SYNC1:
        if (byte == UBX_SYNC1) f->state = WAIT_SYNC2;
        return 0;
    case WAIT_SYNC2:
        // A byte other than 0x62 is dropped with the 0xB5 before it.
        f->state = byte == UBX_SYNC2 ? HEADER : WAIT_SYNC1;
        f->got = 0;
        return 0;
    case HEADER: {
        // Class then id are written through one pointer, which the assert below keeps valid; the
        // two length bytes go to m.length instead.
        uint8_t* hdr = &m.msg_class;  // class, id, then the length bytes kept aside
        static_assert(offsetof(ubx_message_t, msg_id) == offsetof(ubx_message_t, msg_class) + 1);
        if (f->got < 2) {
            hdr[f->got++] = byte;
            return 0;
        }
        if (f->got == 2) {
            m.length = byte;
            f->got = 3;
            return 0;
        }
        m.length |= static_cast<int32_t>(byte) << 8;
        m.sync1 = UBX_SYNC1;
        m.sync2 = UBX_SYNC2;
        // Checked before any payload byte is stored, so PAYLOAD never writes more than
        // UBX_MAX_PAYLOAD bytes.
        if (m.length > UBX_MAX_PAYLOAD) {
            ++f->oversize;
            f->state = WAIT_SYNC1;
            return 0;
        }
        f->got = 0;
        // A zero-length frame goes straight to its checksum bytes.
        f->state = m.length > 0 ? PAYLOAD : CHECK_A;
        return 0;
    }
    case PAYLOAD:
        m.payload[f->got++] = byte;
        if (f->got >= m.length) f->state = CHECK_A;
        return 0;
    case CHECK_A:
        m.ck_a = byte;
        f->state = CHECK_B;
        return 0;
    case CHECK_B: {
        m.ck_b = byte;
        f->state = WAIT_SYNC1;
        // The checksum is recomputed the way ubx_checksum does it, from the header fields and
        // payload held, since the raw header bytes are not kept.
        uint8_t a = 0;
        uint8_t b = 0;
        const uint8_t head[4] = {m.msg_class, m.msg_id, static_cast<uint8_t>(m.length & 0xFF),
                                 static_cast<uint8_t>(m.length >> 8)};
        for (uint8_t x : head) {
            a = static_cast<uint8_t>(a + x);
            b = static_cast<uint8_t>(b + a);
        }
        for (int32_t i = 0; i < m.length; ++i) {
            a = static_cast<uint8_t>(a + m.payload[i]);
            b = static_cast<uint8_t>(b + a);
        }
        if (a != m.ck_a || b != m.ck_b) {
            ++f->bad_checksum;
            return 0;
        }
        ++f->frames;
        return 1;
    }
    default:
        f->state = WAIT_SYNC1;
        return 0;
    }
}

// A null message or pair gives 0.
int MsgIsInfo(const ubx_message_t* msg, const uint8_t* pair) {
    if (msg == nullptr || pair == nullptr) return 0;
    return msg->msg_class == pair[0] && msg->msg_id == pair[1] ? 1 : 0;
}

// A zero count matches at data itself; null data, an empty buffer or a negative count give null.
const uint8_t* find_pattern(const uint8_t* data, int size, const uint8_t* pattern, int count) {
    if (data == nullptr || size <= 0 || count < 0) return nullptr;
    if (count == 0) return data;
    for (int i = 0; i <= size - count - 1; ++i)
        if (memcmp(data + i, pattern, static_cast<size_t>(count)) == 0) return data + i;
    return nullptr;
}

// ---- decoders ------------------------------------------------------------------

// NAV-PVT and HNR-PVT begin alike: time of week, then the UTC date and time
// with its validity bits.
static void decode_pvt_time(const uint8_t* p, ubx_pvt_t* out) {
    *out = ubx_pvt_t{};
    // The record is cleared first, so fields a message does not carry, such as num_sv for HNR-PVT,
    // read as zero.
    out->itow = u4(p);
    out->year = u2(p + 4);
    out->month = p[6];
    out->day = p[7];
    out->hour = p[8];
    out->minute = p[9];
    out->second = p[10];
    out->valid = p[11];
}

int ubx_decode_nav_pvt(const ubx_message_t* msg, ubx_pvt_t* out) {
    // Rejected unless it is NAV-PVT with at least 92 payload bytes, as fields up to offset 63 are
    // read; on rejection out is left untouched.
    if (!MsgIsInfo(msg, ubx_nav_pvt_info) || msg->length < 92) return 0;
    const uint8_t* p = msg->payload;
    decode_pvt_time(p, out);
    out->nano = i4(p + 16);
    out->fix_type = p[20];
    out->flags = p[21];
    out->num_sv = p[23];
    out->lon_e7 = i4(p + 24);
    out->lat_e7 = i4(p + 28);
    out->height_msl_mm = i4(p + 36);
    out->h_acc_mm = u4(p + 40);
    out->g_speed_mm_s = i4(p + 60);
    return 1;
}

int ubx_decode_hnr_pvt(const ubx_message_t* msg, ubx_pvt_t* out) {
    // The time fields match NAV-PVT, the rest sit elsewhere: h_acc_mm comes from offset 52 here
    // and from 40 in NAV-PVT.
    if (!MsgIsInfo(msg, ubx_hnr_pvt_info) || msg->length < 72) return 0;
    const uint8_t* p = msg->payload;
    decode_pvt_time(p, out);
    out->nano = i4(p + 12);
    out->fix_type = p[16];
    out->flags = p[17];
    out->lon_e7 = i4(p + 20);
    out->lat_e7 = i4(p + 24);
    out->height_msl_mm = i4(p + 32);
    out->g_speed_mm_s = i4(p + 36);
    out->h_acc_mm = u4(p + 52);
    return 1;
}

int ubx_decode_nav_odo(const ubx_message_t* msg, ubx_odo_t* out) {
    if (!MsgIsInfo(msg, ubx_nav_odo_info) || msg->length < 20) return 0;
    const uint8_t* p = msg->payload;
    // Time of week starts at offset 4 here; the first four payload bytes are not read.
    out->itow = u4(p + 4);
    out->distance_m = u4(p + 8);
    out->total_m = u4(p + 12);
    out->distance_std_m = u4(p + 16);
    return 1;
}

int ubx_decode_esf_status(const ubx_message_t* msg, ubx_esf_status_t* out) {
    if (!MsgIsInfo(msg, ubx_esf_status_info) || msg->length < 16) return 0;
    const uint8_t* p = msg->payload;
    out->version = p[4];
    out->fusion_mode = p[12];
    out->num_sens = p[15];
    // Only the four-byte sensor blocks the payload really holds count: with length 24 and num_sens
    // 3, room is 2 and blocks_present is 2.
    int room = (msg->length - 16) / 4;
    out->blocks_present = static_cast<uint8_t>(room < out->num_sens ? room : out->num_sens);
    return 1;
}

int ubx_decode_nav_sat(const ubx_message_t* msg, ubx_nav_sat_t* out) {
    if (!MsgIsInfo(msg, ubx_nav_sat_info) || msg->length < 8) return 0;
    const uint8_t* p = msg->payload;
    out->itow = u4(p);
    out->version = p[4];
    out->num_svs = p[5];
    // Capped at the 32 entries of out->sv and at the 12-byte blocks present: num_svs 40 with
    // length 68 gives 5.
    int n = out->num_svs < 32 ? out->num_svs : 32;
    int room = (msg->length - 8) / 12;
    if (room < n) n = room;
    out->num_present = static_cast<uint8_t>(n);
    for (int i = 0; i < n; ++i) {
        const uint8_t* s = p + 8 + 12 * i;
        ubx_sat_info_t& sv = out->sv[i];
        sv.gnss_id = s[0];
        sv.sv_id = s[1];
        sv.cno = s[2];
        sv.elev = static_cast<int8_t>(s[3]);
        sv.azim = static_cast<int16_t>(u2(s + 4));
        sv.flags = u4(s + 8);
    }
    return 1;
}

// ---- one descriptor ------------------------------------------------------------

void ubx_reader_reset(ubx_reader_t* r) {
    // Also drops buffered bytes not yet fed to the framer.
    ubx_framer_reset(&r->framer);
    r->pos = 0;
    r->len = 0;
}

// Buffered bytes are fed first, so several frames from one read come out over successive calls.
// Then it polls and reads until a frame completes or timeout_ms has passed. A zero or negative
// timeout drains the buffer once and returns. The returned pointer is the framer's message.
const ubx_message_t* ubx_reader_next(ubx_reader_t* r, int fd, int timeout_ms) {
    const int64_t deadline = monotonic_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        while (r->pos < r->len)
            if (ubx_framer_push(&r->framer, r->buf[r->pos++])) return &r->framer.msg;
        r->pos = 0;
        r->len = 0;
        const int64_t left = deadline - monotonic_ms();
        if (left <= 0) return nullptr;
        // Without a port the whole wait is slept, so a caller's loop keeps its pace.
        if (fd < 0) {
            sleep_ms(static_cast<long>(left));
            return nullptr;
        }
        struct pollfd p{fd, POLLIN, 0};
        int rc = poll(&p, 1, static_cast<int>(left));
        // A signal interrupting poll restarts it with the time left.
        if (rc < 0 && errno == EINTR) continue;
        if (rc == 0) return nullptr;
        if (rc > 0 && (p.revents & POLLIN)) {
            ssize_t n = read(fd, r->buf, sizeof r->buf);
            if (n > 0) {
                r->len = static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
        }
        // Closed peer, hang-up or error: wait out the time-out, never spin.
        const int64_t rest = deadline - monotonic_ms();
        if (rest > 0) sleep_ms(static_cast<long>(rest));
        return nullptr;
    }
}

// Searches for the first eight bytes of ACK-ACK, then of ACK-NAK, carrying the class and id asked
// about; an acknowledgement wins if both appear. Eight bytes or fewer, including 0 or -1, count as
// no response.
ubx_ack_result_t ubx_find_ack(const uint8_t* buf, int n, uint8_t msg_class, uint8_t msg_id) {
    if (buf == nullptr || n - 8 <= 0) return UBX_NO_RESPONSE;
    const uint8_t ack[8] = {0xB5, 0x62, 0x05, 0x01, 0x02, 0x00, msg_class, msg_id};
    const uint8_t nak[8] = {0xB5, 0x62, 0x05, 0x00, 0x02, 0x00, msg_class, msg_id};
    if (find_pattern(buf, n, ack, 8) != nullptr) return UBX_ACKNOWLEDGED;
    if (find_pattern(buf, n, nak, 8) != nullptr) return UBX_NOT_ACKNOWLEDGED;
    return UBX_NO_RESPONSE;
}

// Flushes the port, writes the whole frame and pauses 20 ms. It then waits at most kAckWaitMs for
// an answer and searches the one chunk read. bytes_read gets -1 when nothing was sent or the read
// failed, and 0 when no answer came in time.
ubx_ack_result_t ubx_send_with_ack(int fd, uint8_t msg_class, uint8_t msg_id, const uint8_t* payload, unsigned len,
                                   int* bytes_read) {
    uint8_t frame[UBX_MAX_SEND_PAYLOAD + 8];
    int n = -1;
    ubx_ack_result_t result = UBX_NO_RESPONSE;
    size_t total = len <= UBX_MAX_SEND_PAYLOAD
                       ? ubx_encode(msg_class, msg_id, payload, static_cast<uint16_t>(len), frame, sizeof frame)
                       : 0;
    if (total > 0 && fd >= 0) {
        // Unread input is discarded so only bytes arriving after the write are taken as the
        // answer.
        tcflush(fd, TCIOFLUSH);
        size_t off = 0;
        while (off < total) {
            ssize_t w = write(fd, frame + off, total - off);
            if (w < 0 && errno == EINTR) continue;
            // A zero or failed write ends the loop; the wait for an answer still runs.
            if (w <= 0) break;
            off += static_cast<size_t>(w);
        }
        sleep_ms(20);
        // One per thread, so two threads sending at once do not share the reply buffer.
        static thread_local uint8_t inbuf[4096];
        struct pollfd p{fd, POLLIN, 0};
        int rc;
        do {
            rc = poll(&p, 1, kAckWaitMs);
        } while (rc < 0 && errno == EINTR);
        if (rc > 0 && (p.revents & POLLIN)) n = static_cast<int>(read(fd, inbuf, sizeof inbuf));
        else n = rc == 0 ? 0 : -1;
        result = ubx_find_ack(inbuf, n, msg_class, msg_id);
    }
    if (result == UBX_ACKNOWLEDGED)
        log_infof("GPS ClassId=0x%02x MessageId=0x%02x Acknowledged, %d Bytes Read", msg_class, msg_id, n);
    else if (result == UBX_NOT_ACKNOWLEDGED)
        log_infof("GPS ClassId=0x%02x MessageId=0x%02x  Not Acknowledged, %d Bytes Read", msg_class, msg_id, n);
    else
        log_infof("GPS ClassId=0x%02x MessageId=0x%02x No Response %d Bytes_Read", msg_class, msg_id, n);
    if (bytes_read) *bytes_read = n;
    return result;
}

// ---- the receiver on serial port 1 -----------------------------------------------

int gps_build_ubx_packet(uint8_t msg_class, uint8_t msg_id, const uint8_t* payload, unsigned len) {
    // Gives 0 when the payload is too large or the frame does not fit ubx_packet; otherwise the
    // frame length.
    if (len > UBX_MAX_SEND_PAYLOAD) return 0;
    // Recursive, as gps_build_send_ubx already holds it when it calls here.
    std::lock_guard<std::recursive_mutex> lock(link_mutex);
    return static_cast<int>(
        ubx_encode(msg_class, msg_id, payload, static_cast<uint16_t>(len), ubx_packet, sizeof ubx_packet));
}

const uint8_t* gps_ubx_packet() { return ubx_packet; }

// The link is held for both the send and the wait for its answer.
void gps_build_send_ubx(uint8_t msg_class, uint8_t msg_id, const uint8_t* payload, unsigned len) {
    if (gps_get_simulate_mode() != 0) {
        log_info("GPS ignoring send config in simulate mode");
        return;
    }
    if (len > UBX_MAX_SEND_PAYLOAD) {
        log_infof("GPS ClassId=0x%02x MessageId=0x%02x not sent, %u payload bytes are too many", msg_class, msg_id,
                  len);
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(link_mutex);
    gps_build_ubx_packet(msg_class, msg_id, payload, len);
    int n = 0;
    int fd = gps_port_fd();
    ubx_send_with_ack(fd, msg_class, msg_id, payload, len, &n);
    ubx_reader_reset(&port_reader);  // the flush discarded the stream
    // Any reply bytes, acknowledged or not, count as the receiver answering during set-up.
    if (n > 0) setup_bytes_seen += n;
}

// Either wait can use up to kReadWaitMs, one for the link and one for a frame, so a call can take
// about twice that before returning null.
const ubx_message_t* COMReadNextUbx() {
    // While another thread talks to the receiver, wait for the link a
    // bounded time (in 5 ms steps), then report no message.
    std::unique_lock<std::recursive_mutex> lock(link_mutex, std::defer_lock);
    for (int waited = 0; !lock.try_lock(); waited += 5) {
        if (waited >= kReadWaitMs) return nullptr;
        sleep_ms(5);
    }
    const ubx_message_t* m = ubx_reader_next(&port_reader, gps_port_fd(), kReadWaitMs);
    if (m == nullptr) return nullptr;
    // Copied while the link is still held, before another thread's flush can reset the reader.
    memcpy(&last_ubx_msg, m, sizeof last_ubx_msg);
    return &last_ubx_msg;
}

// Listens at 230400 first: if NAV-PVT, NAV-ODO and NAV-SAT headers all appear, the receiver is
// already there. Otherwise it switches to 9600, waits for a gap in the output and sends the port
// table. Then it sends every table at 230400. It always returns 0, and a stop request ends it
// early without marking the receiver ready.
int gps_initialize() {
    // Counted before the lock is taken, so the GPS thread does not queue a
    // second set-up behind one that another thread is about to run.
    setup_running.fetch_add(1);
    // The destructor decrements on every return, the early stop returns included.
    struct running_guard {
        ~running_guard() { setup_running.fetch_sub(1); }
    } running;
    std::lock_guard<std::recursive_mutex> lock(link_mutex);
    gps_clear_hnr_available();
    ubx_reader_reset(&port_reader);
    setup_bytes_seen = 0;
    static uint8_t inbuf[4096];
    memset(inbuf, 0, sizeof inbuf);
    log_info("GPS System checking if baud rate already correctly set");

    gps_port_set(B230400, 0, 0);
    int fd = gps_port_fd();
    flush_port(fd);
    sleep_ms(300);
    int n = fd >= 0 ? static_cast<int>(read(fd, inbuf, sizeof inbuf)) : -1;
    log_infof("GPS %d bytes read into port", n);
    if (n > 0) setup_bytes_seen += n;

    bool fast = false;
    // Fewer than five bytes cannot hold a four-byte header to search for, so the search is
    // skipped.
    const int m = n - 4;
    if (m <= 0) {
        log_info("GPS NavPVT Sentence Not Found");
        log_info("GPS NavODO Sentence Not Found");
        log_info("GPS HnrPVT Sentence Not Found");
        log_info("GPS NavSAT Sentence Not Found");
    } else {
        struct probe_t {
            uint8_t cls, id;
            const char* name;
        } probes[] = {{0x01, 0x07, "NavPVT"}, {0x01, 0x09, "NavODO"}, {0x28, 0x00, "HnrPVT"}, {0x01, 0x35, "NavSAT"}};
        bool found[4] = {};
        for (int k = 0; k < 4; ++k) {
            const uint8_t hdr[4] = {0xB5, 0x62, probes[k].cls, probes[k].id};
            found[k] = find_pattern(inbuf, n, hdr, 4) != nullptr;
            log_infof("GPS %s Sentence %s", probes[k].name, found[k] ? "Found" : "Not Found");
        }
        // HNR-PVT is logged but not needed for the fast path.
        fast = found[0] && found[1] && found[3];
        if (fast) log_info("GPS already at correct baudrate");
    }
    if (stop_requested()) return 0;

    if (!fast) {
        log_info("GPS set to slow baud rate");
        gps_port_set(B9600, 0, 0);
        sleep_ms(500);
        flush_port(fd);
        sleep_ms(1);
        // Wait for a pause in the receiver's output. A receiver that sends
        // nothing at all has no pause to wait for: after about a second of
        // silence the command goes out at once.
        unsigned failed = 0;
        bool seen = false;
        // Each try flushes, waits 2 ms and samples twice; bytes in the first sample and none in
        // the second mean the receiver just paused. With no byte ever seen the loop gives up after
        // kSilentGapTries tries; with bytes but no pause, after 5000.
        for (; failed < 5000; ++failed) {
            if (stop_requested()) return 0;
            flush_port(fd);
            sleep_ms(2);
            int first = waiting_bytes(fd);
            flush_port(fd);
            sleep_ms(2);
            int second = waiting_bytes(fd);
            if (first > 0 || second > 0) seen = true;
            if (first > 0 && second == 0) break;
            if (!seen && failed + 1 >= static_cast<unsigned>(kSilentGapTries)) {
                // Counted so the logged Count matches the tries made: 250, not 249.
                ++failed;
                break;
            }
        }
        // Output heard at the slow rate counts as the receiver answering even if no
        // acknowledgement comes later.
        if (seen) setup_bytes_seen += 1;
        log_infof("GPS found data gap, will now send command to set GPS at fast baud rate. Count=%u", failed);
        sleep_ms(5);
        send_cfg(ubx_cfg_prt);
        sleep_ms(500);
    }

    log_info("GPS setting up serial port parameters for fast baud rate with 1 character blocking");
    gps_port_set(B230400, 1, 0);
    sleep_ms(500);
    flush_port(fd);

    log_info("GPS sending all configuration messages");
    for (int i = 0; i < kConfigurationCount; ++i) {
        if (stop_requested()) return 0;
        send_cfg(*configuration_sentences[i]);
    }
    // The dead-reckoning tables go last, built from the current setting.
    send_deadreckoning_locked(deadreckoning_state.load());
    gps_clear_hnr_available();

    gps_set_recording(0);
    sleep_ms(500);
    log_info("GPS saving configuration");
    send_cfg(ubx_cfg_msg_cfg_save_current);
    log_info("GPS done initializing");

    // With no byte from the receiver gps_set_receiver_ready is not called, so only a later set-up
    // can mark it ready.
    if (gps_get_simulate_mode() != 0 || setup_bytes_seen > 0) {
        gps_set_receiver_ready(1);
    } else {
        log_info("GPS receiver did not answer, set-up will be tried again");
    }
    return 0;
}

int gps_set_deadreckoning(int on, int store) {
    // Any value but 1 stores 0. Unlike gps_request_deadreckoning, the messages go out now on the
    // calling thread.
    deadreckoning_state.store(on == 1 ? 1 : 0);
    if (store != 0) store_gps_configuration();
    switch_deadreckoning();
    return 0;
}

int gps_get_deadreckoning() { return deadreckoning_state.load(); }

int gps_is_configuring() { return configuring.load(); }

int gps_setup_running() { return setup_running.load() > 0 ? 1 : 0; }

namespace {
// The receiver actions handed to the GPS thread, in the order asked. Each
// kind is pending at most once: asked again, it moves behind the others, as
// its last run decides what it sets in the receiver whatever ran before it.
enum class receiver_action_t { factory_reset, deadreckoning, setup };
// One slot per kind is enough, since ask keeps each kind at most once.
constexpr int kActionKinds = 3;
std::mutex actions_mutex;
receiver_action_t pending_actions[kActionKinds];
int pending_count = 0;
bool action_running = false;   // one taken from the list is being run

// An earlier entry of the same kind is removed and this one appended: with [setup, deadreckoning]
// pending, asking setup gives [deadreckoning, setup].
void ask(receiver_action_t action) {
    std::lock_guard<std::mutex> lock(actions_mutex);
    int kept = 0;
    for (int i = 0; i < pending_count; ++i)
        if (pending_actions[i] != action) pending_actions[kept++] = pending_actions[i];
    pending_actions[kept++] = action;
    pending_count = kept;
}

// The oldest entry is popped and marked running under the same lock, so gps_requests_busy never
// sees a gap between taking and running.
bool take_next_action(receiver_action_t* action) {
    std::lock_guard<std::mutex> lock(actions_mutex);
    if (pending_count == 0) return false;
    *action = pending_actions[0];
    for (int i = 1; i < pending_count; ++i) pending_actions[i - 1] = pending_actions[i];
    --pending_count;
    action_running = true;
    return true;
}

void action_done() {
    std::lock_guard<std::mutex> lock(actions_mutex);
    action_running = false;
}

int pending_action_count() {
    std::lock_guard<std::mutex> lock(actions_mutex);
    return pending_count;
}
}  // namespace

void gps_request_initialize() { ask(receiver_action_t::setup); }

// Other values of go are ignored.
void gps_request_factory_reset(int go) {
    if (go == 1) ask(receiver_action_t::factory_reset);
}

void gps_request_deadreckoning(int on) {
    // The setting is stored now; only the receiver's messages wait for the
    // GPS thread, which sends whatever the setting is when their turn comes.
    deadreckoning_state.store(on == 1 ? 1 : 0);
    store_gps_configuration();
    ask(receiver_action_t::deadreckoning);
}

int gps_run_requests() {
    // What was pending when the pass began; what is asked meanwhile waits
    // for the next pass, so the reader gets its turn in between.
    int ran = 0;
    receiver_action_t action;
    // Counts down from the snapshot and stops early on a stop request; anything left stays queued.
    for (int n = pending_action_count(); n > 0 && !stop_requested() && take_next_action(&action); --n) {
        switch (action) {
        case receiver_action_t::factory_reset: reset_gps_to_factory(1); break;
        case receiver_action_t::deadreckoning: switch_deadreckoning(); break;
        case receiver_action_t::setup: gps_initialize(); break;
        }
        action_done();
        ++ran;
    }
    // hand_over_ended runs once per pass that ran at least one action.
    if (ran > 0) hand_over_ended();
    return ran;
}

int gps_requests_busy() {
    if (stop_requested()) return 0;   // nothing pending runs any more
    std::lock_guard<std::mutex> lock(actions_mutex);
    // The action being run counts too, so callers see busy until action_done.
    return pending_count > 0 || action_running ? 1 : 0;
}

void gps_clear_requests_for_test() {
    std::lock_guard<std::mutex> lock(actions_mutex);
    // Empties the queue without touching action_running.
    pending_count = 0;
}

void reset_gps_to_factory(int go) {
    if (go != 1) return;
    // The link is held so the reader and other senders wait; configuring is not raised here.
    std::lock_guard<std::recursive_mutex> lock(link_mutex);
    send_cfg(ubx_cfg_msg_cfg_revert_to_factory);
}

// Resets the receiver's odometer (UBX NAV-RESETODO).
void gps_ubx_reset_odometer() { gps_build_send_ubx(0x01, 0x10, nullptr, 0); }

int gps_configuration_count() { return kConfigurationCount; }

ubx_cfg_view_t gps_configuration_sentence(int index) {
    // A view of the table entry itself, not a copy; an index outside the list gives id 0, length 0
    // and a null payload.
    if (index < 0 || index >= kConfigurationCount) return {0, 0, nullptr};
    const ubx_cfg_msg_t* m = configuration_sentences[index];
    return {m->id, m->length, m->payload};
}

// UBX framing, checksum, the configuration frames, the acknowledgement
// search and the reader over a pseudo-terminal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/common.h"
#include "positioning/ubx.h"
#include "test_support.h"
#include "ubx_frames.h"

namespace {

using bytes = std::vector<uint8_t>;

// Parses whitespace-separated hexadecimal tokens into bytes, so that "B5 62" gives {0xB5, 0x62},
// and lets the tests write expected frames as the receiver's record shows them.
bytes hex(const std::string& text) {
    bytes out;
    std::istringstream in(text);
    std::string h;
    while (in >> h) out.push_back(static_cast<uint8_t>(strtoul(h.c_str(), nullptr, 16)));
    return out;
}

// Sizes the buffer for the payload plus 8 bytes of header and checksum, then keeps only what
// ubx_encode reports written, so a refused frame comes back empty.
bytes encode(uint8_t cls, uint8_t id, const bytes& payload) {
    bytes out(payload.size() + 8);
    size_t n = ubx_encode(cls, id, payload.data(), static_cast<uint16_t>(payload.size()), out.data(), out.size());
    out.resize(n);
    return out;
}

// Class, id and payload length of one frame the framer completed.
struct frame_seen {
    uint8_t cls, id;
    int32_t length;
};

// Feeds the bytes one at a time and copies each frame's fields the moment the framer reports it,
// before later bytes can overwrite its message.
std::vector<frame_seen> frame_all(const bytes& in, ubx_framer_t* f) {
    ubx_framer_reset(f);
    std::vector<frame_seen> out;
    for (uint8_t b : in)
        if (ubx_framer_push(f, b)) out.push_back({f->msg.msg_class, f->msg.msg_id, f->msg.length});
    return out;
}

// The frames the receiver set-up sends, worked out by hand from the
// receiver's protocol description (independent of the tables in the code).
TEST(UbxFrames, ConfigurationSequenceIsByteExact) {
    // Each of the 16 set-up sentences is built with class 0x06, and its length must come out as
    // payload plus 8 before the bytes are compared.
    ASSERT_EQ(gps_configuration_count(), 16);
    for (int i = 0; i < 16; ++i) {
        ubx_cfg_view_t c = gps_configuration_sentence(i);
        ASSERT_EQ(gps_build_ubx_packet(0x06, c.id, c.payload, c.length), c.length + 8) << i;
        bytes got(gps_ubx_packet(), gps_ubx_packet() + c.length + 8);
        EXPECT_EQ(got, hex(test_support::kConfigurationFrames[i])) << "message " << i;
    }
}

TEST(UbxFrames, EmptyPayloadAndSendBufferLimit) {
    // The checksum runs over class, id and length: for 01 01 00 00, CK_A goes 1, 2, 2, 2 and CK_B
    // goes 1, 3, 5, 7, giving "02 07".
    EXPECT_EQ(encode(0x01, 0x01, {}), hex("B5 62 01 01 00 00 02 07"));
    EXPECT_EQ(encode(0x01, 0x10, {}), hex("B5 62 01 10 00 00 11 34"));
    bytes big(248, 0);
    // A 248-byte payload makes a 256-byte frame and is refused with 0, while 247 bytes makes
    // exactly 255, so 255 bytes is the largest frame the send buffer takes.
    EXPECT_EQ(gps_build_ubx_packet(0x06, 0x01, big.data(), 248), 0);
    EXPECT_EQ(gps_build_ubx_packet(0x06, 0x01, big.data(), 247), 255);
}

TEST(UbxFramer, CasesTable) {
    // NAV-ODO with a 20-byte payload is a 28-byte frame, and it serves as the good frame in every
    // case.
    const bytes nav_odo = encode(0x01, 0x09, bytes(20, 0x11));
    bytes spoiled = nav_odo;
    // Flipping every bit of CK_B spoils only the checksum, leaving the length and sync intact.
    spoiled.back() ^= 0xFF;
    // A payload made entirely of sync bytes must not restart framing, and 1024 is the first length
    // counted as oversize.
    bytes len1023 = encode(0x02, 0x15, bytes(1023, 0xB5));
    bytes len1024 = encode(0x02, 0x15, bytes(1024, 0x00));
    auto cat = [](std::initializer_list<bytes> parts) {
        bytes out;
        for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const std::string nmea = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n";
    const bytes nmea_bytes(nmea.begin(), nmea.end());
    struct {
        const char* legend;
        bytes in;
        std::vector<int32_t> lengths;  // of the frames returned, in order
        uint32_t bad_checksum, oversize;
    } cases[] = {
        {"one frame", nav_odo, {20}, 0, 0},
        {"two frames back to back", cat({nav_odo, nav_odo}), {20, 20}, 0, 0},
        {"NMEA text between frames", cat({nmea_bytes, nav_odo, nmea_bytes, nav_odo}), {20, 20}, 0, 0},
        {"bad checksum drops only that frame", cat({spoiled, nav_odo}), {20}, 1, 0},
        {"length 1023 is returned", cat({len1023, nav_odo}), {1023, 20}, 0, 0},
        {"length 1024 is dropped, the next frame is read", cat({len1024, nav_odo}), {20}, 0, 1},
        {"B5 B5 62 is no frame start", cat({hex("B5"), nav_odo}), {}, 0, 0},
        {"B5 x B5 62 resynchronises", cat({hex("B5 00"), nav_odo}), {20}, 0, 0},
        {"frame cut short, then a whole one", cat({bytes(nav_odo.begin(), nav_odo.begin() + 10), nav_odo, nav_odo}),
         {20},
         1,
         0},
    };
    // Static storage starts zeroed, and the counters are zeroed again before each case so each
    // case's counts stand alone.
    static ubx_framer_t f;
    for (const auto& c : cases) {
        f.frames = f.bad_checksum = f.oversize = 0;
        // In the cut-short case the 10 bytes announce 20 payload bytes, so the framer takes 18
        // bytes of the next frame as the rest of that frame and counts one bad checksum. The next
        // frame's last 10 bytes hold no sync, so only the third frame is returned.
        std::vector<frame_seen> got = frame_all(c.in, &f);
        std::vector<int32_t> lengths;
        for (const frame_seen& s : got) lengths.push_back(s.length);
        EXPECT_EQ(lengths, c.lengths) << c.legend;
        EXPECT_EQ(f.bad_checksum, c.bad_checksum) << c.legend;
        EXPECT_EQ(f.oversize, c.oversize) << c.legend;
    }
}

TEST(UbxFramer, HelpersMatchOnlyTheirPatterns) {
    ubx_message_t m{};
    m.msg_class = 0x01;
    m.msg_id = 0x07;
    EXPECT_EQ(MsgIsInfo(&m, ubx_nav_pvt_info), 1);
    EXPECT_EQ(MsgIsInfo(&m, ubx_nav_odo_info), 0);
    // A null message matches nothing rather than being dereferenced.
    EXPECT_EQ(MsgIsInfo(nullptr, ubx_nav_pvt_info), 0);
    const uint8_t data[] = {1, 2, 3, 4, 5};
    const uint8_t p34[] = {3, 4};
    const uint8_t p45[] = {4, 5};
    EXPECT_EQ(find_pattern(data, 5, p34, 2), data + 2);
    EXPECT_EQ(find_pattern(data, 5, p45, 2), nullptr);  // start positions end at size - count - 1
    // An empty pattern matches at the start of non-empty data, but empty data yields null even for
    // an empty pattern.
    EXPECT_EQ(find_pattern(data, 5, p34, 0), data);
    EXPECT_EQ(find_pattern(data, 0, p34, 0), nullptr);
}

TEST(UbxAck, SearchTable) {
    // ACK-ACK is class 05 id 01 with the acknowledged class and id as payload. Here that payload
    // is 06 00, so CK_A runs 05, 06, 08, 08, 0E, 0E and CK_B ends at 37.
    const bytes ack = hex("B5 62 05 01 02 00 06 00 0E 37");
    const bytes nak = hex("B5 62 05 00 02 00 06 00 0D 32");
    bytes stream = encode(0x01, 0x09, bytes(20, 0));
    bytes ack_in_stream = stream;
    ack_in_stream.insert(ack_in_stream.end(), ack.begin(), ack.end());
    ack_in_stream.insert(ack_in_stream.end(), stream.begin(), stream.end());
    struct {
        const char* legend;
        bytes buf;
        int n;
        uint8_t id;
        ubx_ack_result_t want;
    } cases[] = {
        {"ACK-ACK alone", ack, 10, 0x00, UBX_ACKNOWLEDGED},
        {"ACK-NAK alone", nak, 10, 0x00, UBX_NOT_ACKNOWLEDGED},
        {"ACK-ACK for another id", ack, 10, 0x01, UBX_NO_RESPONSE},
        {"ACK inside a stream", ack_in_stream, static_cast<int>(ack_in_stream.size()), 0x00, UBX_ACKNOWLEDGED},
        {"eight bytes are too few", ack, 8, 0x00, UBX_NO_RESPONSE},
        {"read error", ack, -1, 0x00, UBX_NO_RESPONSE},
    };
    for (const auto& c : cases) EXPECT_EQ(ubx_find_ack(c.buf.data(), c.n, 0x06, c.id), c.want) << c.legend;
}

// ---- over a pseudo-terminal ------------------------------------------------------

struct pty_pair {
    int master = -1;
    int slave = -1;
    pty_pair() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master);
        unlockpt(master);
        slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        struct termios t;
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        tcsetattr(slave, TCSANOW, &t);
    }
    // Closes whichever ends are still open, which is why the reader test sets master to -1 after
    // closing it itself.
    ~pty_pair() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
};

// CPU time of the calling thread alone, used to tell a wait that sleeps from one that spins.
double thread_cpu_s() {
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

class UbxLink : public ::testing::Test {
protected:
    void SetUp() override {
        test_support::flush_log();  // earlier lines go to the earlier sandbox
        dir_ = test_support::make_sandbox();
    }
    // Flushes first so lines written by the code under test are in the file. Callers compare
    // against a size taken earlier to see only their own lines.
    std::string log() {
        test_support::flush_log();
        return test_support::read_file(dir_ + "/home/debian/templogfile");
    }
    std::string dir_;
};

TEST_F(UbxLink, SendWithAckAnswersTable) {
    struct {
        const char* legend;
        int delay_ms;    // -1: no answer
        bytes answer;
        bool streaming;  // the receiver sends a message right away
        ubx_ack_result_t want;
        const char* log;
    } cases[] = {
        {"acknowledged", 0, hex("B5 62 05 01 02 00 06 08 16 3F"), false, UBX_ACKNOWLEDGED,
         "GPS ClassId=0x06 MessageId=0x08 Acknowledged, 10 Bytes Read"},
        {"refused", 0, hex("B5 62 05 00 02 00 06 08 15 3A"), false, UBX_NOT_ACKNOWLEDGED,
         "GPS ClassId=0x06 MessageId=0x08  Not Acknowledged, 10 Bytes Read"},
        {"answer for another message", 0, hex("B5 62 05 01 02 00 06 09 17 40"), false, UBX_NO_RESPONSE,
         "GPS ClassId=0x06 MessageId=0x08 No Response 10 Bytes_Read"},
        {"silent receiver", -1, {}, false, UBX_NO_RESPONSE,
         "GPS ClassId=0x06 MessageId=0x08 No Response 0 Bytes_Read"},
        {"answer after the 20 ms window while streaming", 60, hex("B5 62 05 01 02 00 06 08 16 3F"), true,
         UBX_NO_RESPONSE, "GPS ClassId=0x06 MessageId=0x08 No Response 28 Bytes_Read"},
    };
    for (const auto& c : cases) {
        // The peer's timing decides what the link can see: an answer at once
        // must come well inside the window, a late one after the send has
        // returned. A peer that the machine's load held up elsewhere proves
        // nothing either way, and the case is run again.
        bool judged = false;
        for (int attempt = 0; attempt < 20 && !judged; ++attempt) {
            pty_pair p;
            double answered_at = 0.0;
            // Records when its answer went out, so the attempt can be judged against the send's
            // start and end.
            std::thread peer([&] {
                uint8_t buf[64];
                ssize_t n = read(p.master, buf, sizeof buf);  // the frame
                ASSERT_EQ(n, 14) << c.legend;
                if (c.streaming) {
                    const bytes odo = encode(0x01, 0x09, bytes(20, 0));
                    ASSERT_EQ(write(p.master, odo.data(), odo.size()), static_cast<ssize_t>(odo.size()));
                }
                if (c.delay_ms >= 0) {
                    usleep(static_cast<useconds_t>(c.delay_ms) * 1000);
                    ASSERT_EQ(write(p.master, c.answer.data(), c.answer.size()), static_cast<ssize_t>(c.answer.size()));
                    answered_at = timespec_to_double(monotonic_now());
                }
            });
            // Taken before sending so that only this attempt's log lines are searched.
            const size_t logged = log().size();
            const uint8_t rate[6] = {0xC8, 0x00, 0x01, 0x00, 0x01, 0x00};
            struct timespec t0 = monotonic_now();
            const ubx_ack_result_t got = ubx_send_with_ack(p.slave, 0x06, 0x08, rate, 6, nullptr);
            struct timespec t1 = monotonic_now();
            peer.join();
            EXPECT_LT(timespec_to_double(timespec_sub(t1, t0)), 1.0) << c.legend;  // a silent receiver does not hang it
            // A prompt answer counts only if it went out within 0.09 s of the send's start, and a
            // late one only if it went out after the send returned. A silent case is always
            // judged.
            judged = c.delay_ms < 0 || (c.delay_ms == 0 ? answered_at - timespec_to_double(t0) < 0.09
                                                         : answered_at > timespec_to_double(t1));
            if (!judged) continue;
            EXPECT_EQ(got, c.want) << c.legend;
            const std::string lines = log().substr(logged);
            EXPECT_NE(lines.find(c.log), std::string::npos) << c.legend << "\n" << lines;
        }
        EXPECT_TRUE(judged) << c.legend << ": the peer never answered in time to tell";
    }
}

TEST_F(UbxLink, ReaderTakesFramesAndWaitsBoundedOnAClosedPeer) {
    pty_pair p;
    // Static storage like the framer above, and reset before use.
    static ubx_reader_t r;
    ubx_reader_reset(&r);
    bytes two = encode(0x01, 0x09, bytes(20, 7));
    // A second frame (class 01, id 35, 20-byte payload) follows the first in the same stream, so
    // the reader must keep the bytes it read past the first frame.
    bytes more = encode(0x01, 0x35, bytes(8 + 12, 1));
    two.insert(two.end(), more.begin(), more.end());
    // Sent in pieces, as a serial line delivers them.
    std::thread peer([&] {
        // Seven-byte pieces with 2 ms gaps split both frames across several reads, so the reader
        // has to assemble them.
        for (size_t i = 0; i < two.size(); i += 7) {
            size_t n = std::min<size_t>(7, two.size() - i);
            ASSERT_EQ(write(p.master, two.data() + i, n), static_cast<ssize_t>(n));
            usleep(2000);
        }
    });
    const ubx_message_t* m = ubx_reader_next(&r, p.slave, 1000);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->msg_id, 0x09);
    m = ubx_reader_next(&r, p.slave, 1000);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->msg_id, 0x35);
    peer.join();

    // The peer goes away: every call returns after its time-out, without
    // spinning on the hang-up.
    close(p.master);
    p.master = -1;
    const double cpu0 = thread_cpu_s();
    struct timespec t0 = monotonic_now();
    // Five calls of 100 ms must take at least 0.45 s of wall time, proving they wait, yet under
    // 0.1 s of CPU time, proving they do not spin on the hang-up.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ubx_reader_next(&r, p.slave, 100), nullptr);
    const double wall = timespec_to_double(timespec_sub(monotonic_now(), t0));
    EXPECT_GE(wall, 0.45);
    EXPECT_LT(wall, 2.0);
    EXPECT_LT(thread_cpu_s() - cpu0, 0.1);

    // No device at all: the same.
    t0 = monotonic_now();
    // With no descriptor at all the reader still waits about its time-out before returning null.
    EXPECT_EQ(ubx_reader_next(&r, -1, 100), nullptr);
    EXPECT_GE(timespec_to_double(timespec_sub(monotonic_now(), t0)), 0.09);
}

}  // namespace

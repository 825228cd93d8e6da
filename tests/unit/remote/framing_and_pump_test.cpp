// Request framing on the byte stream, and the data pump's loop with a
// stand-in record source.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "remote/data_pumper.h"

namespace {

// Feeds the chunks one after another and lists what came out: "V:<text>"
// for a value, "G:<text>" for garbage.
std::vector<std::string> frame(const std::vector<std::string>& chunks, size_t max_pending = 65536) {
    std::vector<std::string> out;
    std::string pending;
    json_scan_t scan;
    for (const auto& chunk : chunks) {
        pending += chunk;
        for (;;) {
            json_t* value = nullptr;
            std::string text;
            json_take_t got = take_json_value(pending, scan, max_pending, &value, &text);
            if (got == json_take_t::none) break;
            EXPECT_EQ(got == json_take_t::value, value != nullptr);
            out.push_back((got == json_take_t::value ? "V:" : "G:") + text);
            json_decref(value);
        }
    }
    return out;
}

using V = std::vector<std::string>;
using namespace std::string_literals;

}  // namespace

TEST(RequestFraming, SplitMergedAndBrokenStreams) {
    const struct {
        const char* legend;
        V chunks;
        V expected;
    } cases[] = {
        {"two in one segment", {R"({"a": 1}{"b": 2})"}, {R"(V:{"a": 1})", R"(V:{"b": 2})"}},
        {"separated by NUL and newline", {"{\"a\": 1}\0\n{\"b\": 2}\n"s}, {R"(V:{"a": 1})", R"(V:{"b": 2})"}},
        {"split over three", {R"({"reque)", R"(stProps": ["SN)", R"(CH"]})"}, {R"(V:{"requestProps": ["SNCH"]})"}},
        {"split inside a character", {"{\"k\": \"\xC3", "\xA9\"}"}, {"V:{\"k\": \"\xC3\xA9\"}"}},
        {"split inside a literal", {R"({"k": tr)", R"(ue})"}, {R"(V:{"k": true})"}},
        {"garbage before a request", {R"(hello {"a": 1})"}, {"G:hello ", R"(V:{"a": 1})"}},
        {"NaN, then a request", {R"({"a": NaN} {"b": 1})"}, {R"(G:{"a": NaN})", R"(V:{"b": 1})"}},
        // A request that does not parse is refused whole: no object nested
        // in it is taken for a request, also when the fault comes first.
        {"nested object in a broken request",
         {R"({"setProps": {"RDSC": "ok", "x": 1,}, "n": {"setProps": {"RDSC": "inner2"}}})"},
         {R"(G:{"setProps": {"RDSC": "ok", "x": 1,}, "n": {"setProps": {"RDSC": "inner2"}}})"}},
        {"brackets and escapes inside texts",
         {R"({"a": "}{[\"\\", "b": [")", R"(]"]})", R"({"c": 1})"},
         {R"(V:{"a": "}{[\"\\", "b": ["]"]})", R"(V:{"c": 1})"}},
        {"huge number", {R"({"a": 1e400}{"b": 1})"}, {R"(G:{"a": 1e400})", R"(V:{"b": 1})"}},
        {"NUL inside a value", {"{\"a\0\": 1}{\"b\": 1}"s}, {"G:{\"a\0\": 1}"s, R"(V:{"b": 1})"}},
        {"mismatched brackets", {R"({"a": [1}] {"b": 1})"}, {R"(G:{"a": [1}])", R"(V:{"b": 1})"}},
        {"array", {"[1, 2]"}, {"V:[1, 2]"}},
        {"scalar", {R"("text" 5 {"b": 1})"}, {R"(G:"text" 5 )", R"(V:{"b": 1})"}},
        {"not whole yet", {R"({"a": [1, 2)"}, {}},
        {"blanks only", {" \r\n\t"}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(frame(c.chunks), c.expected) << c.legend;
}

namespace {

// Processor time of the calling thread, in seconds.
double thread_seconds() {
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Frames `request` fed `piece` bytes at a time: the processor time it took,
// and whether exactly the request came out, whole and once.
double frame_in_pieces(const std::string& request, size_t piece, bool* once) {
    std::string pending;
    pending.reserve(request.size());
    json_scan_t scan;
    int values = 0;
    bool same = true;
    const double begun = thread_seconds();
    for (size_t at = 0; at < request.size(); at += piece) {
        pending.append(request, at, piece);
        json_t* value = nullptr;
        std::string text;
        const json_take_t got = take_json_value(pending, scan, 65536, &value, &text);
        if (got == json_take_t::value) {
            ++values;
            same = same && text == request;
        } else {
            same = same && got == json_take_t::none;
        }
        json_decref(value);
    }
    const double took = thread_seconds() - begun;
    *once = values == 1 && same && pending.empty();
    return took;
}

}  // namespace

// A request that trickles in costs what its bytes cost: fed a byte at a
// time, a 64 kB request takes the framer a small multiple of the time it
// takes in one piece (the calls themselves cost something), where looking
// again at what is pending on each arrival would take thousands of times as
// long. The best of a few runs of each: a loaded machine slows runs, never
// speeds one up.
TEST(RequestFraming, ATrickledRequestCostsWhatItsBytesCost) {
    std::string request = R"({"setProps": {"RDSC": ")";
    while (request.size() < 65000) request += R"(x\"{[]} )";
    request += R"("}})";
    double whole = 1e9, trickled = 1e9;
    for (int run = 0; run < 5; ++run) {
        bool once = false;
        whole = std::min(whole, frame_in_pieces(request, request.size(), &once));
        ASSERT_TRUE(once) << "in one piece";
        trickled = std::min(trickled, frame_in_pieces(request, 1, &once));
        ASSERT_TRUE(once) << "a byte at a time";
    }
    EXPECT_LT(trickled, 20 * whole) << whole << " s in one piece, " << trickled << " s a byte at a time";
}

TEST(RequestFraming, ARequestThatNeverEndsIsBounded) {
    std::string open = R"({"requestProps": [)" + std::string(200, ' ');
    V out = frame({open, std::string(100, ' ')}, 256);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].size(), 2 + open.size() + 100);
    EXPECT_EQ(out[0].substr(0, 2), "G:");
}

// The bound is exact: a request of 65,536 bytes is taken, one of 65,537 is
// refused whole, also when it closes within the receive that crosses the
// bound (the port receives 4 kB at a time).
TEST(RequestFraming, TheBoundIsExact) {
    for (const size_t size : {size_t{65536}, size_t{65537}}) {
        std::string request = R"({"setProps": {"RDSC": ")";
        request += std::string(size - request.size() - 3, 'x') + R"("}})";
        ASSERT_EQ(request.size(), size);
        const std::string stream = request + R"({"b": 1})";
        V chunks;
        for (size_t at = 0; at < stream.size(); at += 4096) chunks.push_back(stream.substr(at, 4096));
        const V out = frame(chunks);
        ASSERT_FALSE(out.empty()) << size;
        // Compared, not printed: the texts are 64 kB.
        if (size == 65536) {
            EXPECT_TRUE(out == (V{"V:" + request, R"(V:{"b": 1})"})) << out[0].substr(0, 2) << " " << out.size();
        } else {
            EXPECT_TRUE(out[0].compare(0, 2 + size, "G:" + request) == 0) << out[0].substr(0, 2);
            for (const auto& o : out) EXPECT_NE(o.substr(0, 12), R"(V:{"setProps)") << size;
        }
    }
}

namespace {

std::atomic<uint32_t> records_made{0};

// Hands out a new record every call, stamped with its number and channel.
int counting_source(uint32_t channel, uint8_t* out) {
    uint32_t n = ++records_made;
    memset(out, 0, kPlotRecordSize);
    memcpy(out, &n, sizeof n);
    memcpy(out + 4, &channel, sizeof channel);
    return 1;
}

// A UDP socket on a free port of the loopback address `address`.
int udp_socket(uint16_t* port, const char* address = "127.0.0.1") {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

void send_to(int fd, uint16_t port) {
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Receives one datagram within the time-out; its size, or -1.
ssize_t receive(int fd, std::vector<uint8_t>& buf, int timeout_ms) {
    struct pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return -1;
    return recv(fd, buf.data(), buf.size(), 0);
}

}  // namespace

TEST(DataPump, StreamStaysWithTheFirstSendersHost) {
    uint16_t pump_port = 0;
    uint16_t unused = 0;
    int pump_fd = udp_socket(&pump_port);
    int a = udp_socket(&unused);
    int b = udp_socket(&unused);   // the same host, another port: a restarted client
    int stranger = udp_socket(&unused, "127.0.0.2");
    ASSERT_GE(stranger, 0);
    set_plot_record_source(counting_source);
    set_plotted_data_channel(7);
    pump_destination_t dest;
    std::vector<uint8_t> buf(4096);
    auto record_number = [&] {
        uint32_t n = 0;
        memcpy(&n, buf.data(), 4);
        return n;
    };

    // Nothing is sent before a datagram arrives.
    EXPECT_EQ(pump_pass(pump_fd, dest), 0);
    send_to(a, pump_port);
    ASSERT_EQ(pump_pass(pump_fd, dest), 1);
    ASSERT_EQ(receive(a, buf, 1000), static_cast<ssize_t>(kPlotRecordSize));
    uint32_t channel = 0;
    memcpy(&channel, buf.data() + 4, 4);
    EXPECT_EQ(channel, 2u);   // 7 counts as the last channel
    uint32_t first = record_number();
    ASSERT_EQ(pump_pass(pump_fd, dest), 1);
    ASSERT_EQ(receive(a, buf, 1000), static_cast<ssize_t>(kPlotRecordSize));
    EXPECT_EQ(record_number(), first + 1);

    // A datagram from another address changes nothing.
    send_to(stranger, pump_port);
    ASSERT_EQ(pump_pass(pump_fd, dest), 1);
    ASSERT_EQ(receive(a, buf, 1000), static_cast<ssize_t>(kPlotRecordSize));
    EXPECT_EQ(receive(stranger, buf, 100), -1);

    // A sender on the destination's host takes the stream over.
    send_to(b, pump_port);
    ASSERT_EQ(pump_pass(pump_fd, dest), 1);
    ASSERT_EQ(receive(b, buf, 1000), static_cast<ssize_t>(kPlotRecordSize));
    EXPECT_EQ(record_number(), first + 3);
    EXPECT_EQ(receive(a, buf, 100), -1);

    // No record ready: nothing sent. A datagram that came meanwhile still
    // moves the stream with the next record.
    set_plot_record_source(nullptr);
    EXPECT_EQ(pump_pass(pump_fd, dest), 0);
    EXPECT_EQ(receive(b, buf, 100), -1);
    send_to(a, pump_port);
    EXPECT_EQ(pump_pass(pump_fd, dest), 0);
    set_plot_record_source(counting_source);
    ASSERT_EQ(pump_pass(pump_fd, dest), 1);
    ASSERT_EQ(receive(a, buf, 1000), static_cast<ssize_t>(kPlotRecordSize));
    EXPECT_EQ(receive(b, buf, 100), -1);
    set_plot_record_source(nullptr);

    set_plotted_data_channel(0);
    close(pump_fd);
    close(a);
    close(b);
    close(stranger);
}

TEST(DataPump, LoopStreamsToTheSubscriberAndStops) {
    uint16_t pump_port = 0;
    uint16_t unused = 0;
    int pump_fd = udp_socket(&pump_port);
    int a = udp_socket(&unused);
    int b = udp_socket(&unused);
    set_plot_record_source(counting_source);
    std::atomic<int> stop{0};
    std::thread pump([&] { pump_loop(pump_fd, stop); });
    std::vector<uint8_t> buf(4096);

    send_to(a, pump_port);
    EXPECT_EQ(receive(a, buf, 5000), static_cast<ssize_t>(kPlotRecordSize));
    EXPECT_EQ(receive(a, buf, 5000), static_cast<ssize_t>(kPlotRecordSize));
    // A client restarted on the same host takes the stream over between passes.
    send_to(b, pump_port);
    EXPECT_EQ(receive(b, buf, 5000), static_cast<ssize_t>(kPlotRecordSize));

    stop.store(1);
    pump.join();
    set_plot_record_source(nullptr);
    close(pump_fd);
    close(a);
    close(b);
}

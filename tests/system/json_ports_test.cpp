// The JSON ports seen from outside: replies and their framing, writes read
// back, split and merged requests, hostile input, clients that go silent or
// stop reading. One daemon per test; each test combines its checks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <jansson.h>

#include "harness.h"
#include "test_support.h"

using namespace std::chrono_literals;
using harness::Daemon;
using harness::Sandbox;
using harness::response_member;

namespace {

// A connection that closes itself.
struct Conn {
    int fd;
    explicit Conn(uint16_t port, int receive_buffer = 0) : fd(test_support::connect_loopback(port, receive_buffer)) {}
    ~Conn() {
        if (fd >= 0) close(fd);
    }
    bool send(const std::string& text) const { return test_support::send_all(fd, text); }
    // Reads until `count` replies (texts ended by a NUL) are in, then for
    // `quiet` more; returns the replies and, last, any bytes after them.
    std::vector<std::string> replies(size_t count, std::chrono::milliseconds timeout = 3s,
                                     std::chrono::milliseconds quiet = 200ms) const {
        std::vector<std::string> out;
        std::string cur;
        auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto now = std::chrono::steady_clock::now();
            auto wait = out.size() >= count ? quiet : std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
            if (wait.count() <= 0) break;
            struct pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
            char buf[65536];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] == '\0') {
                    out.push_back(cur);
                    cur.clear();
                } else {
                    cur.push_back(buf[i]);
                }
            }
        }
        if (!cur.empty()) out.push_back("(unterminated) " + cur);
        return out;
    }
};

std::string ask(const std::string& request) {
    Conn c(55553);
    if (c.fd < 0 || !c.send(request)) return "(no connection)";
    auto r = c.replies(1);
    return r.size() == 1 ? r[0] : "(" + std::to_string(r.size()) + " replies)";
}

bool ports_up() {
    for (uint16_t port : {55552, 55553}) {
        int fd = test_support::connect_loopback(port);
        if (fd < 0) return false;
        close(fd);
    }
    return true;
}

// The ports are up and bound by the daemon of this sandbox (not by another
// daemon on the machine).
bool our_ports_up(const Sandbox& box) {
    std::string log = box.read("home/debian/templogfile");
    return log.find("Success on binding to get_message TCP socket, port 55553") != std::string::npos &&
           log.find("Success on binding to set_message TCP socket, port 55552") != std::string::npos && ports_up();
}

std::string client() { return std::string(VANTOREL_BINARY_DIR) + "/vantorel-client"; }

}  // namespace

TEST(JsonPorts, RepliesWritesAndFraming) {
    Sandbox box;
    // Another program holds the write port: the daemon retries its bind
    // until the port is free.
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(55552);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    Daemon d(box);
    const std::string bind_error = "ERROR on binding to set_message TCP socket, port 55552";
    auto count = [&](const std::string& text) {
        return test_support::count_of(box.read("home/debian/templogfile"), text);
    };
    EXPECT_TRUE(harness::wait_until([&] { return count(bind_error) >= 3; }, 15s));
    close(holder);
    ASSERT_TRUE(harness::wait_until([&] { return our_ports_up(box); }, 15s));
    EXPECT_TRUE(harness::wait_until([&] { return count("Success on binding to set_message TCP socket, port 55552") == 1; }, 15s));

    // One reply with both values and the id, ended by exactly one NUL.
    {
        Conn c(55553);
        ASSERT_TRUE(c.send(R"({"requestProps": ["SNCH", "SYSN"], "requestId": "7"})"));
        auto r = c.replies(1);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0], R"({"responseProps": {"SNCH": 1, "SYSN": "VR1000"}, "requestId": "7"})");
    }

    // A write through the client tool, read back; the stored setting is in its file.
    EXPECT_EQ(test_support::run_output(client() + " set SNCH=2 RPDC=1"), "");
    EXPECT_TRUE(harness::wait_until([] { return response_member(ask(R"({"requestProps": ["SNCH"]})"), "SNCH") == "2"; }, 15s));
    EXPECT_EQ(box.read("home/debian/config_files/hardware_settings.txt"), "SNCH 2\n");
    std::string got = test_support::run_output(client() + " -i 9 get SNCH RPDC SNUM");
    EXPECT_EQ(got, "{\"responseProps\": {\"SNCH\": 2, \"RPDC\": 1, \"SNUM\": 256}, \"requestId\": \"9\"}\n");

    // Two requests in one segment: two replies, in order. Writes merged the
    // same way are each applied.
    {
        Conn s(55552);
        ASSERT_TRUE(s.send(R"({"setProps": {"SNCH": 3}}{"setProps": {"RPDC": 2}})"));
    }
    EXPECT_TRUE(harness::wait_until([] { return response_member(ask(R"({"requestProps": ["RPDC"]})"), "RPDC") == "2"; }, 15s));
    {
        Conn c(55553);
        ASSERT_TRUE(c.send(R"({"requestProps": ["SNCH"], "requestId": "a"}{"requestProps": ["RPDC"], "requestId": "b"})"));
        auto r = c.replies(2);
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[0], R"({"responseProps": {"SNCH": 3}, "requestId": "a"})");
        EXPECT_EQ(r[1], R"({"responseProps": {"RPDC": 2}, "requestId": "b"})");

        // One request split over three segments: one reply.
        ASSERT_TRUE(c.send(R"({"requestProps": [)"));
        std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(c.send(R"("SN)"));
        std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(c.send(R"(UM"], "requestId": "c"})"));
        r = c.replies(1);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0], R"({"responseProps": {"SNUM": 256}, "requestId": "c"})");
    }

    // The log holds the start lines, the binds and every write request.
    EXPECT_EQ(d.quit(20s), 0);
    std::string log = box.read("home/debian/templogfile");
    for (const char* line : {"Datapump Thread Started, PID=", "Get Message Thread Started, PID=", "Set Message Thread Started, PID=",
                             "Success on binding to datapump UDP socket, port 55554",
                             "Success on binding to get_message TCP socket, port 55553",
                             "Success on binding to set_message TCP socket, port 55552", "Socket size = ",
                             R"({"setProps": {"SNCH": 2, "RPDC": 1}})", R"({"setProps": {"SNCH": 3}})", R"({"setProps": {"RPDC": 2}})",
                             "Get message port thread stopped", "Set message port thread stopped", "Data Pump Thread Stopped"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_NE(d.stdout_text().find("TCP get_message EOF"), std::string::npos);
}

TEST(JsonPorts, HostileInputAndMisbehavingClients) {
    Sandbox box;
    Daemon d(box);
    ASSERT_TRUE(harness::wait_until([&] { return our_ports_up(box); }, 20s));

    // 100 kB of garbage, then hostile requests: each gets valid replies and
    // the port goes on serving.
    std::string garbage;
    for (int i = 0; i < 100000; ++i) garbage.push_back(static_cast<char>((i * 7919 + 13) % 251 + 1));
    const std::string hostile[] = {
        garbage,
        R"({"requestProps": [NaN]})",
        R"({"requestProps": ["SNCH"], "x": 1e999999})",
        R"({"requestProps": ["SNCH"], "x": 123456789012345678901234567890})",
        R"({"requestProps": ["SCA", "SCAz", "SCA9", "SCA/", "SCA-1", "SNC", "", 5, null, {"a": 1}, ["SNCH"]]})",
        std::string(3000, '[') + std::string(3000, ']'),
        std::string(70000, '{'),
        R"({"requestProps": ["\u0000SNCH"]})",
    };
    for (const auto& h : hostile) {
        {
            Conn c(55553);
            ASSERT_GE(c.fd, 0);
            c.send(h);
            auto r = c.replies(1, 3s);
            EXPECT_GE(r.size(), 1u) << h.substr(0, 60);
            for (const auto& reply : r) {
                json_t* j = json_loads(reply.c_str(), 0, nullptr);
                EXPECT_TRUE(json_is_object(j)) << reply.substr(0, 80);
                json_decref(j);
            }
        }
        EXPECT_EQ(response_member(ask(R"({"requestProps": ["SNCH"]})"), "SNCH"), "1") << h.substr(0, 60);
    }
    // The same on the write port: nothing changes, and a good write still works.
    for (const auto& h : hostile) {
        Conn s(55552);
        s.send(h);
    }
    // Their lines used up the second's budget of client lines (the rest are
    // summarised); the next requests' lines are logged once it is over.
    harness::wait_until([&] { return test_support::contains(box.log(), "log lines of network clients left out"); }, 5s);
    {
        Conn s(55552);
        s.send(R"({"setProps": {"SNCH": 1e999}})");
        s.send(R"({"setProps": {"SCA": 1, "SCAz": 1, "SCA9": 1, "SYSN": "bad\nserial"}})");
        s.send(R"({"setProps": {"SNCH": 3.5, "SYSN": ")" + std::string(5000, 'A') + R"("}})");
    }
    EXPECT_TRUE(harness::wait_until([] { return ask(R"({"requestProps": ["SNCH", "SYSN"]})") ==
                                                R"({"responseProps": {"SNCH": 1, "SYSN": "VR1000"}})"; }, 20s));
    // The text with a control character was refused with a line of its own.
    // On a slow machine the port may still have been taking the hostile
    // requests when the summary came, so their lines spent the next second's
    // budget too: the refused write goes again once a second until a second
    // has room for its line.
    const char* const refused = "lib_set_value() SYSN: text with a control character refused";
    auto next_try = std::chrono::steady_clock::now() + 1100ms;
    EXPECT_TRUE(harness::wait_until([&] {
        if (test_support::contains(box.log(), refused)) return true;
        if (std::chrono::steady_clock::now() < next_try) return false;
        next_try = std::chrono::steady_clock::now() + 1100ms;
        Conn s(55552);
        s.send(R"({"setProps": {"SYSN": "bad\nserial"}})");
        return false;
    }, 30s)) << box.log();
    EXPECT_EQ(response_member(ask(R"({"requestProps": ["SYSN"]})"), "SYSN"), R"("VR1000")");
    {
        Conn s(55552);
        s.send(R"({"setProps": {"SNCH": 2}})");
    }
    EXPECT_TRUE(harness::wait_until([] { return response_member(ask(R"({"requestProps": ["SNCH"]})"), "SNCH") == "2"; }, 20s));

    // A silent client holds up nobody: the next one is answered at once.
    {
        Conn silent(55553);
        ASSERT_GE(silent.fd, 0);
        std::this_thread::sleep_for(100ms);
        Conn next(55553);
        next.send(R"({"requestProps": ["SNUM"]})");
        auto r = next.replies(1, 1s);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0], R"({"responseProps": {"SNUM": 256}})");
    }

    // A client that sends and never reads holds up nobody, and is dropped
    // once a reply waits longer than its deadline.
    {
        Conn greedy(55553, 4096);
        fcntl(greedy.fd, F_SETFL, O_NONBLOCK);
        std::string many;
        for (int i = 0; i < 200; ++i) many += R"({"requestProps": ["SSVE", "SYSN", "GDAT", "GTIM", "SNCH", "SNUM", "SSVE"]})";
        auto end = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < end) {
            if (::send(greedy.fd, many.data(), many.size(), MSG_NOSIGNAL) < 0 && errno == EAGAIN) break;
        }
        Conn next(55553);
        next.send(R"({"requestProps": ["SNUM"]})");
        auto r = next.replies(1, 1s);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0], R"({"responseProps": {"SNUM": 256}})");
        std::this_thread::sleep_for(6s);
    }

    EXPECT_TRUE(d.running());
    EXPECT_EQ(d.quit(20s), 0);
    std::string log = box.read("home/debian/templogfile");
    EXPECT_NE(log.find("Error sending bytes to client"), std::string::npos);
}

// A client that closes its sending side after a write learns what became
// of it: the orderly close when every member was taken (applied, or a value
// of another kind taken as 0), a reset when the request or any member of it
// was refused or dropped, whatever the reason, and what was refused changes
// nothing.
TEST(JsonPorts, AWriteClosedInOrderOnlyWhenTakenWhole) {
    Sandbox box;
    Daemon d(box);
    ASSERT_TRUE(harness::wait_until([&] { return our_ports_up(box); }, 20s));
    const std::string over_bound =
        R"({"setProps": {"RDSC": ")" + std::string(65537 - 26, 'x') + R"("}})";
    ASSERT_EQ(over_bound.size(), 65537u);
    const struct {
        std::string request;
        const char* end;
        const char* rdsc;   // RDSC once it was handled
    } cases[] = {
        {R"({"setProps": {"RDSC": "taken"}})", "orderly close", "taken"},
        {"{\"setProps\": {\"RDSC\": \"blanks\"}} \n\t", "orderly close", "blanks"},
        {R"({"setProps": {"SNCH": "x", "RDSC": "kind"}})", "orderly close", "kind"},
        {R"({"setProps": {"SLAN": 5, "RDSC": "no-language"}})", "orderly close", "no-language"},
        {R"({"setProps": {"RDSC": "comma",}})", "reset", "no-language"},
        {R"({"setProps": {"SLTH": NaN, "RDSC": "nan"}})", "reset", "no-language"},
        {R"({"setProps": {"SLTH": 1e400, "RDSC": "big"}})", "reset", "no-language"},
        {R"({"setProps": {"RDSC": "unfinished")", "reset", "no-language"},
        {over_bound, "reset", "no-language"},
        {R"(["setProps", {"RDSC": "array"}])", "reset", "no-language"},
        {R"({"setProps": {"RDSC": "beside", "SLHT": 0.337}})", "reset", "beside"},
        {R"({"setProps": {"RDSC": "first"}}{"setProps": {"SDUD": "x"}})", "reset", "first"},
        {R"({"setProps": {"RDSC": "tab\tbed"}})", "reset", "first"},
        {R"({"setProps": {"SDUD": 5}})", "reset", "first"},
        {R"({"setProps": {"SFWU": "a/b"}})", "reset", "first"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 60));
        EXPECT_EQ(harness::set_port_outcome(c.request), c.end);
        EXPECT_EQ(response_member(ask(R"({"requestProps": ["RDSC"]})"), "RDSC"), std::string("\"") + c.rdsc + "\"");
    }
    EXPECT_EQ(d.quit(20s), 0);
}

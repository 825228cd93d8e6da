// The port helper under clients that misbehave: a line protocol (one reply
// per line) served on a free port of loopback, with short deadlines.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "remote/tcp_server.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

// Reads up to and including the next '\n' within the time; "" on time-out.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
    std::string line;
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        struct pollfd p{fd, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
        char c;
        if (recv(fd, &c, 1, 0) != 1) return "";
        line.push_back(c);
        if (c == '\n') return line;
    }
    return "";
}

// A server of one reply per line: "ok <line>\n", or for "big" a reply of
// 1 MB; a line that begins with '#' is answered "?\n" but is no request
// (as bytes that make no request on the JSON ports), and "no" is answered
// "refused\n" and not taken (as a write refused). Records why each client
// was closed, and the keepalive settings of the accepted sockets.
struct LineServer {
    tcp_port_config_t cfg;
    tcp_port_handlers_t h;
    std::atomic<int> stop{0};
    std::atomic<int> port{0};
    std::mutex m;
    std::map<tcp_close_t, int> closes;
    // SO_KEEPALIVE, TCP_KEEPIDLE, TCP_KEEPINTVL and TCP_KEEPCNT of each accepted socket.
    std::vector<std::array<int, 4>> keepalive;
    std::thread t;

    // Set while the server is held up by a "stall" line.
    std::atomic<bool> stalling{false};
    // Run on the server's thread when it places the next newcomer (once).
    std::function<void()> on_next_connect;

    explicit LineServer(int max_clients, int replace_idle_ms = 0, int max_per_address = 0, int request_ms = 500,
                        int unasked_ms = 0) {
        cfg.port = 0;
        cfg.max_clients = max_clients;
        cfg.max_per_address = max_per_address;
        cfg.replace_idle_ms = replace_idle_ms;
        cfg.unasked_ms = unasked_ms;
        cfg.request_ms = request_ms;
        cfg.reply_ms = 400;
        cfg.max_input = 4096;
        cfg.send_buffer = 16384;
        h.on_bound = [this](int fd) {
            struct sockaddr_in a{};
            socklen_t len = sizeof a;
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            port.store(ntohs(a.sin_port));
        };
        h.on_input = [this](tcp_client_t& c) {
            size_t nl = c.input.find('\n');
            if (nl == std::string::npos) return false;
            std::string line = c.input.substr(0, nl);
            c.input.erase(0, nl + 1);
            if (line.rfind('#', 0) == 0) {
                c.queue("?\n");
                c.took_no_request();
            } else if (line == "no") {
                c.queue("refused\n");
                c.refuse();
            } else if (line == "stall") {
                // The server does nothing else for a moment: what comes
                // meanwhile is seen in one pass.
                stalling.store(true);
                std::this_thread::sleep_for(300ms);
                stalling.store(false);
                c.queue("ok stall\n");
            } else if (line == "big") c.queue(std::string(1 << 20, 'x') + "\n");
            else c.queue("ok " + line + "\n");
            return true;
        };
        h.on_connect = [this](tcp_client_t& c) {
            std::array<int, 4> k{};
            const int opts[4][2] = {{SOL_SOCKET, SO_KEEPALIVE}, {IPPROTO_TCP, TCP_KEEPIDLE}, {IPPROTO_TCP, TCP_KEEPINTVL},
                                    {IPPROTO_TCP, TCP_KEEPCNT}};
            for (int i = 0; i < 4; ++i) {
                socklen_t len = sizeof k[i];
                getsockopt(c.fd(), opts[i][0], opts[i][1], &k[i], &len);
            }
            std::function<void()> hook;
            {
                std::lock_guard<std::mutex> lock(m);
                keepalive.push_back(k);
                hook.swap(on_next_connect);
            }
            if (hook) hook();
        };
        h.on_close = [this](tcp_client_t&, tcp_close_t why) {
            std::lock_guard<std::mutex> lock(m);
            ++closes[why];
        };
        t = std::thread([this] { tcp_server_run(cfg, h, stop); });
        for (int i = 0; i < 1000 && port.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    }
    ~LineServer() {
        stop.store(1);
        t.join();
    }
    // Connections accepted so far.
    size_t connections() {
        std::lock_guard<std::mutex> lock(m);
        return keepalive.size();
    }
    void when_next_connects(std::function<void()> fn) {
        std::lock_guard<std::mutex> lock(m);
        on_next_connect = std::move(fn);
    }
    int closed(tcp_close_t why) {
        std::lock_guard<std::mutex> lock(m);
        return closes[why];
    }
    // The count of closes for the reason once it reaches `n`, or after 10 s
    // (a loaded machine may reach a deadline late, never early).
    int closed_by_then(tcp_close_t why, int n) {
        for (int i = 0; i < 1000 && closed(why) < n; ++i) std::this_thread::sleep_for(10ms);
        return closed(why);
    }
};

struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

TEST(TcpServer, NoClientHoldsUpAnother) {
    LineServer s(16);
    ASSERT_NE(s.port.load(), 0);
    const uint16_t port = static_cast<uint16_t>(s.port.load());

    std::vector<std::unique_ptr<Fd>> silent;
    for (int i = 0; i < 7; ++i) silent.push_back(std::make_unique<Fd>(test_support::connect_loopback(port)));
    Fd slow(test_support::connect_loopback(port));
    Fd greedy(test_support::connect_loopback(port, 4096));
    ASSERT_TRUE(send(greedy.fd, "big\nbig\nbig\n", 12, MSG_NOSIGNAL) == 12);
    Fd good(test_support::connect_loopback(port));
    ASSERT_GE(good.fd, 0);

    // For 2 s the slow client sends a byte every 100 ms and never a whole
    // line, and the greedy one takes none of its replies; the good client's
    // every request is answered. A server that waited on either would hold
    // the good client up; the bound of 10 s catches a hang and leaves a
    // loaded machine its time.
    auto end = std::chrono::steady_clock::now() + 2s;
    int answered = 0;
    while (std::chrono::steady_clock::now() < end) {
        send(slow.fd, "a", 1, MSG_NOSIGNAL);
        std::string req = "n" + std::to_string(answered) + "\n";
        ASSERT_EQ(send(good.fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
        ASSERT_EQ(read_line(good.fd, 10s), "ok n" + std::to_string(answered) + "\n");
        ++answered;
        std::this_thread::sleep_for(100ms);
    }
    // The slow request and the untaken reply passed their deadlines; the
    // silent clients are still connected.
    EXPECT_EQ(s.closed_by_then(tcp_close_t::request_late, 1), 1);
    EXPECT_EQ(s.closed_by_then(tcp_close_t::reply_late, 1), 1);
    EXPECT_EQ(s.closed(tcp_close_t::replaced), 0);
    char c;
    EXPECT_EQ(recv(silent[0]->fd, &c, 1, MSG_DONTWAIT), -1);
}

// The next line when its first byte comes within the time, else "" (and
// nothing is taken).
std::string line_within(int fd, std::chrono::milliseconds timeout) {
    struct pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return "";
    return read_line(fd, 1s);
}

// True when the server closed the connection within the time.
bool closed_within(int fd, std::chrono::milliseconds timeout) {
    struct pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// True when the server reset the connection within the time.
bool reset_within(int fd, std::chrono::milliseconds timeout) {
    struct pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) < 0 && errno == ECONNRESET;
}

TEST(TcpServer, FullPortGivesWayOnlyToAClientSilentForLong) {
    LineServer s(2, 300);
    const uint16_t port = static_cast<uint16_t>(s.port.load());
    Fd idle(test_support::connect_loopback(port));
    Fd active(test_support::connect_loopback(port));
    ASSERT_EQ(send(active.fd, "x\n", 2, MSG_NOSIGNAL), 2);
    ASSERT_EQ(read_line(active.fd, 1s), "ok x\n");
    Fd third(test_support::connect_loopback(port));
    ASSERT_EQ(send(third.fd, "y\n", 2, MSG_NOSIGNAL), 2);
    // The active client keeps asking; once the idle one has sent no
    // request for 300 ms it is closed for the newcomer.
    bool served = false;
    for (int i = 0; i < 50 && !served; ++i) {
        ASSERT_EQ(send(active.fd, "z\n", 2, MSG_NOSIGNAL), 2);
        ASSERT_EQ(read_line(active.fd, 1s), "ok z\n");
        served = line_within(third.fd, 100ms) == "ok y\n";
    }
    EXPECT_TRUE(served);
    EXPECT_EQ(s.closed(tcp_close_t::replaced), 1);
    EXPECT_TRUE(closed_within(idle.fd, 1s));
}

// The one-client pattern: (max clients 1, give way after 300 ms without a
// whole request, or never), what the first client does, whether a waiting
// second one takes the port while the first stays connected.
TEST(TcpServer, OneClientAtATime) {
    struct Case {
        const char* legend;
        int replace_idle_ms;
        const char* first_sends;   // every 100 ms, for 1.5 s
        bool second_served;
    };
    const Case cases[] = {
        {"talking keeps the port", 300, "c\n", false},
        {"bytes that never make a request do not", 300, "c", true},
        {"silent gives way", 300, "", true},
        {"silent keeps a port that never gives way", 0, "", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.legend);
        LineServer s(1, k.replace_idle_ms, 0, 5000);
        const uint16_t port = static_cast<uint16_t>(s.port.load());
        Fd first(test_support::connect_loopback(port));
        ASSERT_EQ(send(first.fd, "a\n", 2, MSG_NOSIGNAL), 2);
        ASSERT_EQ(read_line(first.fd, 1s), "ok a\n");
        Fd second(test_support::connect_loopback(port));
        ASSERT_EQ(send(second.fd, "b\n", 2, MSG_NOSIGNAL), 2);
        bool served = false;
        for (int i = 0; i < 15 && !served; ++i) {
            const std::string what = k.first_sends;
            if (!what.empty()) {
                ASSERT_EQ(send(first.fd, what.data(), what.size(), MSG_NOSIGNAL), static_cast<ssize_t>(what.size()));
            }
            if (what == "c\n") {
                ASSERT_EQ(read_line(first.fd, 1s), "ok c\n");
            }
            served = line_within(second.fd, 100ms) == "ok b\n";
        }
        EXPECT_EQ(served, k.second_served);
        EXPECT_EQ(s.closed(tcp_close_t::replaced), k.second_served ? 1 : 0);
        if (!served) {
            // Served once the first leaves.
            close(first.fd);
            first.fd = -1;
            EXPECT_EQ(read_line(second.fd, 2s), "ok b\n");
        }
    }
}

TEST(TcpServer, ConnectionsOfOneAddressAreBounded) {
    LineServer s(16, 0, 2);
    const uint16_t port = static_cast<uint16_t>(s.port.load());
    Fd a(test_support::connect_loopback(port, 0, "127.0.0.2"));
    Fd b(test_support::connect_loopback(port, 0, "127.0.0.2"));
    ASSERT_GE(b.fd, 0);
    ASSERT_EQ(send(b.fd, "x\n", 2, MSG_NOSIGNAL), 2);
    ASSERT_EQ(read_line(b.fd, 1s), "ok x\n");
    // A third of that address is closed at once, with a reset (never the
    // orderly close that tells a client its requests were taken); another
    // address is served.
    Fd c(test_support::connect_loopback(port, 0, "127.0.0.2"));
    EXPECT_TRUE(reset_within(c.fd, 2s));
    Fd other(test_support::connect_loopback(port));
    ASSERT_EQ(send(other.fd, "y\n", 2, MSG_NOSIGNAL), 2);
    EXPECT_EQ(read_line(other.fd, 1s), "ok y\n");
    // Once one of the two leaves, the address has a place again: as soon as
    // the server has seen it leave, which a newcomer closed at once may beat.
    close(a.fd);
    a.fd = -1;
    bool served = false;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!served && std::chrono::steady_clock::now() < until) {
        Fd d(test_support::connect_loopback(port, 0, "127.0.0.2"));
        served = send(d.fd, "z\n", 2, MSG_NOSIGNAL) == 2 && line_within(d.fd, 200ms) == "ok z\n";
        if (!served) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(served);
    EXPECT_EQ(s.closed(tcp_close_t::replaced), 0);
}

namespace {

// What a held connection does while a newcomer arrives: asks every 50 ms,
// asked once and then sends nothing, asked once and then sends every 50 ms
// a line that is no request, or never asked.
enum class kind_t { active, silent, stray, unasked };

struct Held {
    kind_t kind;
    std::unique_ptr<Fd> conn;
    bool gone = false;
};

// True when the server closed the connection (a FIN or a reset) within the time.
bool gone_within(int fd, std::chrono::milliseconds timeout) {
    struct pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char c;
    const ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// One request (or stray line) of each held connection that talks, its
// reply awaited; a connection that gets none is marked gone.
void nudge(std::vector<Held>& held) {
    for (Held& h : held) {
        if (h.gone || h.kind == kind_t::silent || h.kind == kind_t::unasked) continue;
        const bool active = h.kind == kind_t::active;
        const std::string line = active ? "p\n" : "#\n";
        h.gone = send(h.conn->fd, line.data(), line.size(), MSG_NOSIGNAL) != 2 ||
                 read_line(h.conn->fd, 2s) != (active ? "ok p\n" : "?\n");
    }
}

void keep_up(std::vector<Held>& held, std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
        nudge(held);
        std::this_thread::sleep_for(50ms);
    }
}

// A newcomer from the address asks once; the held connections keep doing
// what they do until it is "served" or "refused" (closed), or 3 s passed
// ("waiting").
std::string newcomer(uint16_t port, const char* address, std::vector<Held>& held, std::unique_ptr<Fd>& conn) {
    conn = std::make_unique<Fd>(test_support::connect_loopback(port, 0, address));
    if (conn->fd < 0 || send(conn->fd, "n\n", 2, MSG_NOSIGNAL) != 2) return "refused";
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < end) {
        nudge(held);
        struct pollfd p{conn->fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        return read_line(conn->fd, 1s) == "ok n\n" ? "served" : "refused";
    }
    return "waiting";
}

}  // namespace

// Who gives way to a newcomer, with at most 4 clients of one address: a
// client that has not asked within 300 ms of connecting, when the
// newcomer's address holds its bound or the port is full; at the bound, else
// that address's client silent for 500 ms. Nobody else.
TEST(TcpServer, PlaceForANewcomer) {
    constexpr int kIdleMs = 500;
    const char* const ui = "127.0.0.1";
    struct Group {
        const char* address;
        int count;
        kind_t kind;
    };
    struct Case {
        const char* legend;
        int max_clients;
        std::vector<Group> held;   // connected in this order
        const char* newcomer;
        const char* outcome;
        int gives_way;             // the group that loses one client, -1: none
        int unasked_ms = 300;
    };
    const Case cases[] = {
        {"own address at its bound: one that never asked gives way first", 16,
         {{ui, 2, kind_t::active}, {ui, 1, kind_t::silent}, {ui, 1, kind_t::unasked}}, ui, "served", 2},
        {"own address at its bound: else its client silent longest", 16,
         {{ui, 3, kind_t::active}, {ui, 1, kind_t::silent}}, ui, "served", 1},
        {"own address at its bound, every client active: refused", 16, {{ui, 4, kind_t::active}}, ui, "refused", -1},
        {"lines that make no request are no activity", 16, {{ui, 4, kind_t::stray}}, ui, "served", 0},
        {"full port: one that never asked gives way, of any address", 4,
         {{"127.0.0.2", 2, kind_t::active}, {"127.0.0.3", 1, kind_t::active}, {"127.0.0.4", 1, kind_t::unasked}},
         "127.0.0.5", "served", 2},
        {"full port: of those that never asked, the newest gives way", 4,
         {{"127.0.0.2", 1, kind_t::unasked}, {"127.0.0.3", 2, kind_t::active}, {"127.0.0.4", 1, kind_t::unasked}},
         "127.0.0.5", "served", 2},
        {"full port: one that never asked keeps its place while it is new", 4,
         {{"127.0.0.2", 3, kind_t::active}, {"127.0.0.4", 1, kind_t::unasked}}, "127.0.0.5", "refused", -1, 60000},
        {"full port: a client that asked keeps its place, however silent", 4,
         {{"127.0.0.2", 2, kind_t::active}, {"127.0.0.3", 1, kind_t::active}, {"127.0.0.4", 1, kind_t::silent}},
         "127.0.0.5", "refused", -1},
        {"full port: an address that holds the most keeps its clients that ask", 6,
         {{ui, 2, kind_t::active}, {"127.0.0.2", 4, kind_t::active}}, "127.0.0.3", "refused", -1},
        {"full port: below its bound, the newcomer's own silent client keeps its place", 4,
         {{ui, 1, kind_t::silent}, {"127.0.0.2", 3, kind_t::active}}, ui, "refused", -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.legend);
        LineServer s(k.max_clients, kIdleMs, 4, 5000, k.unasked_ms);
        const uint16_t port = static_cast<uint16_t>(s.port.load());
        std::vector<Held> held;
        std::vector<int> group_of;
        for (size_t g = 0; g < k.held.size(); ++g) {
            for (int i = 0; i < k.held[g].count; ++i) {
                // Each is in before the next connects.
                auto conn = std::make_unique<Fd>(test_support::connect_loopback(port, 0, k.held[g].address));
                if (k.held[g].kind == kind_t::unasked) {
                    const size_t in = held.size() + 1;
                    for (int w = 0; w < 500 && s.connections() < in; ++w) std::this_thread::sleep_for(10ms);
                    ASSERT_EQ(s.connections(), in);
                } else {
                    ASSERT_EQ(send(conn->fd, "p\n", 2, MSG_NOSIGNAL), 2);
                    ASSERT_EQ(read_line(conn->fd, 2s), "ok p\n");
                }
                held.push_back({k.held[g].kind, std::move(conn)});
                group_of.push_back(static_cast<int>(g));
            }
        }
        keep_up(held, std::chrono::milliseconds(kIdleMs + 300));
        std::unique_ptr<Fd> conn;
        EXPECT_EQ(newcomer(port, k.newcomer, held, conn), k.outcome);
        // The client that gave way was closed before the newcomer was
        // served; its end may reach it a moment after the reply.
        const int expected = k.gives_way >= 0 ? 1 : 0;
        auto lost_in_all = [&] {
            int n = 0;
            for (Held& h : held) {
                if (!h.gone) h.gone = gone_within(h.conn->fd, 0ms);
                n += h.gone;
            }
            return n;
        };
        for (int i = 0; i < 100 && lost_in_all() < expected; ++i) std::this_thread::sleep_for(10ms);
        std::vector<int> lost(k.held.size(), 0);
        for (size_t i = 0; i < held.size(); ++i) lost[static_cast<size_t>(group_of[i])] += held[i].gone;
        for (size_t g = 0; g < lost.size(); ++g)
            EXPECT_EQ(lost[g], static_cast<int>(g) == k.gives_way ? 1 : 0) << "group " << g;
        EXPECT_EQ(s.closed(tcp_close_t::replaced), expected);
    }
}

// A request that arrives in the pass in which a newcomer is placed is
// answered: its client is no longer the one silent longest, so the other
// gives way.
TEST(TcpServer, ARequestInThePassThatMakesRoomIsAnswered) {
    LineServer s(16, 300, 2, 5000);
    const uint16_t port = static_cast<uint16_t>(s.port.load());
    const char* const ui = "127.0.0.2";
    Fd first(test_support::connect_loopback(port, 0, ui));
    ASSERT_EQ(send(first.fd, "a\n", 2, MSG_NOSIGNAL), 2);
    ASSERT_EQ(read_line(first.fd, 2s), "ok a\n");
    std::this_thread::sleep_for(50ms);
    Fd second(test_support::connect_loopback(port, 0, ui));
    ASSERT_EQ(send(second.fd, "b\n", 2, MSG_NOSIGNAL), 2);
    ASSERT_EQ(read_line(second.fd, 2s), "ok b\n");
    Fd other(test_support::connect_loopback(port, 0, "127.0.0.3"));
    std::this_thread::sleep_for(400ms);   // both silent, the first longest

    // While the server is held up, the first asks and a newcomer of its
    // address comes: the server sees both at once.
    ASSERT_EQ(send(other.fd, "stall\n", 6, MSG_NOSIGNAL), 6);
    for (int i = 0; i < 500 && !s.stalling.load(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(s.stalling.load());
    ASSERT_EQ(send(first.fd, "w\n", 2, MSG_NOSIGNAL), 2);
    Fd newcomer(test_support::connect_loopback(port, 0, ui));
    ASSERT_EQ(send(newcomer.fd, "n\n", 2, MSG_NOSIGNAL), 2);

    EXPECT_EQ(read_line(first.fd, 5s), "ok w\n");
    EXPECT_EQ(read_line(newcomer.fd, 5s), "ok n\n");
    EXPECT_TRUE(gone_within(second.fd, 5s));
    EXPECT_FALSE(gone_within(first.fd, 0ms));
    EXPECT_EQ(s.closed(tcp_close_t::replaced), 1);
}

// Bytes that reach a connection after the server last looked at it, but
// before a newcomer takes a place, are read first: a request among them is
// answered, and the connection that had not asked until then stays.
TEST(TcpServer, ARequestThatArrivesWhileANewcomerIsPlacedKeepsItsConnection) {
    LineServer s(2, 0, 4, 500, 100);
    const uint16_t port = static_cast<uint16_t>(s.port.load());
    Fd quiet(test_support::connect_loopback(port, 0, "127.0.0.2"));
    for (int i = 0; i < 500 && s.connections() < 1; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(s.connections(), 1u);
    std::this_thread::sleep_for(200ms);   // beyond the 100 ms in which it should have asked
    // Placing the first newcomer, the server's thread sees the quiet client
    // ask, and a second newcomer queue up behind the first: the full port
    // then looks for a place for it in the same pass.
    std::atomic<int> second{-2};
    s.when_next_connects([&] {
        send(quiet.fd, "late\n", 5, MSG_NOSIGNAL);
        second.store(test_support::connect_loopback(port, 0, "127.0.0.4"));
    });
    Fd first(test_support::connect_loopback(port, 0, "127.0.0.3"));
    EXPECT_EQ(read_line(quiet.fd, 2s), "ok late\n");
    for (int i = 0; i < 500 && second.load() == -2; ++i) std::this_thread::sleep_for(10ms);
    Fd second_fd(second.load());
    EXPECT_TRUE(reset_within(second_fd.fd, 2s));
    EXPECT_EQ(s.closed(tcp_close_t::replaced), 0);
}

// A user interface with two active connections, and a stranger on three
// other addresses that wants more places than the port has and takes back
// every one it loses: the interface keeps both connections and every
// request of it is answered.
TEST(TcpServer, StrangersOnOtherAddressesCloseNoActiveClient) {
    LineServer s(10, 500, 4, 5000);
    const uint16_t port = static_cast<uint16_t>(s.port.load());
    std::vector<Held> ui;
    for (int i = 0; i < 2; ++i) ui.push_back({kind_t::active, std::make_unique<Fd>(test_support::connect_loopback(port))});
    nudge(ui);

    std::atomic<int> stop{0};
    std::atomic<int> stranger_lost{0};
    std::thread stranger([&] {
        const char* const addresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
        std::vector<int> fds(12, -1);
        while (!stop.load()) {
            for (size_t i = 0; i < fds.size(); ++i) {
                int& fd = fds[i];
                if (fd >= 0) {
                    char buf[256];
                    ssize_t n;
                    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
                    }
                    if (n == 0 || (n < 0 && errno != EAGAIN)) {
                        close(fd);
                        fd = -1;
                        ++stranger_lost;
                    }
                }
                if (fd < 0) fd = test_support::connect_loopback(port, 0, addresses[i % 3]);
                if (fd >= 0) send(fd, "s\n", 2, MSG_NOSIGNAL);
            }
            std::this_thread::sleep_for(10ms);
        }
        for (int fd : fds)
            if (fd >= 0) close(fd);
    });
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < end && !ui[0].gone && !ui[1].gone) {
        nudge(ui);
        std::this_thread::sleep_for(20ms);
    }
    stop.store(1);
    stranger.join();
    EXPECT_FALSE(ui[0].gone);
    EXPECT_FALSE(ui[1].gone);
    EXPECT_GT(stranger_lost.load(), 0) << "the stranger was refused or gave way";
}

TEST(TcpServer, AcceptedSocketsCarryKeepalive) {
    LineServer s(4);
    Fd c(test_support::connect_loopback(static_cast<uint16_t>(s.port.load())));
    ASSERT_EQ(send(c.fd, "x\n", 2, MSG_NOSIGNAL), 2);
    ASSERT_EQ(read_line(c.fd, 2s), "ok x\n");
    std::lock_guard<std::mutex> lock(s.m);
    ASSERT_EQ(s.keepalive.size(), 1u);
    const auto& k = s.keepalive[0];
    EXPECT_NE(k[0], 0) << "SO_KEEPALIVE";
    // A vanished peer is found out about two minutes after it was last heard.
    const int total = k[1] + k[2] * k[3];
    EXPECT_GE(total, 90);
    EXPECT_LE(total, 150);
}

TEST(TcpServer, BindRetriedUntilFreeAndStopSeenPromptly) {
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);

    tcp_port_config_t cfg;
    cfg.port = ntohs(a.sin_port);
    cfg.bind_retry_ms = 300;
    tcp_port_handlers_t h;
    std::atomic<int> bound{0};
    h.on_bound = [&](int) { bound.store(1); };
    std::atomic<int> connected{0};
    h.on_connect = [&](tcp_client_t&) { connected.store(1); };
    std::atomic<int> stop{0};
    std::atomic<int> rc{99};
    std::thread t([&] { rc.store(tcp_server_run(cfg, h, stop)); });
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(bound.load(), 0);
    close(holder);
    for (int i = 0; i < 1000 && !bound.load(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(bound.load(), 1);
    Fd c(test_support::connect_loopback(cfg.port));
    EXPECT_GE(c.fd, 0);
    // Served before the stop: a connection still in the backlog would be
    // reset with the listening socket rather than closed.
    for (int i = 0; i < 1000 && !connected.load(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(connected.load(), 1);

    auto t0 = std::chrono::steady_clock::now();
    stop.store(1);
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 400ms);
    EXPECT_EQ(rc.load(), 0);
    char ch;
    EXPECT_EQ(recv(c.fd, &ch, 1, 0), 0);   // the client was closed
}

// With no descriptor left, the port says that no socket could be made (and
// that it is not bound), and tries again.
TEST(TcpServer, NoSocketIsLoggedWithItsOwnText) {
    const std::string box = test_support::make_sandbox();
    // This test's lines wait in the log ring until the end: empty it of what
    // tests before it in the same process left there.
    test_support::flush_log();
    struct rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit low = old;
    low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 256);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    tcp_port_config_t cfg;
    cfg.socket_error_log = "ERROR opening test socket";
    cfg.bind_error_log = "ERROR on binding to test socket, port %d";
    cfg.bind_retry_ms = 50;
    tcp_port_handlers_t h;
    std::atomic<int> stop{0};
    // The thread starts and ends while descriptors are left (the sanitizers'
    // checks of a thread's start and end need one); it runs the port while
    // none are.
    std::atomic<bool> started{false};
    std::atomic<bool> exhausted{false};
    std::thread t([&] {
        started.store(true);
        while (!exhausted.load()) std::this_thread::sleep_for(1ms);
        tcp_server_run(cfg, h, stop);
    });
    while (!started.load()) std::this_thread::sleep_for(1ms);
    std::vector<int> held;
    for (int fd; (fd = dup(0)) >= 0;) held.push_back(fd);
    exhausted.store(true);
    // The log file needs a descriptor too: its lines wait in the ring until
    // the descriptors are given back.
    std::this_thread::sleep_for(500ms);
    for (int fd : held) close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
    stop.store(1);
    t.join();
    test_support::flush_log();
    const std::string log = test_support::read_file(box + "/home/debian/templogfile");
    EXPECT_TRUE(test_support::contains(log, "ERROR opening test socket")) << log;
    EXPECT_TRUE(test_support::contains(log, "ERROR on binding to test socket, port 0")) << log;
}

TEST(TcpServer, RequestsSplitMergedAndLeftBehindByAClosingClient) {
    LineServer s(4);
    const uint16_t port = static_cast<uint16_t>(s.port.load());
    {
        // A whole request and the start of the next, then its end: both answered.
        Fd c(test_support::connect_loopback(port));
        ASSERT_EQ(send(c.fd, "a\nb", 3, MSG_NOSIGNAL), 3);
        EXPECT_EQ(read_line(c.fd, 1s), "ok a\n");
        std::this_thread::sleep_for(100ms);
        ASSERT_EQ(send(c.fd, "\n", 1, MSG_NOSIGNAL), 1);
        EXPECT_EQ(read_line(c.fd, 1s), "ok b\n");
    }
    {
        // Requests sent just before the client shuts its side are all handled.
        Fd c(test_support::connect_loopback(port));
        ASSERT_EQ(send(c.fd, "x\ny\nz\n", 6, MSG_NOSIGNAL), 6);
        shutdown(c.fd, SHUT_WR);
        std::string got;
        for (int i = 0; i < 3; ++i) got += read_line(c.fd, 1s);
        EXPECT_EQ(got, "ok x\nok y\nok z\n");
        char ch;
        EXPECT_EQ(recv(c.fd, &ch, 1, 0), 0);
    }
    EXPECT_EQ(s.closed(tcp_close_t::peer_closed), 2);
}

// How the server ended the connection (within 10 s), and the bytes that
// came before.
std::string end_seen(int fd, std::string* bytes = nullptr) {
    for (;;) {
        struct pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return "nothing";
        char c;
        const ssize_t n = recv(fd, &c, 1, 0);
        if (n == 0) return "orderly close";
        if (n < 0) return errno == ECONNRESET ? "reset" : "error";
        if (bytes) bytes->push_back(c);
    }
}

// A client that closes its side after its requests learns whether all were
// taken: every reply comes, then the orderly close, or a reset when one was
// refused or bytes of it were never a whole request. One that keeps its
// connection open sees nothing of it.
TEST(TcpServer, AClientThatClosesItsSideLearnsWhetherEveryRequestWasTaken) {
    LineServer s(16);
    const uint16_t port = static_cast<uint16_t>(s.port.load());
    const struct {
        const char* sends;
        const char* replies;
        const char* end;
    } cases[] = {
        {"a\nb\n  ", "ok a\nok b\n", "orderly close"},
        {"a\nno\nb\n", "ok a\nrefused\nok b\n", "reset"},
        {"a\nhalf a requ", "ok a\n", "reset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sends);
        Fd conn(test_support::connect_loopback(port));
        ASSERT_TRUE(test_support::send_all(conn.fd, c.sends));
        shutdown(conn.fd, SHUT_WR);
        std::string got;
        EXPECT_EQ(end_seen(conn.fd, &got), c.end);
        EXPECT_EQ(got, c.replies);
    }
    Fd open_one(test_support::connect_loopback(port));
    ASSERT_TRUE(test_support::send_all(open_one.fd, "no\n"));
    EXPECT_EQ(read_line(open_one.fd, 10s), "refused\n");
    ASSERT_TRUE(test_support::send_all(open_one.fd, "c\n"));
    EXPECT_EQ(read_line(open_one.fd, 10s), "ok c\n");
    char ch;
    EXPECT_EQ(recv(open_one.fd, &ch, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
}

// At the stop a client learns whether what it sent was handled: one whose
// every request was answered (blanks may follow) gets the orderly close,
// one with bytes not handled yet a reset, whether they were read already or
// still wait on its socket.
TEST(TcpServer, TheStopResetsOnlyAClientWithBytesNotHandled) {
    auto s = std::make_unique<LineServer>(16);
    ASSERT_NE(s->port.load(), 0);
    const uint16_t port = static_cast<uint16_t>(s->port.load());
    Fd served(test_support::connect_loopback(port));
    Fd unfinished(test_support::connect_loopback(port));
    Fd unread(test_support::connect_loopback(port));
    for (const Fd* c : {&served, &unread}) {
        ASSERT_EQ(send(c->fd, "a\n", 2, MSG_NOSIGNAL), 2);
        ASSERT_EQ(read_line(c->fd, 10s), "ok a\n");
    }
    // Blanks after the last request, and the other's unfinished bytes,
    // buffered or still on the socket when the server stops: the same
    // either way.
    ASSERT_EQ(send(served.fd, " \t ", 3, MSG_NOSIGNAL), 3);
    ASSERT_EQ(send(unfinished.fd, "half a requ", 11, MSG_NOSIGNAL), 11);
    shutdown(served.fd, SHUT_WR);
    // A request that reaches its socket once the server has looked for
    // bytes the last time: sent from inside the server's last turn (while
    // it places a newcomer), which then sees the stop.
    std::atomic<bool> on_socket{false};
    LineServer* server = s.get();
    s->when_next_connects([&] {
        ASSERT_EQ(send(unread.fd, "b\n", 2, MSG_NOSIGNAL), 2);
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!on_socket.load() && std::chrono::steady_clock::now() < until) {
            tcp_for_each_client([&](tcp_client_t& c) {
                char byte;
                if (c.input.empty() && recv(c.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1 && byte == 'b')
                    on_socket.store(true);
            });
        }
        server->stop.store(1);
    });
    Fd newcomer(test_support::connect_loopback(port));
    for (int i = 0; i < 1000 && !s->stop.load(); ++i) std::this_thread::sleep_for(10ms);
    s.reset();
    EXPECT_TRUE(on_socket.load());
    EXPECT_EQ(end_seen(served.fd), "orderly close");
    EXPECT_EQ(end_seen(unfinished.fd), "reset");
    EXPECT_EQ(end_seen(unread.fd), "reset");
    EXPECT_EQ(end_seen(newcomer.fd), "orderly close");
}

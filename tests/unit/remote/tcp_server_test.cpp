// The port helper under clients that misbehave: a line protocol (one reply
// per line) served on a free port of loopback, with short deadlines.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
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
// 1 MB. Records why each client was closed.
struct LineServer {
    tcp_port_config_t cfg;
    tcp_port_handlers_t h;
    std::atomic<int> stop{0};
    std::atomic<int> port{0};
    std::mutex m;
    std::map<tcp_close_t, int> closes;
    std::thread t;

    explicit LineServer(int max_clients, int replace_idle_ms = 0) {
        cfg.port = 0;
        cfg.max_clients = max_clients;
        cfg.replace_idle_ms = replace_idle_ms;
        cfg.request_ms = 500;
        cfg.reply_ms = 400;
        cfg.max_input = 4096;
        cfg.send_buffer = 16384;
        h.on_bound = [this](int fd) {
            struct sockaddr_in a{};
            socklen_t len = sizeof a;
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            port.store(ntohs(a.sin_port));
        };
        h.on_input = [](tcp_client_t& c) {
            size_t nl = c.input.find('\n');
            if (nl == std::string::npos) return false;
            std::string line = c.input.substr(0, nl);
            c.input.erase(0, nl + 1);
            if (line == "big") c.queue(std::string(1 << 20, 'x') + "\n");
            else c.queue("ok " + line + "\n");
            return true;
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
    int closed(tcp_close_t why) {
        std::lock_guard<std::mutex> lock(m);
        return closes[why];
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
    // line; the good client's every request is answered within 1 s.
    auto end = std::chrono::steady_clock::now() + 2s;
    int answered = 0;
    while (std::chrono::steady_clock::now() < end) {
        send(slow.fd, "a", 1, MSG_NOSIGNAL);
        std::string req = "n" + std::to_string(answered) + "\n";
        ASSERT_EQ(send(good.fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(read_line(good.fd, 1s), "ok n" + std::to_string(answered) + "\n");
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
        ++answered;
        std::this_thread::sleep_for(100ms);
    }
    // The slow request and the untaken reply passed their deadlines; the
    // silent clients are still connected.
    EXPECT_EQ(s.closed(tcp_close_t::request_late), 1);
    EXPECT_EQ(s.closed(tcp_close_t::reply_late), 1);
    EXPECT_EQ(s.closed(tcp_close_t::replaced), 0);
    char c;
    EXPECT_EQ(recv(silent[0]->fd, &c, 1, MSG_DONTWAIT), -1);
}

TEST(TcpServer, FullPortReplacesTheClientLongestWithoutARequest) {
    LineServer s(2);
    const uint16_t port = static_cast<uint16_t>(s.port.load());
    Fd idle(test_support::connect_loopback(port));
    std::this_thread::sleep_for(50ms);
    Fd active(test_support::connect_loopback(port));
    ASSERT_EQ(send(active.fd, "x\n", 2, MSG_NOSIGNAL), 2);
    ASSERT_EQ(read_line(active.fd, 1s), "ok x\n");
    Fd third(test_support::connect_loopback(port));
    ASSERT_EQ(send(third.fd, "y\n", 2, MSG_NOSIGNAL), 2);
    EXPECT_EQ(read_line(third.fd, 1s), "ok y\n");
    EXPECT_EQ(s.closed(tcp_close_t::replaced), 1);
    // The idle one was closed, the active one still answers.
    char c;
    EXPECT_EQ(recv(idle.fd, &c, 1, 0), 0);
    ASSERT_EQ(send(active.fd, "z\n", 2, MSG_NOSIGNAL), 2);
    EXPECT_EQ(read_line(active.fd, 1s), "ok z\n");
}

TEST(TcpServer, OneClientAtATimeGivesWayOnlyWhenStale) {
    LineServer s(1, 300);
    const uint16_t port = static_cast<uint16_t>(s.port.load());
    Fd first(test_support::connect_loopback(port));
    ASSERT_EQ(send(first.fd, "a\n", 2, MSG_NOSIGNAL), 2);
    ASSERT_EQ(read_line(first.fd, 1s), "ok a\n");
    Fd second(test_support::connect_loopback(port));
    ASSERT_EQ(send(second.fd, "b\n", 2, MSG_NOSIGNAL), 2);
    // While the first keeps talking, the second waits.
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(send(first.fd, "c\n", 2, MSG_NOSIGNAL), 2);
        ASSERT_EQ(read_line(first.fd, 1s), "ok c\n");
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(s.closed(tcp_close_t::replaced), 0);
    // Once the first is silent past 300 ms, the second takes the port.
    EXPECT_EQ(read_line(second.fd, 2s), "ok b\n");
    EXPECT_EQ(s.closed(tcp_close_t::replaced), 1);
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

    auto t0 = std::chrono::steady_clock::now();
    stop.store(1);
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 400ms);
    EXPECT_EQ(rc.load(), 0);
    char ch;
    EXPECT_EQ(recv(c.fd, &ch, 1, 0), 0);   // the client was closed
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

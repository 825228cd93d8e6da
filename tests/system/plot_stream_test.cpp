// The plot stream seen from outside: records to the sender of a datagram,
// and a later sender taking the stream over.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "harness.h"

using namespace std::chrono_literals;

namespace {

int udp_client() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

void subscribe(int fd) {
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(55554);
    sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Sizes of the datagrams received within the time.
std::vector<ssize_t> receive_for(int fd, std::chrono::milliseconds time) {
    std::vector<ssize_t> sizes;
    std::vector<char> buf(65536);
    auto end = std::chrono::steady_clock::now() + time;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        struct pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
        sizes.push_back(recv(fd, buf.data(), buf.size(), 0));
    }
    return sizes;
}

}  // namespace

TEST(PlotStream, RecordsGoToTheLatestSender) {
    harness::Sandbox box;
    harness::Daemon d(box);
    ASSERT_TRUE(harness::wait_until([&] { return box.read("home/debian/templogfile").find("Success on binding to datapump UDP socket, port 55554") != std::string::npos; }, 10s));
    int a = udp_client();
    int b = udp_client();
    subscribe(a);
    auto got = receive_for(a, 1s);
    ASSERT_GE(got.size(), 5u);   // a record every 16 scans
    for (ssize_t n : got) EXPECT_EQ(n, 1124);

    subscribe(b);
    std::this_thread::sleep_for(100ms);
    receive_for(a, 50ms);   // what was on its way to A
    auto to_a = receive_for(a, 500ms);
    auto to_b = receive_for(b, 500ms);
    EXPECT_TRUE(to_a.empty());
    ASSERT_GE(to_b.size(), 3u);
    for (ssize_t n : to_b) EXPECT_EQ(n, 1124);

    // The client tool watches the stream (and so takes it over).
    std::string out;
    FILE* p = popen((std::string(VANTOREL_BINARY_DIR) + "/vantorel-client -n 3 -t 5 watch").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[256];
    while (fgets(line, sizeof line, p)) out += line;
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(out, "{\"record\": 1, \"bytes\": 1124}\n{\"record\": 2, \"bytes\": 1124}\n{\"record\": 3, \"bytes\": 1124}\n");
    receive_for(b, 50ms);   // what was on its way to B
    EXPECT_TRUE(receive_for(b, 300ms).empty());

    d.write_stdin("quit\n");
    EXPECT_EQ(d.wait_exit(20s), 0);
    close(a);
    close(b);
}

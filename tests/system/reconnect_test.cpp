// A user interface restarted while its link was down: the daemon never saw
// its old connections close, and they hold the bound of its address on
// both JSON ports. Its new connections are served once the old ones have
// sent no whole request for 30 s.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "harness.h"
#include "test_support.h"

using namespace std::chrono_literals;
using harness::Daemon;
using harness::Sandbox;
using harness::response_member;
using test_support::contains;
using test_support::read_reply;
using test_support::send_all;

namespace {

constexpr const char* kRead = R"({"requestProps": ["RPDC"]})";

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

TEST(Reconnect, RestartedUserInterfaceIsServedWithin35s) {
    Sandbox box;
    Daemon d(box);
    ASSERT_TRUE(harness::wait_until([&] { return contains(d.stdout_text(), "Ports Ready"); }, 30s)) << box.log();

    // The old connections, four a port from 127.0.0.1: each asked once.
    // Those of the get port go on sending a stray byte every 5 s, which
    // makes no request: they are as silent as the others.
    std::vector<int> old_get, old_set;
    for (int i = 0; i < 4; ++i) {
        old_get.push_back(test_support::connect_loopback(55553));
        ASSERT_TRUE(send_all(old_get.back(), kRead));
        ASSERT_FALSE(read_reply(old_get.back(), 5s).empty());
        old_set.push_back(test_support::connect_loopback(55552));
        ASSERT_TRUE(send_all(old_set.back(), R"({"setProps": {"RPDC": 1}})"));
    }

    // The restarted interface: every second, a fresh connection to each port
    // where it is not in yet; a read must be answered, a write read back.
    const auto t0 = std::chrono::steady_clock::now();
    int get_fd = -1;
    double get_s = -1, set_s = -1;
    bool first_refused = false;
    std::vector<int> writers;
    for (int round = 0; seconds_since(t0) < 45 && set_s < 0; ++round) {
        if (round % 5 == 0)
            for (int fd : old_get) send(fd, "x", 1, MSG_NOSIGNAL);
        if (get_fd < 0) {
            int fd = test_support::connect_loopback(55553);
            if (fd >= 0 && send_all(fd, kRead) && !read_reply(fd, 1s).empty()) {
                get_fd = fd;
                get_s = seconds_since(t0);
            } else {
                if (round == 0) first_refused = true;
                if (fd >= 0) close(fd);
            }
        }
        if (set_s < 0) {
            writers.push_back(test_support::connect_loopback(55552));
            send_all(writers.back(), R"({"setProps": {"RPDC": 2}})");
            if (get_fd >= 0) {
                // A write on a connection that was let in is applied at once.
                for (int i = 0; i < 10 && set_s < 0; ++i) {
                    ASSERT_TRUE(send_all(get_fd, kRead));
                    if (response_member(read_reply(get_fd, 2s), "RPDC") == "2") set_s = seconds_since(t0);
                    else std::this_thread::sleep_for(100ms);
                }
            }
        }
        if (set_s < 0) std::this_thread::sleep_for(1s);
    }
    std::cout << "read answered after " << get_s << " s, write applied after " << set_s << " s\n";
    EXPECT_TRUE(first_refused) << "the old connections hold the bound of the address";
    EXPECT_GE(get_s, 0);
    EXPECT_LE(get_s, 35);
    EXPECT_GE(set_s, 0);
    EXPECT_LE(set_s, 35);
    for (const char* port : {"55553", "55552"}) {
        const std::string line = std::string("Client on port ") + port + " silent for 30 s gives way to a newcomer from its address";
        EXPECT_TRUE(harness::wait_until([&] { return contains(box.log(), line); }, 5s)) << line;
    }

    for (int fd : writers)
        if (fd >= 0) close(fd);
    for (int fd : old_get) close(fd);
    for (int fd : old_set) close(fd);
    if (get_fd >= 0) close(get_fd);
    EXPECT_EQ(d.quit(20s), 0);
}

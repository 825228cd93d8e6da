// The plot stream seen from outside: records to the sender of the first
// datagram; a datagram from another address changes nothing, one from the
// same host (a restarted client) takes the stream over.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "harness.h"
#include "test_support.h"

using namespace std::chrono_literals;

TEST(PlotStream, RecordsStayWithTheFirstSendersHost) {
    harness::Sandbox box;
    harness::Daemon d(box);
    ASSERT_TRUE(harness::wait_until([&] { return box.read("home/debian/templogfile").find("Success on binding to datapump UDP socket, port 55554") != std::string::npos; }, 30s));
    int a = harness::plot_socket();
    int b = harness::plot_socket();
    int forged = harness::plot_socket("127.0.0.2");
    // Waits for records are bounded generously: a record every 16 scans
    // comes about 28 times a second, later on a loaded machine.
    harness::plot_subscribe(a);
    auto got = harness::plot_receive_for(a, 15s, 5);
    ASSERT_EQ(got.size(), 5u);
    for (ssize_t n : got) EXPECT_EQ(n, 1124);

    harness::plot_subscribe(forged);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(harness::plot_receive_for(a, 15s, 3).size(), 3u);
    EXPECT_TRUE(harness::plot_receive_for(forged, 300ms).empty());

    // Once B has its first record the stream has moved: on the loopback a
    // record sent to A before is already in A's queue.
    harness::plot_subscribe(b);
    auto to_b = harness::plot_receive_for(b, 15s, 3);
    harness::plot_receive_for(a, 50ms);   // what was on its way to A
    auto to_a = harness::plot_receive_for(a, 500ms);
    EXPECT_TRUE(to_a.empty());
    ASSERT_EQ(to_b.size(), 3u);
    for (ssize_t n : to_b) EXPECT_EQ(n, 1124);

    // The client tool watches the stream (and so takes it over).
    std::string out;
    FILE* p = popen((std::string(VANTOREL_BINARY_DIR) + "/vantorel-client -n 3 -t 15 watch").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[256];
    while (fgets(line, sizeof line, p)) out += line;
    EXPECT_EQ(pclose(p), 0);
    // One line of values per record (read on a measured road in the run.sh test).
    const std::vector<std::string> lines = test_support::lines_of(out);
    ASSERT_EQ(lines.size(), 3u) << out;
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].rfind(std::to_string(i + 1) + ": channel 0 | left ", 0), 0u) << lines[i];
    harness::plot_receive_for(b, 50ms);   // what was on its way to B
    EXPECT_TRUE(harness::plot_receive_for(b, 300ms).empty());

    EXPECT_EQ(d.quit(20s), 0);
    close(a);
    close(b);
    close(forged);
}

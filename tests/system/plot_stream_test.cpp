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
    harness::plot_subscribe(a);
    auto got = harness::plot_receive_for(a, 1s);
    ASSERT_GE(got.size(), 5u);   // a record every 16 scans
    for (ssize_t n : got) EXPECT_EQ(n, 1124);

    harness::plot_subscribe(forged);
    std::this_thread::sleep_for(100ms);
    EXPECT_GE(harness::plot_receive_for(a, 500ms).size(), 3u);
    EXPECT_TRUE(harness::plot_receive_for(forged, 300ms).empty());

    harness::plot_subscribe(b);
    std::this_thread::sleep_for(100ms);
    harness::plot_receive_for(a, 50ms);   // what was on its way to A
    auto to_a = harness::plot_receive_for(a, 500ms);
    auto to_b = harness::plot_receive_for(b, 500ms);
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

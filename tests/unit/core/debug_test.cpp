#include <gtest/gtest.h>

#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/debug.h"
#include "platform/host.h"
#include "test_support.h"

namespace {

class Log : public ::testing::Test {
protected:
    void SetUp() override {
        root = test_support::make_sandbox();
        flush_logbuffer();   // start with an empty ring and no log file
        unlink(templog().c_str());
    }
    std::string templog() { return root + "/home/debian/templogfile"; }
    std::string root;
};

TEST_F(Log, LineFormatAndLengthLimit) {
    log_info("short line");
    log_info(std::string(490, 'a').c_str());
    log_info(std::string(600, 'b').c_str());
    log_info("next");
    flush_logbuffer();
    std::string log = test_support::read_file(templog());
    std::regex first(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d short line\n)");
    EXPECT_TRUE(std::regex_search(log, first)) << log;

    size_t a = log.find(std::string(490, 'a'));
    ASSERT_NE(a, std::string::npos);
    size_t line_start = log.rfind('\n', a) + 1;
    size_t line_end = log.find('\n', a);
    EXPECT_EQ(line_end + 1 - line_start, 511u);   // 20 stamp + 490 text + newline

    // A longer text is cut to 511 characters and loses its newline.
    size_t b = log.find('b');
    size_t b_line = log.rfind('\n', b) + 1;
    EXPECT_EQ(log[b_line + 510], 'b');
    EXPECT_EQ(log.find("next"), b_line + 511 + 20);
}

TEST_F(Log, FullRingDropsAndCountsInsteadOfLosingEverything) {
    for (int i = 0; i < 700; ++i) log_infof("line %d", i);
    flush_logbuffer();
    std::string log = test_support::read_file(templog());
    EXPECT_NE(log.find(" line 0\n"), std::string::npos);
    EXPECT_NE(log.find(" line 510\n"), std::string::npos);   // 511 fit
    EXPECT_EQ(log.find(" line 511\n"), std::string::npos);
    EXPECT_NE(log.find("189 log lines dropped, the log ring was full"), std::string::npos) << log.substr(log.size() - 200);
    EXPECT_EQ(take_dropped_log_lines(), 0u);
}

TEST_F(Log, DebugOutputSendsSurvivePeerClose) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(vdebuggage("no client %d", 1), 11);   // the formatted length
    debug_out_attach(sv[0]);
    EXPECT_EQ(debuggage("hello"), 5);
    log_video("camera command");
    char buf[128] = {};
    ssize_t n = read(sv[1], buf, sizeof buf - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "hello-------->camera command\r\n");
    close(sv[1]);
    // The next send fails without SIGPIPE and marks the client gone.
    debuggage("lost");
    debuggage("lost again");
    EXPECT_EQ(debug_out_connected(), 0);
    debug_out_detach();

    std::string cmd = test_support::read_file(root + "/home/debian/video.cmd");
    EXPECT_TRUE(std::regex_match(cmd, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d camera command\n)"))) << cmd;
}

}  // namespace

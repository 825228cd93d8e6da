#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/debug.h"
#include "core/usb.h"
#include "platform/host.h"
#include "core_test_util.h"
#include "test_support.h"

namespace {

class Log : public ::testing::Test {
protected:
    void SetUp() override {
        root = core_test::fresh_sandbox();   // no stick: the log goes to templogfile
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

    // A longer text is cut so that its line still ends with its newline
    // (511 characters) and the next line starts on a line of its own.
    size_t b = log.find('b');
    size_t b_line = log.rfind('\n', b) + 1;
    EXPECT_EQ(log.substr(b_line + 20, 491), std::string(490, 'b') + "\n");
    EXPECT_EQ(log.find("next"), b_line + 511 + 20);
    // A cut never splits a character.
    log_info((std::string(489, 'c') + "\xc3\xa9").c_str());
    flush_logbuffer();
    log = test_support::read_file(templog());
    EXPECT_NE(log.find(std::string(489, 'c') + "\n"), std::string::npos);
}

TEST_F(Log, LogFileRotatesAtFiveMegabytesIntoNumberedGenerations) {
    test_support::write_file(templog(), std::string(5 * 1024 * 1024 - 10, 'o') + "\n");
    test_support::write_file(templog() + "_01", "older\n");
    log_info("after the limit");
    flush_logbuffer();
    EXPECT_EQ(test_support::read_file(templog() + "_02"), "older\n");
    EXPECT_EQ(test_support::read_file(templog() + "_01").size(), 5u * 1024 * 1024 - 9);
    std::string now = test_support::read_file(templog());
    EXPECT_NE(now.find(" after the limit\n"), std::string::npos);
    EXPECT_LT(now.size(), 1000u);
    unlink((templog() + "_01").c_str());
    unlink((templog() + "_02").c_str());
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

// Lines of threads that serve network clients have a budget a second; the
// rest are counted and summarised once the second is over, and other
// threads' lines are never held back.
TEST_F(Log, LinesOfNetworkClientsHaveABudgetASecond) {
    std::thread client([] {
        log_lines_from_peers(true);
        for (int i = 0; i < 100; ++i) log_infof("request %d", i);
        log_lines_from_peers(false);
    });
    client.join();
    for (int i = 0; i < 100; ++i) log_infof("own %d", i);
    const std::string summary =
        std::to_string(100 - kPeerLinesPerSecond) + " log lines of network clients left out in the last second";
    std::string log;
    for (int i = 0; i < 150 && !test_support::contains(log, summary); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        flush_logbuffer();
        log = test_support::read_file(templog());
    }
    EXPECT_TRUE(test_support::contains(log, summary)) << log;
    EXPECT_EQ(test_support::count_of(log, " request "), static_cast<size_t>(kPeerLinesPerSecond));
    EXPECT_TRUE(test_support::contains(log, " request 0\n"));
    EXPECT_EQ(test_support::count_of(log, " own "), 100u);
}

// Each address that holds a connection which asked keeps a share of its
// own: strangers flooding from 40 other addresses crowd none of a user
// interface's lines out, and each one's summary is charged to its own share.
TEST_F(Log, EveryAddressInUseKeepsItsShareBesideStrangersOnManyAddresses) {
    const uint32_t ui = htonl(0x7f000001);   // 127.0.0.1, there first
    log_peer_in_use(ui, true);
    std::vector<uint32_t> strangers;
    for (uint32_t i = 1; i <= 40; ++i) {
        strangers.push_back(htonl(0x7f000100 + i));   // 127.0.1.i
        log_peer_in_use(strangers.back(), true);
    }
    const uint32_t outsider = htonl(0x7f000201);   // holds no connection that asked
    auto lines_of = [](uint32_t address, const char* what, int n) {
        log_lines_peer_address(address);
        for (int i = 0; i < n; ++i) log_infof("%s %08x %d", what, address, i);
    };
    auto tag = [](const char* what, uint32_t address) {
        char text[32];
        snprintf(text, sizeof text, " %s %08x ", what, address);
        return std::string(text);
    };
    std::thread flood([&] {
        log_lines_from_peers(true);
        for (uint32_t a : strangers) lines_of(a, "flood", 30);
        lines_of(outsider, "outsider", 10);
        lines_of(ui, "user", kPeerLinesPerAddress);
        log_lines_peer_address(0);
        log_lines_from_peers(false);
    });
    flood.join();
    // The second's summaries come once it is over; the next second begins
    // with them.
    std::string log;
    auto second_began = std::chrono::steady_clock::now();
    auto wait_for = [&](const std::string& text) {
        for (int i = 0; i < 150 && !test_support::contains(log, text); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            second_began = std::chrono::steady_clock::now();
            flush_logbuffer();
            log = test_support::read_file(templog());
        }
    };
    wait_for("left out in the last second (more than");
    for (int i = 0; i < kPeerLinesPerAddress; ++i)
        EXPECT_TRUE(test_support::contains(log, tag("user", ui) + std::to_string(i) + "\n")) << log;
    size_t flooded = 0;
    for (uint32_t a : strangers) {
        const size_t n = test_support::count_of(log, tag("flood", a));
        EXPECT_GE(n, static_cast<size_t>(kPeerLinesPerAddress));
        flooded += n;
        char from[64];
        snprintf(from, sizeof from, "left out in the last second, from 127.0.1.%u\n", ntohl(a) & 0xff);
        EXPECT_TRUE(test_support::contains(log, from)) << from;
    }
    // Their shares and the shared lines, no more (a second that ended in
    // between gives them at most as much again).
    EXPECT_LE(flooded, 2u * (40 * kPeerLinesPerAddress + kPeerLinesPerSecond));
    EXPECT_EQ(test_support::count_of(log, tag("outsider", outsider)), 0u) << "the shared lines went to the strangers";

    // In the next second each stranger's summary has taken one line of its
    // share, and the user interface's share is whole. The shared lines are
    // spent first by lines of no address.
    std::thread again([&] {
        log_lines_from_peers(true);
        for (int i = 0; i < kPeerLinesPerSecond; ++i) log_infof("filler %d", i);
        for (uint32_t a : strangers) lines_of(a, "again", kPeerLinesPerAddress);
        lines_of(ui, "user2", kPeerLinesPerAddress);
        log_lines_peer_address(0);
        log_lines_from_peers(false);
    });
    again.join();
    const bool within_the_second = std::chrono::steady_clock::now() - second_began < std::chrono::milliseconds(900);
    wait_for("left out in the last second, from 127.0.1.40\n" );
    flush_logbuffer();
    log = test_support::read_file(templog());
    EXPECT_EQ(test_support::count_of(log, " user2 "), static_cast<size_t>(kPeerLinesPerAddress)) << log;
    if (within_the_second) {   // else a machine that stalled for a second split it
        for (uint32_t a : strangers)
            EXPECT_EQ(test_support::count_of(log, tag("again", a)), static_cast<size_t>(kPeerLinesPerAddress - 1));
    }
    for (uint32_t a : strangers) log_peer_in_use(a, false);
    log_peer_in_use(ui, false);
}

// A full socket is waited on for a moment: a slow reader gets every byte
// and stays connected; one that stops reading is dropped, and the sender is
// not held for long.
TEST_F(Log, DebugOutputWaitsForASlowReaderAndDropsAStalledOne) {
    // A few times what the socket holds: the sender meets a full socket,
    // and the reader needs only a few reads for the whole text.
    const std::string text(24 * 1024, 'x');
    int sv[2] = {-1, -1};
    // A machine loaded far beyond its processors may keep the reader from
    // running for the whole of the sender's wait, once: the slow reader is
    // tried three times, each on a socket of its own. A sender that does
    // not wait fails every time.
    bool whole = false;
    for (int attempt = 1; attempt <= 3 && !whole; ++attempt) {
        if (sv[0] >= 0) {
            debug_out_detach();
            close(sv[1]);
        }
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        int small = 4096;
        setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        debug_out_attach(sv[0]);
        std::string got;
        std::thread reader([&] {
            // Slow: it starts late, so the sender meets a full socket and has
            // to wait for it. Alive: once reading, it takes whatever has come
            // with each read, so the few wake-ups it needs fit inside the
            // sender's wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::vector<char> buf(text.size());
            while (got.size() < text.size()) {
                // Bounded: a reader the sender dropped gets no more bytes, and
                // the sender's end stays open until the end of the test.
                struct pollfd p{sv[1], POLLIN, 0};
                if (poll(&p, 1, 10000) <= 0) break;
                ssize_t n = read(sv[1], buf.data(), buf.size());
                if (n <= 0) break;
                got.append(buf.data(), static_cast<size_t>(n));
            }
        });
        const int sent = debuggage(text.c_str());
        reader.join();
        whole = sent == static_cast<int>(text.size()) && got == text && debug_out_connected() == 1;
        if (!whole) fprintf(stderr, "attempt %d: %d bytes sent, %zu read\n", attempt, sent, got.size());
    }
    EXPECT_TRUE(whole);

    // Nobody reads any more.
    debuggage(text.c_str());
    EXPECT_EQ(debug_out_connected(), 0);
    debug_out_detach();
    close(sv[1]);
}

TEST_F(Log, DebugOutputSendsSurvivePeerClose) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(vdebuggage("no client %d", 1), 11);   // the formatted length
    // The screen clear comes first, from the attach itself.
    debug_out_attach(sv[0], "\x1b[2J\x1b[0;0H");
    EXPECT_EQ(debuggage("hello"), 5);
    log_video("camera command");
    char buf[128] = {};
    ssize_t n = read(sv[1], buf, sizeof buf - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "\x1b[2J\x1b[0;0Hhello-------->camera command\r\n");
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

namespace {

// The stick inserted and mounted, with its log folder.
class LogOnStick : public ::testing::Test {
protected:
    void SetUp() override {
        root = core_test::fresh_sandbox();
        core_test::start_stick(root, true);
        ASSERT_EQ(get_usb_connected(), 1);
        dir = root + "/home/debian/USB_Storage/Vantorel_Log";
    }
    void make_sized(const std::string& path, off_t size) {
        test_support::write_file(path, "x");
        ASSERT_EQ(truncate(path.c_str(), size), 0);
    }
    std::string root;
    std::string dir;
};

TEST_F(LogOnStick, RotationKeepsFiftyOneGenerations) {
    test_support::write_file(dir + "/logfile", "current");
    test_support::write_file(dir + "/logfile_01", "one");
    test_support::write_file(dir + "/logfile_50", "fifty");
    test_support::write_file(dir + "/status", "status now");
    archive_logfile();
    EXPECT_FALSE(test_support::file_exists(dir + "/logfile"));
    EXPECT_EQ(test_support::read_file(dir + "/logfile_01"), "current");
    EXPECT_EQ(test_support::read_file(dir + "/logfile_02"), "one");
    EXPECT_EQ(test_support::read_file(dir + "/logfile_51"), "fifty");
    EXPECT_FALSE(test_support::file_exists(dir + "/logfile_50"));
    EXPECT_EQ(test_support::read_file(dir + "/status_01"), "status now");
}

TEST_F(LogOnStick, LinesGoToTheStickOnceItIsMounted) {
    log_info("on the stick");
    flush_logbuffer();
    EXPECT_NE(test_support::read_file(dir + "/logfile").find("on the stick"), std::string::npos);
}

TEST_F(LogOnStick, ShutdownCopyCountsPairsWithinTheLimits) {
    const std::string forensics = root + "/home/debian/Logfiles_Forensics";
    const struct {
        const char* name;
        double mmc_free_mb;
        int pairs;          // pairs of 1 MB present besides the current pair
        off_t current_log;  // sizes of the current pair
        off_t current_status;
        int copied;         // log files expected in the forensic folder, -1: no copy at all
        const char* log_text;
    } cases[] = {
        {"ten small pairs", 400, 9, 1000000, 1000000, 10, "Finished forensics logfile and statusfile copy, 20 of 20 files copied"},
        {"first pair too big", 400, 3, 60000000, 50000000, 0, "history length=0"},
        {"no room", 150, 2, 1000000, 1000000, -1, "Not able to tranfser logfile and statusfiles to forensics, only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string cmd = "rm -rf '" + forensics + "' '" + dir + "'/logfile* '" + dir + "'/status*";
        ASSERT_EQ(system(cmd.c_str()), 0);
        make_sized(dir + "/logfile", c.current_log);
        make_sized(dir + "/status", c.current_status);
        for (int i = 1; i <= c.pairs; ++i) {
            char n[16];
            snprintf(n, sizeof n, "_%02d", i);
            make_sized(dir + "/logfile" + n, 1000000);
            make_sized(dir + "/status" + n, 1000000);
        }
        test_support::write_file(root + "/sim/mmc.free_kb", std::to_string(c.mmc_free_mb * 1000000 / 1024));
        copy_logfiles_to_mmc();
        flush_logbuffer();
        EXPECT_NE(test_support::read_file(dir + "/logfile").find(c.log_text), std::string::npos);
        if (c.copied < 0) {
            EXPECT_FALSE(test_support::file_exists(forensics));
            continue;
        }
        int logs = 0;
        int statuses = 0;
        for (int i = 0; i <= c.pairs; ++i) {
            char n[16];
            snprintf(n, sizeof n, "_%02d", i);
            std::string suffix = i == 0 ? "" : n;
            logs += test_support::file_exists(forensics + "/logfile" + suffix);
            statuses += test_support::file_exists(forensics + "/status" + suffix);
        }
        EXPECT_TRUE(test_support::file_exists(forensics));
        EXPECT_EQ(logs, c.copied);
        EXPECT_EQ(statuses, c.copied);
    }
}

// Generations without a status file: only the files there are copied, no
// command names a missing one, and the closing line counts what was copied.
TEST_F(LogOnStick, ShutdownCopyTakesOnlyFilesThatExist) {
    const std::string forensics = root + "/home/debian/Logfiles_Forensics";
    test_support::write_file(dir + "/logfile", "now");
    test_support::write_file(dir + "/logfile_01", "before");
    test_support::write_file(dir + "/status_01", "status before");
    test_support::write_file(root + "/sim/mmc.free_kb", "1000000");
    copy_logfiles_to_mmc();
    flush_logbuffer();
    EXPECT_EQ(test_support::read_file(forensics + "/logfile_01"), "before");
    EXPECT_EQ(test_support::read_file(forensics + "/status_01"), "status before");
    EXPECT_TRUE(test_support::file_exists(forensics + "/logfile"));
    EXPECT_NE(test_support::read_file(dir + "/logfile").find("Finished forensics logfile and statusfile copy, 3 of 3 files copied"),
              std::string::npos);
}

}  // namespace

TEST_F(LogOnStick, LinesTheStickRefusesGoToTheFallbackLogWithTheirCount) {
    flush_logbuffer();
    const std::string templog = root + "/home/debian/templogfile";
    unlink(templog.c_str());
    // The stick cannot take the log file: a folder stands in its place.
    const std::string stick_log = dir + "/logfile";
    unlink(stick_log.c_str());
    ASSERT_EQ(mkdir(stick_log.c_str(), 0755), 0);
    log_info("first lost line");
    log_info("second lost line");
    flush_logbuffer();
    std::string fallback = test_support::read_file(templog);
    EXPECT_NE(fallback.find("2 log lines could not be written to /home/debian/USB_Storage/Vantorel_Log/logfile"),
              std::string::npos) << fallback;
    EXPECT_NE(fallback.find(" first lost line\n"), std::string::npos);
    EXPECT_NE(fallback.find(" second lost line\n"), std::string::npos);
    rmdir(stick_log.c_str());
    log_info("back on the stick");
    flush_logbuffer();
    EXPECT_NE(test_support::read_file(stick_log).find(" back on the stick\n"), std::string::npos);
}

// A prepared stick: the log's writers never follow a link on it. The log
// lines go on board instead, a line names the refused link, and the
// shutdown copy takes only the plain files.
TEST(LogOnPreparedStick, NoWriterOfTheLogFollowsALink) {
    struct {
        const char* name;
        const char* rel;   // the entry below sim/usb that is a link
        const char* to;    // its target below the outside folder ("": the folder itself)
        void (*act)();
        const char* refused;
    } cases[] = {
        {"log file", "Vantorel_Log/logfile", "/logfile", [] { log_info("a line"); flush_logbuffer(); },
         "Vantorel_Log/logfile"},
        {"log folder at the start-up rotation", "Vantorel_Log", "", [] { archive_logfile(); }, "Vantorel_Log"},
        {"camera command log", "Vantorel_Videos/video.cmd", "/logfile", [] { log_video("a command"); },
         "Vantorel_Videos/video.cmd"},
        {"older log at the shutdown copy", "Vantorel_Log/logfile_01", "/logfile", [] { copy_logfiles_to_mmc(); },
         "Vantorel_Log/logfile_01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core_test::StickWithOutside s;
        test_support::write_file(s.box + "/sim/usb/Vantorel_Log/logfile", "current\n");
        test_support::write_file(s.box + "/sim/mmc.free_kb", "1000000");
        ASSERT_TRUE(s.link(c.rel, s.outside + c.to));
        c.act();
        flush_logbuffer();
        EXPECT_TRUE(s.outside_untouched());
        const std::string onboard = test_support::read_file(s.box + "/home/debian/templogfile");
        EXPECT_NE(onboard.find(std::string("USB drive cannot be written: /home/debian/USB_Storage/") + c.refused +
                               " is a symbolic link, refused"),
                  std::string::npos)
            << onboard;
        const std::string forensics = s.box + "/home/debian/Logfiles_Forensics";
        EXPECT_NE(test_support::read_file(forensics + "/logfile_01"), "outside\n");
    }
}

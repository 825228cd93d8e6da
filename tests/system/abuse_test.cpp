// The ports and the storage under abuse, seen from outside: slow, silent
// and non-reading clients; a read-only stick; a flood of identical write
// requests; a delimiter that would break the data lines.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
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
using test_support::contains;
using test_support::read_reply;
using test_support::send_all;

namespace {

// Opens a fresh connection to port 55553 for each call and closes it afterwards. It sends
// {"requestProps": [keys]} and waits up to 3 s for the reply. It returns an empty string when the
// connect or the send fails, so callers comparing against an expected value simply see a mismatch.
std::string ask(const std::string& keys) {
    int fd = test_support::connect_loopback(55553);
    if (fd < 0) return "";
    std::string r;
    if (send_all(fd, R"({"requestProps": [)" + keys + "]}")) r = read_reply(fd, 3s);
    close(fd);
    return r;
}

// True once the daemon's standard output holds "Ports Ready". The cast drops const so stdout_text
// can be called on the daemon the predicate receives.
bool ports_ready(const Daemon& d) { return contains(const_cast<Daemon&>(d).stdout_text(), "Ports Ready"); }

// Total bytes of the log files in a folder whose names begin with prefix,
// and the largest of them.
void log_sizes(const std::string& dir, const std::string& prefix, off_t* total, off_t* largest) {
    *total = *largest = 0;
    // If the folder cannot be opened, both outputs stay at the zero set above.
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            // rfind(prefix, 0) == 0 is a prefix test: with prefix "templogfile", both
            // "templogfile" and "templogfile.1" count, while "." and ".." do not.
            if (std::string(e->d_name).rfind(prefix, 0) != 0) continue;
            struct stat st;
            // An entry that vanishes between readdir and stat is skipped rather than failing the
            // sum.
            if (stat((dir + "/" + e->d_name).c_str(), &st) != 0) continue;
            *total += st.st_size;
            *largest = std::max(*largest, st.st_size);
        }
        closedir(d);
    }
}

// Fields of a CSV line with the given delimiter; quoted fields ("..", a
// quote doubled) may hold the delimiter.
size_t field_count(const std::string& line, char d) {
    // Starts at one field, so a line with no delimiter, including an empty line, counts as 1; for
    // example a;"b;c";d gives 3.
    size_t n = 1;
    bool quoted = false;
    for (char c : line) {
        // A doubled quote inside a quoted field flips the flag twice and leaves it unchanged, so
        // "x ""y"";z" stays one field.
        if (c == '"') quoted = !quoted;
        else if (c == d && !quoted) ++n;
    }
    return n;
}

// Makes folders immutable for the test (even root cannot write into them)
// and gives them back on the way out.
struct Immutable {
    // Folders in the order given; the constructor sets the attribute in this order and the
    // destructor clears it in the same order.
    std::vector<std::string> dirs;
    explicit Immutable(std::vector<std::string> d) : dirs(std::move(d)) {
        for (const auto& dir : dirs) EXPECT_EQ(std::system(("chattr +i '" + dir + "'").c_str()), 0) << dir;
    }
    ~Immutable() {
        // Errors are silenced here because the destructor also runs when an ASSERT leaves the test
        // early; it must still clear the attribute so the sandbox can be removed.
        for (const auto& dir : dirs) std::system(("chattr -i '" + dir + "' 2>/dev/null").c_str());
    }
};

}  // namespace

TEST(Abuse, WellBehavedClientServedWithinASecondForAMinute) {
    Sandbox box;
    Daemon d(box);
    ASSERT_TRUE(harness::wait_until([&] { return ports_ready(d); }, 30s)) << box.log();

    // Read by every abuser thread; set only after the well-behaved client's minute is over.
    std::atomic<int> stop{0};
    std::vector<std::thread> abusers;
    // The misbehaving clients come from other addresses than the
    // well-behaved one (an address has at most 4 connections a port).
    // One byte a second to each port, reconnecting when dropped.
    for (uint16_t port : {55552, 55553}) {
        abusers.emplace_back([&stop, port] {
            // A request that is never finished: the string stays open, so the daemon never
            // receives a complete JSON object.
            const std::string slow = R"({"requestProps": ["SNCH", "SYSN", "SSVE"], "x": ")";
            int fd = -1;
            size_t i = 0;
            while (!stop.load()) {
                if (fd < 0) fd = test_support::connect_loopback(port, 0, "127.0.0.3");
                // Sends the next byte of the cycle. A failed send means the daemon dropped the
                // connection, and the next pass reconnects.
                if (fd >= 0 && send(fd, &slow[i++ % slow.size()], 1, MSG_NOSIGNAL) != 1) {
                    close(fd);
                    fd = -1;
                }
                // Waits one second in 100 ms steps, so the thread notices stop within about 100
                // ms.
                for (int t = 0; t < 10 && !stop.load(); ++t) std::this_thread::sleep_for(100ms);
            }
            if (fd >= 0) close(fd);
        });
    }
    // Seven that connect and stay silent.
    std::vector<int> silent;
    for (int i = 0; i < 7; ++i) silent.push_back(test_support::connect_loopback(i % 2 ? 55552 : 55553, 0, "127.0.0.2"));
    // One that asks for the largest replies and never reads.
    abusers.emplace_back([&stop] {
        const std::string big =
            R"({"requestProps": ["SGHL", "SGUL", "SGSL", "SGEL", "SMSG", "RTHR", "RCBO", "SSVE", "SYSN", "GDAT"]})";
        int fd = -1;
        while (!stop.load()) {
            if (fd < 0) {
                fd = test_support::connect_loopback(55553, 4096, "127.0.0.3");
                // Non-blocking, so once the daemon's unread replies fill the buffers, send returns
                // EAGAIN instead of hanging the thread.
                if (fd >= 0) fcntl(fd, F_SETFL, O_NONBLOCK);
            }
            // EAGAIN means the connection is merely full and is kept open; any other error drops
            // it and the next pass reconnects.
            if (fd >= 0 && send(fd, big.data(), big.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN) {
                close(fd);
                fd = -1;
            }
            std::this_thread::sleep_for(20ms);
        }
        if (fd >= 0) close(fd);
    });

    // The well-behaved client: a write and a read every half second for 60 s.
    int get_fd = test_support::connect_loopback(55553);
    int set_fd = test_support::connect_loopback(55552);
    ASSERT_GE(get_fd, 0);
    ASSERT_GE(set_fd, 0);
    int rounds = 0, slow_gets = 0, late_sets = 0;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
        // The value cycles 0, 1, 2, so each round's write differs from the previous one and a
        // stale read cannot pass as applied.
        const std::string want = std::to_string(rounds % 3);
        ASSERT_TRUE(send_all(set_fd, R"({"setProps": {"RPDC": )" + want + "}}"));
        const auto t0 = std::chrono::steady_clock::now();
        bool applied = false;
        // Polls the get port for up to 1 s until the write shows; a write not seen in that time
        // counts as late.
        while (!applied && std::chrono::steady_clock::now() - t0 < 1s) {
            const auto g0 = std::chrono::steady_clock::now();
            ASSERT_TRUE(send_all(get_fd, R"({"requestProps": ["RPDC"]})"));
            std::string r = read_reply(get_fd, 2s);
            ASSERT_FALSE(r.empty()) << "round " << rounds;
            // Each single read slower than a second is counted separately from late writes.
            if (std::chrono::steady_clock::now() - g0 > 1s) ++slow_gets;
            applied = response_member(r, "RPDC") == want;
        }
        if (!applied) ++late_sets;
        ++rounds;
        // Roughly 100 ms of requests plus this sleep make about two rounds a second, around 120 in
        // 60 s, well above the 60 the test expects.
        std::this_thread::sleep_for(400ms);
    }
    // Stops the abusers before closing the well-behaved sockets, so the threads are joined while
    // the daemon is still running.
    stop.store(1);
    for (auto& t : abusers) t.join();
    for (int fd : silent) close(fd);
    close(get_fd);
    close(set_fd);
    EXPECT_GT(rounds, 60);
    EXPECT_EQ(slow_gets, 0) << rounds << " rounds";
    EXPECT_EQ(late_sets, 0) << rounds << " rounds";
    EXPECT_TRUE(d.running());
    EXPECT_EQ(d.quit(20s), 0);
}

TEST(Abuse, ReadOnlyStickStopsTheRecordingAndTheLogNamesTheLostLines) {
    Sandbox box;
    harness::prepare_recording_sandbox(box);
    for (const char* dir : {"sim/usb/Vantorel_Data", "sim/usb/Vantorel_Log", "sim/usb/Vantorel_Videos"})
        mkdir(box.path(dir).c_str(), 0755);
    // The stick is made read-only with the immutable attribute, which binds
    // root too; a file system without it cannot run this check.
    mkdir(box.path("sim/probe").c_str(), 0755);
    // Tries the attribute on a scratch folder first, so a file system without it skips the test
    // instead of failing it.
    if (std::system(("chattr +i '" + box.path("sim/probe") + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "the sandbox's file system has no immutable attribute (chattr)";
    std::system(("chattr -i '" + box.path("sim/probe") + "'").c_str());
    // The stick folder and its three subfolders stay immutable until ro leaves scope at the end of
    // the test.
    Immutable ro({box.path("sim/usb"), box.path("sim/usb/Vantorel_Data"), box.path("sim/usb/Vantorel_Log"),
                  box.path("sim/usb/Vantorel_Videos")});
    harness::Receiver rx(box, {"--speed", "20", "--start", "2024-05-01 10:00:00"});
    ASSERT_TRUE(rx.linked());
    Daemon d(box, {}, box.path("sim/bin"));
    ASSERT_TRUE(harness::wait_until([&] { return ports_ready(d); }, 30s));
    // With the stick unwritable, the daemon's log lines are read from this file in the sandbox's
    // home folder.
    const std::string fallback = "home/debian/templogfile";
    ASSERT_TRUE(harness::wait_until([&] { return contains(box.read(fallback), "Successful GPS Odometer parse read"); }, 30s));

    // RCCO 2 starts a recording; the log's Stopped-to-Active transition confirms it.
    ASSERT_TRUE(harness::set_props(R"({"RCCO": 2})"));
    ASSERT_TRUE(harness::wait_until(
        [&] { return contains(box.read(fallback), "from Recording_State_Stopped to Recording_State_Active"); }, 15s));
    // Stopped, with a message; no record counted. (The bound catches a
    // recording that never stops; it does not time the daemon.)
    ASSERT_TRUE(harness::wait_until(
        [&] { return contains(ask(R"("SMSG")"), "Collection Stopped, USB Drive Cannot Be Written"); }, 15s));
    EXPECT_EQ(response_member(ask(R"("SDFW")"), "SDFW"), "0");
    std::this_thread::sleep_for(1s);
    // SDFW is read again a second later to show no record was counted after the stop either.
    EXPECT_EQ(response_member(ask(R"("SDFW")"), "SDFW"), "0");
    const std::string log = box.read(fallback);
    EXPECT_TRUE(contains(log, "log lines could not be written to /home/debian/USB_Storage/Vantorel_Log/logfile"))
        << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    EXPECT_TRUE(contains(log, "Data could not be written to the USB drive"));
    EXPECT_TRUE(contains(log, "not written, no translators started")) << "no translator runs on a file that is not there";
    EXPECT_EQ(d.quit(20s), 0);
}

TEST(Abuse, FloodOfIdenticalWritesBarelyGrowsTheLog) {
    Sandbox box;
    Daemon d(box);
    ASSERT_TRUE(harness::wait_until([&] { return ports_ready(d); }, 30s));
    const std::string dir = box.path("home/debian");
    off_t before = 0, largest = 0;
    log_sizes(dir, "templogfile", &before, &largest);

    int fd = test_support::connect_loopback(55552);
    ASSERT_GE(fd, 0);
    std::string burst;
    // One hundred identical write requests are sent per send_all call.
    for (int i = 0; i < 100; ++i) burst += R"({"setProps": {"RPDC": 1}})";
    size_t sent = 0;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end && send_all(fd, burst)) sent += burst.size();
    close(fd);
    std::this_thread::sleep_for(2s);   // the repeat count and the writer's last cycle

    off_t after = 0;
    log_sizes(dir, "templogfile", &after, &largest);
    EXPECT_GT(sent, 1000000u) << "the flood itself";
    // Over a megabyte is sent, yet the logs may grow by less than one, so repeats must be
    // collapsed rather than logged one by one.
    EXPECT_LT(after - before, 1000000) << "log growth";
    // No single log file may exceed 5 MiB.
    EXPECT_LE(largest, 5 * 1024 * 1024);
    EXPECT_TRUE(contains(box.read("home/debian/templogfile"), "last write request repeated"));
    EXPECT_EQ(d.quit(20s), 0);
}

TEST(Abuse, DelimiterThatBreaksFieldsIsRefusedAndEveryLineKeepsItsFieldCount) {
    Sandbox box;
    harness::prepare_recording_sandbox(box);
    harness::Receiver rx(box, {"--speed", "20", "--start", "2024-05-01 10:00:00"});
    ASSERT_TRUE(rx.linked());
    Daemon d(box, {}, box.path("sim/bin"));
    ASSERT_TRUE(harness::wait_until([&] { return ports_ready(d); }, 30s));
    ASSERT_TRUE(harness::wait_until([&] { return contains(box.log(), "Successful GPS Odometer parse read"); }, 30s));

    ASSERT_TRUE(harness::set_props(R"({"SDUD": "."})"));
    ASSERT_TRUE(harness::wait_until([&] { return contains(box.log(), "set_data_file_delimiter(): refused"); }, 15s));
    // After the refusal the delimiter still reads as the comma it was before.
    EXPECT_EQ(response_member(ask(R"("SDUD")"), "SDUD"), R"(",")");
    // The texts hold the new delimiter and quotes, so the daemon must quote those fields for the
    // line counts below to hold.
    ASSERT_TRUE(harness::set_props(R"({"SDUD": ";", "RDSC": "North; \"old\" lane", "ACL0": "Wet;Dry", "RDSI": 0.02})"));
    ASSERT_TRUE(harness::wait_until([&] { return response_member(ask(R"("SDUD")"), "SDUD") == R"(";")"; }, 15s));
    ASSERT_TRUE(harness::set_props(R"({"RCCO": 2})"));
    std::this_thread::sleep_for(8s);
    ASSERT_TRUE(harness::set_props(R"({"RCCO": 0})"));
    ASSERT_TRUE(harness::wait_until([&] { return contains(box.log(), "Data Recording Stopped"); }, 15s));
    std::this_thread::sleep_for(1s);

    const std::vector<std::string> names = harness::data_file_names(box);
    ASSERT_FALSE(names.empty());
    std::istringstream in(box.read("sim/usb/Vantorel_Data/" + names[0]));
    std::string line;
    size_t header_fields = 0, records = 0;
    bool saw_description = false;
    while (std::getline(in, line)) {
        // The description line has 2 fields: its label and the quoted description, whose ';' sits
        // inside quotes.
        if (line.rfind("Record Description", 0) == 0) {
            saw_description = true;
            EXPECT_EQ(field_count(line, ';'), 2u) << line;
        }
        // The header is the first line with at least 30 fields. Lines before it are skipped, and
        // the continue keeps the header itself out of the record count.
        if (header_fields == 0) {
            if (field_count(line, ';') >= 30) header_fields = field_count(line, ';');
            continue;
        }
        ++records;
        // Every line after the header must have the header's field count.
        EXPECT_EQ(field_count(line, ';'), header_fields) << line;
    }
    EXPECT_TRUE(saw_description);
    EXPECT_EQ(header_fields, 35u);
    EXPECT_GE(records, 3u);
    EXPECT_EQ(d.quit(20s), 0);
}

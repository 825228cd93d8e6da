// The user interface against a stranger on the network, seen from outside:
// the client on 127.0.0.1 keeps its connections and is served in time
// whatever another address (127.0.0.2) does with connections; a small
// request that names a slow action many times holds up no write; a flood
// of distinct write requests cannot wash the log's history away.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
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

constexpr const char* kStranger = "127.0.0.2";

bool ports_ready(Daemon& d) { return contains(d.stdout_text(), "Ports Ready"); }

int stranger_connect(uint16_t port) {
    int fd = test_support::connect_loopback(port, 0, kStranger);
    if (fd >= 0) fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

// Sends on a stranger's connection, reconnecting it when the daemon closed
// it; what comes back is read and dropped.
void stranger_send(int& fd, uint16_t port, const std::string& text) {
    char buf[4096];
    if (fd >= 0) {
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        }
        if (n == 0) {
            close(fd);
            fd = -1;
        }
    }
    if (fd < 0) fd = stranger_connect(port);
    if (fd >= 0 && send(fd, text.data(), text.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN) {
        close(fd);
        fd = -1;
    }
}

// The stranger, until stop: churns 50 connections a second, holds 100
// silent ones, sends a byte a second on 20 more and a valid request every
// 3 s on 20 others, half of each on either JSON port.
struct Stranger {
    std::atomic<int> stop{0};
    std::vector<std::thread> threads;
    std::vector<int> silent;

    Stranger() {
        for (int i = 0; i < 100; ++i) silent.push_back(stranger_connect(i % 2 ? 55552 : 55553));
        threads.emplace_back([this] {
            for (int i = 0; !stop.load(); ++i) {
                int fd = stranger_connect(i % 2 ? 55552 : 55553);
                if (fd >= 0) close(fd);
                std::this_thread::sleep_for(20ms);
            }
        });
        threads.emplace_back([this] {
            std::vector<int> fds(20, -1);
            const std::string slow = R"({"requestProps": ["SNCH"], "x": ")";
            for (size_t i = 0; !stop.load(); ++i) {
                for (size_t k = 0; k < fds.size(); ++k) stranger_send(fds[k], k % 2 ? 55552 : 55553, slow.substr(i % slow.size(), 1));
                for (int t = 0; t < 10 && !stop.load(); ++t) std::this_thread::sleep_for(100ms);
            }
            for (int fd : fds)
                if (fd >= 0) close(fd);
        });
        threads.emplace_back([this] {
            std::vector<int> fds(20, -1);
            for (int round = 0; !stop.load(); ++round) {
                for (size_t k = 0; k < fds.size(); ++k) {
                    if (k % 2) stranger_send(fds[k], 55552, R"({"setProps": {"RPDA": 0}, "from": "stranger"})");
                    else stranger_send(fds[k], 55553, R"({"requestProps": ["SNCH", "SMSG"]})");
                }
                for (int t = 0; t < 30 && !stop.load(); ++t) std::this_thread::sleep_for(100ms);
            }
            for (int fd : fds)
                if (fd >= 0) close(fd);
        });
    }
    ~Stranger() {
        stop.store(1);
        for (auto& t : threads) t.join();
        for (int fd : silent)
            if (fd >= 0) close(fd);
    }
};

// Total bytes of the files in a folder whose names begin with prefix.
off_t total_size(const std::string& dir, const std::string& prefix) {
    off_t total = 0;
    for (const std::string& name : test_support::files_in(dir)) {
        struct stat st;
        if (name.rfind(prefix, 0) == 0 && stat((dir + "/" + name).c_str(), &st) == 0) total += st.st_size;
    }
    return total;
}

// The writes not in the log once they are all there or 5 s have passed,
// one a line.
std::string missing_from_log(const Sandbox& box, const std::vector<std::string>& writes) {
    std::string missing;
    harness::wait_until([&] {
        const std::string log = box.log();
        missing.clear();
        for (const std::string& w : writes)
            if (!contains(log, w)) missing += w + "\n";
        return missing.empty();
    }, 5s);
    return missing;
}

// A thread that runs body(stop) until the object goes (stop set, joined).
struct Background {
    std::atomic<int> stop{0};
    std::thread thread;
    explicit Background(std::function<void(const std::atomic<int>&)> body)
        : thread([this, body = std::move(body)] { body(stop); }) {}
    ~Background() {
        stop.store(1);
        thread.join();
    }
};

}  // namespace

TEST(Stranger, UserInterfaceKeepsItsPortsAndIsServedInTime) {
    Sandbox box;
    Daemon d(box);
    ASSERT_TRUE(harness::wait_until([&] { return ports_ready(d); }, 30s)) << box.log();
    int get_fd = test_support::connect_loopback(55553);
    int set_fd = test_support::connect_loopback(55552);
    ASSERT_GE(get_fd, 0);
    ASSERT_GE(set_fd, 0);
    Stranger stranger;

    // A write a second, a read every 2 s, for 60 s, on the same two
    // connections; each read shows the last write applied.
    std::vector<std::string> writes;
    int slow_reads = 0;
    std::string last;
    const auto end = std::chrono::steady_clock::now() + 60s;
    for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
        const std::string value = std::to_string(i % 3);
        writes.push_back(R"({"setProps": {"RPDC": )" + value + R"(}, "n": )" + std::to_string(i) + "}");
        ASSERT_TRUE(send_all(set_fd, writes.back())) << "write " << i;
        if (i % 2 == 1) {
            const auto t0 = std::chrono::steady_clock::now();
            bool applied = false;
            while (!applied && std::chrono::steady_clock::now() - t0 < 1s) {
                ASSERT_TRUE(send_all(get_fd, R"({"requestProps": ["RPDC"]})"));
                const std::string reply = read_reply(get_fd, 5s);
                ASSERT_FALSE(reply.empty()) << "read after write " << i;
                applied = response_member(reply, "RPDC") == value;
            }
            if (!applied) ++slow_reads;
        }
        std::this_thread::sleep_for(1s);
    }
    EXPECT_EQ(slow_reads, 0) << writes.size() << " writes";
    // Every write of the client is in the log.
    EXPECT_EQ(missing_from_log(box, writes), "");
    close(get_fd);
    close(set_fd);
    EXPECT_TRUE(d.running());
}

namespace {

// Strangers on 40 addresses (127.0.1.1 to 127.0.1.40), until stop: each
// holds 4 connections a port, the bound of an address, and asks on each
// once a second (a distinct write on the set port, a read on the get port);
// each also connects once more a second to either port and writes at once
// (refused at the bound, or taking the place of one it lost).
struct StrangersOnFortyAddresses {
    std::atomic<int> writes{0};
    // Last: it stops before the count goes.
    Background thread{[this](const std::atomic<int>& stop) {
        std::vector<std::string> addresses;
        for (int a = 1; a <= 40; ++a) addresses.push_back("127.0.1." + std::to_string(a));
        std::vector<int> fds(addresses.size() * 8, -1);
        for (int round = 0; !stop.load(); ++round) {
            const auto next = std::chrono::steady_clock::now() + 1s;
            for (size_t k = 0; k < fds.size() && !stop.load(); ++k) {
                const std::string& address = addresses[k / 8];
                const bool set = k % 2 == 1;
                int& fd = fds[k];
                char buf[4096];
                if (fd >= 0) {
                    ssize_t n;
                    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
                    }
                    if (n == 0 || (n < 0 && errno != EAGAIN)) {
                        close(fd);
                        fd = -1;
                    }
                }
                if (fd < 0) {
                    fd = test_support::connect_loopback(set ? 55552 : 55553, 0, address.c_str());
                    if (fd >= 0) fcntl(fd, F_SETFL, O_NONBLOCK);
                }
                const std::string text = set ? R"({"setProps": {"RPDA": 0}, "s": ")" + address + "/" +
                                                   std::to_string(k) + "/" + std::to_string(round) + "\"}"
                                             : R"({"requestProps": ["SNCH", "RPDA"]})";
                if (fd >= 0 && send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size()) && set)
                    ++writes;
                if (k % 8 == 7) {
                    // One more connection of the address, which writes at once.
                    int extra = test_support::connect_loopback(round % 2 ? 55552 : 55553, 0, address.c_str());
                    if (extra >= 0) {
                        send(extra, text.data(), text.size(), MSG_NOSIGNAL);
                        close(extra);
                    }
                }
            }
            std::this_thread::sleep_until(next);
        }
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }};
};

// True when the daemon closed the connection (nothing else comes on it
// unasked).
bool closed_by_peer(int fd) {
    char c;
    const ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN);
}

}  // namespace

// A user interface that holds two connections a port, beside strangers on
// 40 addresses that ask on every connection they can hold: its every read
// is answered, its every write applied and in the log, and none of its
// connections is closed.
TEST(Stranger, UserInterfaceBesideStrangersOnFortyAddresses) {
    Sandbox box;
    Daemon d(box);
    ASSERT_TRUE(harness::wait_until([&] { return ports_ready(d); }, 30s)) << box.log();
    int get_fds[2], set_fds[2];
    for (int i = 0; i < 2; ++i) {
        get_fds[i] = test_support::connect_loopback(55553);
        set_fds[i] = test_support::connect_loopback(55552);
        ASSERT_GE(get_fds[i], 0);
        ASSERT_GE(set_fds[i], 0);
        ASSERT_TRUE(send_all(get_fds[i], R"({"requestProps": ["RPDC"]})"));
        ASSERT_FALSE(read_reply(get_fds[i], 5s).empty());
    }
    StrangersOnFortyAddresses strangers;
    ASSERT_TRUE(harness::wait_until([&] { return strangers.writes.load() > 500; }, 30s)) << "the strangers are in";

    // A write and a read a second for 30 s, on alternate connections.
    std::vector<std::string> writes;
    int unanswered = 0, not_applied = 0;
    const auto end = std::chrono::steady_clock::now() + 30s;
    for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
        const auto next = std::chrono::steady_clock::now() + 1s;
        const std::string value = std::to_string(i % 3);
        writes.push_back(R"({"setProps": {"RPDC": )" + value + R"(}, "ui": )" + std::to_string(i) + "}");
        ASSERT_TRUE(send_all(set_fds[i % 2], writes.back())) << "write " << i;
        bool applied = false;
        for (int tries = 0; tries < 10 && !applied; ++tries) {
            ASSERT_TRUE(send_all(get_fds[i % 2], R"({"requestProps": ["RPDC"]})")) << "read " << i;
            const std::string reply = read_reply(get_fds[i % 2], 5s);
            if (reply.empty()) {
                ++unanswered;
                break;
            }
            applied = response_member(reply, "RPDC") == value;
            if (!applied) std::this_thread::sleep_for(100ms);
        }
        if (!applied) ++not_applied;
        std::this_thread::sleep_until(next);
    }
    EXPECT_EQ(unanswered, 0) << writes.size() << " rounds";
    EXPECT_EQ(not_applied, 0) << writes.size() << " rounds";
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(closed_by_peer(get_fds[i])) << "get connection " << i;
        EXPECT_FALSE(closed_by_peer(set_fds[i])) << "set connection " << i;
    }
    EXPECT_EQ(missing_from_log(box, writes), "");
    for (int i = 0; i < 2; ++i) {
        close(get_fds[i]);
        close(set_fds[i]);
    }
    EXPECT_TRUE(d.running());
}

// The client writes RPDC and reads it back until it shows the value: true
// when it did within 1 s of the write.
bool write_applied_within_1s(int set_fd, int get_fd, const char* value) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!send_all(set_fd, std::string(R"({"setProps": {"RPDC": )") + value + "}}")) return false;
    while (std::chrono::steady_clock::now() - t0 < 1s) {
        if (!send_all(get_fd, R"({"requestProps": ["RPDC"]})")) return false;
        if (response_member(read_reply(get_fd, 5s), "RPDC") == value) return true;
    }
    return false;
}

TEST(Stranger, ManyNamesOfASlowActionHoldUpNoWrite) {
    Sandbox box;
    Daemon d(box);
    ASSERT_TRUE(harness::wait_until([&] { return ports_ready(d); }, 30s)) << box.log();
    int set_fd = test_support::connect_loopback(55552);
    int get_fd = test_support::connect_loopback(55553);
    ASSERT_GE(set_fd, 0);
    ASSERT_GE(get_fd, 0);
    // Forty keys that all name the receiver's set-up.
    std::string grst = R"({"setProps": {)";
    for (int i = 0; i < 40; ++i) grst += (i ? ", " : "") + std::string("\"GRST") + std::to_string(i) + "\": 1";
    grst += "}}";
    {
        int fd = test_support::connect_loopback(55552, 0, kStranger);
        ASSERT_TRUE(send_all(fd, grst));
        close(fd);
    }
    ASSERT_TRUE(harness::wait_until([&] { return contains(box.log(), "lib_set_value() match GPS_RESTART_KEY"); }, 5s));
    // The client's writes are applied at once, and the first of its address
    // is in the log though the stranger's lines used up the shared budget.
    for (const char* value : {"2", "1"}) {
        EXPECT_TRUE(write_applied_within_1s(set_fd, get_fd, value)) << "RPDC " << value;
        const std::string line = std::string(R"({"setProps": {"RPDC": )") + value + "}}";
        EXPECT_TRUE(harness::wait_until([&] { return contains(box.log(), line); }, 1500ms)) << line;
    }
    // Every name is applied as a member of its own; that they ask the GPS
    // thread for one set-up is a unit test's (this sandbox has no receiver,
    // so its thread retries the set-up on its own anyway).
    close(set_fd);
    close(get_fd);
    EXPECT_EQ(d.quit(30s), 0);
}

namespace {

// Strangers on 40 addresses (127.0.5.1 to 127.0.5.40), until stop: each
// holds a connection to the set port and writes on it every 50 ms, far
// beyond its share of the log.
void write_from_forty_addresses(const std::atomic<int>& stop) {
    std::vector<int> fds;
    for (int a = 1; a <= 40; ++a)
        fds.push_back(test_support::connect_loopback(55552, 0, ("127.0.5." + std::to_string(a)).c_str()));
    for (int round = 0; !stop.load(); ++round) {
        const auto next = std::chrono::steady_clock::now() + 50ms;
        for (size_t k = 0; k < fds.size(); ++k) {
            const std::string text =
                R"({"setProps": {"RPDA": 0}, "w": ")" + std::to_string(k) + "/" + std::to_string(round) + "\"}";
            if (fds[k] >= 0) send(fds[k], text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        std::this_thread::sleep_until(next);
    }
    for (int fd : fds)
        if (fd >= 0) close(fd);
}

}  // namespace

// Beside 40 addresses that write every 50 ms, the first write of each of
// six new addresses, one after another, is in the log: a new address's
// line falls under its own share, not the shared budget the others used up.
TEST(Stranger, FirstWritesOfNewAddressesAreLoggedBesideBusyOnes) {
    Sandbox box;
    Daemon d(box);
    ASSERT_TRUE(harness::wait_until([&] { return ports_ready(d); }, 30s)) << box.log();
    Background writers(write_from_forty_addresses);
    ASSERT_TRUE(harness::wait_until([&] { return contains(box.log(), "log lines of network clients left out"); }, 30s));
    std::vector<std::string> writes;
    for (int k = 1; k <= 6; ++k) {
        const std::string address = "127.0.6." + std::to_string(k);
        writes.push_back(R"({"setProps": {"RPDC": 0}, "newcomer": ")" + address + "\"}");
        const int fd = test_support::connect_loopback(55552, 0, address.c_str());
        ASSERT_TRUE(send_all(fd, writes.back())) << address;
        close(fd);
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_EQ(missing_from_log(box, writes), "");
    EXPECT_TRUE(d.running());
}

// The motors' homing, the flatness measurement and a firmware update, each
// asked under several names, run on their own threads, once each.
TEST(Stranger, LongActionsHoldUpNoWrite) {
    Sandbox box;
    ASSERT_TRUE(harness::stage_firmware_package(box, "fw", "firmware fw\n"));
    Daemon d(box);
    ASSERT_TRUE(harness::wait_until([&] { return ports_ready(d); }, 30s)) << box.log();
    ASSERT_TRUE(harness::wait_until([&] { return contains(box.log(), "General Leveling Thread Started"); }, 30s));
    ASSERT_TRUE(harness::set_props(R"({"SCFL": 0})"));
    ASSERT_TRUE(harness::wait_until([&] { return harness::get_value("SCFL") == "0"; }, 5s));
    int set_fd = test_support::connect_loopback(55552);
    int get_fd = test_support::connect_loopback(55553);
    ASSERT_GE(set_fd, 0);
    ASSERT_GE(get_fd, 0);
    const std::string slow = R"({"setProps": {"SMOE": 1, "SMOE1": 1, "SMOE_2": 1, "SCFL": 2, "SCFL1": 2, "SFWU": "fw", "SFWU1": "fw"}})";
    {
        int fd = test_support::connect_loopback(55552, 0, kStranger);
        ASSERT_TRUE(send_all(fd, slow));
        close(fd);
    }
    ASSERT_TRUE(harness::wait_until([&] { return contains(box.log(), slow); }, 5s));
    for (const char* value : {"2", "1"}) EXPECT_TRUE(write_applied_within_1s(set_fd, get_fd, value)) << "RPDC " << value;
    close(set_fd);
    close(get_fd);

    // In the order asked: the homing, the measurement once it has ended,
    // then the update.
    EXPECT_TRUE(harness::wait_until([&] {
        const std::string log = box.log();
        return contains(log, "Motors Homed") || contains(log, "Motor Home Error") || contains(log, "Voltage too low");
    }, 40s)) << box.log();
    EXPECT_TRUE(harness::wait_until([&] { return harness::get_value("SCFL") == "1"; }, 10s));
    EXPECT_TRUE(harness::wait_until([&] { return contains(box.log(), "Firmware Update OK on next boot"); }, 15s)) << box.log();
    EXPECT_EQ(box.read("home/debian/Firmware_Update/update.bin"), "firmware fw\n");
    const std::string log = box.log();
    EXPECT_EQ(test_support::count_of(log, "Setting Up Firmware Update to fw"), 1u);
    EXPECT_EQ(test_support::count_of(log, "Starting to Home Motors"), 1u) << log;
    EXPECT_EQ(d.quit(30s), 0);
}

// A stranger asks a calibration and sends far more members of a setting it
// reads than any address may hold: the user interface's writes of a
// description, which no action reads, each read back within a second, and
// the standard it writes during the run is applied when the run ends.
TEST(Stranger, HeldMembersOfAnotherAddressRefuseNoWriteOfTheUser) {
    Sandbox box;
    Daemon d(box);
    ASSERT_TRUE(harness::wait_until([&] { return ports_ready(d); }, 30s)) << box.log();
    const int stranger = test_support::connect_loopback(55552, 0, kStranger);
    ASSERT_GE(stranger, 0);
    ASSERT_TRUE(send_all(stranger, R"({"setProps": {"SCFP": 1}})"));
    ASSERT_TRUE(harness::wait_until([] { return harness::get_value("RYAR") == "1000.0"; }, 10s)) << "the calibration runs";
    const auto begun = std::chrono::steady_clock::now();
    // 16,385 members within a second, in pages of 2,000 down to 1.
    int n = 0;
    for (const auto& [count, size] : {std::pair{8, 2000}, {3, 100}, {8, 10}, {5, 1}})
        for (int r = 0; r < count; ++r) {
            std::string page = R"({"setProps": {)";
            for (int i = 0; i < size; ++i, ++n) page += (i ? ", " : "") + std::string(R"("RYAR)") + std::to_string(n) + R"(": 3000)";
            ASSERT_TRUE(send_all(stranger, page + "}}"));
        }
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
    const int set_fd = test_support::connect_loopback(55552);
    const int get_fd = test_support::connect_loopback(55553);
    ASSERT_GE(set_fd, 0);
    ASSERT_GE(get_fd, 0);
    std::string late;
    for (int k = 0; k < 10; ++k) {
        const auto next = std::chrono::steady_clock::now() + 500ms;
        const std::string value = "\"ui-" + std::to_string(k) + "\"";
        ASSERT_TRUE(send_all(set_fd, R"({"setProps": {"RDSC": )" + value + "}}"));
        bool read = false;
        while (!read && std::chrono::steady_clock::now() < next + 500ms) {
            ASSERT_TRUE(send_all(get_fd, R"({"requestProps": ["RDSC"]})"));
            read = response_member(read_reply(get_fd, 5s), "RDSC") == value;
        }
        if (!read) late += value + " ";
        std::this_thread::sleep_until(next);
    }
    EXPECT_EQ(late, "") << "writes not read back within a second";
    ASSERT_TRUE(send_all(set_fd, R"({"setProps": {"SCSV": 777}})"));
    EXPECT_EQ(harness::get_value("RYAR"), "1000.0") << "the calibration ended before the standard was asked";
    EXPECT_TRUE(harness::wait_until([] { return harness::get_value("SCSV") == "777.0"; }, 30s)) << box.log();
    EXPECT_NE(harness::get_value("SCPF"), "0") << "the standard applied before the calibration ended";
    EXPECT_TRUE(contains(box.log(), "would pass its share, nothing changed")) << box.log();
    close(stranger);
    close(set_fd);
    close(get_fd);
    EXPECT_EQ(d.quit(30s), 0);
}

TEST(Stranger, FloodOfDistinctWritesKeepsTheLogsHistory) {
    Sandbox box;
    harness::prepare_recording_sandbox(box);
    harness::Receiver rx(box, {"--speed", "20"});
    ASSERT_TRUE(rx.linked());
    Daemon d(box, {}, box.path("sim/bin"));
    ASSERT_TRUE(harness::wait_until([&] { return ports_ready(d); }, 30s)) << box.log();
    const std::string state_line = "from Recording_State_Stopped to Recording_State_Active";
    const std::string logfile = "sim/usb/Vantorel_Log/logfile";
    // The receiver's set-up takes its real time, longer on a busy machine.
    ASSERT_TRUE(harness::wait_until([&] { return box.exists(logfile) && contains(box.read(logfile), "Successful GPS Odometer parse read"); }, 90s))
        << box.log();
    ASSERT_TRUE(harness::set_props(R"({"RCCO": 2})"));
    ASSERT_TRUE(harness::wait_until([&] { return contains(box.read(logfile), state_line); }, 10s)) << box.log();
    const std::string dir = box.path("sim/usb/Vantorel_Log");
    const off_t before = total_size(dir, "logfile");

    int fd = test_support::connect_loopback(55552, 0, kStranger);
    ASSERT_GE(fd, 0);
    size_t sent = 0;
    const auto end = std::chrono::steady_clock::now() + 60s;
    for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
        std::string burst;
        for (int k = 0; k < 50; ++k)
            burst += R"({"setProps": {"RPDC": 0}, "n": )" + std::to_string(i * 50 + k) + R"(, "pad": ")" + std::string(300, 'p') + "\"}";
        if (!send_all(fd, burst)) break;
        sent += burst.size();
    }
    close(fd);
    ASSERT_TRUE(harness::wait_until([&] { return contains(box.read(logfile), "log lines of network clients left out"); }, 5s));
    std::this_thread::sleep_for(1500ms);   // the last summary and the writer's cycle

    EXPECT_GT(sent, 5000000u) << "the flood itself";
    EXPECT_LT(total_size(dir, "logfile") - before, 1000000) << "log growth";
    EXPECT_TRUE(contains(box.read(logfile), state_line)) << "the recording's start is still in the log";
    EXPECT_EQ(d.quit(30s), 0);
}

// The diagnostic ports seen from outside: the debug console and the
// settings tables, the debug output, the status page and status log on the
// stick, the colour coordinates, and clients that misbehave.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <jansson.h>

#include "harness.h"
#include "remote/settings_table_keys.h"
#include "test_support.h"

using namespace std::chrono_literals;
using harness::Daemon;
using harness::Sandbox;
using test_support::contains;
using test_support::split;

namespace {

struct Conn {
    int fd = -1;
    explicit Conn(uint16_t port, int receive_buffer = 0) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        struct sockaddr_in a = harness::loopback(port);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~Conn() {
        if (fd >= 0) close(fd);
    }
    bool send(const std::string& text) const {
        return fd >= 0 && ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // Reads until `until` has arrived (or the time-out); returns what came.
    std::string read_until(const std::string& until, std::chrono::milliseconds timeout) const {
        std::string out;
        auto end = std::chrono::steady_clock::now() + timeout;
        while (fd >= 0 && (until.empty() || out.find(until) == std::string::npos)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            struct pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[65536];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
};

// One console line and its reply (up to "\n\r").
std::string console(const Conn& c, const std::string& line) {
    c.send(line);
    return c.read_until("\n\r", 15s);
}

// A console write: no reply; the console takes one line per read, so the
// next line waits a little.
void console_write(const Conn& c, const std::string& line) {
    c.send(line);
    std::this_thread::sleep_for(150ms);
}

json_t* get_json(const std::string& keys) {
    Conn c(55553);
    c.send("{\"requestProps\": [" + keys + "]}");
    std::string reply = c.read_until(std::string(1, '\0'), 15s);
    if (!reply.empty() && reply.back() == '\0') reply.pop_back();
    return json_loads(reply.c_str(), 0, nullptr);
}

std::vector<std::string> sget_keys() {
    json_t* j = get_json("\"SGET\"");
    std::vector<std::string> out;
    size_t i;
    json_t* e;
    json_array_foreach(json_object_get(json_object_get(j, "responseProps"), "SGET"), i, e)
        out.push_back(json_string_value(json_object_get(e, "key")));
    json_decref(j);
    return out;
}

bool logged(const Sandbox& box, const std::string& text) { return contains(box.log(), text); }

bool ports_up(const Sandbox& box) {
    return logged(box, "Success on binding to debug socket, port 55555") &&
           logged(box, "Success on binding to get_message TCP socket, port 55553") &&
           logged(box, "Success on binding to status socket, port 44444") &&
           logged(box, "Success on binding to debug output socket, port 44449");
}

}  // namespace

TEST(DiagnosticPorts, ConsoleSettingsTablesAndDebugOutput) {
    Sandbox box;
    {
        Daemon d(box);
        ASSERT_TRUE(harness::wait_until([&] { return ports_up(box); }, 20s)) << box.log();
        Conn con(55555);
        EXPECT_EQ(console(con, "SNCH?\r\n"), "{\"responseProps\": {\"SNCH\": 1}}\n\r");
        EXPECT_EQ(console(con, "\x1b[A\r\n"), "{\"responseProps\": {\"SNCH\": 1}}\n\r");
        // Ignored lines answer nothing.
        con.send("SNCH?\n");
        EXPECT_EQ(con.read_until("\n\r", 400ms), "");

        // The engineering table of a mono unit: 47 entries, reals with their decimals.
        EXPECT_EQ(sget_keys(), settings_keys::engineering_order(1));
        json_t* j = get_json("\"SGET\", \"SGUT\"");
        json_t* props = json_object_get(j, "responseProps");
        EXPECT_EQ(json_array_size(json_object_get(props, "SGET")), 47u);
        size_t i;
        json_t* e;
        int reals_seen = 0;
        json_array_foreach(json_object_get(props, "SGET"), i, e) {
            const std::string key = json_string_value(json_object_get(e, "key"));
            if (key == "SCL0" || key == "SCPP") {
                EXPECT_EQ(json_real_value(json_object_get(e, "decimals")), key == "SCPP" ? 2.0 : 5.0) << key;
                ++reals_seen;
            }
        }
        EXPECT_EQ(reals_seen, 2);
        std::vector<std::string> groups;
        json_array_foreach(json_object_get(props, "SGUT"), i, e) groups.push_back(json_string_value(json_object_get(e, "key")));
        EXPECT_EQ(groups, (std::vector<std::string>{"idRetroGroup", "idRoadGroup", "idVideoGroup", "idSystemGroup"}));
        json_decref(j);

        // Units: RMIS in inches once English units are set from the console.
        console_write(con, "SUNT 1\r\n");
        const std::string sgut = console(con, "SGUT?\r\n");
        ASSERT_GE(sgut.size(), 2u);
        json_t* t = json_loadb(sgut.data(), sgut.size() - 2, 0, nullptr);
        ASSERT_NE(t, nullptr) << sgut.substr(0, 200);
        json_t* rmis = nullptr;
        json_array_foreach(json_object_get(json_array_get(json_object_get(json_object_get(t, "responseProps"), "SGUT"), 0), "members"), i, e)
            if (json_is_string(json_object_get(e, "key")) && std::string(json_string_value(json_object_get(e, "key"))) == "RMIS") {
                rmis = e;
            }
        ASSERT_NE(rmis, nullptr);
        EXPECT_DOUBLE_EQ(json_real_value(json_object_get(rmis, "max")), 39.3701);
        EXPECT_STREQ(json_string_value(json_object_get(rmis, "description")), "Minimum Stripewidth(inch)");
        json_decref(t);

        // The debug output: the screen-clear sequence (a bound that catches
        // a hang, wide for a loaded machine).
        Conn out(44449);
        EXPECT_EQ(out.read_until("\x1b[0;0H", 15s), "\x1b[2J\x1b[0;0H");
        // A setting changed on the console reports itself on the debug output
        // (a text value is typed as JSON text, with its quotes).
        console_write(con, "GSFN \"abc\"\r\n");
        EXPECT_TRUE(contains(out.read_until("GPS Simulation File Set to abc", 15s), "GPS Simulation File Set to abc"));

        // A write from the console is logged like the set port's.
        console_write(con, "SNCH 3\r\n");
        EXPECT_EQ(console(con, "SNCH?\r\n"), "{\"responseProps\": {\"SNCH\": 3}}\n\r");
        EXPECT_TRUE(harness::wait_until([&] { return logged(box, "{\"setProps\":{\"SNCH\": 3}}"); }, 15s));
        EXPECT_EQ(d.quit(20s), 0);
    }
    // After a restart, the three-channel table; the largest request stays valid JSON.
    Daemon d(box);
    ASSERT_TRUE(harness::wait_until([&] { return ports_up(box) && sget_keys().size() > 0; }, 20s));
    EXPECT_EQ(sget_keys(), settings_keys::engineering_order(3));
    json_t* all = get_json("\"SGET\", \"SGUT\", \"RTHR\", \"SMSG\", \"SGEL\", \"SGSL\", \"SGHL\", \"SGUL\", \"RGXV\"");
    ASSERT_NE(all, nullptr);
    EXPECT_TRUE(json_is_array(json_object_get(json_object_get(all, "responseProps"), "SGET")));
    json_decref(all);

    // The client's views of the console and the status page.
    const std::string client = std::string(VANTOREL_BINARY_DIR) + "/vantorel-client";
    EXPECT_EQ(test_support::run_output(client + " console 'SSUR 4' 'SSUR?' 'SNCH?'"),
              "{\"responseProps\": {\"SSUR\": 4}}\n{\"responseProps\": {\"SNCH\": 3}}\n");
    EXPECT_TRUE(contains(test_support::run_output(client + " -t 2.5 status"), "SSA0,SSA1,SSA2 = "));
    EXPECT_EQ(d.quit(20s), 0);
}

TEST(DiagnosticPorts, StatusPageStatusLogAndColourCoordinates) {
    Sandbox box;
    harness::prepare_recording_sandbox(box);
    harness::Receiver rx(box, {"--speed", "20"});
    ASSERT_TRUE(rx.linked());
    Daemon d(box, {}, box.path("sim/bin"));
    ASSERT_TRUE(harness::wait_until([&] { return ports_up(box); }, 20s)) << box.log();
    {
        Conn con(55555);
        console_write(con, "SSUR 300\r\n");
        EXPECT_EQ(console(con, "SSUR?\r\n"), "{\"responseProps\": {\"SSUR\": 300}}\n\r");
    }

    // Status page: a page a second, its lines as laid out, with live values.
    Conn status(44444);
    // Up to the fifth cursor-home, and the pages before it (bounded wide for
    // a loaded machine): the first page and the last lie two pages apart, so
    // the whole-second uptime has moved on whatever the phase of its tick.
    std::string text;
    for (auto end = std::chrono::steady_clock::now() + 15s;
         test_support::count_of(text, "\x1b[0;0H") < 5 && std::chrono::steady_clock::now() < end;)
        text += status.read_until("", 200ms);
    if (test_support::count_of(text, "\x1b[0;0H") == 5) text.erase(text.rfind("\x1b[0;0H"));
    std::vector<std::string> pages;
    for (size_t at = 0; (at = text.find("\x1b[0;0H", at)) != std::string::npos; at += 6) pages.push_back(text.substr(at + 6, text.find("\x1b[0;0H", at + 6) - at - 6));
    ASSERT_GE(pages.size(), 4u) << text;   // the cursor-home of the accept, then a page a second
    const std::regex uptime(R"(GDAT,GTIM      = \d{4}-\d\d-\d\d \d\d:\d\d:\d\d +\(Program Uptime = (\d+) seconds\)\r\n)");
    const std::regex samples(R"(SSA0,SSA1,SSA2 = (\d{8}) \d{8} \d{8} \(PRU0 Samples\)\r\n)");
    std::smatch m1, m2, s;
    ASSERT_TRUE(std::regex_search(pages[1], m1, uptime)) << pages[1];
    ASSERT_TRUE(std::regex_search(pages.back(), m2, uptime)) << pages.back();
    EXPECT_GT(std::stoi(m2[1]), std::stoi(m1[1]));
    ASSERT_TRUE(std::regex_search(pages.back(), s, samples)) << pages.back();
    EXPECT_GT(std::stoi(s[1]), 0);   // the simulated scans' sample count
    // The head's lines are there with their owners' values.
    for (const char* head_line : {R"(Heights        = [-0-9.]{8,} [-0-9.]{8,} +\(Sensor Heights\(mm\), F and R\)\r\n)",
                                  R"(Limit Switches = [01]{4} +\(F Upper, F Lower, R Upper, R Lower\)\r\n)",
                                  R"(SLP0,SLP1,SLP2 = ([-0-9.]{8,} ){3}\(System Laser Power, %s\)\r\n)",
                                  R"(SCU0,SCU1,SCU2 = ([-0-9.]{8,} ){3}\(Scanner Actual Amplitude\)\r\n)"})
        EXPECT_TRUE(std::regex_search(pages.back(), std::regex(head_line))) << head_line << "\n" << pages.back();

    // Status log on the stick: the header, then rows of 56 fields at 5 a second.
    const std::string file = "sim/usb/Vantorel_Log/status";
    auto rows = [&] { return split(box.exists(file) ? box.read(file) : "", '\n'); };
    ASSERT_TRUE(harness::wait_until([&] { return rows().size() >= 8; }, 130s)) << box.log();
    const auto before = rows();
    std::this_thread::sleep_for(2s);
    const auto later = rows();
    EXPECT_GE(later.size() - before.size(), 6u);
    EXPECT_LE(later.size() - before.size(), 14u);
    EXPECT_EQ(split(later[0])[0], "Date");
    for (size_t i = 0; i + 1 < later.size(); ++i) EXPECT_EQ(split(later[i]).size(), 56u) << later[i];
    // Every column of a row holds a value, the head's ones included.
    for (const std::string& field : split(later[later.size() - 2])) EXPECT_FALSE(field.empty()) << later[later.size() - 2];

    // Pull the stick and put it back: every row already written stays, and
    // the file still has one header.
    rename(box.path("sim/usb").c_str(), box.path("sim/usb.out").c_str());
    std::this_thread::sleep_for(2s);
    rename(box.path("sim/usb.out").c_str(), box.path("sim/usb").c_str());
    const size_t pulled = rows().size();
    ASSERT_TRUE(harness::wait_until([&] { return rows().size() > pulled + 5; }, 20s)) << box.log();
    const auto after = rows();
    for (size_t i = 0; i + 1 < later.size(); ++i) EXPECT_EQ(after[i], later[i]) << i;
    EXPECT_EQ(test_support::count_of(box.read(file), "Date,Time"), 1u);

    // A second status terminal waits while the first one reads.
    {
        Conn other(44444);
        EXPECT_EQ(other.read_until("SSA0", 1500ms), "");
        EXPECT_TRUE(contains(status.read_until("SSA0,SSA1,SSA2", 15s), "SSA0,SSA1,SSA2"));
    }

    // Colour coordinates: a page with the panel lines or the error line; a
    // second client neither gets pages nor takes the port.
    {
        Conn colour(44445);
        const std::string c = colour.read_until("Panel_17", 30s);
        EXPECT_EQ(c.substr(0, 10), "\x1b[2J\x1b[0;0H");
        EXPECT_EQ(test_support::count_of(c, "Panel_"), 18u) << c;
        EXPECT_TRUE(std::regex_search(c, std::regex(R"(Panel_00,\d{5},\d{5},\d{5}\r\n)"))) << c;
        Conn second(44445);
        EXPECT_TRUE(contains(colour.read_until("Panel_17", 30s), "Panel_17"));
        EXPECT_EQ(second.read_until("Panel_", 1s), "");
        EXPECT_FALSE(logged(box, "Color Coord Port Closed"));
    }
    // Its one client has gone: the port is closed until the next start.
    EXPECT_TRUE(harness::wait_until([&] { return logged(box, "Color Coord Port Closed"); }, 15s));
    Conn late(44445);
    EXPECT_EQ(late.read_until("Panel_", 6s), "");
    EXPECT_EQ(d.quit(20s), 0);
    EXPECT_TRUE(logged(box, "Color Coord Thread Stopped"));
}

TEST(DiagnosticPorts, PortsSurviveManyClientsSlowReadersAndGarbage) {
    Sandbox box;
    Daemon d(box);
    ASSERT_TRUE(harness::wait_until([&] { return ports_up(box); }, 20s)) << box.log();
    for (int i = 0; i < 200; ++i)
        for (uint16_t port : {55555, 44449, 44444}) {
            Conn c(port);
            if (i % 3 == 0) c.send(std::string(2000, static_cast<char>(i)));
        }
    {
        Conn con(55555);
        con.send(std::string(3000, 'A') + "\r\n");
        con.send(std::string("\x1b[A\x1b[A") + '\0' + "\xff?\r\n");
        con.read_until("", 500ms);   // whatever the garbage got (a line with a '?' gets a reply)
        EXPECT_EQ(console(con, "SNCH?\r\n"), "{\"responseProps\": {\"SNCH\": 1}}\n\r");
    }
    // A console client that sends a byte a second but never a whole line
    // gives way to a waiting one within 5 s of its last line.
    {
        Conn dribbling(55555);
        EXPECT_EQ(console(dribbling, "SNCH?\r\n"), "{\"responseProps\": {\"SNCH\": 1}}\n\r");
        Conn next(55555);
        next.send("SNCH?\r\n");
        std::string got;
        for (int i = 0; i < 10 && got.empty(); ++i) {
            dribbling.send("x");
            got = next.read_until("\n\r", 1s);
        }
        EXPECT_EQ(got, "{\"responseProps\": {\"SNCH\": 1}}\n\r");
    }

    // A status client that stops reading is dropped; the next one gets pages.
    Conn slow(44444, 1024);
    std::this_thread::sleep_for(300ms);
    Conn reader(44444);
    EXPECT_TRUE(contains(reader.read_until("SSA0,SSA1,SSA2", 15s), "SSA0,SSA1,SSA2"));
    EXPECT_TRUE(logged(box, "Status Socket Closed"));

    // The debug output keeps its client while another waits, and takes the
    // next one after it went.
    {
        Conn first(44449);
        EXPECT_EQ(first.read_until("\x1b[0;0H", 15s), "\x1b[2J\x1b[0;0H");
        Conn waiting(44449);
        EXPECT_EQ(waiting.read_until("\x1b[0;0H", 2s), "");
    }
    Conn out(44449);
    EXPECT_EQ(out.read_until("\x1b[0;0H", 15s), "\x1b[2J\x1b[0;0H");

    EXPECT_EQ(d.quit(15s), 0);
    const std::string log = box.log();
    EXPECT_TRUE(contains(log, "Debug Output Thread Stopped")) << log;
    EXPECT_TRUE(contains(log, "Status Thread Stopped")) << log;
    EXPECT_LE(test_support::count_of(log, "ERROR on accept"), 1u);
}

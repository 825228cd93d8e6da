// build/vantorel-client as an operator meets it: its usage, a daemon that
// cannot be reached, a text given for a key that takes a number (the
// daemon would take it as 0), and what became of a write, taken, refused or
// not known, for each way a write can fail. Its plot-stream values are read
// in the run.sh test, on a measured road.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <jansson.h>

#include "harness.h"
#include "test_support.h"

using namespace std::chrono_literals;
using test_support::contains;

namespace {

std::string client() { return std::string(VANTOREL_BINARY_DIR) + "/vantorel-client"; }

struct ClientRun {
    int status;
    std::string out, err;
};

// Runs the client with `args`; its exit status, standard output and error.
ClientRun run_client(const harness::Sandbox& box, const std::string& args) {
    const std::string err = box.path("client.err");
    const std::string out =
        test_support::run_output(client() + " " + args + " 2>" + err + "; echo \"status $?\"");
    const size_t at = out.rfind("status ");
    return {at == std::string::npos ? -1 : std::stoi(out.substr(at + 7)), out.substr(0, at), box.read("client.err")};
}

}  // namespace

TEST(Client, HelpAndADaemonThatCannotBeReached) {
    harness::Sandbox box;   // no daemon runs in this test's network
    const ClientRun help = run_client(box, "--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(contains(help.out, "usage: vantorel-client [-h HOST]")) << help.out;
    EXPECT_TRUE(contains(help.out, "-h HOST     the daemon's host")) << help.out;
    EXPECT_EQ(help.err, "");

    // Each request names the address it could not reach and why, and fails;
    // -h still names the host.
    const struct {
        const char* args;
        const char* address;
    } cases[] = {
        {"get SNCH", "127.0.0.1:55553"},
        {"raw '{\"requestProps\": [\"SNCH\"]}'", "127.0.0.1:55553"},
        {"set RDSF=route7", "127.0.0.1:55552"},
        {"-t 2 watch", "127.0.0.1:55554"},
        {"console 'SLAL?'", "127.0.0.1:55555"},
        {"-t 1 status", "127.0.0.1:44444"},
        {"-t 1 debug", "127.0.0.1:44449"},
        {"-h 127.0.0.2 get SNCH", "127.0.0.2:55553"},
    };
    for (const auto& c : cases) {
        const ClientRun r = run_client(box, c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
        EXPECT_EQ(r.err, std::string("vantorel-client: cannot reach the daemon at ") + c.address +
                             ": Connection refused\n")
            << c.args;
    }
}

TEST(Client, TextForANumberIsNotSentUnlessForced) {
    harness::Sandbox box;
    harness::prepare_recording_sandbox(box);
    box.write("home/debian/config_files/hardware_settings.txt", "SNCH 3\n");
    harness::Daemon d(box);
    ASSERT_TRUE(harness::wait_until([&] { return contains(d.stdout_text(), "Ports Ready"); }, 30s));
    ASSERT_EQ(harness::get_value("SNCH"), "3");

    // SNCH takes a number: "abc" and "\"2\"" read as text, and such a request
    // is not sent at all unless forced. A text key takes any text.
    const struct {
        const char* args;
        int status;
        bool warned;
        const char* snch;   // SNCH once the request has had its effect
        const char* rdsf;   // the request's RDSF, unique to it
        bool sent;
    } cases[] = {
        {"set SNCH=abc RDSF=route-one", 2, true, "3", "route-one", false},
        {"set 'SNCH=\"2\"' RDSF=route-two", 2, true, "3", "route-two", false},
        {"set SNCH=2 RDSF=route-three", 0, false, "2", "route-three", true},
        {"set RDSF=42route-four", 0, false, "2", "42route-four", true},
        {"-f set SNCH=abc RDSF=route-five", 0, true, "1", "route-five", true},   // 0 makes a mono unit
    };
    for (const auto& c : cases) {
        const ClientRun r = run_client(box, c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_EQ(contains(r.err, "SNCH takes a number, and ") && contains(r.err, " reads as text"), c.warned)
            << c.args << ": " << r.err;
        if (!c.sent) continue;
        // A write is not answered: wait for its effect.
        ASSERT_TRUE(harness::wait_until([&] { return harness::get_value("RDSF") == std::string("\"") + c.rdsf + "\""; }, 5s))
            << c.args;
        EXPECT_EQ(harness::get_value("SNCH"), c.snch) << c.args;
    }
    // Every write request is a line of the log: none came of the requests not sent.
    ASSERT_TRUE(harness::wait_until([&] { return contains(box.log(), "route-five"); }, 10s));
    for (const auto& c : cases) EXPECT_EQ(contains(box.log(), c.rdsf), c.sent) << c.args;
    EXPECT_EQ(d.quit(30s), 0);
}

namespace {

// The daemon's states the rows of the table below need.
enum class phase_t {
    running,    // serving, nobody else connected
    busy_set,   // the set port full, the console and the debug output held by other clients
    busy_get,   // the get port full
    stalled,    // the daemon stopped (SIGSTOP) while the client waits, then let go on
    held,       // members held behind a homing up to their bound
    stopping,   // the stop begun (it waits for the homing)
};

// 64 addresses with 4 connections each on the port, every one of which has
// asked: a full port. On the set port each writes RDSC "fill-A-K" (the last
// is "fill-64-3" once all were applied); on the get port each reads SNCH.
std::vector<int> fill_port(uint16_t port) {
    std::vector<int> held;
    std::string last;
    for (int a = 1; a <= 64; ++a) {
        const std::string address = "127.0.3." + std::to_string(a);
        for (int k = 0; k < 4; ++k) {
            const int fd = test_support::connect_loopback(port, 0, address.c_str());
            held.push_back(fd);
            last = "fill-" + std::to_string(a) + "-" + std::to_string(k);
            if (port == 55552) {
                test_support::send_all(fd, R"({"setProps": {"RDSC": ")" + last + "\"}}");
                continue;
            }
            test_support::send_all(fd, R"({"requestProps": ["SNCH"]})");
            char buf[256];
            struct pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10000) > 0) recv(fd, buf, sizeof buf, 0);
        }
    }
    // The writes are handled in the order of their connections.
    if (port == 55552)
        harness::wait_until([&] { return harness::get_value("RDSC") == "\"" + last + "\""; }, 30s);
    return held;
}

// Fills the members held behind the running homing, from this address,
// until a request of one more member is refused: pages of 2,048 members,
// each size halved once a page of it was refused, down to one member. The
// requests go to the port itself, a handful in all, so that the fill ends
// well within the homing on a busy machine too. Whether the bound counts
// the members of every client or gives each address its share, the next
// request from here meets it. False when it was not reached (a page never
// refused: the homing ended and its members applied).
bool fill_held_members() {
    int taken = 0;
    for (int size = 2048; size >= 1; size /= 2) {
        std::string page = "{";
        for (int i = 0; i < size; ++i) page += (i > 0 ? ", \"SMAC" : "\"SMAC") + std::to_string(i) + "\": 30";
        page += "}";
        for (;;) {
            const std::string end = harness::set_port_outcome("{\"setProps\": " + page + "}");
            if (end == "reset") break;
            if (end != "orderly close" || taken > 64) return false;
            ++taken;
        }
    }
    return true;
}

// A console held by a client that reads a key every second, so that it
// never gives way.
struct ConsoleHolder {
    std::atomic<bool> done{false};
    int fd = test_support::connect_loopback(55555);
    std::thread asker{[this] {
        while (!done.load()) {
            test_support::send_all(fd, "SNCH?\r\n");
            char buf[256];
            struct pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 1000) > 0) recv(fd, buf, sizeof buf, 0);
            std::this_thread::sleep_for(1s);
        }
    }};
    ~ConsoleHolder() {
        done.store(true);
        asker.join();
        close(fd);
    }
};

// Whether the key reads the value (JSON text; numbers compared as
// numbers), within 5 s.
bool reads(const char* key, const char* value) {
    return harness::wait_until([&] {
        json_t* got = json_loads(harness::get_value(key).c_str(), JSON_DECODE_ANY, nullptr);
        json_t* want = json_loads(value, JSON_DECODE_ANY, nullptr);
        const bool same = json_is_number(got) && json_is_number(want)
                              ? std::fabs(json_number_value(got) - json_number_value(want)) < 1e-6
                              : json_equal(got, want);
        json_decref(got);
        json_decref(want);
        return same;
    }, 5s);
}

constexpr const char* kRefused = "vantorel-client: the daemon at 127.0.0.1:55552 refused the write (its log says why)\n";

}  // namespace

// What became of a write, as the client tells it, for each way a write can
// fail to be taken and each command: its exit status (0 taken, 1 not taken,
// 2 not sent, 3 not known), its message and the value read back after. The
// rows run in the daemon's state that their kind needs: running, its ports
// held by others, members held behind a homing up to their bound, the stop.
TEST(Client, AWriteIsTakenRefusedOrNotKnown) {
    struct Row {
        phase_t phase;
        const char* kind;
        std::string args;
        int status;
        std::string says;      // standard error ends with this; "" when it is empty
        const char* key;       // read back after (null: nothing to read)
        const char* value;
    };
    const std::string console_refused = "vantorel-client: the console at 127.0.0.1:55555 refused a write (its log says why)\n";
    const std::string get_reset = "vantorel-client: the daemon at 127.0.0.1:55553 reset the connection (its log says why)\n";
    const Row rows[] = {
        {phase_t::running, "taken", "set RDSC=fine", 0, "", "RDSC", "\"fine\""},
        {phase_t::running, "taken", "console 'SLTH 0.335'", 0, "", "SLTH", "0.335"},
        {phase_t::running, "refused text", "set SDUD=x", 1, kRefused, "SDUD", "\",\""},
        {phase_t::running, "refused text", "console 'SDUD \"x\"'", 1, "SDUD reads \",\", not \"x\"\n",
         "SDUD", "\",\""},
        {phase_t::running, "control character", "set 'RDSC=a\tb'", 1, kRefused, "RDSC", "\"fine\""},
        {phase_t::running, "control character", "console 'RDSC \"a\\tb\"'", 1,
         "RDSC reads \"fine\", not \"a\\tb\"\n", "RDSC", "\"fine\""},
        {phase_t::running, "unknown key", "set SLHT=0.337", 2, "SLHT is no key the daemon writes (nothing sent)\n", "SLTH",
         "0.335"},
        {phase_t::running, "unknown key", "console 'SLHT 0.337'", 1,
         "the console dropped SLHT 0.337: SLHT is no key the daemon writes\n", "SLTH", "0.335"},
        {phase_t::running, "not UTF-8", "set SLTH=0.336 'RDSC=ok\xff'", 2,
         "the value of RDSC is not a UTF-8 text (nothing sent)\n", "SLTH", "0.335"},
        {phase_t::running, "not UTF-8", "console 'RDSC \"ok\xff\"'", 1, "\"ok\xff\" is not one JSON value\n", "RDSC",
         "\"fine\""},
        {phase_t::running, "no JSON", "set SLTH=abc", 2, "the daemon would take it as 0 (not sent; -f sends it)\n", "SLTH",
         "0.335"},
        {phase_t::running, "no JSON", "console 'SLTH abc'", 1, "the console refused SLTH abc: abc is not one JSON value\n",
         "SLTH", "0.335"},
        {phase_t::running, "no console line", "console 'SLTHX 0.3'", 2,
         "the console would ignore SLTHX 0.3: a read is KEY?, a write a key of four characters, a blank and the value "
         "(not sent)\n",
         "SLTH", "0.335"},
        {phase_t::busy_set, "busy port", "set RDSC=lockedout", 1, kRefused, "RDSC", "\"fill-64-3\""},
        {phase_t::busy_set, "busy port", "console 'RDSC \"held\"'", 3,
         "within 10 s: whether it took RDSC \"held\" is not known\n", "RDSC", "\"fill-64-3\""},
        {phase_t::busy_set, "busy port", "-t 1 debug", 1, "nothing from the daemon at 127.0.0.1:44449 within 1 s\n", nullptr,
         nullptr},
        {phase_t::busy_get, "busy port", "get SNCH", 1, get_reset, nullptr, nullptr},
        // not known, and rightly: the daemon goes on and takes it
        {phase_t::stalled, "daemon stalled", "set RDSC=stalled", 3,
         "no answer from the daemon at 127.0.0.1:55552 within 10 s: whether it took the write is not known\n", "RDSC",
         "\"stalled\""},
        {phase_t::busy_get, "busy port", "raw '{\"requestProps\": [\"SNCH\"]}'", 1, get_reset, nullptr, nullptr},
        {phase_t::held, "past the bound", "set SMVL=3.9 SLTH=0.77", 1, kRefused, "SLTH", "0.5"},
        {phase_t::held, "past the bound", "console 'SMVL 3.9'", 1, console_refused, "SMVL", "0.3"},
        {phase_t::stopping, "during the stop", "set SCFL=2 SLTH=0.60", 1, kRefused, "SLTH", "0.5"},
        {phase_t::stopping, "during the stop", "console 'SCFL 2'", 1, console_refused, "SCFL", "0"},
    };
    // `then` runs after each client, before the value is read back.
    const auto run_rows = [&](const harness::Sandbox& box, phase_t phase, const std::function<void()>& then = {}) {
        for (const Row& r : rows) {
            if (r.phase != phase) continue;
            SCOPED_TRACE(std::string(r.kind) + ": " + r.args);
            const ClientRun got = run_client(box, r.args);
            if (then) then();
            EXPECT_EQ(got.status, r.status) << got.err;
            if (r.says.empty()) {
                EXPECT_EQ(got.err, "");
            } else {
                EXPECT_TRUE(got.err.ends_with(r.says)) << got.err;
            }
            if (r.key) {
                EXPECT_TRUE(reads(r.key, r.value)) << harness::get_value(r.key);
            }
        }
    };
    {
        harness::Sandbox box;
        harness::Daemon d(box);
        ASSERT_TRUE(harness::wait_until([&] { return contains(d.stdout_text(), "Ports Ready"); }, 30s));
        run_rows(box, phase_t::running);
        {
            const std::vector<int> set_port = fill_port(55552);
            ConsoleHolder console;
            const int debug_output = test_support::connect_loopback(44449);
            run_rows(box, phase_t::busy_set);
            close(debug_output);
            for (int fd : set_port) close(fd);
        }
        {
            const std::vector<int> get_port = fill_port(55553);
            run_rows(box, phase_t::busy_get);
            for (int fd : get_port) close(fd);
        }
        d.signal(SIGSTOP);
        run_rows(box, phase_t::stalled, [&] { d.signal(SIGCONT); });
        EXPECT_FALSE(contains(box.log(), "lockedout"));
        EXPECT_FALSE(contains(box.log(), "0.336"));
        EXPECT_EQ(d.quit(30s), 0);
    }
    // A head that homes at start-up from 10 mm below its switches, slowly:
    // the homing runs for its whole 30 s, holding the members that it
    // reads, and the stop waits for it.
    harness::Sandbox box;
    harness::prepare_recording_sandbox(box);   // simulated data: the scanners count as initialised
    box.write("home/debian/config_files/motor_settings.txt", "SMVL 0.3\nSMAC 40\nSMOE 1\n");
    box.write("sim/scene.txt", "head_home_mm 230\ntravel_mm 100\nhead_start_mm 10\n");
    harness::Daemon d(box);
    ASSERT_TRUE(harness::wait_until([&] { return contains(box.log(), "Starting to Home Motors"); }, 30s));
    ASSERT_EQ(run_client(box, "set SLTH=0.5").status, 0);
    ASSERT_TRUE(fill_held_members()) << box.log();
    run_rows(box, phase_t::held);
    int quit_status = -1;
    std::thread stop([&] { quit_status = d.quit(90s); });
    EXPECT_TRUE(harness::wait_until([&] { return contains(box.log(), "Data Recording Thread Stopped"); }, 30s));
    run_rows(box, phase_t::stopping);
    stop.join();
    EXPECT_EQ(quit_status, 0);
}

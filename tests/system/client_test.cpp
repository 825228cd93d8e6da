// build/vantorel-client as an operator meets it: its usage, a daemon that
// cannot be reached, a text given for a key that takes a number (the
// daemon would take it as 0), and a write that the daemon did not take. Its plot-stream values are read in the run.sh
// test, on a measured road.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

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

// A write has no reply, yet the client says whether the daemon took it: a
// write taken exits 0, one on a port whose every place holds a connection
// that asked (64 addresses with 4 each) or on a console another client
// holds exits 1 and says so, and changes nothing.
TEST(Client, AWriteTheDaemonDidNotTakeIsAnError) {
    harness::Sandbox box;
    harness::Daemon d(box);
    ASSERT_TRUE(harness::wait_until([&] { return contains(d.stdout_text(), "Ports Ready"); }, 30s));
    const auto rdsc_is = [](const std::string& v) {
        return harness::wait_until([&] { return harness::get_value("RDSC") == "\"" + v + "\""; }, 5s);
    };

    ClientRun r = run_client(box, "set RDSC=taken");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(rdsc_is("taken"));
    r = run_client(box, "console 'RDSC \"consoled\"'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_TRUE(rdsc_is("consoled"));

    // The console, held by another client that has just asked.
    {
        const int holder = test_support::connect_loopback(55555);
        ASSERT_TRUE(test_support::send_all(holder, "SNCH?\r\n"));
        char buf[256];
        ASSERT_GT(recv(holder, buf, sizeof buf, 0), 0);
        r = run_client(box, "console 'RDSC \"console-held\"'");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "vantorel-client: the console did not take RDSC \"console-held\"\n");
        close(holder);
    }

    // The set port, full: each connection's write is applied before the next
    // connects, so every one has asked.
    std::vector<int> held;
    for (int a = 1; a <= 64; ++a) {
        const std::string address = "127.0.3." + std::to_string(a);
        for (int k = 0; k < 4; ++k) {
            const std::string mark = "fill-" + std::to_string(a) + "-" + std::to_string(k);
            held.push_back(test_support::connect_loopback(55552, 0, address.c_str()));
            ASSERT_TRUE(test_support::send_all(held.back(), R"({"setProps": {"RDSC": ")" + mark + "\"}}"));
            ASSERT_TRUE(rdsc_is(mark)) << mark;
        }
    }
    r = run_client(box, "set RDSC=lockedout");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "vantorel-client: the daemon at 127.0.0.1:55552 did not take the write: ")) << r.err;
    EXPECT_EQ(harness::get_value("RDSC"), "\"fill-64-3\"");
    for (int fd : held) close(fd);
    EXPECT_FALSE(contains(box.log(), "lockedout"));
    EXPECT_FALSE(contains(box.log(), "console-held"));
    EXPECT_EQ(d.quit(30s), 0);
}

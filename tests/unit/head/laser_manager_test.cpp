// The laser controllers' line and thread, against the simulated controllers
// on a pseudo-terminal: replies as the module parses them, the multiplexer,
// power requests, and the status and fault words turned into messages.
#include <cstring>

#include "laser_fixture.h"

namespace {

// Counts the entries equal to what exactly, so a test can tell a message posted once from one
// posted again on a later pass.
int count_of(const std::vector<std::string>& v, const std::string& what) {
    int n = 0;
    for (const std::string& s : v) n += s == what ? 1 : 0;
    return n;
}

// Keeps only the commands without a '?' that the simulated controller on channel ch received, so
// the queries each pass makes drop out and only settings such as a power level remain.
std::vector<std::string> settings_received(unsigned ch) {
    std::vector<std::string> out;
    for (const std::string& c : laser_sim_received(ch))
        if (c.find('?') == std::string::npos) out.push_back(c);
    return out;
}

}  // namespace

// laser_reply_cut_at_ok looks for "OK" only within the first n bytes, puts the terminator there
// (or at n when there is none) and returns the length left; in "only the O within the count" the K
// lies past n = 3, so no "OK" is found and "12O" is kept whole, length 3.
TEST(LaserReply, CutAtTheFirstOkWithinTheBytesRead) {
    struct {
        const char* legend;
        const char* bytes;
        size_t n;
        const char* text;
    } cases[] = {
        {"number then OK", "41.25\r\nOK\r\n", 11, "41.25\r\n"},
        {"no OK: kept whole", "41.25\r\n", 7, "41.25\r\n"},
        {"OK at the start", "OK\r\n", 4, ""},
        {"only the O within the count", "12OK", 3, "12O"},
        {"two OKs: the first", "1OK2OK", 6, "1"},
    };
    for (const auto& c : cases) {
        char buf[kLaserReplyBytes];
        // The 'x' fill means an unterminated result would run on into x's and fail the string
        // check, so each case also proves that the function writes the terminator.
        memset(buf, 'x', sizeof buf);
        memcpy(buf, c.bytes, strlen(c.bytes));
        EXPECT_EQ(laser_reply_cut_at_ok(buf, c.n), strlen(c.text)) << c.legend;
        EXPECT_STREQ(buf, c.text) << c.legend;
    }
    // A full buffer is still terminated inside it.
    char full[kLaserReplyBytes];
    memset(full, '7', sizeof full);
    // With n equal to the buffer's size and no "OK", the last byte gives way to the terminator, so
    // the length is one less than the size.
    EXPECT_EQ(laser_reply_cut_at_ok(full, sizeof full), kLaserReplyBytes - 1);
    EXPECT_EQ(full[kLaserReplyBytes - 1], '\0');
}

// The edge list of the replies: a number followed by "OK", a reply without
// "OK", a one-byte reply, silence.
TEST_F(LaserLine, RepliesAsParsed) {
    // The scene gives channel 1 the status word 33 that querry_status must return; 20 mW is the
    // controller's power-on setting; a one-byte reply and silence both give kLaserNoAnswer for the
    // readings and 0 for the status.
    struct {
        const char* legend;
        const char* scene;
        float temperature;
        int32_t status;
        float power_mw;
    } cases[] = {
        {"number and OK", "laser_fault 1 33 0\n", 41.25f, 33, 20.0f},
        {"no OK: parsed whole", "laser_fault 1 33 0\nlaser_reply 1 nook\n", 41.25f, 33, 20.0f},
        {"one byte: no answer", "laser_fault 1 33 0\nlaser_reply 1 onebyte\n", kLaserNoAnswer, 0, kLaserNoAnswer},
        {"silent: no answer", "laser_fault 1 33 0\nlaser_silent 1 1\n", kLaserNoAnswer, 0, kLaserNoAnswer},
    };
    // set_scene replaces the whole scene, so a reply mode from one case does not carry into the
    // next; the diode temperature is set again after it each time.
    for (const auto& c : cases) {
        set_scene(c.scene);
        laser_sim_set_diode_temperature(1, 41.25f);
        EXPECT_FLOAT_EQ(querry_laser_temperature(1), c.temperature) << c.legend;
        EXPECT_EQ(querry_status(1), c.status) << c.legend;
        EXPECT_FLOAT_EQ(querry_laser_power(1), c.power_mw) << c.legend;
    }
}

// Each channel's fault word differs (3, 5, 7), so a query sent to the wrong controller shows up in
// the value as well as in the per-controller received counts.
TEST_F(LaserLine, MultiplexerReachesEachControllerAndIdlesWithBothLinesHigh) {
    set_scene("laser_fault 0 0 3\nlaser_fault 1 0 5\nlaser_fault 2 0 7\n");
    const int32_t fault_of[] = {3, 5, 7};
    for (uint32_t ch = 0; ch < 3; ++ch) {
        laser_sim_clear_received();
        EXPECT_EQ(querry_fault(ch), fault_of[ch]) << ch;
        for (uint32_t other = 0; other < 3; ++other)
            EXPECT_EQ(laser_sim_received(other).size(), other == ch ? 1u : 0u) << ch << " " << other;
        // After every query both select lines the test reads are high again, the idle state.
        EXPECT_NE(BBBIO_GPIO_get(BBBIO_GPIO2, 0x10000), 0u);
        EXPECT_NE(BBBIO_GPIO_get(BBBIO_GPIO0, 0x100), 0u);
    }
    // Nobody answers while both lines are high.
    set_laser_comm(0);
    free_serial_port();
    // The status query goes straight to the port, not through a querry_ call, so only the lines'
    // state decides whether a controller answers; 11 is the length of "SYST:STAT?\r".
    ASSERT_EQ(write(get_serial_port_num(0), "SYST:STAT?\r", 11), 11);
    char reply[kLaserReplyBytes];
    EXPECT_LE(read_laser_response(reply), 0);
    // A query for a channel beyond the count asks channel 0.
    set_num_channels(2);
    // With the count at 2, channel 2 is out of range and channel 0 is asked, so its fault word 3
    // comes back and not 7.
    EXPECT_EQ(querry_fault(2), 3);
}

// 50 mW is sent as 0.050000, so the request goes out in watts; 0 and -7 are clamped up to 1 mW and
// 500 down to 150 mW, and the read-back shows the clamped value.
TEST_F(LaserLine, PowerRequestsAreClampedSentOnceAndReadBack) {
    struct {
        uint32_t ch;
        int32_t mw;
        const char* sent;   // null: nothing sent
        float read_back;
    } cases[] = {
        {1, 50, "SOUR:POW:LEV:IMM:AMPL 0.050000\r", 50},
        {0, 0, "SOUR:POW:LEV:IMM:AMPL 0.001000\r", 1},
        {2, 500, "SOUR:POW:LEV:IMM:AMPL 0.150000\r", 150},
        {2, -7, "SOUR:POW:LEV:IMM:AMPL 0.001000\r", 1},
        {1, 20, nullptr, 20},   // the controller's power already: nothing sent
        {5, 50, nullptr, 0},    // no such channel: ignored
    };
    for (const auto& c : cases) {
        // A fresh init and one pass leave the module holding each controller's current power, so
        // the request's pass is the only one that can send a setting.
        laser_management_init();
        laser_management_pass();
        laser_sim_clear_received();
        set_laser_power(c.ch, c.mw);
        laser_management_pass();
        // Channel 0 is used only to make a valid call for the out-of-range case; that case goes to
        // the branch that checks all three channels.
        const std::vector<std::string> sent = settings_received(c.ch < 3 ? c.ch : 0);
        if (c.sent) {
            ASSERT_EQ(sent.size(), 1u) << c.mw;
            EXPECT_EQ(sent[0], c.sent);
        } else {
            for (uint32_t ch = 0; ch < 3; ++ch) EXPECT_TRUE(settings_received(ch).empty()) << c.mw << " ch" << ch;
        }
        // A further pass reads the power back from the controller, so read_back checks what the
        // controller took, not only what was asked.
        laser_management_pass();
        if (c.ch < 3) {
            EXPECT_FLOAT_EQ(get_laser_power(c.ch), c.read_back) << c.mw;
        }
        // Back to the power-on setting for the next case.
        if (c.sent) write_laser_power(c.ch, 20);
    }
}

// Before any pass, temperatures read kLaserNoAnswer and the lasers are not OK; one pass fills the
// readings. Beyond the count the temperature getter gives 0, while the power getter reads channel
// 0's 35 mW.
TEST_F(LaserLine, KeptValuesAndTheirGettersBeyondTheCount) {
    laser_sim_set_diode_temperature(0, 38.5f);
    laser_sim_set_diode_temperature(2, 44.0f);
    EXPECT_FLOAT_EQ(get_laser_temperature(0), kLaserNoAnswer);   // nothing read yet
    EXPECT_EQ(get_lasers_OK(), 0);
    write_laser_power(0, 35);
    laser_management_pass();
    EXPECT_FLOAT_EQ(get_laser_temperature(0), 38.5f);
    EXPECT_FLOAT_EQ(get_laser_temperature(2), 44.0f);
    EXPECT_FLOAT_EQ(get_laser_temperature(3), 0.0f);
    EXPECT_FLOAT_EQ(get_laser_temperature(99), 0.0f);
    EXPECT_FLOAT_EQ(get_laser_power(0), 35.0f);
    EXPECT_FLOAT_EQ(get_laser_power(3), 35.0f);   // reads channel 0
    EXPECT_EQ(get_lasers_OK(), 1);
}

// Status and fault words through two passes with the fault and two after it
// cleared: the messages (priority and text) and the lasers' health.
TEST_F(LaserLine, FaultsArePostedOnceAndClearedOnce) {
    // Each case: a healthy pass, the fault for two passes, then cleared for two passes; a message
    // posted once across two passes shows no repeat. Status 33 with fault 0x40 gives two messages
    // and two OK lines, while 0x22 gives only the first bit's message.
    struct {
        const char* legend;
        const char* fault;
        std::vector<std::string> while_set;
        std::vector<std::string> after_clear;
    } cases[] = {
        {"over current", "laser_fault 2 1 0x20\n", {"2 Laser Over Current Error on Channel 2"}, {"0 Laser OK Channel 2"}},
        {"first fault bit wins", "laser_fault 2 1 0x22\n",
         {"2 Laser Diode Temperature Error on Channel 2. Current Temp is 41.000000C, allowable range "
          "is15.000000C to 55.000000C"},
         {"0 Laser OK Channel 2"}},
        {"end of life after watchdog", "laser_fault 2 1 0xA0000\n", {"2 Laser Watchdog Error on Channel 2"},
         {"0 Laser OK Channel 2"}},
        {"bits 0 and 5 together", "laser_fault 2 33 0x40\n",
         {"2 Laser Checksum Error on Channel 2", "2 Laser Hardware Fault on Channel 2"},
         {"0 Laser OK Channel 2", "0 Laser OK Channel 2"}},
        {"hardware fault alone", "laser_fault 2 32 0\n", {"2 Laser Hardware Fault on Channel 2"},
         {"0 Laser OK Channel 2"}},
        {"fault bit, unknown fault word", "laser_fault 2 1 0x100\n", {"2 Laser Unknown Error on Channel 2"},
         {"0 Laser OK Channel 2"}},
        {"fault bit, fault word 0", "laser_fault 2 1 0\n", {"2 Laser Unknown Error on Channel 2"},
         {"0 Laser OK Channel 2"}},
        {"controller silent", "laser_silent 2 1\n", {"2 Laser Not Responding on Channel 2"},
         {"0 Laser OK Channel 2"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        laser_management_init();
        set_scene("");
        laser_sim_set_diode_temperature(2, 41.0f);
        laser_management_pass();
        ASSERT_EQ(get_lasers_OK(), 1) << c.legend;
        // The number makes each case's marker unique, so messages_since stops at this case's
        // marker.
        const std::string set_marker = "fault set " + std::to_string(n);
        mark(set_marker);
        set_scene(c.fault);
        laser_management_pass();
        laser_management_pass();
        EXPECT_EQ(messages_since(set_marker), c.while_set) << c.legend;
        EXPECT_EQ(get_lasers_OK(), 0) << c.legend;
        const std::string clear_marker = "fault cleared " + std::to_string(n++);
        mark(clear_marker);
        set_scene("");
        laser_management_pass();
        laser_management_pass();
        EXPECT_EQ(messages_since(clear_marker), c.after_clear) << c.legend;
        EXPECT_EQ(get_lasers_OK(), 1) << c.legend;
    }
}

// One pass without an answer (a reply lost on the shared line, a busy
// controller) is not yet a silent controller: no message, still OK; the
// second pass in a row is.
TEST_F(LaserLine, OneLostReplyIsNoSilentController) {
    // A single silent pass leaves the temperature at kLaserNoAnswer but keeps the lasers OK, and
    // the reply's return posts nothing; two silent passes in a row post one message and clear OK.
    laser_management_init();
    set_scene("");
    laser_management_pass();
    ASSERT_EQ(get_lasers_OK(), 1);
    mark("one lost");
    set_scene("laser_silent 2 1\n");
    laser_management_pass();
    EXPECT_EQ(get_lasers_OK(), 1);
    EXPECT_FLOAT_EQ(get_laser_temperature(2), kLaserNoAnswer);
    set_scene("");
    laser_management_pass();
    EXPECT_EQ(messages_since("one lost"), std::vector<std::string>{});
    EXPECT_EQ(get_lasers_OK(), 1);

    mark("two lost");
    set_scene("laser_silent 2 1\n");
    laser_management_pass();
    laser_management_pass();
    EXPECT_EQ(messages_since("two lost"), std::vector<std::string>{"2 Laser Not Responding on Channel 2"});
    EXPECT_EQ(get_lasers_OK(), 0);
}

// A controller silent from the start: -99.0, one message, not OK; the
// others are unaffected.
TEST_F(LaserLine, SilentFromTheStartIsReportedOnceAndNeverHealthy) {
    // Channel 0 is silent before any healthy pass, so over three passes it gets exactly one
    // message and no OK message; its power stays 0 because it was never read, while channel 1
    // still gets a temperature.
    set_scene("laser_silent 0 1\n");
    mark("silent start");
    for (int i = 0; i < 3; ++i) laser_management_pass();
    const std::vector<std::string> posted = messages_since("silent start");
    EXPECT_EQ(count_of(posted, "2 Laser Not Responding on Channel 0"), 1);
    EXPECT_EQ(count_of(posted, "0 Laser OK Channel 0"), 0);
    EXPECT_EQ(posted.size(), 1u);
    EXPECT_FLOAT_EQ(get_laser_temperature(0), kLaserNoAnswer);
    EXPECT_FLOAT_EQ(get_laser_power(0), 0.0f);
    EXPECT_NE(get_laser_temperature(1), kLaserNoAnswer);
    EXPECT_EQ(get_lasers_OK(), 0);
}

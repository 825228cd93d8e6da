/*
 * Unit tests for the core helpers: range clamps, UTF-8 prefix cutting, the periodic wait and
 * timespec arithmetic, date and version texts, 16-bit register access, and the settings-file
 * reader and writer with the hardware and serial-number files built on them. Most tests state a
 * helper's edge behaviour as a table of inputs and expected outputs, so a changed edge shows up as
 * one failing case with its input printed. The settings tests get a fresh sandbox from the
 * fixture's SetUp and work on files under its home/debian/config_files. The channel count and
 * serial number are process-wide, and the hardware test leaves the channel count at 1 after
 * checking it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cmath>
#include <optional>
#include <limits>
#include <string_view>
#include <thread>

#include "core/common.h"
#include "core/conf_hardware.h"
#include "core/debug.h"
#include "platform/host.h"
#include "test_support.h"

namespace {

// Builds a timespec without normalising it, so tests can pass a tv_nsec of one billion or more, or
// a negative one, on purpose.
struct timespec ts(time_t s, long ns) { return timespec{s, ns}; }

// NaN and minus infinity come out as the lower bound and a value above the range as the upper
// bound; the unsigned rows check both ends, 0 and 9 against 1..3.
TEST(Clamps, TableOfEdges) {
    EXPECT_EQ(check_range_float(std::nanf(""), 0.0f, 5.0f), 0.0f);
    EXPECT_EQ(check_range_float(7.5f, 0.0f, 5.0f), 5.0f);
    EXPECT_EQ(check_range_float(-std::numeric_limits<float>::infinity(), -1.0f, 1.0f), -1.0f);
    EXPECT_EQ(check_range_int(7, 10, 5), 5);   // min above max yields max
    EXPECT_EQ(check_range_int(-3, -2, 4), -2);
    EXPECT_EQ(check_range_unsigned_int(0, 1, 3), 1u);
    EXPECT_EQ(check_range_unsigned_int(9, 1, 3), 3u);
}

// Values outside int32 range, infinity and NaN must land on a bound instead of overflowing the
// conversion; NaN maps to the minimum, and in-range values truncate toward zero, so 42.9 gives 42
// and -4.9 gives -4.
TEST(Clamps, RealToIntegerNeverOverflows) {
    const struct {
        double in;
        int32_t out;
    } cases[] = {{std::nan(""), -5}, {1e30, 100}, {-1e30, -5}, {std::numeric_limits<double>::infinity(), 100},
                 {42.9, 42},         {-4.9, -4}};
    for (const auto& c : cases) EXPECT_EQ(clamp_to_int(c.in, -5, 100), c.out) << c.in;
    // A negative input to the unsigned clamp gives the lower bound, and 1e20 saturates at
    // UINT32_MAX instead of wrapping.
    EXPECT_EQ(clamp_to_uint(-1.0, 0, 10), 0u);
    EXPECT_EQ(clamp_to_uint(1e20, 0, UINT32_MAX), UINT32_MAX);
}

TEST(Texts, ControlCharactersAndUtf8Cuts) {
    using namespace std::string_view_literals;
    // Printable ASCII and a two-byte UTF-8 sequence are not control characters.
    EXPECT_FALSE(has_control_character("Edge Line ~ \xC3\xA9"sv));
    // The sv literals keep the embedded NUL of "a\0b" and its length of 3; a plain char pointer
    // would end at the NUL and hide it.
    for (std::string_view bad : {"a\tb"sv, "a\nb"sv, "\x1F"sv, "x\x7F"sv, "a\0b"sv})
        EXPECT_TRUE(has_control_character(bad)) << bad.size();
    // utf8_prefix returns the longest prefix of at most max bytes that does not split a character:
    // "ab" plus a two-byte character with max 3 would end on a lead byte, so only "ab" remains.
    const struct {
        std::string_view text;
        size_t max;
        std::string_view cut;
    } cases[] = {
        {"abc", 3, "abc"},   // fits whole
        {"abcd", 3, "abc"},
        {"ab\xC3\xA9", 3, "ab"},   // 2-byte character split at its tail
        {"ab\xC3\xA9", 4, "ab\xC3\xA9"},
        {"a\xE2\x82\xAC" "b", 3, "a"},   // 3-byte character split after its second byte
        {"\xF0\x9F\x98\x80", 2, ""},   // nothing fits
        {"abc", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_prefix(c.text, c.max), c.cut) << c.text << " / " << c.max;
}

// The period is in microseconds: 2500000 adds 2 s and 500000000 ns. A stamp 10 s in the past is
// already reached, so the wait returns at once and the test takes no time.
TEST(WaitPeriod, AdvancesTheStamp) {
    time_t past = monotonic_now().tv_sec - 10;   // in the past: the sleep returns at once
    struct timespec s = ts(past, 0);
    wait_period(&s, 2500000);
    EXPECT_EQ(s.tv_sec, past + 2);
    EXPECT_EQ(s.tv_nsec, 500000000L);

    // A carry case: 999999999 ns plus 1 us is 1000000999 ns, normalised to one more second and 999
    // ns.
    struct timespec t = ts(past, 999999999L);
    wait_period(&t, 1);
    EXPECT_EQ(t.tv_sec, past + 1);
    EXPECT_EQ(t.tv_nsec, 999L);
}

TEST(WaitPeriod, DoesNotDriftWithTheCyclesWork) {
    // 100 cycles of 2 ms, one overrunning by 20 ms: the stamp stays on its
    // grid, and every wait returns only once the stamp has been reached.
    struct timespec s = monotonic_now();
    // start keeps the first stamp so the final one can be compared with start plus 100 periods of
    // 2000 us, that is 200000000 ns.
    struct timespec start = s;
    for (int i = 0; i < 100; ++i) {
        wait_period(&s, 2000);
        // No wait may return before its target, including the cycles right after the 20 ms
        // overrun, whose targets already lie in the past and so return at once.
        ASSERT_TRUE(timespec_ge(monotonic_now(), s));
        if (i == 50) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The stamp advances by the period from its own previous value, so the overrun does not shift
    // the grid: 100 times 2 ms is exactly 200 ms past start.
    struct timespec expected = timespec_add(start, ts(0, 200000000L));
    EXPECT_TRUE(timespec_eq(s, expected));
}

TEST(Elapsed, MillisecondsSinceStamp) {
    // A null stamp yields 1000000000 ms.
    EXPECT_EQ(get_ms_since_tm(nullptr), 1000000000);
    // A stamp five seconds back on the raw monotonic clock must give at least 5000 ms, with 100 ms
    // allowed for scheduling.
    struct timespec five_ago = monotonic_raw_now();
    five_ago.tv_sec -= 5;
    int32_t ms = get_ms_since_tm(&five_ago);
    EXPECT_GE(ms, 5000);
    EXPECT_LT(ms, 5100);
    // get_ms_since_epoch truncates: 3 s plus 456789000 ns gives 3456 ms, the remaining 789 us
    // dropped.
    struct timespec e = ts(3, 456789000L);
    EXPECT_EQ(get_ms_since_epoch(&e), 3456);
}

TEST(Random, StaysBelowHigh) {
    // A fixed seed makes the 10000 draws repeatable; together they check that the upper bound is
    // never returned, so the range is half-open.
    srand(1);
    for (int i = 0; i < 10000; ++i) {
        float f = get_random_float(0.0f, 1.0f);
        ASSERT_GE(f, 0.0f);
        ASSERT_LT(f, 1.0f);
    }
}

TEST(Timespec, Arithmetic) {
    // timespec_cmp compares normalised values: 1 s plus 1500000000 ns equals 2.5 s. Normalising -1
    // ns borrows a second, giving -1 s plus 999999999 ns.
    EXPECT_EQ(timespec_cmp(ts(1, 1500000000L), ts(2, 500000000L)), 0);
    struct timespec n = timespec_normalise(ts(0, -1));
    EXPECT_EQ(n.tv_sec, -1);
    EXPECT_EQ(n.tv_nsec, 999999999L);
    struct timespec m = timespec_min(ts(1, 1000000000L), ts(2, 0));   // equal: the first, as passed
    EXPECT_EQ(m.tv_sec, 1);
    EXPECT_EQ(m.tv_nsec, 1000000000L);
    // Sums and differences carry or borrow whole seconds to keep tv_nsec in 0..999999999: 0.7 s
    // plus 0.6 s is 2 s and 300000000 ns, and 1 s minus 1 s and 1 ns is -1 s plus 999999999 ns.
    struct timespec sum = timespec_add(ts(1, 700000000L), ts(0, 600000000L));
    EXPECT_EQ(sum.tv_sec, 2);
    EXPECT_EQ(sum.tv_nsec, 300000000L);
    struct timespec diff = timespec_sub(ts(1, 0), ts(1, 1));
    EXPECT_EQ(diff.tv_sec, -1);
    EXPECT_EQ(diff.tv_nsec, 999999999L);

    // The remainder takes the sign of the divisor: -7 mod 3 is 2, 7 mod -3 is -2 and -7 mod -3 is
    // -1; a zero divisor returns the dividend unchanged instead of faulting.
    const struct {
        time_t a, b, r;
    } mods[] = {{7, 3, 1}, {-7, 3, 2}, {7, -3, -2}, {-7, -3, -1}, {7, 0, 7}};
    for (const auto& c : mods) EXPECT_EQ(timespec_mod(ts(c.a, 0), ts(c.b, 0)).tv_sec, c.r) << c.a << " mod " << c.b;

    // -1.25 s is floored to -2 s plus 0.75 s, so tv_nsec stays non-negative.
    struct timespec d = timespec_from_double(-1.25);
    EXPECT_EQ(d.tv_sec, -2);
    EXPECT_EQ(d.tv_nsec, 750000000L);
    EXPECT_DOUBLE_EQ(timespec_to_double(ts(2, 500000000L)), 2.5);
    EXPECT_EQ(timespec_to_ms(timespec_from_ms(12345)), 12345);
    // The timeval form holds microseconds: 4567000 ns becomes 4567 us and converts back exactly.
    struct timeval tv = timespec_to_timeval(ts(3, 4567000L));
    EXPECT_EQ(tv.tv_usec, 4567);
    EXPECT_EQ(timespec_from_timeval(tv).tv_nsec, 4567000L);
    EXPECT_EQ(timespec_clamp(ts(9, 0), ts(1, 0), ts(5, 0)).tv_sec, 5);
    EXPECT_EQ(timespec_clamp(ts(0, 0), ts(1, 0), ts(5, 0)).tv_sec, 1);
}

TEST(DateTexts, BothOrdersAndSeparators) {
    struct tm t{};
    // tm_year counts from 1900 and tm_mon from 0, so these fields are 5 March 2024, 07:08:09.
    t.tm_year = 124;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 7;
    t.tm_min = 8;
    t.tm_sec = 9;
    char buf[32];
    // The last argument picks the form: 1 gives a year-first date and a time joined by
    // underscores, 0 a month-first date and a time joined by colons.
    format_date(buf, sizeof buf, t, 1);
    EXPECT_STREQ(buf, "2024-03-05");
    format_date(buf, sizeof buf, t, 0);
    EXPECT_STREQ(buf, "03-05-2024");
    format_time(buf, sizeof buf, t, 1);
    EXPECT_STREQ(buf, "07_08_09");
    format_time(buf, sizeof buf, t, 0);
    EXPECT_STREQ(buf, "07:08:09");
    char small[6];
    // The six-byte buffer holds five characters and the terminator.
    EXPECT_EQ(format_date(small, sizeof small, t, 1), 10);   // full length, text cut
    EXPECT_STREQ(small, "2024-");
}

TEST(Version, TruncatedToSizeLessTwo) {
    test_support::make_sandbox();
    char full[128];
    // The version text is a build string followed by the serial number read from the sandbox.
    get_system_software_version(full, sizeof full);
    EXPECT_EQ(std::string(full), std::string("1.4123_2023-11-15 11:04:48 -0800_0_0 ") + get_serial_number());
    char buf[16];
    // Filling the buffer with 'x' first shows that a terminator is written: a 16-byte buffer ends
    // up holding 14 characters.
    memset(buf, 'x', sizeof buf);
    get_system_software_version(buf, sizeof buf);
    EXPECT_EQ(std::string(buf), std::string(full).substr(0, 14));
}

// Offset 0 addresses the low half and offset 2 the high half of block[0]; each write leaves the
// other half as it was, and each read returns only its half.
TEST(Registers, SixteenBitWriteKeepsTheOtherHalf) {
    uint32_t block[2] = {0xAABBCCDDu, 0};
    write_register_16(block, 0, 0x1234);
    EXPECT_EQ(block[0], 0xAABB1234u);
    block[0] = 0xAABBCCDDu;
    write_register_16(block, 2, 0x1234);
    EXPECT_EQ(block[0], 0x1234CCDDu);
    EXPECT_EQ(read_register_16(block, 2), 0x1234);
    EXPECT_EQ(read_register_16(block, 0), 0xCCDD);
}

// Fixture giving each test a fresh sandbox root; file() builds the full path of a settings file
// from its base name.
class ConfigFiles : public ::testing::Test {
protected:
    void SetUp() override { root = test_support::make_sandbox(); }
    std::string file(const char* base) { return root + "/home/debian/config_files/" + base + ".txt"; }
    std::string root;
};

TEST_F(ConfigFiles, ReaderSplitsMatchesAndBoundsWords) {
    mkdir((root + "/home/debian/config_files").c_str(), 0700);
    std::string long_word(200, 'Z');
    // The probe mixes an X-prefixed key, indexed SCA keys, a bad index, an index past the count, a
    // 200-character key and a key with no value.
    test_support::write_file(file("probe"), "XSNCH 2\nSCA0 5\nXSCA0 6\nSCAz 7\nSCA9 8\n" + long_word + " 1\nSNCH\n");
    std::vector<std::pair<std::string, std::string>> lines;
    int idx_hits[4] = {0, 0, 0, 0};
    int rejected = 0;
    ASSERT_EQ(read_config_file("probe", 39, [&](std::string_view k, std::string_view v) {
                  lines.emplace_back(k, v);
                  // However long the key in the file, the reader hands over at most 19 characters
                  // of it.
                  EXPECT_LE(k.size(), 19u);
                  // config_key_index gives the index for SCA followed by a digit below 4, -1 for
                  // keys it rejects, and some other negative value for keys unrelated to SCA,
                  // which the callback ignores.
                  int i = config_key_index(k, "SCA", 4);
                  if (i >= 0) idx_hits[i]++;
                  else if (i == -1) rejected++;
              }),
              0);
    // The first key is "XSNCH", yet it matches "SNCH", so a leading X is accepted before a key
    // name.
    EXPECT_TRUE(config_key_matches(lines[0].first, "SNCH"));
    EXPECT_EQ(config_to_uint(lines[0].second), 2u);
    EXPECT_EQ(idx_hits[0], 1);   // "SCA0"; "XSCA0" has 'A' in fourth place
    EXPECT_EQ(rejected, 3);      // XSCA0, SCAz, SCA9
    // A file that does not exist makes the reader return -1.
    EXPECT_EQ(read_config_file("missing", 39, [](std::string_view, std::string_view) {}), -1);
}

TEST_F(ConfigFiles, ValueConversionsAreBounded) {
    // No conversion fails: text without digits gives 0, a value past int32 saturates at INT32_MAX,
    // a negative for the unsigned reader gives 0, and parsing stops at the first non-digit, so
    // "12x" gives 12.
    EXPECT_EQ(config_to_int("abc"), 0);
    EXPECT_EQ(config_to_int("99999999999999"), INT32_MAX);
    EXPECT_EQ(config_to_uint("-4"), 0u);
    EXPECT_EQ(config_to_uint("12x"), 12u);
    EXPECT_TRUE(std::isnan(config_to_float("nan")));
}

TEST_F(ConfigFiles, WriteReplacesTheWholeFileAndFailureIsLogged) {
    mkdir((root + "/home/debian/config_files").c_str(), 0700);
    ASSERT_EQ(write_config_file("probe", [] { return std::string("A 1\nB 2\n"); }), 0);
    ASSERT_EQ(write_config_file("probe", [] { return std::string("A 3\n"); }), 0);
    // The second write replaces the first instead of appending, and no .tmp sibling is left
    // afterwards.
    EXPECT_EQ(test_support::read_file(file("probe")), "A 3\n");
    EXPECT_FALSE(test_support::file_exists(file("probe") + ".tmp"));

    EXPECT_EQ(open_config_file("probe", 7), nullptr);
    EXPECT_EQ(write_config_file("no/such/dir", [] { return std::string("x"); }), -1);
    // The log is flushed before it is read, so both failure messages are in the file.
    test_support::flush_log();
    std::string log = test_support::read_file(root + "/home/debian/templogfile");
    EXPECT_NE(log.find("Error Dealing with /home/debian/config_files/probe.txt"), std::string::npos) << log;
    EXPECT_NE(log.find("Error Opening /home/debian/config_files/no/such/dir.txt for Writing"), std::string::npos);
}

// Two values of one settings file, each changed by its own thread.
std::atomic<int> probe_a{0};
std::atomic<int> probe_b{0};
// Renders the current value of both atomics, so whichever writer rewrites the file last also
// writes the other's change, provided it reads both after that change was stored.
std::string probe_text() { return "A " + std::to_string(probe_a.load()) + "\nB " + std::to_string(probe_b.load()) + "\n"; }

// Two threads change one key each and rewrite the file at the same moment,
// one of them inside a write request's batch or not: the file holds both
// changes after every round.
TEST_F(ConfigFiles, TwoWritersOfOneFileLoseNoChange) {
    mkdir((root + "/home/debian/config_files").c_str(), 0700);
    // The outer loop runs 300 rounds with neither writer batched, then 300 with thread a inside a
    // config_write_batch.
    for (bool batched : {false, true}) {
        for (int round = 1; round <= 300; ++round) {
            // A fresh barrier each round releases both writers together so their rewrites overlap.
            std::barrier start(2);
            auto writer = [&](std::atomic<int>& value, bool in_batch) {
                start.arrive_and_wait();
                std::optional<config_write_batch> batch;
                // The optional holds a batch only for the batched writer; it ends when the lambda
                // returns, after the write.
                if (in_batch) batch.emplace();
                value = round;
                write_config_file("probe", probe_text);
            };
            std::thread a(writer, std::ref(probe_a), batched);
            std::thread b(writer, std::ref(probe_b), false);
            a.join();
            b.join();
            // After both joins the file must hold both final values; a lost update would leave one
            // value from the previous round.
            ASSERT_EQ(test_support::read_file(file("probe")), probe_text()) << "batched " << batched << ", round " << round;
        }
    }
}

TEST_F(ConfigFiles, HardwareSettingsAndSerialNumber) {
    mkdir((root + "/home/debian/config_files").c_str(), 0700);
    // Missing file: written with the default.
    read_hardware_configuration();
    EXPECT_EQ(get_num_channels(), 1u);
    EXPECT_EQ(test_support::read_file(file("hardware_settings")), "SNCH 1\n");

    // The channel count is kept within 1..3: an X-prefixed key still counts, 9 is cut to 3, 0 is
    // raised to 1, and an unrelated key leaves the default 1.
    const struct {
        const char* content;
        uint32_t channels;
    } cases[] = {{"XSNCH 2\n", 2}, {"SNCH 9\n", 3}, {"OTHER 2\n", 1}, {"SNCH 0\n", 1}};
    for (const auto& c : cases) {
        test_support::write_file(file("hardware_settings"), c.content);
        read_hardware_configuration();
        EXPECT_EQ(get_num_channels(), c.channels) << c.content;
    }
    // set_num_channels applies the same bound and saves the bounded value to the file.
    set_num_channels(7);
    EXPECT_EQ(get_num_channels(), 3u);
    EXPECT_EQ(test_support::read_file(file("hardware_settings")), "SNCH 3\n");
    set_num_channels(1);

    // The serial number ends at a carriage return or at a character such as '{', keeps inner
    // spaces, and an empty file gives "VR1000".
    const struct {
        const char* content;
        const char* serial;
    } serials[] = {{"VR2044\r\n", "VR2044"}, {"AB{12\n", "AB"}, {"", "VR1000"}, {"S N 1\n", "S N 1"}};
    for (const auto& c : serials) {
        test_support::write_file(file("serial_number"), c.content);
        read_serial_number();
        EXPECT_STREQ(get_serial_number(), c.serial) << c.content;
    }
    // 78 characters are accepted; 79 characters and the empty string are refused and change
    // neither the value in memory nor the file.
    store_serial_number(std::string(78, 'a').c_str());
    EXPECT_EQ(std::string(get_serial_number()), std::string(78, 'a'));
    store_serial_number(std::string(79, 'b').c_str());
    store_serial_number("");
    EXPECT_EQ(std::string(get_serial_number()), std::string(78, 'a'));
    EXPECT_EQ(test_support::read_file(file("serial_number")), std::string(78, 'a') + "\n");

    // With the file deleted, the reader falls back to the default and writes it back.
    unlink(file("serial_number").c_str());
    read_serial_number();
    EXPECT_STREQ(get_serial_number(), "VR1000");
    EXPECT_EQ(test_support::read_file(file("serial_number")), "VR1000\n");
}

}  // namespace

// The GPS source switch, the replay reader on a test clock, the raw
// recording, the synthetic step and the settings file gpssim_settings.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <random>
#include <regex>
#include <string>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/common.h"
#include "core/debug.h"
#include "core/stick_files.h"
#include "core/sys_message.h"
#include "odometer_streams.h"
#include "positioning/capture_replay.h"
#include "positioning/gps.h"
#include "positioning/gps_test_seams.h"
#include "positioning/gps_sim.h"
#include "positioning/gps_values.h"
#include "positioning/ubx.h"
#include "test_support.h"

namespace {

// The test clock of the replay: time only moves when the reader sleeps.
double fake_now_s = 0.0;
std::vector<double> sleeps;  // the absolute targets asked for
double fake_now() { return fake_now_s; }
void fake_sleep_until(double t) {
    sleeps.push_back(t);
    if (t > fake_now_s) fake_now_s = t;
}

std::vector<uint8_t> frame(uint8_t cls, uint8_t id, std::vector<uint8_t> payload) {
    std::vector<uint8_t> out(payload.size() + 8);
    out.resize(ubx_encode(cls, id, payload.data(), static_cast<uint16_t>(payload.size()), out.data(), out.size()));
    return out;
}

void put_stamp(std::vector<uint8_t>& out, int32_t s, int32_t ns) {
    for (int32_t w : {s, ns})
        for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(w) >> (8 * b)));
}

// One replay record: the frame and its stamp.
std::vector<uint8_t> record(uint8_t id, double stamp, std::vector<uint8_t> payload = {1, 2, 3}) {
    std::vector<uint8_t> r = frame(0x01, id, std::move(payload));
    const int32_t s = static_cast<int32_t>(stamp);
    put_stamp(r, s, static_cast<int32_t>((stamp - s) * 1e9 + 0.5));
    return r;
}

class GpsSim : public ::testing::Test {
protected:
    void SetUp() override {
        test_support::flush_log();
        dir_ = test_support::make_sandbox();
        std::filesystem::create_directories(dir_ + "/home/debian/config_files");
        std::filesystem::create_directories(dir_ + "/home/debian/USB_Storage/Vantorel_Log");
        gps_sim_reset_for_test();
        gps_reset_records();
        // The recording's file description, as the recording would give it.
        description.clear();
        gps_hooks_t h = gps_hooks();
        h.file_description = [](char* buf, int size) {
            return snprintf(buf, static_cast<size_t>(size), "%s", description.c_str());
        };
        set_gps_hooks(h);
        fake_now_s = 500.0;
        sleeps.clear();
        gps_sim_set_clock(fake_now, fake_sleep_until);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, debug_fds_), 0);
        debug_out_attach(debug_fds_[0]);
    }
    void TearDown() override {
        debug_out_detach();
        close(debug_fds_[1]);
        gps_sim_set_clock(nullptr, nullptr);
        gps_sim_reset_for_test();
    }
    // What went to the debug output since the last call.
    std::string debug_text() {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = recv(debug_fds_[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }
    std::string log_dir() const { return dir_ + "/home/debian/USB_Storage/Vantorel_Log/"; }
    std::string log_text() const {
        test_support::flush_log();
        return test_support::read_file(dir_ + "/home/debian/templogfile");
    }
    void write_replay(const std::string& name, const std::vector<std::vector<uint8_t>>& records) {
        std::string bytes;
        for (const auto& r : records) bytes.append(r.begin(), r.end());
        test_support::write_file(log_dir() + name + ".ubx", bytes);
    }
    void replay(const std::string& name) {
        ASSERT_EQ(gps_set_sim_filename(name.c_str(), 0), 0);
        gps_set_simulate_mode(GPS_SOURCE_REPLAY, 0);
        gps_sim_run_requests();   // the GPS thread's pass opens the file
        ASSERT_EQ(gps_get_simulate_mode(), GPS_SOURCE_REPLAY) << debug_text();
    }
    // The id of the next message, or -1 for none.
    int next_id() {
        const ubx_message_t* m = SIMReadNextUbx();
        return m ? m->msg_id : -1;
    }
    std::string settings() const { return test_support::read_file(dir_ + "/home/debian/config_files/gpssim_settings.txt"); }
    // A replay file of the records followed by `zeros` zero bytes, replayed
    // afresh (the previous file closed), with the debug output drained.
    void replay_afresh(const std::string& name, const std::vector<std::vector<uint8_t>>& records, size_t zeros = 0) {
        write_replay(name, records);
        const std::string path = log_dir() + name + ".ubx";
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(std::filesystem::file_size(path) + zeros)), 0);
        gps_set_simulate_mode(GPS_SOURCE_SYNTHETIC, 0);
        replay(name);
        debug_text();
    }

    static inline std::string description;   // the recording's file description
    std::string dir_;
    int debug_fds_[2] = {-1, -1};
};

TEST_F(GpsSim, ReplayKeepsTheRecordedPaceAndLoops) {
    write_replay("drive", {record(1, 100.0), record(2, 100.25), record(3, 100.5)});
    replay("drive");
    EXPECT_EQ(debug_text(), "GPS Simulation File Set to drive\nSuccessfully opened replay file "
                            "/home/debian/USB_Storage/Vantorel_Log/drive.ubx\n");
    EXPECT_EQ(next_id(), 1);   // the first message sets the offset, no wait
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(next_id(), 2);
    EXPECT_EQ(next_id(), 3);
    ASSERT_EQ(sleeps.size(), 2u);
    EXPECT_DOUBLE_EQ(sleeps[0], 500.25);
    EXPECT_NEAR(sleeps[1], 500.5, 1e-9);
    EXPECT_EQ(next_id(), -1);   // the end: rewound
    EXPECT_EQ(debug_text(), "End of Gps simulation file has been reached, resetting to 0\n");
    fake_now_s = 900.0;
    EXPECT_EQ(next_id(), 1);   // re-based on the clock of this moment
    EXPECT_EQ(next_id(), 2);
    EXPECT_DOUBLE_EQ(sleeps.back(), 900.25);
}

// A replay's stamps are not covered by the frames' checksums. One NAV-ODO
// stamp moved 1e6 s on, the replayed count 100 km further from there: the
// odometer counts the replayed drive (6 m each 0.2 s), no more, on each
// loop of the file; the replay's wait took 2 s, not its stamp's 1e6 s.
TEST_F(GpsSim, ADamagedStampCreditsNoRoadTheReplayDidNotDrive) {
    std::vector<std::vector<uint8_t>> records;
    const int steps = 225;   // 45 s at 30 m/s
    for (int k = 0; k <= steps; ++k) {
        std::vector<uint8_t> payload(20, 0);
        const uint32_t itow = 200u * static_cast<uint32_t>(k);
        const uint32_t distance = 1000u + 6u * static_cast<uint32_t>(k) + (k >= 100 ? 100000u : 0u);
        for (int b = 0; b < 4; ++b) {
            payload[4 + b] = static_cast<uint8_t>(itow >> (8 * b));
            payload[8 + b] = static_cast<uint8_t>(distance >> (8 * b));
        }
        records.push_back(record(0x09, 100.0 + 0.2 * k + (k == 100 ? 1e6 : 0.0), payload));
    }
    write_replay("odo", records);
    replay("odo");
    const double drive_m = 6.0 * steps;
    for (int ends = 0; ends < 2;) {
        const ubx_message_t* m = SIMReadNextUbx();
        fake_now_s += 0.001;   // the GPS thread's pause
        if (m == nullptr) {
            ++ends;
            continue;
        }
        gps_process_message(m, gps_msg_time_t{gps_sim_message_taken_s(), true});
        ASSERT_LE(gps_get_odometer_meters(), 2 * drive_m);
    }
    EXPECT_LE(gps_get_odometer_meters(), 2 * drive_m);
    EXPECT_GE(gps_get_odometer_meters(), 2 * drive_m - 200.0);
}

TEST_F(GpsSim, DamagedReplayData) {
    std::vector<uint8_t> bad = record(2, 101.0);
    bad[7] ^= 0xFF;   // payload byte: the checksum no longer matches
    std::vector<uint8_t> huge = {0xB5, 0x62, 0x01, 0x09, 0x00, 0x04};   // length 1024
    std::vector<uint8_t> cut = record(4, 102.0);
    cut.resize(cut.size() - 3);
    std::vector<uint8_t> noise = {0x00, 0xB5, 0xB5, 0x62};   // B5 B5: the second is not a new sync
    struct {
        const char* legend;
        std::vector<std::vector<uint8_t>> records;
        std::vector<int> ids;   // what the reader gives, -1 for none
        size_t ends;            // end-of-file messages among them
    } cases[] = {
        {"a bad checksum is dropped, the reader reads on", {record(1, 100.0), bad, record(3, 102.0)}, {1, -1, 3, -1, 1}, 1},
        {"a length of 1024 ends the file", {record(1, 100.0), huge, record(3, 102.0)}, {1, -1, 1}, 1},
        {"a record cut short ends the file", {record(1, 100.0), record(3, 101.0), cut}, {1, 3, -1, 1}, 1},
        {"a stamp cut short ends the file", {record(1, 100.0), std::vector<uint8_t>(cut.begin(), cut.end() - 4)}, {1, -1, 1}, 1},
        {"bytes before a sync are skipped", {noise, record(1, 100.0)}, {1, -1}, 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        const std::string name = "damaged" + std::to_string(n++);
        replay_afresh(name, c.records);
        std::vector<int> got;
        for (size_t i = 0; i < c.ids.size(); ++i) got.push_back(next_id());
        EXPECT_EQ(got, c.ids);
        EXPECT_EQ(test_support::count_of(debug_text(), "End of Gps simulation file has been reached, resetting to 0\n"),
                  c.ends);
    }
}

TEST_F(GpsSim, StampsAreBoundedBeforeAnyWait) {
    // A gap of 5 s, then a stamp from long before and one far ahead.
    write_replay("gaps", {record(1, 100.0), record(2, 105.0), record(3, 105.5), record(4, -2000000000.0),
                          record(5, 2000000000.0)});
    replay("gaps");
    debug_text();
    EXPECT_EQ(next_id(), 1);
    EXPECT_EQ(next_id(), 2);
    EXPECT_EQ(debug_text(), "Illegal SleepTime, Setting to 2Seconds");
    EXPECT_DOUBLE_EQ(sleeps.back(), 502.0);
    // Not re-based: the next message still waits for its recorded time,
    // capped again.
    EXPECT_EQ(next_id(), 3);
    EXPECT_EQ(debug_text(), "Illegal SleepTime, Setting to 2Seconds");
    EXPECT_DOUBLE_EQ(sleeps.back(), 504.0);
    const size_t waits = sleeps.size();
    EXPECT_EQ(next_id(), 4);   // long past: no wait at all
    EXPECT_EQ(sleeps.size(), waits);
    EXPECT_EQ(next_id(), 5);
    EXPECT_DOUBLE_EQ(sleeps.back(), 506.0);
    for (double t : sleeps) EXPECT_LE(t, 506.0);
}

TEST_F(GpsSim, SourceSwitches) {
    gps_set_simulate_mode(GPS_SOURCE_REPLAY, 0);   // no name yet: ".ubx" is not there
    gps_sim_run_requests();
    EXPECT_EQ(gps_get_simulate_mode(), GPS_SOURCE_RECEIVER);
    EXPECT_EQ(debug_text(), "Unable to open replay file /home/debian/USB_Storage/Vantorel_Log/.ubx\n");
    EXPECT_EQ(SIMReadNextUbx(), nullptr);   // no file open

    write_replay("first", {record(1, 10.0), record(2, 11.0)});
    write_replay("second", {record(7, 10.0)});
    replay("first");
    EXPECT_EQ(next_id(), 1);
    // A new name keeps the open file playing, also through SSGP 2 again
    // (which re-bases the timing).
    ASSERT_EQ(gps_set_sim_filename("second", 0), 0);
    gps_set_simulate_mode(GPS_SOURCE_REPLAY, 0);
    const size_t waits = sleeps.size();
    EXPECT_EQ(next_id(), 2);
    EXPECT_EQ(sleeps.size(), waits);
    // 3 changes nothing; with store the file holds the unchanged source.
    gps_set_simulate_mode(3, 1);
    EXPECT_EQ(gps_get_simulate_mode(), GPS_SOURCE_REPLAY);
    EXPECT_EQ(settings(), "SSGP 2\nGSFN second\n");
    // Through 1, the next switch to replay opens the new name.
    gps_set_simulate_mode(GPS_SOURCE_SYNTHETIC, 0);
    EXPECT_EQ(gps_get_simulate_mode(), GPS_SOURCE_SYNTHETIC);
    EXPECT_EQ(SIMReadNextUbx(), nullptr);
    gps_set_simulate_mode(GPS_SOURCE_REPLAY, 0);
    gps_sim_run_requests();
    EXPECT_EQ(next_id(), 7);
}

// A switch to replay that must open its file leaves the open to the GPS
// thread's next pass; what is asked after it overtakes it, and the end
// state is that of the requests applied in turn.
TEST_F(GpsSim, TheGpsThreadOpensTheReplayFileInTheOrderAsked) {
    write_replay("first", {record(1, 10.0)});
    ASSERT_EQ(gps_set_sim_filename("first", 0), 0);
    gps_set_simulate_mode(GPS_SOURCE_REPLAY, 1);
    EXPECT_EQ(gps_get_simulate_mode(), GPS_SOURCE_RECEIVER);
    EXPECT_EQ(debug_text(), "GPS Simulation File Set to first\n");   // nothing opened yet
    EXPECT_EQ(settings(), "SSGP 2\nGSFN first\n");   // but stored as asked
    gps_set_simulate_mode(GPS_SOURCE_SYNTHETIC, 0);   // overtakes it, and stores nothing
    gps_sim_run_requests();
    EXPECT_EQ(gps_get_simulate_mode(), GPS_SOURCE_SYNTHETIC);
    EXPECT_EQ(settings(), "SSGP 2\nGSFN first\n");
    EXPECT_EQ(debug_text(), "");

    // 2, then 3 stored and a new name: the file named first opens, and the
    // source stored at once is the one the switch leaves, with the name then.
    gps_set_simulate_mode(GPS_SOURCE_SYNTHETIC, 1);
    gps_set_simulate_mode(GPS_SOURCE_REPLAY, 0);
    gps_set_simulate_mode(3, 1);
    EXPECT_EQ(settings(), "SSGP 2\nGSFN first\n");
    ASSERT_EQ(gps_set_sim_filename("second", 0), 0);
    gps_sim_run_requests();
    EXPECT_EQ(gps_get_simulate_mode(), GPS_SOURCE_REPLAY);
    EXPECT_EQ(settings(), "SSGP 2\nGSFN first\n");
    EXPECT_EQ(next_id(), 1);

    // A stored switch to a file that is not there: the source that stays is
    // stored again once the open has failed.
    gps_set_simulate_mode(GPS_SOURCE_SYNTHETIC, 1);
    ASSERT_EQ(gps_set_sim_filename("missing", 0), 0);
    gps_set_simulate_mode(GPS_SOURCE_REPLAY, 1);
    EXPECT_EQ(settings(), "SSGP 2\nGSFN missing\n");
    gps_sim_run_requests();
    EXPECT_EQ(gps_get_simulate_mode(), GPS_SOURCE_SYNTHETIC);
    EXPECT_EQ(settings(), "SSGP 1\nGSFN missing\n");

    // A named pipe at the name: refused by the open, which does not wait.
    gps_set_simulate_mode(GPS_SOURCE_SYNTHETIC, 0);
    ASSERT_EQ(mkfifo((log_dir() + "pipe.ubx").c_str(), 0666), 0);
    ASSERT_EQ(gps_set_sim_filename("pipe", 0), 0);
    debug_text();
    gps_set_simulate_mode(GPS_SOURCE_REPLAY, 0);
    gps_sim_run_requests();
    EXPECT_EQ(gps_get_simulate_mode(), GPS_SOURCE_SYNTHETIC);
    EXPECT_EQ(debug_text(), "Unable to open replay file /home/debian/USB_Storage/Vantorel_Log/pipe.ubx\n");
    EXPECT_EQ(stick_write_refused(), 1);
    stick_forget_refusal();
}

TEST_F(GpsSim, AFileThatGivesNoFrameIsGivenUpNotRewound) {
    std::vector<uint8_t> bad = record(2, 101.0);
    bad[7] ^= 0xFF;
    std::vector<uint8_t> noise(1 << 20);
    std::mt19937 rng(7);
    for (uint8_t& b : noise) b = static_cast<uint8_t>(rng());
    struct {
        const char* legend;
        std::vector<std::vector<uint8_t>> records;
        size_t zeros;   // a stretch of zero bytes after the records
        bool given_up;
        std::vector<int> ids;   // the messages the reader gives before the end or the give-up
    } cases[] = {
        {"frames with bad checksums only", {bad, bad}, 0, true, {}},
        {"1 MB of random bytes", {noise}, 0, true, {}},
        {"zeros, long after any frame could start", {}, 3 << 20, true, {}},
        {"a good frame, then zeros: the end of the file", {record(1, 100.0)}, 3 << 20, false, {1}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        const std::string name = "frameless" + std::to_string(n++);
        replay_afresh(name, c.records, c.zeros);
        const std::string log_before = log_text();
        std::vector<int> got;
        // Each call searches one block at most: 1 MB takes a few dozen calls.
        int calls = 0;
        while (calls < 100 && gps_get_simulate_mode() == GPS_SOURCE_REPLAY &&
               debug_text().find("End of Gps simulation file") == std::string::npos) {
            const int id = next_id();
            if (id != -1) got.push_back(id);
            ++calls;
        }
        EXPECT_EQ(got, c.ids);
        EXPECT_LT(calls, 100);
        const std::string log = log_text().substr(log_before.size());
        const std::string line = "GPS replay file /home/debian/USB_Storage/Vantorel_Log/" + name +
                                 ".ubx holds no valid UBX message, replay switched off";
        EXPECT_EQ(gps_get_simulate_mode(), c.given_up ? GPS_SOURCE_RECEIVER : GPS_SOURCE_REPLAY);
        EXPECT_EQ(log.find(line) != std::string::npos, c.given_up) << log;
        char message[128];
        get_sys_message(message, sizeof message, 0);
        EXPECT_EQ(log.find("GPS Replay File Holds No Valid Data") != std::string::npos, c.given_up) << log;
        if (c.given_up) {
            EXPECT_TRUE(std::string(message).ends_with(" GPS Replay File Holds No Valid Data")) << message;
            EXPECT_EQ(get_current_gps_data().receiver_ready, 0) << "the GPS thread sets the receiver up";
            EXPECT_EQ(SIMReadNextUbx(), nullptr);
        } else {
            EXPECT_EQ(next_id(), 1) << "rewound to the first frame";
        }
    }
}

// The test clock's sleep with a switch of the source from another thread
// in the middle of it.
std::future<double> switch_during_wait;
void sleep_while_switching(double t) {
    switch_during_wait = std::async(std::launch::async, [] {
        const double t0 = timespec_to_double(monotonic_now());
        gps_set_simulate_mode(GPS_SOURCE_SYNTHETIC, 0);
        return timespec_to_double(monotonic_now()) - t0;
    });
    // A switch that waited for the reader would still be waiting.
    switch_during_wait.wait_for(std::chrono::seconds(1));
    fake_sleep_until(t);
}

TEST_F(GpsSim, ASwitchDuringTheReplayWaitDoesNotWaitAndTheMessageIsNotTaken) {
    write_replay("paced", {record(1, 100.0), record(2, 101.5)});
    replay("paced");
    EXPECT_EQ(next_id(), 1);
    gps_sim_set_clock(fake_now, sleep_while_switching);
    EXPECT_EQ(next_id(), -1);   // read under the replay, the source changed meanwhile
    ASSERT_TRUE(switch_during_wait.valid());
    EXPECT_LT(switch_during_wait.get(), 1.0);
    EXPECT_EQ(gps_get_simulate_mode(), GPS_SOURCE_SYNTHETIC);
}

// The GPS thread itself on files without frames: 4 GB of zeros (a size a
// stick allows; sparse here, it costs no disk) and 1 MB of random bytes.
TEST_F(GpsSim, TheThreadGivesUpFramelessFilesWithoutTyingUpACoreOrTheSwitch) {
    gps_sim_set_clock(nullptr, nullptr);
    const std::string zeros = log_dir() + "zeros.ubx";
    test_support::write_file(zeros, "");
    ASSERT_EQ(truncate(zeros.c_str(), off_t{4} << 30), 0);
    std::string noise(1 << 20, '\0');
    std::mt19937 rng(11);
    for (char& b : noise) b = static_cast<char>(rng());
    test_support::write_file(log_dir() + "noise.ubx", noise);
    auto now_s = [] { return timespec_to_double(monotonic_now()); };
    auto wait_for = [&](const std::function<bool()>& cond, double seconds) {
        for (const double end = now_s() + seconds; now_s() < end; usleep(10000))
            if (cond()) return true;
        return cond();
    };

    gps_clear_stop_for_test();
    std::thread gps([] { process_gps_messages(nullptr); });
    clockid_t cpu_clock;
    ASSERT_EQ(pthread_getcpuclockid(gps.native_handle(), &cpu_clock), 0);
    auto cpu_s = [&] {
        struct timespec t;
        clock_gettime(cpu_clock, &t);
        return timespec_to_double(t);
    };
    // The thread's first pass sets up the (absent) receiver.
    EXPECT_TRUE(wait_for([&] { return log_text().find("GPS done initializing") != std::string::npos; }, 30.0));
    for (const char* name : {"zeros", "noise"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(gps_set_sim_filename(name, 0), 0);
        const double cpu0 = cpu_s();
        const double t0 = now_s();
        // Straight back while the thread reads the file: the switch does
        // not wait for the reader.
        gps_set_simulate_mode(GPS_SOURCE_REPLAY, 0);
        usleep(5000);
        const double before_switch = now_s();
        gps_set_simulate_mode(GPS_SOURCE_SYNTHETIC, 0);
        EXPECT_LT(now_s() - before_switch, 1.0);
        // Then left to the reader: given up, the receiver the source again.
        const std::string line = std::string("GPS replay file /home/debian/USB_Storage/Vantorel_Log/") + name +
                                 ".ubx holds no valid UBX message, replay switched off";
        const size_t given_up = test_support::count_of(log_text(), line);   // the reader may have been quick
        gps_set_simulate_mode(GPS_SOURCE_REPLAY, 0);
        EXPECT_TRUE(wait_for([&] { return test_support::count_of(log_text(), line) > given_up; }, 10.0)) << log_text();
        EXPECT_EQ(gps_get_simulate_mode(), GPS_SOURCE_RECEIVER);
        usleep(1000000);
        // A spin would take a large part of a core; the thread stays far below.
        const double cpu = cpu_s() - cpu0;
        const double elapsed = now_s() - t0;
        EXPECT_LT(cpu, 0.05 * elapsed) << cpu << " s of processor time in " << elapsed << " s";
    }
    shutdown_gps();
    gps.join();
    gps_clear_stop_for_test();
}

TEST_F(GpsSim, ReplayNameIsAPlainNameThatKeepsTheSettingsFileWhole) {
    ASSERT_EQ(gps_set_sim_filename("drive_2024", 1), 0);
    const std::string before = settings();
    EXPECT_EQ(before, "SSGP 0\nGSFN drive_2024\n");
    const std::string too_long(kGpsSimFilenameMax + 1, 'a');
    for (const char* name : {"../x", "a/b", "x\nSSGP 1", "a b", "..", "tab\there", too_long.c_str(),
                             static_cast<const char*>(nullptr)}) {
        EXPECT_EQ(gps_set_sim_filename(name, 1), -1) << (name ? name : "null");
        EXPECT_EQ(gps_get_sim_filename(), "drive_2024");
        EXPECT_EQ(settings(), before);
    }
    // The longest name allowed reads back whole.
    const std::string longest(kGpsSimFilenameMax, 'b');
    ASSERT_EQ(gps_set_sim_filename(longest.c_str(), 1), 0);
    gps_sim_reset_for_test();
    read_gpssim_configuration();
    EXPECT_EQ(gps_get_sim_filename(), longest);
    EXPECT_EQ(gps_sim_replay_path(longest), "/home/debian/USB_Storage/Vantorel_Log/" + longest + ".ubx");
}

TEST_F(GpsSim, SettingsFile) {
    read_gpssim_configuration();   // missing: written with the current values
    EXPECT_EQ(settings(), "SSGP 0\nGSFN \n");
    read_gpssim_configuration();
    EXPECT_EQ(gps_get_sim_filename(), "");
    // A stored replay resumes with its stored name (the source is applied
    // once the whole file is read).
    write_replay("stored", {record(5, 1.0)});
    test_support::write_file(dir_ + "/home/debian/config_files/gpssim_settings.txt", "SSGP 2\nGSFN stored\n");
    read_gpssim_configuration();
    EXPECT_EQ(gps_get_simulate_mode(), GPS_SOURCE_REPLAY);
    EXPECT_EQ(next_id(), 5);
    // A name the setter refuses is not taken from the file either.
    gps_sim_reset_for_test();
    test_support::write_file(dir_ + "/home/debian/config_files/gpssim_settings.txt", "SSGP 1\nGSFN ../../etc/x\n");
    read_gpssim_configuration();
    EXPECT_EQ(gps_get_sim_filename(), "");
    EXPECT_EQ(gps_get_simulate_mode(), GPS_SOURCE_SYNTHETIC);
}

TEST_F(GpsSim, RawRecordingRoundTrip) {
    description = "site7";
    gps_set_recording(1);
    const std::string name = gps_get_recording_filename();
    const std::string folder = "/home/debian/USB_Storage/Vantorel_Log/gps_sim_site7_";
    ASSERT_EQ(name.compare(0, folder.size(), folder), 0) << name;
    EXPECT_TRUE(std::regex_match(name.substr(folder.size()), std::regex(R"(\d{4}-\d\d-\d\d_\d\d_\d\d_\d\d\.ubx)"))) << name;
    EXPECT_EQ(gps_get_recording(), 1);

    // Three messages, as the GPS thread passes them while the source is 0.
    std::vector<ubx_message_t> sent;
    ubx_framer_t f{};
    ubx_framer_reset(&f);
    for (uint8_t id : {7, 9, 0x35}) {
        for (uint8_t b : frame(0x01, id, std::vector<uint8_t>(id, id)))
            if (ubx_framer_push(&f, b)) sent.push_back(f.msg);
    }
    ASSERT_EQ(sent.size(), 3u);
    for (const ubx_message_t& m : sent) {
        gps_process_message(&m);
        usleep(20000);
    }
    const std::string bytes = test_support::read_file(dir_ + name);
    ASSERT_EQ(bytes.size(), (7 + 16) + (9 + 16) + (0x35 + 16u));
    size_t at = 0;
    int32_t previous_ms = -1;
    for (const ubx_message_t& m : sent) {
        const std::vector<uint8_t> want = frame(0x01, m.msg_id, std::vector<uint8_t>(m.payload, m.payload + m.length));
        EXPECT_EQ(bytes.substr(at, want.size()), std::string(want.begin(), want.end()));
        at += want.size();
        int32_t s, ns;
        memcpy(&s, bytes.data() + at, 4);
        memcpy(&ns, bytes.data() + at + 4, 4);
        at += 8;
        EXPECT_GE(ns, 0);
        EXPECT_LT(ns, 1000000000);
        const int32_t ms = s * 1000 + ns / 1000000;
        if (previous_ms >= 0) {
            EXPECT_GE(ms - previous_ms, 15);
        }
        previous_ms = ms;
    }

    // Replayed under its name without ".ubx": the same messages in order.
    const std::string base = name.substr(name.rfind('/') + 1, name.size() - name.rfind('/') - 5);
    gps_set_recording(0);
    replay(base);
    for (const ubx_message_t& m : sent) {
        const ubx_message_t* r = SIMReadNextUbx();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->msg_id, m.msg_id);
        EXPECT_EQ(r->length, m.length);
        EXPECT_EQ(memcmp(r->payload, m.payload, static_cast<size_t>(m.length)), 0);
    }
    // Nothing is recorded while the source is not the receiver, and every
    // switch-on names a new file.
    gps_set_recording(1);
    gps_process_message(&sent[0]);
    EXPECT_EQ(test_support::read_file(dir_ + name), bytes);
    // No log folder: nothing written, nothing reported.
    std::filesystem::remove_all(log_dir());
    EXPECT_EQ(gps_record_simulation_data(name.c_str(), &sent[0]), 0);
    // A log folder that is a link: nothing written through it.
    const std::string outside = dir_ + "/sim/outside";
    std::filesystem::create_directory(outside);
    std::filesystem::create_directory_symlink(outside, dir_ + "/home/debian/USB_Storage/Vantorel_Log");
    EXPECT_EQ(gps_record_simulation_data(name.c_str(), &sent[0]), 0);
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    EXPECT_EQ(stick_write_refused(), 1);
    stick_forget_refusal();
}

TEST_F(GpsSim, SyntheticStep) {
    gps_data_t d{};
    gps_sat_data_t s{};
    gps_set_simulate_speed_base_m_per_s(12.5f);
    for (int step = 0; step < 40; ++step) {
        const float odo_before = d.odo_distance_m;
        const float speed_sum_before = d.ground_speed_sum;
        const int32_t c = gps_get_simulate_count();
        generate_sythetic_gps_data(&d, &s);
        SCOPED_TRACE(step);
        EXPECT_EQ(gps_get_simulate_count(), c + 1);
        EXPECT_GE(d.latitude_e7, 32902777 + 200 * c);
        EXPECT_LE(d.latitude_e7, 32902777 + 200 * c + 999);
        EXPECT_GE(d.longitude_e7, -117112926 + 200 * c);
        EXPECT_LE(d.longitude_e7, -117112926 + 200 * c + 999);
        EXPECT_GE(d.height_msl_mm, 15600);
        EXPECT_LE(d.height_msl_mm, 16099);
        EXPECT_GE(d.satellites_used, 16u);
        EXPECT_LE(d.satellites_used, 17u);
        EXPECT_GE(d.h_acc_mm, 1234u);
        EXPECT_LE(d.h_acc_mm, 1333u);
        EXPECT_GE(d.ground_speed, 12.5f);
        EXPECT_LT(d.ground_speed, 12.7f);
        EXPECT_FLOAT_EQ(d.ground_speed_sum - speed_sum_before, 12.5f);
        EXPECT_EQ(d.pvt_fix, GPS_FIX_SYNTHETIC);
        EXPECT_FLOAT_EQ(d.odo_distance_m - odo_before, 3.0f);
        EXPECT_FLOAT_EQ(d.odo_distance_prev_m, odo_before);
        EXPECT_FLOAT_EQ(d.odo_distance_std_m, d.odo_distance_m * 0.001f);
        EXPECT_EQ(s.itow, 255u);
        EXPECT_EQ(s.version, 1u);
        ASSERT_EQ(s.num_svs, d.satellites_used + 2);
        for (uint32_t i = 0; i < s.num_svs; ++i) {
            EXPECT_EQ(s.sv[i].gnss_id, i < 8 ? 0u : 6u);
            EXPECT_EQ(s.sv[i].sv_id, i % 8);
            EXPECT_EQ(s.sv[i].flags, (i % 8) | (i < d.satellites_used ? 0x18u : 0u));
            EXPECT_LE(s.sv[i].azim, 359u);
        }
    }
    gps_set_simulate_count(0);   // back to the start
    generate_sythetic_gps_data(&d, &s);
    EXPECT_LE(d.latitude_e7, 32902777 + 999);
}

}  // namespace

// ---- replay files made from captures -------------------------------------------

namespace {

std::vector<uint8_t> encoded(const ubx_message_t& m) {
    std::vector<uint8_t> out(static_cast<size_t>(m.length) + 8);
    out.resize(ubx_encode(m.msg_class, m.msg_id, m.payload, static_cast<uint16_t>(m.length), out.data(), out.size()));
    return out;
}

void put4(std::vector<uint8_t>& p, size_t at, uint32_t v) {
    for (int b = 0; b < 4; ++b) p[at + static_cast<size_t>(b)] = static_cast<uint8_t>(v >> (8 * b));
}

// A frame that carries its epoch's time of week (class, id, where, length).
std::vector<uint8_t> timed(uint8_t cls, uint8_t id, size_t at, size_t length, uint32_t itow_ms) {
    std::vector<uint8_t> payload(length, 0);
    put4(payload, at, itow_ms);
    return frame(cls, id, payload);
}
std::vector<uint8_t> nav_pvt_at(uint32_t itow_ms) { return timed(0x01, 0x07, 0, 92, itow_ms); }
std::vector<uint8_t> untimed() { return frame(0x10, 0x02, std::vector<uint8_t>(16, 7)); }   // ESF-MEAS

// The stamps of a replay file's records, in ms from its first.
std::vector<long> stamps_ms(const std::vector<uint8_t>& b) {
    std::vector<long> out;
    double first = -1.0;
    for (size_t at = 0; at + 16 <= b.size();) {
        const size_t n = static_cast<size_t>(b[at + 4] | b[at + 5] << 8) + 8;
        int32_t s, ns;
        memcpy(&s, &b[at + n], 4);
        memcpy(&ns, &b[at + n + 4], 4);
        const double t = s + ns * 1e-9;
        if (first < 0) first = t;
        out.push_back(std::lround((t - first) * 1000.0));
        at += n + 8;
    }
    return out;
}

// A capture of a drive at 25 m/s for 60 s, at the rates the daemon sets the
// receiver up with: without dead reckoning NAV-PVT, NAV-ODO and NAV-SAT at
// 5 Hz, HNR-PVT at 20 Hz, with it the NAV messages and ESF-STATUS at 1 Hz;
// sensor measurements without a time between them and a line of text each
// second. Its time of week passes the week's end.
std::vector<uint8_t> drive_capture(bool dead_reckoning) {
    const uint32_t itow0_ms = 604800000 - 30000;
    const int nav_every = dead_reckoning ? 20 : 4;   // of the 50 ms steps
    std::vector<uint8_t> out;
    auto add = [&out](const std::vector<uint8_t>& f) { out.insert(out.end(), f.begin(), f.end()); };
    for (int k = 0; k <= 1200; ++k) {
        const uint32_t itow = static_cast<uint32_t>((itow0_ms + 50u * static_cast<uint32_t>(k)) % 604800000u);
        if (!dead_reckoning) {
            std::vector<uint8_t> hnr(72, 0);
            put4(hnr, 0, itow);
            hnr[16] = 3;
            put4(hnr, 36, 25000);
            add(frame(0x28, 0x00, hnr));
        }
        if (k % 4 == 0) add(untimed());
        if (k % nav_every != 0) continue;
        add(encoded(odo_streams::nav_pvt(25000, itow)));
        add(encoded(odo_streams::nav_odo(7000 + static_cast<uint32_t>(k) * 25u / 20u, itow)));
        add(timed(0x01, 0x35, 0, 8, itow));
        if (dead_reckoning) add(timed(0x10, 0x10, 0, 16, itow));
        if (k % 20 == 0) {
            const char* line = "$GPTXT,01,01,02,capture*00\r\n";
            out.insert(out.end(), line, line + strlen(line));
        }
    }
    return out;
}

}  // namespace

// The stamps of a capture: its own time of week, through the week's end,
// never back; frames without a time at their epoch's; a step back by more
// than a second or on by more than 10 minutes a new start; without any
// time of week, or when asked, a fixed step.
TEST(CaptureReplay, StampsFollowTheCapturesOwnTime) {
    const uint32_t week = 604800000;
    struct {
        const char* legend;
        std::vector<std::vector<uint8_t>> frames;
        capture_stamping_t how;
        std::vector<long> want_ms;
        bool own_time;
        int breaks;
    } cases[] = {
        {"frames without a time at their epoch's, the first ones at the first epoch's",
         {untimed(), nav_pvt_at(5000), untimed(), timed(0x01, 0x09, 4, 20, 5200), timed(0x01, 0x20, 0, 16, 5400),
          untimed()},
         {}, {0, 0, 0, 200, 400, 400}, true, 0},
        {"through the week's end",
         {nav_pvt_at(week - 300), timed(0x28, 0x00, 0, 72, week - 50), nav_pvt_at(100), nav_pvt_at(300)},
         {}, {0, 250, 400, 600}, true, 0},
        {"an earlier epoch's frame after a later one: no step back",
         {timed(0x28, 0x00, 0, 72, 1050), nav_pvt_at(1000), timed(0x28, 0x00, 0, 72, 1100)},
         {}, {0, 0, 50}, true, 0},
        {"a step back of 5 s and one on of an hour: new starts",
         {nav_pvt_at(100000), nav_pvt_at(95000), nav_pvt_at(95200), nav_pvt_at(3695200), nav_pvt_at(3695400)},
         {}, {0, 0, 200, 200, 400}, true, 2},
        {"no time of week at all: 10 ms apart", {untimed(), untimed(), untimed()}, {}, {0, 10, 20}, false, 0},
        {"a fixed step asked for, and a pause before the last",
         {nav_pvt_at(1000), nav_pvt_at(2000), nav_pvt_at(3000)}, {1000.0, 2.0, 3000.0}, {0, 2, 3002}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        std::vector<uint8_t> capture;
        for (const auto& f : c.frames) capture.insert(capture.end(), f.begin(), f.end());
        const capture_replay_t r = capture_to_replay(capture.data(), capture.size(), c.how);
        EXPECT_EQ(r.frames, c.frames.size());
        EXPECT_EQ(stamps_ms(r.bytes), c.want_ms);
        EXPECT_EQ(r.own_time, c.own_time);
        EXPECT_EQ(r.breaks, c.breaks);
        // Each record is the capture's frame as it was, then its stamp.
        size_t at = 0;
        for (const auto& f : c.frames) {
            ASSERT_LE(at + f.size() + 8, r.bytes.size());
            EXPECT_TRUE(std::equal(f.begin(), f.end(), r.bytes.begin() + static_cast<long>(at)));
            at += f.size() + 8;
        }
        EXPECT_EQ(at, r.bytes.size());
    }
}

// A capture of a 1,500 m drive, made into a replay with the tool's defaults
// and played for 60 s: the odometer counts what the replayed messages
// cover in that time (the capture's pace is the pace driven).
TEST_F(GpsSim, ACaptureMadeIntoAReplayCreditsItsDrive) {
    for (bool dead_reckoning : {false, true}) {
        SCOPED_TRACE(dead_reckoning ? "with dead reckoning" : "without dead reckoning");
        gps_reset_records();
        const std::vector<uint8_t> capture = drive_capture(dead_reckoning);
        const capture_replay_t r = capture_to_replay(capture.data(), capture.size(), capture_stamping_t{});
        EXPECT_TRUE(r.own_time);
        EXPECT_NEAR(r.span_s, 60.0, 0.01);
        replay_afresh("drive", {r.bytes});
        const double start = fake_now_s;
        double covered = 0.0;   // the road of the replayed NAV-ODO steps, not across the file's start
        int64_t last_odo = -1;
        while (fake_now_s - start < 60.0) {
            const ubx_message_t* m = SIMReadNextUbx();
            fake_now_s += 0.001;   // the GPS thread's pause
            if (m == nullptr) continue;
            gps_process_message(m, gps_msg_time_t{gps_sim_message_taken_s(), true});
            ubx_odo_t o;
            if (!ubx_decode_nav_odo(m, &o)) continue;
            if (last_odo >= 0 && o.distance_m >= last_odo) covered += static_cast<double>(o.distance_m - last_odo);
            last_odo = o.distance_m;
        }
        EXPECT_GE(covered, 1400.0);
        EXPECT_GE(gps_get_odometer_meters(), 0.9 * covered) << "of " << covered << " m";
    }
}

// Write requests as a hostile client sends them: many keys for one file,
// the same request over and over, refused values and serial numbers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "core/conf_hardware.h"
#include "core/debug.h"
#include "measurement/retro_settings.h"
#include "positioning/gps.h"
#include "positioning/ubx.h"
#include "recording/recording_settings.h"
#include "remote/lib_functions.h"
#include "test_support.h"

namespace {

// Counts the replacements (renames onto the name) of one settings file.
struct FileRewrites {
    int fd;
    explicit FileRewrites(const std::string& dir) : fd(inotify_init1(IN_NONBLOCK)) {
        inotify_add_watch(fd, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ~FileRewrites() { close(fd); }
    int count(const std::string& name) const {
        int n = 0;
        alignas(inotify_event) char buf[65536];
        ssize_t len;
        while ((len = read(fd, buf, sizeof buf)) > 0) {
            for (char* p = buf; p < buf + len;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                if ((e->mask & IN_MOVED_TO) && e->len > 0 && name == e->name) ++n;
                p += sizeof(inotify_event) + e->len;
            }
        }
        return n;
    }
};

std::string dir_file(const std::string& box, const char* base) {
    return box + "/home/debian/config_files/" + base + ".txt";
}

std::string log_of(const std::string& box) {
    test_support::flush_log();
    return test_support::read_file(box + "/home/debian/templogfile");
}

}  // namespace

TEST(SetRequestAbuse, ManyKeysOfOneFileRewriteItOnce) {
    std::string box = test_support::make_sandbox();
    const std::string dir = box + "/home/debian/config_files";
    mkdir(dir.c_str(), 0700);
    read_data_recording_settings();
    FileRewrites watch(dir);
    // 3,900 keys that all reach the records-per-file setter, and two other
    // keys of the same file.
    std::string req = R"({"setProps": {"SKML": 0)";
    for (int i = 0; i < 3900; ++i) req += ", \"SDMX" + std::to_string(i) + "\": " + std::to_string(100 + i);
    req += R"(, "SRPM": 0}})";
    lib_set_value(req.c_str());
    EXPECT_EQ(watch.count("data_recording_settings.txt"), 1);
    EXPECT_EQ(get_data_file_max_records(), 3999u);
    std::string file = test_support::read_file(dir + "/data_recording_settings.txt");
    EXPECT_NE(file.find("SDMX 3999\nSKML 0\nSSHP 1\nSRPM 0\n"), std::string::npos) << file;
    // A single setter outside a request still writes at once.
    set_data_shp_enable(0);
    EXPECT_EQ(watch.count("data_recording_settings.txt"), 1);
}

// Files that a request rewrites once, whatever it asks: the system time
// zone of the offset it leaves in force (the last one asked that has a
// zone, as after each in turn), and the stripe detection's width table.
TEST(SetRequestAbuse, ManyOffsetsAndScanWidthsRewriteTheirFilesOnce) {
    std::string box = test_support::make_sandbox();
    mkdir((box + "/home/debian/config_files").c_str(), 0700);
    test_support::write_file(box + "/sim/commands.log", "");
    const std::string before = log_of(box);
    std::string req = R"({"setProps": {)";
    for (int i = 0; i < 2000; ++i)
        req += "\"GOFF" + std::to_string(i) + "\": " + std::to_string(i % 7 - 3) + ", \"RSNW" + std::to_string(i) + "\": " +
               (i % 2 ? "0.8" : "1.2") + ", ";
    req += R"("GOFFa": 5, "GOFFb": -13}})";   // Etc/GMT+13 is no zone: 5 stays
    lib_set_value(req.c_str());
    const std::string commands = test_support::read_file(box + "/sim/commands.log");
    EXPECT_EQ(test_support::count_of(commands, "cp /usr/share/zoneinfo/"), 2u) << commands;
    EXPECT_TRUE(test_support::contains(commands, "sudo cp /usr/share/zoneinfo/Etc/GMT-5 /etc/localtime")) << commands;
    EXPECT_EQ(gps_get_timezone_offset(), 5);
    EXPECT_TRUE(test_support::contains(test_support::read_file(dir_file(box, "gps_settings")), "GOFF 5\n"));
    const std::string log = log_of(box).substr(before.size());
    EXPECT_EQ(test_support::count_of(log, "Building Sinusoidal Width Table..."), 1u);
    EXPECT_FLOAT_EQ(get_scan_width(), 0.8f);
    EXPECT_TRUE(test_support::contains(log, "150,0.400000")) << "the table of the width in force";
    EXPECT_FALSE(test_support::contains(log, "150,0.600000"));
    // A setter outside a request acts at once.
    gps_set_timezone_offset(-2);
    EXPECT_EQ(test_support::count_of(test_support::read_file(box + "/sim/commands.log"), "cp /usr/share/zoneinfo/"), 3u);
    EXPECT_EQ(gps_get_timezone_offset(), -2);
}

// Forty names of the receiver's set-up in one request: each member is
// applied, and the GPS thread's pass runs the one set-up they asked for.
TEST(SetRequestAbuse, ManyNamesOfTheReceiversSetUpAskForOne) {
    std::string box = test_support::make_sandbox();
    std::string req = R"({"setProps": {)";
    for (int i = 0; i < 40; ++i) req += (i ? ", " : "") + std::string("\"GRST") + std::to_string(i) + "\": 1";
    req += "}}";
    lib_set_value(req.c_str());
    EXPECT_EQ(test_support::count_of(log_of(box), "lib_set_value() match GPS_RESTART_KEY"), 40u);
    gps_run_requests();
    gps_run_requests();
    EXPECT_EQ(test_support::count_of(log_of(box), "GPS System checking if baud rate already correctly set"), 1u);
}

TEST(SetRequestAbuse, IdenticalRequestsAreLoggedOnceThenCounted) {
    std::string box = test_support::make_sandbox();
    const char* req = R"({"setProps": {"RPDC": 1}})";
    for (int i = 0; i < 500; ++i) lib_set_value(req);
    lib_set_value(R"({"setProps": {"RPDC": 0}})");
    std::string log = log_of(box);
    EXPECT_EQ(test_support::count_of(log, req), 1u);
    EXPECT_NE(log.find("last write request repeated 499 times"), std::string::npos) << log.substr(0, 2000);
    EXPECT_EQ(test_support::count_of(log, R"({"setProps": {"RPDC": 0}})"), 1u);
    // Repeats that stop are reported once they have been quiet a second.
    lib_set_value(req);
    lib_set_value(req);
    lib_set_value_report_repeats();
    EXPECT_EQ(log_of(box).find("repeated 1 times"), std::string::npos);
    sleep(1);
    lib_set_value_report_repeats();
    EXPECT_NE(log_of(box).find("repeated 1 times"), std::string::npos);
}

// The count of a stranger's repeated request is charged to the stranger:
// the user interface's write that ends the run costs it only its own line.
TEST(SetRequestAbuse, ARepeatCountIsChargedToTheAddressItCounts) {
    std::string box = test_support::make_sandbox();
    const uint32_t ui = htonl(0x7f000001);
    const uint32_t stranger = htonl(0x7f000002);
    log_peer_in_use(ui, true);
    log_peer_in_use(stranger, true);
    auto ui_write = [](int i) { return R"({"setProps": {"RPDC": 0}, "ui": )" + std::to_string(i) + "}"; };
    std::thread port([&] {
        log_lines_from_peers(true);
        // The stranger spends its share and the shared lines, then repeats one request.
        log_lines_peer_address(stranger);
        for (int i = 0; i < 40; ++i) lib_set_value((R"({"setProps": {"RPDC": 1}, "n": )" + std::to_string(i) + "}").c_str());
        for (int i = 0; i < 5; ++i) lib_set_value(R"({"setProps": {"RPDC": 1}})");
        log_lines_peer_address(ui);
        for (int i = 0; i < kPeerLinesPerAddress; ++i) lib_set_value(ui_write(i).c_str());
        log_lines_peer_address(0);
        log_lines_from_peers(false);
    });
    port.join();
    const std::string log = log_of(box);
    for (int i = 0; i < kPeerLinesPerAddress; ++i) EXPECT_TRUE(test_support::contains(log, ui_write(i))) << ui_write(i);
    log_peer_in_use(ui, false);
    log_peer_in_use(stranger, false);
}

TEST(SetRequestAbuse, EveryRefusalSaysWhy) {
    std::string box = test_support::make_sandbox();
    mkdir((box + "/home/debian/config_files").c_str(), 0700);
    store_serial_number("VR2044");
    const struct {
        std::string request;
        const char* why;
    } cases[] = {
        {R"({"setProps": {"SYSN": "A\u0000B"}})", "lib_set_value() refused: \\u0000 is not allowed"},
        {"{\"setProps\": {\"SYSN\": \"\xff\xfe\"}}", "lib_set_value() refused: unable to decode byte 0xff"},
        {R"({"setProps": {"SNCH": NaN}})", "lib_set_value() refused: invalid token"},
        {R"({"setProps": {"SNCH": 1e999}})", "lib_set_value() refused: real number overflow"},
        {R"(["setProps"])", "lib_set_value() refused: the request is not a JSON object"},
        {R"({"setProps": {"SNCH": "2"}})", "lib_set_value() SNCH: not a JSON integer, taken as 0"},
        {R"({"setProps": {"SYSN": 5}})", "lib_set_value() SYSN: not a JSON text, ignored"},
        {R"({"setProps": {"RDSI": "x"}})", "lib_set_value() RDSI: not a JSON number, taken as 0"},
        {R"({"setProps": {"SYSN": ")" + std::string(79, 'A') + R"("}})", "store_serial_number() refused: 79 characters"},
        // Bytes the reader would stop at: what is set must come back after a restart.
        {R"({"setProps": {"SYSN": "Straße"}})", "store_serial_number() refused: character 5 is outside blank to 'z'"},
        {R"({"setProps": {"SYSN": "AB{12"}})", "store_serial_number() refused: character 3 is outside blank to 'z'"},
        {R"({"setProps": {"SDUD": "."}})", "set_data_file_delimiter(): refused, \".\" can occur inside a field"},
    };
    for (const auto& c : cases) {
        lib_set_value(c.request.c_str());
        EXPECT_NE(log_of(box).find(c.why), std::string::npos) << c.request;
    }
    EXPECT_STREQ(get_serial_number(), "VR2044");
    read_serial_number();
    EXPECT_STREQ(get_serial_number(), "VR2044");
    EXPECT_EQ(get_data_file_delimiter(), ",");
    // A serial number the reader keeps whole is taken and survives a restart.
    lib_set_value(R"({"setProps": {"SYSN": "VR 2045-b"}})");
    read_serial_number();
    EXPECT_STREQ(get_serial_number(), "VR 2045-b");
}

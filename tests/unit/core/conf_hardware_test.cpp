// The two serial ports and the configuration backup on the stick.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

#include "core/conf_hardware.h"
#include "core/usb.h"
#include "core_test_util.h"
#include "pty_link.h"

using core_test::log_text;
using core_test::fresh_sandbox;
using test_support::read_file;
using test_support::write_file;
using test_support::LinkedPty;
using test_support::expect_line_settings;

// Each LinkedPty stands behind one device path, ttyO4 for port 0 and ttyO5 for port 1;
// fill_serial_port_table is called first, and open_serial_ports then counts both ports as open.
TEST(SerialPorts, BothPortsOpenWithTheirLineSettingsAndPortOneCanBeReset) {
    std::string box = fresh_sandbox();
    LinkedPty lasers(box + "/dev/ttyO4");
    LinkedPty gps(box + "/dev/ttyO5");
    ASSERT_GE(lasers.master, 0);
    ASSERT_GE(gps.master, 0);
    fill_serial_port_table();
    ASSERT_EQ(open_serial_ports(), 2);
    EXPECT_GE(get_serial_port_num(0), 0);
    EXPECT_GE(get_serial_port_num(1), 0);
    EXPECT_EQ(get_serial_port_struct(0)->device, box + "/dev/ttyO4");
    // The checks give speed, VMIN and VTIME: port 0 at 115200 with VMIN 0 and VTIME 1, port 1 at
    // 9600 with VMIN 1.
    expect_line_settings(lasers.master, B115200, 0, 1, "port 0");
    expect_line_settings(gps.master, B9600, 1, 0, "port 1");

    // Port 1 at a higher speed with VMIN 0, VTIME 0: a read returns at once.
    ASSERT_EQ(serial_port_update_parameters(1, B115200, 0, 0), 0);
    expect_line_settings(gps.master, B115200, 0, 0, "port 1 re-set");
    int fd = get_serial_port_num(1);
    // The read runs on another thread so a blocking read cannot hang the test; with VMIN 0 and
    // VTIME 0 and nothing written, it must return 0 at once.
    auto reading = std::async(std::launch::async, [fd] {
        char c;
        return read(fd, &c, 1);
    });
    if (reading.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
        ASSERT_EQ(write(gps.master, "x", 1), 1);   // unblock the read before failing
        FAIL() << "read on the re-set port blocked";
    }
    EXPECT_EQ(reading.get(), 0);
    // The new settings reached the terminal, but the table keeps the values set by
    // fill_serial_port_table: 9600, VMIN 1, VTIME 0.
    const serial_port_t* table = get_serial_port_struct(1);
    EXPECT_EQ(table->speed, static_cast<uint32_t>(B9600));
    EXPECT_EQ(table->vmin, 1u);
    EXPECT_EQ(table->vtime, 0u);

    // Indices outside 0..1, including -1, give -1 or null, and the refused update of port 2 leaves
    // port 1's line settings as they were.
    EXPECT_EQ(get_serial_port_num(2), -1);
    EXPECT_EQ(get_serial_port_num(-1), -1);
    EXPECT_EQ(get_serial_port_struct(2), nullptr);
    EXPECT_EQ(serial_port_update_parameters(2, B9600, 1, 0), -1);
    expect_line_settings(gps.master, B115200, 0, 0, "port 1 after refused port 2");
}

// In a fresh sandbox neither device file exists, so each open fails with errno 2 and is logged
// with its path; both ports report -1 and port 1 refuses new settings.
TEST(SerialPorts, MissingDevicesAreLoggedAndNeverReportedOpen) {
    std::string box = fresh_sandbox();
    fill_serial_port_table();
    EXPECT_EQ(open_serial_ports(), 0);
    EXPECT_EQ(get_serial_port_num(0), -1);
    EXPECT_EQ(get_serial_port_num(1), -1);
    EXPECT_EQ(serial_port_update_parameters(1, B115200, 0, 0), -1);
    std::string log = log_text(box);
    EXPECT_NE(log.find("Serial port " + box + "/dev/ttyO4: open failed, errno=2"), std::string::npos) << log;
    EXPECT_NE(log.find("Serial port " + box + "/dev/ttyO5: open failed, errno=2"), std::string::npos);
    EXPECT_NE(log.find("Serial port 1 is not open, line settings not applied"), std::string::npos);

    // A device that is no terminal opens but refuses the line settings.
    write_file(box + "/dev/ttyO4", "");
    // A regular file at the port 0 path opens but is not a terminal, so applying its line settings
    // fails and the port is not counted as open.
    EXPECT_EQ(open_serial_ports(), 0);
    EXPECT_NE(log_text(box).find("Serial port " + box + "/dev/ttyO4: line settings failed"), std::string::npos);
}

// The backup lives in config_files_bak on the stick; a second copy must replace its contents, not
// nest a config_files folder inside it.
TEST(ConfigBackup, ALaterBackupReplacesTheEarlierOne) {
    std::string box = fresh_sandbox();
    core_test::make_config_dir(box);
    core_test::start_stick(box, true);
    ASSERT_EQ(get_usb_connected(), 1);
    std::string bak = box + "/sim/usb/Vantorel_Log/config_files_bak";
    write_file(box + "/home/debian/config_files/video_settings.txt", "first\n");
    copy_config_files();
    EXPECT_EQ(read_file(bak + "/video_settings.txt"), "first\n");
    write_file(box + "/home/debian/config_files/video_settings.txt", "second\n");
    copy_config_files();
    EXPECT_EQ(read_file(bak + "/video_settings.txt"), "second\n");
    EXPECT_FALSE(test_support::file_exists(bak + "/config_files"));

    // A copy that fails keeps the backup there is.
    rename((box + "/home/debian/config_files").c_str(), (box + "/home/debian/config_files.away").c_str());
    // With the source folder moved away the copy fails; the earlier backup is kept, no
    // config_files_bak.new is left behind, and the failure is logged.
    copy_config_files();
    EXPECT_EQ(read_file(bak + "/video_settings.txt"), "second\n");
    EXPECT_FALSE(test_support::file_exists(bak + ".new"));
    EXPECT_NE(log_text(box).find("Unable to copy the configuration files to USB"), std::string::npos);
}

// Links standing at the backup's names are replaced as themselves, and no
// command is given a path on the stick (it would follow a link put there
// after any check).
TEST(ConfigBackup, LinksAtTheBackupsNamesAreReplacedAndNoCommandNamesTheStick) {
    // Both the backup name and its .new name are links to a folder off the stick before the copy
    // starts.
    core_test::StickWithOutside s;
    core_test::make_config_dir(s.box);
    mkdir((s.box + "/home/debian/config_files/sub").c_str(), 0700);
    write_file(s.box + "/home/debian/config_files/video_settings.txt", "settings\n");
    write_file(s.box + "/home/debian/config_files/sub/more.txt", "more\n");
    ASSERT_TRUE(s.link("Vantorel_Log/config_files_bak", s.outside));
    ASSERT_TRUE(s.link("Vantorel_Log/config_files_bak.new", s.outside));
    // Only commands logged during this copy are checked, by skipping the log's earlier length.
    const size_t commands_before = read_file(s.box + "/sim/commands.log").size();
    copy_config_files();
    EXPECT_TRUE(s.outside_untouched());
    const std::string bak = s.box + "/sim/usb/Vantorel_Log/config_files_bak";
    struct stat st;
    // lstat looks at the name itself rather than where a link leads, so this shows the planted
    // link was replaced by a real directory.
    ASSERT_EQ(lstat(bak.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(read_file(bak + "/video_settings.txt"), "settings\n");
    EXPECT_EQ(read_file(bak + "/sub/more.txt"), "more\n");
    EXPECT_FALSE(test_support::file_exists(bak + ".new"));
    EXPECT_EQ(read_file(s.box + "/sim/commands.log").substr(commands_before).find("USB_Storage"), std::string::npos);
}

// A log folder that is a link takes no backup: cp and mv would have
// followed it off the stick.
TEST(ConfigBackup, ALinkedLogFolderTakesNoBackup) {
    core_test::StickWithOutside s;
    core_test::make_config_dir(s.box);
    write_file(s.box + "/home/debian/config_files/video_settings.txt", "settings\n");
    // Here the log folder itself is the link; the copy is refused with the usual failure message
    // and nothing outside the stick changes.
    ASSERT_TRUE(s.link("Vantorel_Log", s.outside));
    copy_config_files();
    EXPECT_TRUE(s.outside_untouched());
    EXPECT_NE(log_text(s.box).find("Unable to copy the configuration files to USB"), std::string::npos);
}

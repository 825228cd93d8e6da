// Files on the stick are reached without following symbolic links: a link
// at any depth is refused, logged, and the stick then takes no writes.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/stick_files.h"
#include "core/usb.h"
#include "core_test_util.h"

using test_support::contains;
using test_support::read_file;
using test_support::write_file;

using core_test::StickWithOutside;

namespace {

constexpr const char* kStick = "/home/debian/USB_Storage";

}  // namespace

TEST(StickFiles, ALinkAtAnyDepthIsRefusedAndTheStickTakesNoMoreWrites) {
    struct {
        const char* name;
        const char* rel;        // the entry below sim/usb that is a link
        const char* to;         // its target, below the outside folder ("" the folder itself)
        const char* write;      // the path written, below the mount point
        const char* refused;    // the path the log line names, below the mount point
    } cases[] = {
        {"log folder", "Vantorel_Log", "", "Vantorel_Log/logfile", "Vantorel_Log"},
        {"log file", "Vantorel_Log/logfile", "/logfile", "Vantorel_Log/logfile", "Vantorel_Log/logfile"},
        {"dangling link", "Vantorel_Log/status", "/new", "Vantorel_Log/status", "Vantorel_Log/status"},
        {"two folders down", "Vantorel_Data/sub", "", "Vantorel_Data/sub/x.csv", "Vantorel_Data/sub"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StickWithOutside s;
        ASSERT_TRUE(s.link(c.rel, s.outside + c.to));
        const std::string path = std::string(kStick) + "/" + c.write;
        EXPECT_EQ(stick_open(path, O_WRONLY | O_APPEND | O_CREAT), -1);
        EXPECT_EQ(errno, ELOOP);
        EXPECT_EQ(stick_write_refused(), 1);
        EXPECT_TRUE(s.outside_untouched());
        EXPECT_TRUE(contains(core_test::log_text(s.box), std::string("USB drive cannot be written: ") + kStick + "/" +
                                                             c.refused + " is a symbolic link, refused"));
        // A refused stick takes no writes anywhere, nor folders or moves;
        // on-board storage still does.
        write_file(s.box + "/sim/usb/Vantorel_Videos/video.cmd", "before\n");
        const std::string plain = std::string(kStick) + "/Vantorel_Videos/video.cmd";
        EXPECT_EQ(stick_open(plain, O_WRONLY | O_APPEND), -1);
        EXPECT_EQ(errno, EROFS);
        EXPECT_EQ(stick_mkdir(std::string(kStick) + "/Vantorel_Videos/new", 0777), -1);
        EXPECT_EQ(stick_rename(plain, plain + "_01"), -1);
        EXPECT_EQ(read_file(s.box + "/sim/usb/Vantorel_Videos/video.cmd"), "before\n");
        const int fd = stick_open("/home/debian/onboard", O_WRONLY | O_CREAT);
        EXPECT_GE(fd, 0);
        if (fd >= 0) close(fd);
        // Reading a plain file goes on (the forensic copy at shutdown).
        const int in = stick_open(plain, O_RDONLY);
        EXPECT_GE(in, 0);
        if (in >= 0) close(in);
    }
}

TEST(StickFiles, PlainPathsWorkLinksAreMovedAsThemselvesAndAPulledStickIsForgiven) {
    StickWithOutside s;
    const std::string log = std::string(kStick) + "/Vantorel_Log";
    const int fd = stick_open(log + "/logfile", O_WRONLY | O_APPEND | O_CREAT);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "line\n", 5), 5);
    close(fd);
    EXPECT_EQ(read_file(s.box + "/sim/usb/Vantorel_Log/logfile"), "line\n");
    EXPECT_EQ(stick_mkdir(std::string(kStick) + "/Vantorel_Data/sub", 0777), 0);
    EXPECT_TRUE(stick_may_write(std::string(kStick) + "/Vantorel_Videos/a.mpg"));
    EXPECT_FALSE(stick_may_write(std::string(kStick) + "/Vantorel_Videos"));   // a folder stands there
    EXPECT_EQ(stick_write_refused(), 0);

    // A link as the last name is looked at and moved as itself: its target
    // keeps its name and its bytes.
    ASSERT_TRUE(s.link("Vantorel_Log/logfile_01", s.outside + "/logfile"));
    struct stat st;
    ASSERT_EQ(stick_lstat(log + "/logfile_01", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(stick_rename(log + "/logfile_01", log + "/logfile_02"), 0);
    EXPECT_TRUE(s.outside_untouched());
    EXPECT_EQ(stick_write_refused(), 0);
    // Told to a program, the same name is refused.
    EXPECT_FALSE(stick_may_write(log + "/logfile_02"));
    EXPECT_EQ(stick_write_refused(), 1);

    // The stick goes; the next one starts without the refusal.
    test_support::run_output("rm -rf '" + s.box + "/sim/usb'");
    check_usb_drive();
    EXPECT_EQ(stick_write_refused(), 0);
}

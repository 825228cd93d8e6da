// Files on the stick are reached without following symbolic links: a link
// at any depth is refused, logged, and the stick then takes no writes.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "core/debug.h"
#include "core/stick_files.h"
#include "core/sys_message.h"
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

// A prepared stick with a named pipe or a device node where the daemon
// opens a file: each writer goes on at once (an open of a pipe would wait
// for its other end), nothing goes into the node, and the stick is refused
// as for a link. The writers above this floor are represented by the opens
// they make.
TEST(StickFiles, SpecialFilesWhereTheDaemonOpensFilesAreRefusedWithoutWaiting) {
    constexpr const char* kTheLine = "a line for the log";
    struct {
        const char* name;
        const char* rel;   // the node below sim/usb
        bool (*act)();     // the writer's step; true when it ended as it should
    } cases[] = {
        {"log file", "Vantorel_Log/logfile", [] { log_info(kTheLine); flush_logbuffer(); return true; }},
        {"camera command log", "Vantorel_Videos/video.cmd", [] { return log_video("a command") == -1; }},
        {"older log at the shutdown copy", "Vantorel_Log/logfile_01", [] { return copy_logfiles_to_mmc() == 0; }},
        {"firmware package", "fw.zip", [] { return update_firmware("fw") == -1; }},
        {"data file", "Vantorel_Data/File_Name_2024-05-01_10_00_00.csv",
         [] { return stick_open(std::string(kStick) + "/Vantorel_Data/File_Name_2024-05-01_10_00_00.csv",
                                O_WRONLY | O_APPEND | O_CREAT) == -1; }},
        {"camera replies", "Vantorel_Videos/setheader.out",
         [] { return stick_open(std::string(kStick) + "/Vantorel_Videos/setheader.out",
                                O_WRONLY | O_CREAT | O_TRUNC) == -1; }},
        {"replay file", "Vantorel_Log/drive.ubx",
         [] { return stick_open(std::string(kStick) + "/Vantorel_Log/drive.ubx", O_RDONLY) == -1 && errno == EPERM; }},
        {"name told to the recorder", "Vantorel_Videos/Route_9.mp4",
         [] { return !stick_may_write(std::string(kStick) + "/Vantorel_Videos/Route_9.mp4"); }},
    };
    for (const bool device : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(device ? "device node at the " : "named pipe at the ") + c.name);
            StickWithOutside s;
            write_file(s.box + "/sim/usb/Vantorel_Log/logfile", "current\n");
            write_file(s.box + "/sim/mmc.free_kb", "1000000");
            const std::string at = s.box + "/sim/usb/" + c.rel;
            unlink(at.c_str());
            if (device) {
                // /dev/null's numbers, made in the sandbox.
                if (mknod(at.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
                    GTEST_SKIP() << "device nodes cannot be made here (" << strerror(errno) << "): device rows skipped";
            } else {
                ASSERT_EQ(mkfifo(at.c_str(), 0666), 0);
            }
            auto step = std::async(std::launch::async, c.act);
            if (step.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
                // It waits for the pipe's other end: give it one, so the test ends.
                const int r = open(at.c_str(), O_RDONLY | O_NONBLOCK);
                const int w = open(at.c_str(), O_WRONLY | O_NONBLOCK);
                ADD_FAILURE() << "the writer waited on the named pipe";
                step.wait();
                for (int fd : {r, w})
                    if (fd >= 0) close(fd);
                continue;
            }
            EXPECT_TRUE(step.get());
            EXPECT_EQ(stick_write_refused(), 1);
            // The log's lines go on board from now on (the node is not read).
            test_support::flush_log();
            const std::string log = read_file(s.box + "/home/debian/templogfile");
            EXPECT_TRUE(contains(log, std::string("USB drive cannot be written: ") + kStick + "/" + c.rel +
                                          " is not a regular file, refused"))
                << log;
            struct stat st;
            ASSERT_EQ(lstat(at.c_str(), &st), 0);
            EXPECT_TRUE(device ? S_ISCHR(st.st_mode) : S_ISFIFO(st.st_mode));
            EXPECT_TRUE(s.outside_untouched());
        }
    }
}

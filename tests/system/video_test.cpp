// The camera and the video recording seen from outside: the daemon with the
// camera stand-in (tools/camera-sim), the recorder runner
// (tools/recorder-runner) and the simulated receiver, driven over the JSON
// set port.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "harness.h"
#include "test_support.h"

using namespace std::chrono_literals;
using harness::Daemon;
using harness::Peer;
using harness::Receiver;
using harness::Sandbox;
using harness::set_props;
using harness::wait_until;
using test_support::contains;
using test_support::count_of;
using test_support::files_in;

namespace {

std::vector<std::string> lines_with(const std::string& text, const std::string& what) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        if (contains(l, what)) out.push_back(l);
    return out;
}

bool daemon_ready(Daemon& d) { return contains(d.stdout_text(), "Ports Ready"); }

}  // namespace

TEST(Video, CameraOverlayClockSettingAndConnection) {
    Sandbox box;
    harness::prepare_recording_sandbox(box);
    Receiver rx(box, {"--speed", "20", "--start", "2024-05-01 10:00:00"});
    ASSERT_TRUE(rx.linked());
    auto camera = std::make_unique<Peer>(box, "camera-sim", std::vector<std::string>{});
    Daemon d(box, {}, box.path("sim/bin"));
    ASSERT_TRUE(wait_until([&] { return daemon_ready(d); }, 30s)) << box.log();
    // The recording settings are read by then.
    ASSERT_TRUE(wait_until([&] { return contains(box.log(), "Successful GPS Odometer parse read"); }, 30s));
    ASSERT_TRUE(set_props(R"({"RDSC": "Route 9"})"));

    // An overlay request each second, with the description, the position and
    // the odometer, as the operator account.
    const std::regex overlay(
        R"(^GET /axis-cgi/dynamicoverlay\.cgi\?action=settext&text=Route%209%20GPS=-?[0-9.]+%2C-?[0-9.]+%20L=[-0-9.na]+%20Odo=[0-9.]+km operator 200$)");
    ASSERT_TRUE(wait_until(
        [&] {
            int n = 0;
            for (const std::string& l : lines_with(box.read("sim/camera.log"), "dynamicoverlay"))
                n += std::regex_match(l, overlay);
            return n >= 3;
        },
        8s)) << box.read("sim/camera.log");
    const size_t before = lines_with(box.read("sim/camera.log"), "dynamicoverlay").size();
    std::this_thread::sleep_for(3s);
    const size_t per_3s = lines_with(box.read("sim/camera.log"), "dynamicoverlay").size() - before;
    EXPECT_GE(per_3s, 2u);
    EXPECT_LE(per_3s, 4u);
    EXPECT_EQ(1u, count_of(box.log(), "Issued: Camera Connection OK"));

    // The clock follows the daemon's local time, which the receiver set.
    ASSERT_TRUE(wait_until(
        [&] {
            return contains(box.read("sim/camera.log"),
                            "GET /axis-cgi/date.cgi?action=set&year=2024&month=05&day=01&hour=10&minute=");
        },
        10s)) << box.read("sim/camera.log");
    for (const std::string& l : lines_with(box.read("sim/camera.log"), "date.cgi")) EXPECT_TRUE(contains(l, " root "));

    // RTS/CTS: "no" after the connection, one "yes" after VIDG 1.
    EXPECT_EQ(1u, lines_with(box.read("sim/camera.log"), "RTS.Enabled=no root 200").size());
    ASSERT_TRUE(set_props(R"({"VIDG": 1})"));
    ASSERT_TRUE(wait_until([&] { return contains(box.read("sim/camera.log"), "RTS.Enabled=yes"); }, 15s));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(1u, lines_with(box.read("sim/camera.log"), "RTS.Enabled=yes root 200").size());

    // With the command history on, the transfers are traced and logged
    // without the credentials.
    ASSERT_TRUE(set_props(R"({"VIDH": 1})"));
    ASSERT_TRUE(wait_until(
        [&] {
            return contains(box.read("home/debian/CurlErrors.txt"), "> GET /axis-cgi/dynamicoverlay.cgi") &&
                   contains(box.read("sim/usb/Vantorel_Videos/video.cmd"), "Account=operator Result=No error");
        },
        5s)) << box.read("home/debian/CurlErrors.txt");
    ASSERT_TRUE(set_props(R"({"VIDH": 0})"));
    EXPECT_TRUE(contains(box.read("home/debian/CurlErrors.txt"), "Authorization: (not shown)"));

    // The camera goes away: one message while it stays away; it comes back.
    camera->stop();
    ASSERT_TRUE(wait_until([&] { return contains(box.log(), "Lost Camera Connection"); }, 15s));
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(1u, count_of(box.log(), "System Message Warning Issued: Lost Camera Connection")) << box.log();
    EXPECT_EQ(1u, count_of(box.log(), "Unable to Connect to Camera, Curl Error = "));
    camera = std::make_unique<Peer>(box, "camera-sim", std::vector<std::string>{});
    ASSERT_TRUE(wait_until([&] { return count_of(box.log(), "Issued: Camera Connection OK") == 2; }, 15s)) << box.log();

    // A refusing camera is no connection.
    camera->stop();
    ASSERT_TRUE(wait_until([&] { return count_of(box.log(), "Issued: Lost Camera Connection") == 2; }, 15s));
    camera = std::make_unique<Peer>(box, "camera-sim", std::vector<std::string>{"--status", "401"});
    ASSERT_TRUE(wait_until([&] { return contains(box.read("sim/camera.log"), " 401"); }, 15s));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(2u, count_of(box.log(), "Issued: Camera Connection OK"));

    const std::string log = box.log() + box.read("home/debian/CurlErrors.txt") +
                            box.read("sim/usb/Vantorel_Videos/video.cmd") + box.read("sim/camera.log");
    EXPECT_FALSE(contains(log, "sandbox-operator"));
    EXPECT_FALSE(contains(log, "sandbox-admin"));
    EXPECT_EQ(0, d.quit(20s));
}

TEST(Video, RecordingCommandFilesRolloverAndQuoting) {
    Sandbox box;
    harness::prepare_recording_sandbox(box);
    // A password with a single quote, in the daemon's and the camera's settings.
    const std::string password = "it's-s3cret";
    const std::string settings = "address 127.0.0.1:47880\naccount operator\npassword " + password +
                                 "\nadmin_account root\nadmin_password " + password + "\n";
    box.write("home/debian/camera_settings.txt", settings);
    chmod(box.path("home/debian/camera_settings.txt").c_str(), 0600);
    box.write("sim/camera_accounts.txt", settings);
    Receiver rx(box, {"--speed", "20", "--start", "2024-05-01 10:00:00"});
    ASSERT_TRUE(rx.linked());
    auto camera = std::make_unique<Peer>(box, "camera-sim", std::vector<std::string>{});
    auto runner = std::make_unique<Peer>(box, "recorder-runner", std::vector<std::string>{});
    Daemon d(box, {}, box.path("sim/bin"));
    ASSERT_TRUE(wait_until([&] { return daemon_ready(d); }, 30s)) << box.log();
    // The recording settings are read by then.
    ASSERT_TRUE(wait_until([&] { return contains(box.log(), "Successful GPS Odometer parse read"); }, 30s));
    ASSERT_TRUE(wait_until([&] { return contains(box.log(), "Camera Connection OK"); }, 10s)) << box.log();
    // The clock setting (after the receiver's fix) comes before the recording.
    ASSERT_TRUE(wait_until([&] { return contains(box.log(), "Setting Camera Time with Command: "); }, 10s));

    const std::string description = "Run 9 $(touch pwned) `touch pwned2` $HOME";
    ASSERT_TRUE(set_props(R"({"RDSF": "Run 9 $(touch pwned) `touch pwned2` $HOME", "VIDL": 5})"));
    ASSERT_TRUE(set_props(R"({"RCCO": 2})"));
    ASSERT_TRUE(wait_until([&] { return box.exists("tmp/recording_on"); }, 15s)) << box.log();
    struct stat st;
    ASSERT_EQ(0, lstat(box.path("tmp/recording_on").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    const std::string line = box.read("tmp/recording_on");
    const std::regex expected_line(
        std::regex_replace(box.path("home/debian/openRTSP"), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
        R"( -K -V -Q -D 2 -4 -b 250000 -u 'operator' 'it'\\''s-s3cret' "rtsp://127\.0\.0\.1:47880/axis-media/media\.3gp\?streamprofile=Vantorel_Recording&videocodec=h264" > ".*/home/debian/USB_Storage/Vantorel_Videos/Run 9 \\\$\(touch pwned\) \\`touch pwned2\\` \\\$HOME_[0-9]{2}-[0-9]{2}-[0-9]{4}_[0-9]{2}_[0-9]{2}_[0-9]{2}\.mpg")");
    EXPECT_TRUE(std::regex_match(line, expected_line)) << line;

    // The stand-in recorder writes the video on the stick; with VIDL 5 a new
    // file with a later time follows.
    const std::string videos = box.path("sim/usb/Vantorel_Videos");
    const std::regex video_name(std::regex_replace(description, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                                R"(_05-01-2024_10_[0-9]{2}_[0-9]{2}\.mpg)");
    auto video_files = [&] {
        std::vector<std::string> out;
        for (const std::string& n : files_in(videos))
            if (std::regex_match(n, video_name)) out.push_back(n);
        std::sort(out.begin(), out.end());
        return out;
    };
    ASSERT_TRUE(wait_until([&] { return video_files().size() == 1; }, 15s)) << box.log();
    ASSERT_TRUE(wait_until([&] { return video_files().size() == 2; }, 10s)) << box.log();
    // The second name carries a time about 5 s later (HH_MM_SS before ".mpg").
    auto seconds_of = [](const std::string& name) {
        const std::string t = name.substr(name.size() - 12, 8);
        return std::stoi(t.substr(0, 2)) * 3600 + std::stoi(t.substr(3, 2)) * 60 + std::stoi(t.substr(6, 2));
    };
    const int gap = seconds_of(video_files()[1]) - seconds_of(video_files()[0]);
    EXPECT_GE(gap, 5);
    EXPECT_LE(gap, 8);
    EXPECT_FALSE(test_support::read_file(videos + "/" + video_files()[0]).empty());
    EXPECT_TRUE(wait_until([&] { return contains(box.log(), "Killing openRTSP"); }, 15s));

    // Each user text reached the recorder as one argument, and the shell ran
    // nothing else.
    const std::string recorder_log = box.read("sim/recorder.log");
    EXPECT_TRUE(contains(recorder_log, "recorder start argc=12\n")) << recorder_log;
    EXPECT_TRUE(contains(recorder_log, "arg 10: operator\narg 11: (password matches)\n"
                                       "arg 12: rtsp://127.0.0.1:47880/axis-media/media.3gp?streamprofile="
                                       "Vantorel_Recording&videocodec=h264\n")) << recorder_log;
    EXPECT_TRUE(files_in(box.path("sim/runner")).empty());
    EXPECT_FALSE(box.exists("pwned"));
    EXPECT_FALSE(box.exists("pwned2"));

    // The camera going away stops the video; its return brings it back.
    camera->stop();
    ASSERT_TRUE(wait_until([&] { return contains(box.log(), "Lost Camera Connection"); }, 15s));
    ASSERT_TRUE(wait_until([&] { return !box.exists("tmp/recording_on"); }, 15s));
    ASSERT_TRUE(wait_until([&] { return contains(box.read("sim/recorder-runner.log"), "(KILL)"); }, 15s));
    const size_t files_while_away = video_files().size();
    camera = std::make_unique<Peer>(box, "camera-sim", std::vector<std::string>{});
    ASSERT_TRUE(wait_until([&] { return box.exists("tmp/recording_on"); }, 15s)) << box.log();
    ASSERT_TRUE(wait_until([&] { return video_files().size() > files_while_away; }, 15s));

    // Stopping the recording writes the stop file (the runner is stopped
    // first, so the file stays as the daemon wrote it).
    runner->stop();
    box.remove("tmp/kill_video");
    ASSERT_TRUE(set_props(R"({"RCCO": 0})"));
    ASSERT_TRUE(wait_until([&] { return box.exists("tmp/kill_video") && !box.exists("tmp/recording_on"); }, 15s));
    EXPECT_EQ(std::string("KILL\0", 5), box.read("tmp/kill_video").substr(0, 5));
    EXPECT_EQ(0, d.quit(20s));

    // No log holds the password.
    for (const char* f : {"home/debian/templogfile", "sim/usb/Vantorel_Log/logfile", "home/debian/CurlErrors.txt",
                          "sim/camera.log", "sim/recorder.log", "sim/recorder-runner.log"})
        EXPECT_FALSE(contains(box.read(f), "s3cret")) << f;
}

// A hostile camera that answers without end, with the command history on:
// its diagnostic files are moved aside at 1 MB (one older generation kept),
// so neither on-board storage nor the stick fills; the reply file holds
// whole replies (one open per transfer), not the last piece of one.
TEST(Video, EndlessCameraRepliesStayWithinTheirDiagnosticFiles) {
    constexpr off_t kLimit = 1024 * 1024;
    Sandbox box;
    harness::prepare_recording_sandbox(box);
    auto camera = std::make_unique<Peer>(box, "camera-sim", std::vector<std::string>{"--endless-headers"});
    Daemon d(box, {}, box.path("sim/bin"));
    ASSERT_TRUE(wait_until([&] { return daemon_ready(d); }, 30s)) << box.log();
    ASSERT_TRUE(set_props(R"({"VIDH": 1})"));
    auto size_of = [&](const char* rel) {
        struct stat st;
        return stat(box.path(rel).c_str(), &st) == 0 ? st.st_size : off_t{-1};
    };
    auto inode_of = [&](const char* rel) {
        struct stat st;
        return stat(box.path(rel).c_str(), &st) == 0 ? st.st_ino : ino_t{0};
    };
    const char* trace = "home/debian/CurlErrors.txt";
    const char* trace_old = "home/debian/CurlErrors.txt.old";
    ASSERT_TRUE(wait_until([&] { return size_of(trace_old) > 0; }, 60s)) << size_of(trace);
    // Two more moves aside: the flood goes on, the files stay within bounds.
    for (int i = 0; i < 2; ++i) {
        const ino_t before = inode_of(trace_old);
        ASSERT_TRUE(wait_until([&] { return inode_of(trace_old) != before; }, 60s));
        EXPECT_LE(size_of(trace), kLimit);
        EXPECT_LE(size_of(trace_old), kLimit);
    }
    EXPECT_TRUE(contains(box.read(trace_old), "< X-Padding: xxxx"));   // whole, unlike the file being written

    // Replies of 2.5 MB: the reply file of the transfer grows past single
    // pieces and is moved aside at 1 MB.
    camera->stop();
    camera = std::make_unique<Peer>(box, "camera-sim", std::vector<std::string>{"--body-bytes", "2500000"});
    const char* reply = "sim/usb/Vantorel_Videos/setheader.out";
    const char* reply_old = "sim/usb/Vantorel_Videos/setheader.out.old";
    ASSERT_TRUE(wait_until([&] { return size_of(reply_old) > kLimit / 2; }, 30s)) << size_of(reply);
    EXPECT_LE(size_of(reply_old), kLimit);
    EXPECT_LE(size_of(reply), kLimit);
    EXPECT_EQ(box.read(reply_old).find_first_not_of('b'), std::string::npos);
    EXPECT_LE(size_of(trace), kLimit);
    EXPECT_EQ(0, d.quit(20s));
}

/*
 * Unit tests for the video module: the settings file and its clamps, the camera credentials file,
 * the percent-encoded overlay text, the recorder's shell command line, and the stop and command
 * files that an outside runner polls. The fixture takes a root path from make_sandbox, creates the
 * config and tmp folders under it, resets the process-wide atomics in video_state, sets the file
 * description used in video file names and removes the log. Each test then reads only its own log
 * lines. Several tests run real files and a real /bin/sh, checking file modes and that planted
 * symbolic links are never written through.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/debug.h"
#include "core/stick_files.h"
#include "recording/recording_settings.h"
#include "test_support.h"
#include "video/video.h"
#include "video/video_state.h"

using test_support::contains;
using test_support::count_of;
using test_support::read_file;
using test_support::write_file;

namespace {

class Video : public ::testing::Test {
protected:
    // Order matters here: the log buffer is flushed before the log file is unlinked, so lines
    // buffered by earlier tests or by set_file_description stay out of the file this test reads
    // later.
    void SetUp() override {
        root = test_support::make_sandbox();
        mkdir((root + "/home/debian/config_files").c_str(), 0700);
        mkdir((root + "/tmp").c_str(), 0755);
        // These atomics are shared by the whole process, so each one is set back to 0. A camera or
        // recording state left over from an earlier test would otherwise change the branch that
        // set_video_recording or video_RTSP_pass takes.
        video_state::camera_connected.store(0);
        video_state::record_flag.store(0);
        video_state::recording_on.store(0);
        video_state::recording_start_time.store(0);
        // The description Route_9 is what the recorder test expects at the start of the video file
        // name.
        ASSERT_EQ(0, set_file_description("Route_9"));
        flush_logbuffer();
        unlink(log_path().c_str());
    }
    std::string log_path() const { return root + "/home/debian/templogfile"; }
    // Flushes first so that lines still in the buffer are in the file before it is read back.
    std::string log() const {
        flush_logbuffer();
        return read_file(log_path());
    }
    std::string settings() const { return read_file(root + "/home/debian/config_files/video_settings.txt"); }
    std::string command_file() const { return root + "/tmp/recording_on"; }
    std::string stop_file() const { return root + "/tmp/kill_video"; }
    // lstat reports a symbolic link's own mode rather than its target's, and the mask keeps the
    // permission and special bits. A missing path gives 0, which fails any mode expectation.
    static mode_t mode_of(const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    std::string root;
};

// ---- settings --------------------------------------------------------------------

TEST_F(Video, MissingSettingsFileIsWrittenWithDefaultsAndClampsApply) {
    // With no settings file, the defaults are written out, as the exact text compared below shows.
    read_video_configuration();
    EXPECT_EQ("VIDP 1280x800\nVIDL 300\nVIDG 0\nVIDH 0\n", settings());
    EXPECT_EQ(1280u, get_video_width());
    EXPECT_EQ(800u, get_video_height());

    // Each row sets a value and checks what the getter returns. The record length is expected to
    // be clamped into 5..60000, so 2 is stored as 5 and 70000 as 60000. Congestion control 7 is
    // stored as 1, and command history keeps 1 or 0.
    struct {
        int (*set)(uint32_t);
        uint32_t (*get)();
        uint32_t value, stored;
    } cases[] = {
        {set_video_record_length, get_video_record_length, 2, 5},
        {set_video_record_length, get_video_record_length, 70000, 60000},
        {set_video_record_length, get_video_record_length, 5, 5},
        {set_video_congestion_control, get_video_congestion_control, 7, 1},
        {set_video_command_history, get_video_command_history, 1, 1},
        {set_video_command_history, get_video_command_history, 0, 0},
    };
    for (const auto& c : cases) {
        c.set(c.value);
        EXPECT_EQ(c.stored, c.get()) << c.value;
    }
    // The setters also rewrite the file: the length 5 from the third row and the congestion value
    // 1 are stored, and the history ends at 0 from the last row.
    EXPECT_EQ("VIDP 1280x800\nVIDL 5\nVIDG 1\nVIDH 0\n", settings());
}

TEST_F(Video, ResolutionIsParsedAndStoredWithUnderscores) {
    write_file(root + "/home/debian/config_files/video_settings.txt",
               "VIDP 1920x1080\nVIDL 2\nVIDG 9\nVIDH 1\n");
    // Values read from the file pass through the same clamps: VIDL 2 becomes 5 and VIDG 9 becomes
    // 1.
    read_video_configuration();
    EXPECT_EQ(1920u, get_video_width());
    EXPECT_EQ(1080u, get_video_height());
    EXPECT_EQ(5u, get_video_record_length());
    EXPECT_EQ(1u, get_video_congestion_control());
    EXPECT_EQ(1u, get_video_command_history());

    // A value without "x" keeps the last width and height.
    write_file(root + "/home/debian/config_files/video_settings.txt", "VIDP wide\n");
    read_video_configuration();   // defaults first: 1280x800, then "wide"
    EXPECT_STREQ("wide", get_video_resolution());
    EXPECT_EQ(1280u, get_video_width());

    // VIDD: defaults in memory only.
    set_video_record_length(77);
    set_default_video_configuration_values();
    EXPECT_EQ(300u, get_video_record_length());
    EXPECT_TRUE(contains(settings(), "VIDL 77\n"));
    // Only this call writes the in-memory defaults to the file; until then the file still holds
    // VIDL 77.
    store_video_configuration();
    EXPECT_TRUE(contains(settings(), "VIDL 300\n"));
}

TEST_F(Video, CameraSettingsArePrivateAndValidated) {
    const std::string path = root + "/home/debian/camera_settings.txt";
    // The address carries a shell command after a semicolon, so reading is refused. The password
    // holds a blank to show that the value is taken whole after the first blank.
    write_file(path, "address 10.0.0.5; rm -rf x\naccount op\npassword s3cret word\n");
    chmod(path.c_str(), 0644);
    EXPECT_EQ(-1, read_camera_settings());   // the address is refused
    // Even when the file is refused, its mode is tightened from 0644 to 0600. The log must name
    // the refusal and must not contain the password.
    EXPECT_EQ(0600u, mode_of(path));
    EXPECT_FALSE(contains(log(), "s3cret"));
    EXPECT_TRUE(contains(log(), "Camera setting address refused"));

    write_file(path, "address 127.0.0.1:47880\naccount op\npassword s3cret word\n");
    EXPECT_EQ(0, read_camera_settings());
    // video_params is read under params_mutex, the mutex that guards it; the lock is held until
    // the test ends.
    std::lock_guard<std::mutex> lock(video_state::params_mutex);
    EXPECT_STREQ("127.0.0.1:47880", video_state::video_params.camera_address);
    EXPECT_STREQ("s3cret word", video_state::video_params.camera_password);
}

// ---- overlay text ------------------------------------------------------------------

TEST(VideoOverlay, TextAndCuts) {
    // The example of a single stripe.
    EXPECT_EQ("Route%209%20GPS=45.000001%2C-93.500000%20L=312.4%20Odo=12.346km",
              build_overlay_text("Route 9", "45.000001", "-93.500000", 0, 312.44f, 99.0f, 12.3456f, "km"));
    // Two stripes carry both means.
    EXPECT_EQ("A%20GPS=1.000000%2C2.000000%20L=10.0%20R=20.5%20Odo=0.000mi",
              build_overlay_text("A", "1.000000", "2.000000", 2, 10.0f, 20.5f, 0.0f, "mi"));

    // p is the fixed tail for one stripe, and room is what is left of the 80-character limit for
    // the encoded description.
    const std::string lat = "45.000001", lon = "-93.500000";
    const std::string p = "%20GPS=" + lat + "%2C" + lon + "%20L=1.0%20Odo=1.000km";
    const size_t room = 80 - p.size();
    const std::string a(room, 'a');
    // A run of a longer than room is cut to exactly room characters. In the rows with a blank,
    // a.substr(3) plus "%20" is exactly room long, so the escape is kept and "b" is dropped. With
    // a.substr(2), the escape would end one character past room, so the cut steps back to before
    // it.
    struct {
        std::string description;
        std::string expected_description_part;
    } cases[] = {
        {a + std::string(45, 'a'), a},
        // A cut through "%20" steps back to the escape's start.
        {a.substr(2) + " b", a.substr(2)},
        {a.substr(1) + " b", a.substr(1)},
        {a.substr(3) + " b", a.substr(3) + "%20"},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string text = build_overlay_text(c.description, lat, lon, 1, 1.0f, 0.0f, 1.0f, "km");
        EXPECT_EQ(c.expected_description_part + p, text) << c.description;
    }
    // A position part of 80 characters or more drops the description and is
    // cut to 80, not inside an escape.
    std::string long_lat(68, '1');
    std::string text = build_overlay_text("Route 9", long_lat, "2", 1, 1.0f, 0.0f, 1.0f, "km");
    EXPECT_EQ("%20GPS=" + long_lat + "%2C2", text);   // 79: the next "%20" would end at 82
    EXPECT_LE(text.size(), 80u);
    // As the expected string shows, '-', '.', '_' and '~' stay as they are. Every other byte here
    // becomes % and two uppercase hex digits, including each byte of a UTF-8 character.
    EXPECT_EQ("%25~%24%60%22%27%20-._%0A%C3%A9", percent_encode("%~$`\"' -._\n\xC3\xA9"));
}

// ---- command line and files ------------------------------------------------------

TEST(VideoCommand, LineQuotesEveryUserText) {
    // The account and password are wrapped in single quotes, and an embedded quote is written as
    // '\''. The URL and the output path go in double quotes. The last argument, true, puts the
    // password on the line.
    EXPECT_EQ("/home/debian/openRTSP -K -V -Q -D 2 -4 -b 250000 -u 'operator' 'p'\\''w' "
              "\"rtsp://127.0.0.1:8554/axis-media/media.3gp?streamprofile=Vantorel_Recording&videocodec=h264\" > "
              "\"/home/debian/USB_Storage/Vantorel_Videos/File_Name_05-17-2024_09_30_12.mpg\"",
              build_recording_command("/home/debian/openRTSP", "operator", "p'w", "127.0.0.1:8554",
                                      "/home/debian/USB_Storage/Vantorel_Videos/File_Name_05-17-2024_09_30_12.mpg",
                                      true));
    // With false, the password is left out entirely, and the quoted account is followed directly
    // by the URL.
    std::string hidden = build_recording_command("/r", "operator", "p'w", "h", "/o", false);
    EXPECT_FALSE(contains(hidden, "p'") || contains(hidden, "'\\''"));
    EXPECT_TRUE(contains(hidden, "-u 'operator' \"rtsp://h/"));
}

// The shell takes every user text as one word and runs nothing else.
TEST(VideoCommand, ShellRunsOnlyTheRecorder) {
    char tmpl[] = "/tmp/video-shell-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string dir = tmpl;
    const std::string recorder = dir + "/rec";
    // The script writes each argument it receives to dir/args, with a line "--" after each one, so
    // word splitting can be checked exactly.
    write_file(recorder, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n--\\n' \"$a\"; done > \"" + dir + "/args\"\n");
    chmod(recorder.c_str(), 0700);
    // The password, output path, account and camera address all hold command substitutions. If the
    // quoting let the shell expand any of them, a marker file p1, p2, o1, o2 or a1 would appear in
    // dir.
    const std::string password = "it's $(touch p1) `touch p2`";
    const std::string output = dir + "/Route 9 $(touch o1) `touch o2` $HOME \\x.mpg";
    const std::string line = build_recording_command(recorder, "op 'x'", password, "cam$(touch a1)", output, true);
    pid_t pid = fork();
    // The child runs the line through /bin/sh -c from dir, so relative touch targets would land
    // there. Exit codes 126 and 127 tell a failed chdir or exec apart from the script's own
    // status.
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << line;
    std::string args = read_file(dir + "/args");
    const std::string expected = "-K\n--\n-V\n--\n-Q\n--\n-D\n--\n2\n--\n-4\n--\n-b\n--\n250000\n--\n-u\n--\nop 'x'\n--\n" +
                                 password + "\n--\nrtsp://cam$(touch a1)/axis-media/media.3gp?streamprofile=Vantorel_Recording&videocodec=h264\n--\n";
    EXPECT_EQ(expected, args);
    // The output path, with blanks, $HOME and a backslash, must be created under its literal name
    // by the shell's redirect.
    EXPECT_TRUE(test_support::file_exists(output));
    for (const char* f : {"/p1", "/p2", "/o1", "/o2", "/a1"}) EXPECT_FALSE(test_support::file_exists(dir + f)) << f;
    test_support::remove_sandbox(dir);
}

// The stop file holds no secret: a runner under another account reads it.
TEST_F(Video, StopFileKeepsLaterBytesIsReadableAndNeverFollowsALink) {
    kill_video("test", 0);
    EXPECT_EQ(std::string("KILL\0", 5), read_file(stop_file()));
    EXPECT_EQ(0644u, mode_of(stop_file()));
    chmod(stop_file().c_str(), 0600);   // as an earlier run left it
    kill_video("test", 0);
    // Each call sets the mode back to 0644, even when the file already exists with tighter bits.
    EXPECT_EQ(0644u, mode_of(stop_file()));

    write_file(stop_file(), "0123456789");
    kill_video("test", 1);
    // The file is not truncated: the five bytes written replace "01234", and "56789" remains.
    EXPECT_EQ(std::string("KILL\0" "56789", 10), read_file(stop_file()));
    EXPECT_TRUE(contains(log(), "kill_video(): test"));

    // When the stop file is a link to another file, kill_video must not write through it, so the
    // linked file keeps its content.
    const std::string victim = root + "/victim";
    write_file(victim, "precious");
    unlink(stop_file().c_str());
    ASSERT_EQ(0, symlink(victim.c_str(), stop_file().c_str()));
    kill_video("test", 0);
    EXPECT_EQ("precious", read_file(victim));
}

TEST_F(Video, SwitchingOnWithoutCameraStopsInstead) {
    // Without a connected camera, switching on becomes a stop: the flag stays 0 and KILL is
    // written.
    set_video_recording(1);
    EXPECT_EQ(0, get_video_recording());
    EXPECT_EQ(std::string("KILL\0", 5), read_file(stop_file()));
    EXPECT_TRUE(contains(log(), "kill_video(): set_video_recording()"));

    video_state::camera_connected.store(1);
    set_video_recording(1);
    EXPECT_EQ(1, get_video_recording());
    // The stop file is removed first, so finding it afterwards proves that switching off wrote it
    // again.
    unlink(stop_file().c_str());
    set_video_recording(0);
    EXPECT_EQ(0, get_video_recording());
    EXPECT_TRUE(test_support::file_exists(stop_file()));
}

TEST_F(Video, RecorderPassesStartStopAndWarnOnce) {
    {
        // The camera parameters are set under the mutex that guards video_params.
        std::lock_guard<std::mutex> lock(video_state::params_mutex);
        strcpy(video_state::video_params.camera_address, "127.0.0.1:47880");
        strcpy(video_state::video_params.camera_account, "operator");
        strcpy(video_state::video_params.camera_password, "pw");
    }
    video_state::camera_connected.store(1);
    set_video_recording(1);

    // Nothing without a stick, nor with exactly 10.0 MB free; the warning
    // comes once per episode.
    video_RTSP_pass(0, 100.0f);
    for (int i = 0; i < 5; ++i) video_RTSP_pass(1, 10.0f);
    EXPECT_FALSE(test_support::file_exists(command_file()));
    EXPECT_EQ(1u, count_of(log(), "Not Enough Memory for Video Recording"));

    // A link planted at the command file is replaced, not followed.
    const std::string victim = root + "/victim";
    write_file(victim, "precious");
    ASSERT_EQ(0, symlink(victim.c_str(), command_file().c_str()));
    // 10.1 MB is just over the threshold, so the recorder starts. The command file must be created
    // fresh with mode 0600 because its line holds the password.
    video_RTSP_pass(1, 10.1f);
    EXPECT_EQ(1, get_video_recording_on());
    EXPECT_EQ("precious", read_file(victim));
    EXPECT_EQ(0600u, mode_of(command_file()));
    const std::string line = read_file(command_file());
    // The line must begin with the recorder path inside the sandbox root; recorder-runner runs
    // only lines with that start.
    EXPECT_EQ(0u, line.find(root + "/home/debian/openRTSP -K -V -Q -D 2 -4 -b 250000 -u 'operator' 'pw' \"rtsp://127.0.0.1:47880/"));
    EXPECT_TRUE(contains(line, root + "/home/debian/USB_Storage/Vantorel_Videos/Route_9_"));
    EXPECT_TRUE(contains(log(), "Starting New Video File, "));

    // The warning is posted again in a new episode.
    video_state::recording_on.store(0);
    // Clearing recording_on starts a new episode, so a pass with 1.0 MB free warns a second time.
    // recording_on is then set back so the stop below is tested from a running recorder.
    video_RTSP_pass(1, 1.0f);
    EXPECT_EQ(2u, count_of(log(), "Not Enough Memory for Video Recording"));
    video_state::recording_on.store(1);

    set_video_recording(0);
    unlink(stop_file().c_str());
    // With recording switched off, a pass with plenty of space must stop instead: the command file
    // is removed, KILL is written and recording_on drops to 0.
    video_RTSP_pass(1, 100.0f);
    EXPECT_FALSE(test_support::file_exists(command_file()));
    EXPECT_EQ(std::string("KILL\0", 5), read_file(stop_file()));
    EXPECT_EQ(0, get_video_recording_on());
    EXPECT_TRUE(contains(log(), "kill_video(): video_RTSP_management()"));
}

// The recorder's shell would follow a linked video folder or file off the
// stick: no command file is written, and the stick is refused.
TEST_F(Video, RecorderNeverWritesThroughALinkOnTheStick) {
    {
        std::lock_guard<std::mutex> lock(video_state::params_mutex);
        strcpy(video_state::video_params.camera_address, "127.0.0.1:47880");
    }
    const std::string outside = root + "/sim/outside";
    mkdir(outside.c_str(), 0755);
    const std::string videos = root + "/home/debian/USB_Storage/Vantorel_Videos";
    ASSERT_EQ(0, symlink(outside.c_str(), videos.c_str()));
    video_state::camera_connected.store(1);
    set_video_recording(1);
    video_RTSP_pass(1, 100.0f);
    EXPECT_EQ(0, get_video_recording_on());
    EXPECT_FALSE(test_support::file_exists(command_file()));
    // The refusal is remembered, as stick_write_refused shows, so it is cleared with
    // stick_forget_refusal before the test ends.
    EXPECT_EQ(1, stick_write_refused());
    EXPECT_TRUE(contains(log(), "USB drive cannot be written: /home/debian/USB_Storage/Vantorel_Videos is a symbolic link"));
    EXPECT_TRUE(test_support::files_in(outside).empty());
    stick_forget_refusal();
    set_video_recording(0);
}

TEST_F(Video, RecordLengthRollsOverAfterTheLength) {
    set_video_record_length(5);
    video_state::record_flag.store(1);
    video_state::recording_on.store(1);
    video_state::recording_start_time.store(100);
    write_file(command_file(), "x");
    struct {
        uint32_t uptime;
        bool rolls;
    } steps[] = {{99, false}, {100, false}, {105, false}, {106, true}};
    for (const auto& s : steps) {
        video_record_length_check(s.uptime);
        EXPECT_EQ(s.rolls, !test_support::file_exists(command_file())) << s.uptime;
        EXPECT_EQ(s.rolls ? 0 : 1, get_video_recording_on()) << s.uptime;
    }
    // The rollover sets the start time to the uptime of the check, here 106.
    EXPECT_EQ(106u, video_state::recording_start_time.load());
    EXPECT_EQ(std::string("KILL\0", 5), read_file(stop_file()));
    EXPECT_TRUE(contains(log(), "Killing openRTSP"));
    EXPECT_TRUE(contains(log(), "kill_video(): video_management() reached max record length"));
}

}  // namespace

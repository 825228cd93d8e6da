// The recorder thread "vrel_RTSP": an outside runner starts the RTSP
// recorder from the command line in the recording command file and stops it
// when the stop file says "KILL". The command file holds the camera
// password and is private to the daemon's account; the stop file holds
// nothing secret and is readable by a runner under another account. Neither
// is opened through a symbolic link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/common.h"
#include "core/debug.h"
#include "core/general_things.h"
#include "core/stick_files.h"
#include "core/sys_message.h"
#include "core/usb.h"
#include "platform/host.h"
#include "recording/recording_settings.h"
#include "video/video.h"
#include "video/video_state.h"

using namespace video_state;

namespace {

constexpr float kMinimumFreeMb = 10.0f;
constexpr char kKill[5] = {'K', 'I', 'L', 'L', '\0'};

bool memory_warning_posted = false;

// One single-quoted shell word; a single quote inside becomes '\''.
std::string single_quoted(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// Text for the inside of a double-quoted shell word: \ $ ` " are escaped.
std::string double_quote_escaped(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\\' || c == '$' || c == '`' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

// A program path as a shell word: as it stands when it holds only plain
// path characters, else single-quoted.
std::string program_word(std::string_view path) {
    for (unsigned char c : path)
        if (!(isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '+')) return single_quoted(path);
    return std::string(path);
}

void remove_command_file() { unlink(host_path(kRecordingCommandFile).c_str()); }

// Writes the command line into the command file: a private temporary file
// beside it, renamed over it, so the runner never sees half a line and a
// link planted at either name is replaced, not followed.
bool write_command_file(const std::string& line) {
    std::string path = host_path(kRecordingCommandFile);
    std::string tmp = path + ".new";
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = fchmod(fd, 0600) == 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// The next video file (instrument path), named by the description and the time now.
std::string next_video_path(const char* desc) {
    char date[32], time_text[32];
    gps_get_formatted_date(date, sizeof date, 0);
    gps_get_formatted_time(time_text, sizeof time_text, 1);
    return std::string(kVideoFolder) + "/" + desc + "_" + date + "_" + time_text + ".mpg";
}

std::string current_command(const std::string& output, bool show_password) {
    std::string account, password, address;
    {
        std::lock_guard<std::mutex> lock(params_mutex);
        account = video_params.camera_account;
        password = video_params.camera_password;
        address = video_params.camera_address;
    }
    return build_recording_command(host_path(kRecorderProgram), account, password, address, host_path(output),
                                   show_password);
}

}  // namespace

void write_recording_stop_file() {
    int fd = open(host_path(kRecordingStopFile).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    fchmod(fd, 0644);   // also one left private by an earlier run
    if (pwrite(fd, kKill, sizeof kKill, 0) != static_cast<ssize_t>(sizeof kKill)) {
        // Nothing more to do: the runner finds no KILL and the next stop tries again.
    }
    close(fd);
}

std::string build_recording_command(std::string_view recorder, std::string_view account,
                                    std::string_view password, std::string_view address,
                                    std::string_view output_path, bool show_password) {
    std::string line = program_word(recorder);
    line += " -K -V -Q -D 2 -4";
    line += " -b 250000";
    line += " -u " + single_quoted(account);
    if (show_password) line += " " + single_quoted(password);
    line += " \"rtsp://" + double_quote_escaped(address) +
            "/axis-media/media.3gp?streamprofile=Vantorel_Recording&videocodec=h264\" > \"";
    line += double_quote_escaped(output_path);
    line += "\"";
    return line;
}

int set_video_recording(int on) {
    if (on == 1 && camera_connected.load() == 1) {
        record_flag.store(1);
        resume_after_reconnect.store(0);
        return 0;
    }
    record_flag.store(0);
    // Wanted without a camera: the camera thread switches it on once the
    // camera answers and its clock is set.
    resume_after_reconnect.store(on == 1 ? 1 : 0);
    kill_video("set_video_recording()", 1);
    return 0;
}

int get_video_recording() { return record_flag.load(); }
int get_video_recording_on() { return recording_on.load(); }

int kill_video(const char* source, int log) {
    if (log) log_infof("kill_video(): %s", source);
    write_recording_stop_file();
    recording_start_time.store(get_program_uptime());
    return 0;
}

void shutdown_video() { shutitdown.store(1); }

void video_RTSP_pass(int usb_connected, float free_mb) {
    const int wanted = record_flag.load();
    const int running = recording_on.load();
    bool low_memory = false;
    if (wanted == 1 && running == 0 && camera_connected.load() == 1 && usb_connected) {
        if (free_mb > kMinimumFreeMb) {
            char desc[300];
            get_file_description(desc, sizeof desc);
            if (const char* problem = file_description_problem(desc)) {
                log_infof("No video file started: the file description must be a plain name and %s", problem);
            } else if (const std::string output = next_video_path(desc); stick_may_write(output)) {
                // The recorder's shell follows links: the folder and the name
                // were walked without following any (a link refuses the stick).
                log_info(("Starting New Video File, " + current_command(output, false)).c_str());
                if (write_command_file(current_command(output, true))) {
                    recording_start_time.store(get_program_uptime());
                    recording_on.store(1);
                }
            }
        } else {
            low_memory = true;
            // Once while the stick stays too full, not on every pass.
            if (!memory_warning_posted) set_sys_message("Not Enough Memory for Video Recording", SYS_MSG_WARNING);
        }
    } else if (wanted != 1 && running == 1) {
        remove_command_file();
        kill_video("video_RTSP_management()", 1);
        recording_on.store(0);
    }
    memory_warning_posted = low_memory;
}

void video_record_length_check(uint32_t uptime) {
    const uint32_t start = recording_start_time.load();
    if (record_flag.load() == 0 || start == 0 || start >= uptime || uptime - start <= get_video_record_length()) return;
    log_info("Killing openRTSP");
    remove_command_file();
    log_info("kill_video(): video_management() reached max record length");
    write_recording_stop_file();
    recording_start_time.store(uptime);
    recording_on.store(0);
}

void* video_RTSP_management(void*) {
    log_infof("openRTSP Management Thread Started, PID=%u TID=%lu", static_cast<unsigned>(getpid()), kernel_tid());
    while (!shutitdown.load()) {
        video_RTSP_pass(get_usb_connected() && !stick_write_refused(), get_system_memory_usb());
        sleep_ms(100);
    }
    remove_command_file();
    kill_video("video_RTSP_management() thread stopping", 1);
    log_info("openRTSP management thread stopped");
    return nullptr;
}

// State shared by the camera thread and the recorder thread of the video
// module: single words, read and written without a lock, and the settings
// record under its mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "video/video.h"

namespace video_state {
extern std::atomic<int> camera_connected;      // 1 after a successful overlay request
extern std::atomic<int> record_flag;           // video recording wanted
extern std::atomic<int> recording_on;          // command file written, recorder running
extern std::atomic<uint32_t> recording_start_time;
extern std::atomic<int> set_camera_clock;      // the camera clock must be set again
extern std::atomic<int> shutitdown;            // stop flag of both video threads
// Video was wanted but refused or lost with the camera connection: the camera
// thread switches it back on after the next clock setting while a recording
// is active. Cleared when video recording is switched off.
extern std::atomic<int> resume_after_reconnect;
extern std::mutex params_mutex;
extern video_params_t video_params;
extern std::string camera_admin_account;
extern std::string camera_admin_password;
}  // namespace video_state

// Writes "KILL" and a NUL at the start of the stop file (no log line).
void write_recording_stop_file();

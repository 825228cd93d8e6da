// Video: the network camera (overlay text, clock, RTS/CTS setting,
// connection watch) on "vrel_video", and the outside recorder driven through
// the recording command file and the stop file on "vrel_RTSP".
//
// The camera's address, account names and passwords live in a settings file
// of their own (kCameraSettingsPath), private to the daemon's account; the
// passwords never reach a log line, a reply, the overlay or the libcurl
// diagnostics.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct video_params_t {
    char camera_address[40];
    char camera_account[40];
    char camera_password[40];
    char resolution[40];
    uint32_t width;
    uint32_t height;
    uint32_t video_record_length;
    uint32_t video_congestion_control;
    uint32_t video_command_history;
};

// ---- camera control and video settings ------------------------------------

void* video_management(void* arg);   // thread body of "vrel_video"

int read_video_configuration();
int store_video_configuration();                    // key VIDS (set)
int set_default_video_configuration_values();       // key VIDD (set)
int set_video_record_length(uint32_t seconds);      // key VIDL
uint32_t get_video_record_length();
int set_video_congestion_control(uint32_t on);      // key VIDG
uint32_t get_video_congestion_control();
int set_video_command_history(uint32_t on);         // key VIDH
uint32_t get_video_command_history();
void extractResolution();
const char* get_video_resolution();
uint32_t get_video_width();
uint32_t get_video_height();
// The camera clock is set again on the camera thread's next pass.
int update_camera_clock();

// The camera settings file: lines "<name> <value>" with the names address
// (host or host:port), account, password, admin_account, admin_password;
// a value runs to the end of its line. Read when the camera thread starts.
inline constexpr const char* kCameraSettingsPath = "/home/debian/camera_settings.txt";
// Reads it into the module; returns 0, or -1 when there is no usable file
// (logged; the camera is then never asked).
int read_camera_settings();

// The overlay text: the percent-encoded record description followed by the
// position, retro and odometer part, 80 characters at most and never cut
// inside a "%XX" escape.
std::string build_overlay_text(std::string_view description, std::string_view latitude,
                               std::string_view longitude, int stripe_type, float left_mean,
                               float right_mean, float odometer_user, std::string_view distance_units);
std::string percent_encode(std::string_view text);

// One pass of the camera thread without its sleep (tests drive it).
void video_management_pass();
int get_camera_connected();

// ---- recording command files ----------------------------------------------

inline constexpr const char* kRecordingCommandFile = "/tmp/recording_on";
inline constexpr const char* kRecordingStopFile = "/tmp/kill_video";
inline constexpr const char* kRecorderProgram = "/home/debian/openRTSP";
inline constexpr const char* kVideoFolder = "/home/debian/USB_Storage/Vantorel_Videos";

void* video_RTSP_management(void* arg);   // thread body of "vrel_RTSP"
int set_video_recording(int on);           // key VIDR (set)
int get_video_recording();                 // key VIDR (get)
int kill_video(const char* source, int log);
void shutdown_video();

// The recorder command line. The recorder path and the output path are the
// given (already mapped) paths; account and password become single-quoted
// shell words, and every \ $ ` " of the address and the output path is
// escaped inside their double quotes. With show_password false the password
// word is left out (for the log line).
std::string build_recording_command(std::string_view recorder, std::string_view account,
                                    std::string_view password, std::string_view address,
                                    std::string_view output_path, bool show_password);

// One pass of the recorder thread without its sleep, with the stick's state
// (tests drive it).
void video_RTSP_pass(int usb_connected, float free_mb);
// The record-length check (run at the end of each camera pass).
void video_record_length_check(uint32_t uptime);
int get_video_recording_on();

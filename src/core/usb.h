// The USB stick: detection, mount, folders, free space, and firmware staging.
#pragma once

#include <atomic>
#include <cstddef>

// One step of the stick check: finds, mounts and prepares the stick, or
// notices that it went away (then unmounts it and stops an active
// recording). Checks run one at a time.
int check_usb_drive();
// 1 while the stick is mounted and its folders exist, else 0.
int get_usb_connected();
// Thread body of "vrel_usb_check": once a second a stick check and the
// stick's free space, until *stop (a std::atomic<int>, the flag it shares
// with the housekeeping thread) is non-zero.
void* check_memory_available_thread(void* stop);
// Free space of the stick in MB (0 after a failed query).
float get_system_memory_usb();
// "%8.1f MB" of the free space while the stick is mounted, else "None      ";
// the last byte of the buffer is always NUL.
int get_formatted_memory_usb(char* buf, size_t size);
// Stages the firmware package <name>.zip from the top of the stick into
// /home/debian/Firmware_Update for installation at the next boot. The name
// must be a plain file name without shell metacharacters. Returns 0, or -1
// (refused, no stick, no package, unpacking failed: the staged folder then
// stays as it was).
int update_firmware(const char* name);
// The set port's way: the update is left to "vrel_usb_check", one pending
// update however often asked (the last name asked wins).
void request_firmware_update(const char* name);
// The check thread's pass over a pending update: 1 when one ran.
int usb_run_firmware_request();

// A stick that goes away stops the recording and the video recording, which
// sit above this module: they hand in these at start-up (until then the
// recording reads as stopped and the stops do nothing).
struct usb_recording_hooks_t {
    int (*recording_state)();           // 0 stopped, 1 paused, 2 active
    void (*stop_recording)();
    void (*stop_video_recording)();
};
void set_usb_recording_hooks(const usb_recording_hooks_t& hooks);

// One refresh of the free space (the thread's step after each check).
void update_usb_memory_available();

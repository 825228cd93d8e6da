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
// /home/debian/Firmware_Update for installation at the next boot, in the
// calling thread. The name must be a plain file name. The package unpacks
// into a folder of its own, which replaces the staged one only once unzip
// has unpacked it whole. Returns 0, or -1 (refused, no stick, no package,
// copying or unpacking failed, or ended early by shutdown_firmware_update
// or by the stick check finding the stick gone: nothing of it is then left
// on board, and the package staged before stays).
int update_firmware(const char* name);
// The set port's way: the update runs on the worker "vrel_firmware"
// (firmware_update_thread), so neither the port nor the stick check waits
// for it. An update asked while one runs or waits follows it (of those
// asked meanwhile the last name wins; the package under way asked again
// changes nothing). A name that is no plain file name, and a request once
// the stop has ended updates, are refused at once (note_value_refused).
void request_firmware_update(const char* name);
// 1 once the stop has ended updates: a request asking for one is refused
// whole by the set port.
int firmware_request_refused();
// Thread body of "vrel_firmware": waits for an update asked and runs it,
// then each one asked meanwhile, until shutdown_firmware_update.
void* firmware_update_thread(void*);
// The stop's step: a running copy or unpacking ends (the copy removed,
// unzip killed, its folder removed), an update asked and not begun is
// dropped, the worker leaves its loop, and it returns once no update runs.
// Updates asked from then on are refused.
void shutdown_firmware_update();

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

#include "core/usb.h"
#include "core/usb_test_seams.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/common.h"
#include "core/debug.h"
#include "core/stick_files.h"
#include "core/sys_message.h"
#include "core/zip_entries.h"
#include "platform/host.h"

namespace {

constexpr const char* kDevice = "/dev/sda1";
constexpr const char* kMountPoint = "/home/debian/USB_Storage";
constexpr const char* kViewerMount = "/home/viewer/USB_Storage";
constexpr const char* kFolders[] = {"/home/debian/USB_Storage/Vantorel_Videos", "/home/debian/USB_Storage/Vantorel_Data",
                                    "/home/debian/USB_Storage/Vantorel_Log"};
constexpr const char* kFirmwareDir = "/home/debian/Firmware_Update";
constexpr const char* kFirmwareStaging = "/home/debian/Firmware_Update.new";
constexpr const char* kFirmwarePackageCopy = "/home/debian/Firmware_Update.zip";
// Where copy_to_onboard writes the copy until it is whole.
constexpr const char* kFirmwarePackagePart = "/home/debian/Firmware_Update.zip.tmp";
constexpr int kFirstCheckAttempts = 5;
constexpr size_t kMaxPackageName = 200;   // "%s/%s.zip" stays within 255 characters

std::atomic<int> usb_connected{0};
int usb_connected_previous = 1;   // a stick found at start-up is no news
int first_usb_check = 1;
int usb_error_message_count = 0;
std::mutex usb_mutex;
std::atomic<float> memory_available_usb{0.0f};
// Guards the free-space bookkeeping of the check thread.
std::mutex memory_mutex;
int statvfs_failing = 0;
int memory_error_posted = 0;
// One update at a time, held for the whole of it.
std::mutex firmware_mutex;
// Why the update under way must end early (0: it need not). A stop wins
// over a removed stick.
constexpr int kEndForStick = 1;
constexpr int kEndForStop = 2;
std::atomic<int> unpacking_end{0};
// The updates asked through the set port, for the worker "vrel_firmware",
// under firmware_request_mutex: the one it stages or is to stage next
// (firmware_worker while there is one; firmware_begun once its pass took
// it) and the one asked since, which follows it.
std::mutex firmware_request_mutex;
std::condition_variable firmware_asked;
std::condition_variable firmware_worker_ended;
bool firmware_worker = false;
bool firmware_begun = false;
std::string firmware_running;
std::optional<std::string> firmware_request;
bool firmware_stopped = false;
// One pass of the worker at a time.
std::mutex firmware_pass_mutex;
// Called before each block of the package's copy (tests pace it).
std::atomic<void (*)()> firmware_copy_pace{nullptr};

enum class Outcome { lost, not_usable, usable };

int reads_stopped() { return 0; }
void does_nothing() {}
usb_recording_hooks_t recording_hooks{reads_stopped, does_nothing, does_nothing};

int recording_state() { return recording_hooks.recording_state(); }
void stop_recording() { recording_hooks.stop_recording(); }
void stop_video_recording() { recording_hooks.stop_video_recording(); }

bool make_folders() {
    bool all = true;
    for (const char* folder : kFolders) {
        if (run_command({"test", "-d", folder}) == 0) continue;
        if (run_command({"mkdir", folder}) == 0) continue;
        if (folder == kFolders[0]) log_info("Error Creating Video Files Directory");
        all = false;
    }
    // A folder that is a link would take the daemon's files off the stick:
    // opening it refuses the link, and the stick then takes no writes.
    for (const char* folder : kFolders) {
        const int fd = stick_open(folder, O_RDONLY | O_DIRECTORY);
        if (fd >= 0) close(fd);
    }
    return all;
}

Outcome mount_stick() {
    log_info("Attempting to mount USB device");
    log_info("Checking USB directory");
    if (run_command({"mountpoint", "-q", kMountPoint}) == 0) {
        log_info("USB Directory looks properly Mounted");
    } else {
        if (run_command({"test", "-d", kMountPoint}) != 0) run_command({"mkdir", "-m", "777", kMountPoint});
        // Without the mount the folders would land on on-board storage.
        if (run_command({"mount", "-o", "flush,umask=000", kDevice, kMountPoint}) != 0) {
            log_info("Unable to mount USB device");
            return Outcome::lost;
        }
        if (run_command({"test", "-d", kViewerMount}) != 0) run_command({"mkdir", "-m", "777", kViewerMount});
        if (run_command({"mount", "--bind", kMountPoint, kViewerMount}) != 0)
            log_info("Unable to bind USB mount for the viewer");
    }
    return make_folders() ? Outcome::usable : Outcome::not_usable;
}

void post_lost() {
    // An unpacking under way stages nothing from a stick that went away.
    int none = 0;
    if (usb_connected.exchange(0)) unpacking_end.compare_exchange_strong(none, kEndForStick);
    stick_forget_refusal();
    if (usb_error_message_count == 0) {
        set_sys_message("No USB Memory Found", SYS_MSG_WARNING);
        usb_error_message_count = 1;
    }
    if (run_command({"mountpoint", "-q", kMountPoint}) == 0) {
        log_info("Removing Mount to sda1");
        run_command({"fusermount", "-u", kMountPoint});
        if (run_command({"umount", kDevice}) == 0) {
            log_info("Successfully removed mount point.\n");
        } else {
            log_info("Unable to remove usb mount");
        }
    }
}

void post_not_usable() {
    usb_connected.store(0);
    // A paused recording also has its files open: it is stopped the same way.
    const int state = recording_state();
    if (state == 1 || state == 2) {
        stop_recording();
        set_sys_message("Collection Stopped, No USB Drive Present", SYS_MSG_WARNING);
    }
    usb_connected_previous = 0;
}

void post_usable() {
    usb_connected.store(1);
    usb_error_message_count = 0;
    if (usb_connected_previous != 1) {
        set_sys_message("USB drive found", SYS_MSG_INFO);
        log_info("USB drive found");
        usb_connected_previous = 1;
    }
}

// A package name is a plain file name: no folder, no "..", no control
// character, not over-long. Blanks and shell characters are fine: the name
// reaches no shell, only argument lists.
bool plain_package_name(const char* name) {
    size_t len = strnlen(name, kMaxPackageName + 1);
    if (len == 0 || len > kMaxPackageName) return false;
    if (strstr(name, "..") != nullptr || strchr(name, '/') != nullptr) return false;
    return !has_control_character(std::string_view(name, len));
}

// Refuses a package name that is no plain file name, with a line and a
// message; true then.
bool package_name_refused(const char* name) {
    if (name != nullptr && plain_package_name(name)) return false;
    log_info("Firmware Update refused: the package name must be a plain file name");
    set_sys_message("Firmware Update File name not valid", SYS_MSG_WARNING);
    return true;
}

// An update that a stop or a power cut ended leaves its folder and its
// copy of the package, whole or part, behind: they go at the next start. An
// update that already runs clears them itself.
void remove_unfinished_firmware() {
    std::unique_lock<std::mutex> lock(firmware_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    for (const char* path : {kFirmwareStaging, kFirmwarePackageCopy, kFirmwarePackagePart}) {
        if (!host_exists(path)) continue;
        log_infof("Removing %s, left unfinished by an earlier run", path);
        run_command({"rm", "-r", "-f", path});
    }
}

}  // namespace

int get_usb_connected() { return usb_connected.load(); }

void set_usb_recording_hooks(const usb_recording_hooks_t& hooks) { recording_hooks = hooks; }

int check_usb_drive() {
    std::lock_guard<std::mutex> lock(usb_mutex);
    Outcome outcome;
    if (usb_connected.load()) {
        outcome = run_command({"file", kDevice}) == 0 ? Outcome::usable : Outcome::lost;
    } else {
        log_info("Looking for USB on /dev/sda1");
        int attempts = first_usb_check ? kFirstCheckAttempts : 1;
        bool fat = false;
        for (int i = 0; i < attempts && !fat; ++i) {
            fat = run_command({"file", "-s", kDevice}) == 0;
            if (!fat && attempts > 1) sleep_ms(1000);
        }
        first_usb_check = 0;
        outcome = fat ? mount_stick() : Outcome::lost;
    }
    switch (outcome) {
    case Outcome::lost:
        post_lost();
        post_not_usable();
        break;
    case Outcome::not_usable:
        post_not_usable();
        break;
    case Outcome::usable:
        post_usable();
        break;
    }
    return 0;
}

void update_usb_memory_available() {
    if (!get_usb_connected()) return;
    std::lock_guard<std::mutex> lock(memory_mutex);
    // The mount point, not the log file: right after a stick is plugged in
    // the log file does not exist yet.
    double kb = 0;
    int rc = host_free_space_kb(kMountPoint, &kb);
    if (rc != 0) {
        int err = errno;
        memory_available_usb.store(0.0f);
        if (!statvfs_failing) log_infof("USB statvfs error code %d, errno=%d", rc, err);
        statvfs_failing = 1;
    } else {
        memory_available_usb.store(static_cast<float>(kb));
        statvfs_failing = 0;
    }
    if (memory_available_usb.load() < 0.01f) {
        if (!memory_error_posted) {
            set_sys_message("USB Memory Error", SYS_MSG_WARNING);
            stop_video_recording();
            memory_error_posted = 1;
        }
    } else {
        memory_error_posted = 0;
    }
}

void* check_memory_available_thread(void* stop) {
    auto* stop_flag = static_cast<std::atomic<int>*>(stop);
    log_infof("Memory Check Thread Started, PID=%u TID=%lu", static_cast<unsigned>(getpid()),
              static_cast<unsigned long>(gettid()));
    remove_unfinished_firmware();
    struct timespec stamp = monotonic_now();
    while (!(stop_flag && stop_flag->load())) {
        check_usb_drive();
        update_usb_memory_available();
        wait_period(&stamp, 1000000);
    }
    log_info("USB Check Thread Stopped");
    return nullptr;
}

float get_system_memory_usb() { return memory_available_usb.load() / 1024.0f; }

int get_formatted_memory_usb(char* buf, size_t size) {
    if (buf == nullptr || size == 0) return 0;
    if (get_usb_connected()) {
        snprintf(buf, size, "%8.1f MB", static_cast<double>(get_system_memory_usb()));
    } else {
        snprintf(buf, size, "%s", "None      ");
    }
    buf[size - 1] = '\0';
    return 0;
}

int update_firmware(const char* name) {
    if (package_name_refused(name)) return -1;
    std::lock_guard<std::mutex> lock(firmware_mutex);
    {
        std::lock_guard<std::mutex> request_lock(firmware_request_mutex);
        if (firmware_stopped) {
            log_info("Firmware Update not started: the daemon is stopping");
            return -1;
        }
        unpacking_end.store(0);
    }
    char package[256];
    snprintf(package, sizeof package, "%s/%s.zip", kMountPoint, name);
    log_infof("Setting Up Firmware Update to %s", name);
    if (!get_usb_connected()) {
        log_info("USB not found");
        return -1;
    }
    // A failed update leaves the package staged before it in place. The
    // package is read without following a link, and what unzip gets is a
    // copy of exactly what was checked.
    const int fd = stick_open(package, O_RDONLY);
    if (fd < 0 && errno == ENOENT) {
        set_sys_message("Firmware Update File not found", SYS_MSG_WARNING);
        return -1;
    }
    std::string problem;
    if (fd < 0 && errno == ELOOP) problem = "it is a symbolic link";
    else if (fd < 0 && errno == EPERM) problem = "it is not a regular file";
    else if (fd < 0) problem = "it is no file";
    // A link or a device unpacked on board would reach outside the staging folder.
    else zip_entries_plain(fd, &problem);
    if (!problem.empty()) {
        if (fd >= 0) close(fd);
        log_infof("Firmware Update refused: %s.zip cannot be staged, %s", name, problem.c_str());
        set_sys_message("Firmware Update Failed", SYS_MSG_WARNING);
        return -1;
    }
    if (host_exists(kFirmwareStaging)) run_command({"rm", "-r", kFirmwareStaging});
    if (run_command({"mkdir", kFirmwareStaging}) != 0) {
        close(fd);
        log_info("Firmware Update: unable to create the unpacking folder");
        set_sys_message("Firmware Update Failed", SYS_MSG_WARNING);
        return -1;
    }
    // unzip reads wildcards in an archive's name ("fw[1]", "fw*"): it is
    // given a copy under a fixed name, so exactly the named file unpacks.
    // A large package on a slow stick copies for minutes: a stop or the
    // stick's removal ends the copy between two blocks, and no part of it
    // stays. The copy is scratch, never part of what is staged: whatever
    // the outcome, none is left once the update has ended.
    const bool copied = copy_to_onboard(fd, kFirmwarePackageCopy, [] {
                            if (void (*pace)() = firmware_copy_pace.load()) pace();
                            return unpacking_end.load() == 0;
                        }) == 0;
    close(fd);
    // The unpacking goes into a folder of its own, which takes the staged
    // package's place only once unzip has unpacked it whole; a stop or the
    // stick's removal ends it, and its folder goes.
    int rc = 1;
    if (copied && unpacking_end.load() == 0) {
        log_infof("unzip -q %s -d %s", kFirmwarePackageCopy, kFirmwareStaging);
        rc = run_command_until({"unzip", "-q", kFirmwarePackageCopy, "-d", kFirmwareStaging}, unpacking_end);
    }
    run_command({"rm", "-f", kFirmwarePackageCopy});
    if (const int why = unpacking_end.load()) {
        run_command({"rm", "-r", kFirmwareStaging});
        if (why == kEndForStop) {
            log_info("Firmware Update ended by the stop, nothing staged");
        } else {
            log_info("Firmware Update ended: the USB drive was removed, nothing staged");
            set_sys_message("Firmware Update Failed", SYS_MSG_WARNING);
        }
        return -1;
    }
    if (!copied) {
        log_info("Firmware Update: unable to copy the package to on-board storage");
        run_command({"rm", "-r", kFirmwareStaging});
        set_sys_message("Firmware Update Failed", SYS_MSG_WARNING);
        return -1;
    }
    if (rc != 0) {
        log_infof("Firmware Update: unzip failed with exit status %d", rc);
        run_command({"rm", "-r", kFirmwareStaging});
        set_sys_message("Firmware Update Failed", SYS_MSG_WARNING);
        return -1;
    }
    if (host_exists(kFirmwareDir)) run_command({"rm", "-r", kFirmwareDir});
    if (run_command({"mv", kFirmwareStaging, kFirmwareDir}) != 0) {
        log_info("Firmware Update: unable to move the unpacked package in place");
        set_sys_message("Firmware Update Failed", SYS_MSG_WARNING);
        return -1;
    }
    set_sys_message("Firmware Update OK on next boot", SYS_MSG_INFO);
    return 0;
}

int firmware_request_refused() {
    std::lock_guard<std::mutex> lock(firmware_request_mutex);
    return firmware_stopped ? 1 : 0;
}

void request_firmware_update(const char* name) {
    // A name that cannot be staged is refused at once, so whoever asked
    // learns it; the update itself runs later, on the worker.
    if (package_name_refused(name)) {
        note_value_refused();
        return;
    }
    std::lock_guard<std::mutex> lock(firmware_request_mutex);
    if (firmware_stopped) {
        log_info("Firmware Update not started: the daemon is stopping");
        note_value_refused();
        return;
    }
    if (firmware_worker) {
        // The package under way asked again, with nothing asked between:
        // staging it once more would end the same way.
        if (!firmware_request && firmware_running == name && unpacking_end.load() == 0) return;
        firmware_request = name;
        return;
    }
    firmware_running = name;
    unpacking_end.store(0);   // a stick lost before this update has no say in it
    firmware_worker = true;
    firmware_asked.notify_all();
}

int firmware_run_requests() {
    std::lock_guard<std::mutex> pass(firmware_pass_mutex);
    int ran = 0;
    for (;;) {
        std::string name;
        {
            std::lock_guard<std::mutex> lock(firmware_request_mutex);
            if (!firmware_worker) return ran;
            firmware_begun = true;
            name = firmware_running;
        }
        update_firmware(name.c_str());
        ran = 1;
        std::lock_guard<std::mutex> lock(firmware_request_mutex);
        firmware_begun = false;
        if (!firmware_request || firmware_stopped) {
            firmware_running.clear();
            firmware_request.reset();
            firmware_worker = false;
            firmware_worker_ended.notify_all();
        } else {
            firmware_running = std::move(*firmware_request);
            firmware_request.reset();
        }
    }
}

void* firmware_update_thread(void*) {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(firmware_request_mutex);
            firmware_asked.wait(lock, [] { return firmware_worker || firmware_stopped; });
            if (firmware_stopped) return nullptr;
        }
        firmware_run_requests();
    }
}

void shutdown_firmware_update() {
    std::unique_lock<std::mutex> lock(firmware_request_mutex);
    firmware_stopped = true;
    firmware_request.reset();
    unpacking_end.store(kEndForStop);
    if (firmware_worker && !firmware_begun) {   // asked, not begun: dropped
        firmware_running.clear();
        firmware_worker = false;
    }
    firmware_asked.notify_all();
    // Ending the copy, killing unzip and removing its folder take a moment;
    // a worker held longer than this (storage that no longer answers) is
    // left to the exit.
    if (!firmware_worker_ended.wait_for(lock, std::chrono::seconds(30), [] { return !firmware_worker; }))
        log_info("Firmware Update still running at the stop");
}

void resume_firmware_updates() {
    std::lock_guard<std::mutex> lock(firmware_request_mutex);
    firmware_stopped = false;
}

void set_firmware_copy_pace(void (*pace)()) { firmware_copy_pace.store(pace); }

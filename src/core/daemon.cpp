/*
 * Starts and stops the whole instrument daemon. daemon_main takes the sandbox lock, blocks the
 * shutdown signals and hands off to lib_run_vantorel_daemon. That function checks the hardware,
 * then starts the worker threads in two groups, with the second group held back until the PRU
 * reports ready. A shutdown signal, or "quit" on stdin, leads to sigintHandler, which stops the
 * subsystems in a fixed order, copies the logs and ends the process. The safety flasher on GPIO0
 * blinks at start-up and during the shutdown delay.
 */
#include "core/daemon.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/common.h"
#include "core/conf_hardware.h"
#include "core/debug.h"
#include "core/general_things.h"
#include "core/language.h"
#include "core/sys_message.h"
#include "core/usb.h"
#include "head/leveling.h"
#include "head/integrated_analog.h"
#include "head/scanner_drive.h"
#include "head/laser_manager.h"
#include "head/thermo.h"
#include "measurement/pru_control.h"
#include "platform/bbbio.h"
#include "platform/host.h"
#include "positioning/gps.h"
#include "recording/data_recording.h"
#include "recording/data_writer.h"
#include "recording/road_status.h"
#include "remote/color_coords.h"
#include "remote/data_pumper.h"
#include "video/video.h"
#include <curl/curl.h>
#include "remote/debug_port.h"
#include "remote/status_log.h"
#include "remote/status_page.h"

namespace {

constexpr uint32_t kFlasherMask = 0x400;   // GPIO0 bit 10: safety flasher
constexpr float kRebootConfirmation = 1.23456f;
constexpr float kRebootWindow = 4e-6f;

std::atomic<int> daemon_running{0};
std::mutex shutdown_mutex;
int instance_lock_fd = -1;

// Blocks the caller for high_ms plus low_ms; the pin is always left low.
void flasher_pulse(long high_ms, long low_ms) {
    BBBIO_GPIO_high(BBBIO_GPIO0, kFlasherMask);
    sleep_ms(high_ms);
    BBBIO_GPIO_low(BBBIO_GPIO0, kFlasherMask);
    sleep_ms(low_ms);
}

// Starts a worker thread with default attributes and names it; never joined.
void start_thread(const char* name, void* (*body)(void*)) {
    // A failed create is silent: no thread starts and nothing is logged.
    pthread_t t;
    if (pthread_create(&t, nullptr, body, nullptr) != 0) return;
    pthread_setname_np(t, name);
    pthread_detach(t);
}

sigset_t shutdown_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// SIGINT, SIGTERM and SIGHUP are blocked in every thread and taken here, so
// the ordered shutdown runs in ordinary thread context.
void* signal_thread(void*) {
    sigset_t set = shutdown_signals();
    for (;;) {
        int sig = 0;
        // For signals 1, 2 and 15, sigintHandler ends the process and never returns. A second
        // signal therefore has no thread to take it.
        if (sigwait(&set, &sig) == 0) sigintHandler(sig);
    }
    return nullptr;
}

// Only one daemon per sandbox: a lock on a file of the sandbox, held for the
// process's life (the kernel drops it when the process ends).
bool another_instance_runs() {
    std::string path = host_root() + "/sim/vantorel.lock";
    // O_CLOEXEC keeps commands started by run_command from inheriting the descriptor, and with it
    // the lock. The descriptor stays open so the lock is held.
    instance_lock_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // If the lock file cannot be opened, or flock fails for any reason other than EWOULDBLOCK, the
    // start goes ahead.
    if (instance_lock_fd < 0) return false;
    return flock(instance_lock_fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

}  // namespace

int initialize_cpu_hardware() {
    static const struct {
        const char* path;
        const char* message;
    } devices[] = {
        {"/sys/class/pwm/pwmchip0/pwm0/enable", "Vantorel PWM0 hardware not configured correctly, must exit"},
        {"/sys/class/pwm/pwmchip2/pwm0/enable", "Vantorel PWM2 hardware not configured correctly, must exit"},
        {"/sys/class/pwm/pwmchip4/pwm0/enable", "Vantorel PWM4 hardware not configured correctly, must exit"},
        {"/dev/uio0", "Vantorel PRU hardware not configured correctly, must exit"},
    };
    for (const auto& d : devices) {
        if (!host_exists(d.path)) {
            printf("%s\n", d.message);
            fflush(stdout);
            // _exit ends the process at once, without exit handlers, so stdout is flushed by hand
            // first.
            _exit(255);
        }
    }

    if (host_exists("/home/debian/templogfile"))
        run_command({"mv", "/home/debian/templogfile", "/home/debian/templogfile.old"});

    // The table must be filled before open_serial_ports, further down, reads it.
    fill_serial_port_table();

    if (!host_exists("/home/debian/config_files")) mkdir(host_path("/home/debian/config_files").c_str(), 0700);

    iolib_init();
    setup_gpio_pins();

    // The stick is checked first, because archive_logfile and copy_config_files act only while it
    // is connected.
    check_usb_drive();
    archive_logfile();
    copy_config_files();
    config_ad();

    // The channel count must be read before it picks the start message below.
    read_hardware_configuration();
    read_serial_number();

    unlink(host_path("/tmp/recording_on").c_str());

    open_serial_ports();

    // Three 60/60 ms blinks, 360 ms in all, mark a finished start.
    for (int i = 0; i < 3; ++i) flasher_pulse(60, 60);

    static const char* const kStartMessages[] = {"Mono Vantorel OK", "Dualie Vantorel OK", "Color Vantorel OK"};
    // The index is the checked channel count minus one, so counts 1, 2 and 3 pick the three
    // messages in order.
    return set_sys_message(kStartMessages[check_range_unsigned_int(get_num_channels(), 1, 3) - 1], SYS_MSG_INFO);
}

void setup_gpio_pins() {
    // All four banks are enabled before any pin direction is set.
    for (unsigned bank = 0; bank < 4; ++bank) BBBIO_sys_Enable_GPIO(bank);
    BBBIO_GPIO_set_dir(BBBIO_GPIO0, 0x0C000000u, 0x00000F10u);
    BBBIO_GPIO_set_dir(BBBIO_GPIO1, 0x00010000u, 0x30020000u);
    BBBIO_GPIO_set_dir(BBBIO_GPIO2, 0x00000000u, 0x02030078u);
    BBBIO_GPIO_set_dir(BBBIO_GPIO3, 0x00000002u, 0x00000000u);
}

int lib_run_vantorel_daemon() {
    // exchange returns the previous value, so only the first call gets past this point; later
    // calls return -1.
    if (daemon_running.exchange(1)) {
        printf("You fred the daemon is already running!!\n");
        log_info("Daemon Called");
        return -1;
    }
    // Once, before any thread starts (the camera's HTTP transfers).
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // The signal thread starts before the long hardware start-up, so a signal that arrives during
    // it is already taken.
    start_thread("vrel_signals", signal_thread);

    initialize_cpu_hardware();

    read_road_condition_labels();
    lang_Init();
    lang_ReadDirectory();

    log_infof("Starting Vantorel Library Software Version %s", VANTOREL_SOFTWARE_VERSION);

    start_thread("vrel_debug_in", debug_io);
    start_thread("vrel_debug_out", debug_output);
    start_thread("vrel_logging", pop_logbuffer);
    start_thread("vrel_status", system_status);
    start_thread("vrel_logging", status_file_output);
    start_thread("vrel_realtime", pru_control);

    log_info("Waiting for PRU to become Ready");
    while (!is_pru_ready()) sleep_ms(10);
    // After the PRU reports ready, a further 100 ms pass before the second group starts. The wait
    // above has no time limit.
    sleep_ms(100);
    log_info("PRU is ready");

    // The second group, which starts once the PRU programs run.
    start_thread("vrel_general", general_things);
    start_thread("vrel_laser_mng", laser_management);
    start_thread("vrel_gps", process_gps_messages);
    start_thread("vrel_leveling0", leveling_control);
    start_thread("vrel_int_ad", read_ad_continuous);
    start_thread("vrel_TEC", laser_temp_control);
    start_thread("vrel_scanner", scanner_drive_control);
    start_thread("vrel_data_pump", pump_data);
    start_thread("vrel_get_msg", get_message_port_action);
    start_thread("vrel_set_msg", set_message_port_action);
    start_thread("vrel_video", video_management);
    start_thread("vrel_RTSP", video_RTSP_management);
    start_thread("vrel_recording", data_record);
    start_thread("vrel_writing", data_write);
    // The name is longer than a thread name may be: the thread keeps the process's.
    start_thread("vrel_color_coords", color_coords_output);
    return 0;
}

void sigintHandler(int signal_number) {
    if (signal_number != 1 && signal_number != 2 && signal_number != 15) {
        log_infof("Uhhhhh, why did we receive signal %d?", signal_number);
        return;
    }
    shutdown_mutex.lock();   // never released: the shutdown runs once
    log_infof("********Stopping Vantorel with Signal = %d", signal_number);

    // The subsystems, in order.
    shutdown_video();
    // The stop calls only set flags or close ports; the threads wind down during the blink loop
    // below.
    shutdown_data_recording();
    shutdown_gps();
    set_autolevel(0);
    shutdown_status_port();
    shutdown_color_coord_port();
    shutdown_debug_out_port();
    shutdown_general_things();
    shutdown_datapump_ports();
    shutdown_analog_thread();
    shutdown_laser_management();
    shutdown_thermo();
    shutdown_scanner_thread();
    shutdown_leveling();

    // The threads see their stop flags while the flasher blinks.
    for (long d = 20; d <= 310; d += 10) flasher_pulse(d, d);

    // The PRU stops only after the threads that use it have had that time.
    shutdown_pru();

    // The flasher stays lit for as long as the log copy runs.
    BBBIO_GPIO_high(BBBIO_GPIO0, kFlasherMask);
    log_info("Copying Logfiles to mmc if there is room");
    if (get_usb_connected()) {
        // Flushing first puts the newest ring lines into the files that are about to be copied.
        flush_logbuffer();
        copy_logfiles_to_mmc();
    }
    BBBIO_GPIO_low(BBBIO_GPIO0, kFlasherMask);

    log_info("Done Shutting Down, Terminating");
    // This flush writes the lines logged during the copy.
    flush_logbuffer();
    iolib_free();
    printf("Vantorel Stopped\n");
    fflush(stdout);
    // _exit skips static destructors, and any detached threads still running end with the process.
    _exit(0);
}

float system_reboot_confirmation() { return kRebootConfirmation; }

int system_reboot(float confirmation) {
    // The value from system_reboot_confirmation matches with a difference of 0, and any value
    // within 4e-6 of it also passes. The result is 0 whether or not a restart was requested.
    if (std::fabs(confirmation - kRebootConfirmation) <= kRebootWindow)
        run_command({"systemctl", "restart", "vantorel.service"});
    return 0;
}

int daemon_main(int argc, char** argv) {
    if (host_root_init() != 0) return 2;

    // Block the shutdown signals before any thread exists, so every thread
    // inherits the mask and only the signal thread takes them.
    // A parent may have left them ignored, and an ignored signal never
    // reaches sigwait.
    sigset_t set = shutdown_signals();
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // With SIGPIPE ignored, a write to a closed socket or pipe fails with EPIPE instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);

    if (another_instance_runs()) {
        printf("Vantorel is already running!\n");
        fflush(stdout);
        return 0;
    }

    // The renice result is not checked; the daemon runs either way.
    run_command({"sudo", "renice", "-2", "-p", std::to_string(getpid())});

    // strstr matches any argument that contains "-debug", for example "--debug".
    if (argc == 2 && strstr(argv[1], "-debug") != nullptr) {
        printf("Starting Vantorel in Debug Mode\n");
        fflush(stdout);
        set_debug_mode(1);
    }

    lib_run_vantorel_daemon();

    // Stdin: every 100 ms, a line that contains "quit" runs the shutdown.
    std::string line;
    bool input_open = true;
    for (;;) {
        // Once stdin has ended, the main thread just sleeps, and the process ends only through a
        // shutdown.
        if (!input_open) {
            sleep_ms(100);
            continue;
        }
        struct pollfd p{STDIN_FILENO, POLLIN, 0};
        int r = poll(&p, 1, 100);
        if (r <= 0) continue;
        char buf[256];
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            // End of file, or any error other than EINTR or EAGAIN, closes input for good.
            if (n == 0 || (errno != EINTR && errno != EAGAIN)) input_open = false;
            continue;
        }
        for (ssize_t i = 0; i < n; ++i) {
            char c = buf[i];
            if (c != '\n') line.push_back(c);
            // A line with no newline is checked and cleared once it reaches 254 characters.
            if (c == '\n' || line.size() >= 254) {
                if (line.find("quit") != std::string::npos) sigintHandler(2);
                line.clear();
            }
        }
        // Catches "quit" in text that has not yet been ended by a newline. For example, reads of
        // "qu" and then "it" leave "quit" here after the second read.
        if (line.find("quit") != std::string::npos) {
            sigintHandler(2);
            line.clear();
        }
    }
}

#include "app/daemon.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/wiring.h"
#include "core/common.h"
#include "core/conf_hardware.h"
#include "core/daemon.h"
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
#include "measurement/calibration.h"
#include "measurement/pru_control.h"
#include "platform/bbbio.h"
#include "platform/host.h"
#include "positioning/gps.h"
#include "pru/pru_runtime.h"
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

std::atomic<int> daemon_running{0};
std::mutex shutdown_mutex;
int instance_lock_fd = -1;

void flasher_pulse(long high_ms, long low_ms) {
    BBBIO_GPIO_high(BBBIO_GPIO0, kFlasherMask);
    sleep_ms(high_ms);
    BBBIO_GPIO_low(BBBIO_GPIO0, kFlasherMask);
    sleep_ms(low_ms);
}

// Starts a worker thread with default attributes and names it; never joined.
// A thread that cannot start is logged: the daemon runs on without it.
void start_thread(const char* name, void* (*body)(void*)) {
    pthread_t t;
    if (pthread_create(&t, nullptr, body, nullptr) != 0) {
        log_infof("Unable to start thread %s", name);
        return;
    }
    pthread_setname_np(t, name);
    pthread_detach(t);
}

// A worker thread: its name, its body and the pace it keeps.
struct thread_row_t {
    const char* name;
    void* (*body)(void*);
    const char* pace;
};

// The first group, in start-up order: the diagnostics, the log and status
// outputs, the PRU runtime and the firmware worker (a firmware update asked
// on the diagnostic port while the PRU programs are awaited runs too).
const thread_row_t kFirstThreads[] = {
    {"vrel_debug_in", debug_io, "on a diagnostic client's input"},
    {"vrel_debug_out", debug_output, "on the log lines for its client"},
    {"vrel_logging", pop_logbuffer, "on the log buffer"},
    {"vrel_status", system_status, "on a status client"},
    {"vrel_logging", status_file_output, "a status row at the set rate"},
    {"vrel_realtime", pru_control, "start-up, then every 60 s"},
    {"vrel_firmware", firmware_update_thread, "on a firmware update asked"},
};

// The second group, in start-up order, once the PRU programs run.
const thread_row_t kSecondThreads[] = {
    {"vrel_general", general_things, "10 ms"},
    {"vrel_laser_mng", laser_management, "on the laser controllers' replies"},
    {"vrel_gps", process_gps_messages, "1 to 100 ms, by the receiver's state"},
    {"vrel_leveling0", leveling_control, "the levelling tick"},
    {"vrel_int_ad", read_ad_continuous, "200 ms"},
    {"vrel_TEC", laser_temp_control, "1 s"},
    {"vrel_scanner", scanner_drive_control, "20 ms"},
    {"vrel_data_pump", pump_data, "10 ms"},
    {"vrel_get_msg", get_message_port_action, "on a get-port client"},
    {"vrel_set_msg", set_message_port_action, "on a set-port client"},
    {"vrel_video", video_management, "1 s"},
    {"vrel_RTSP", video_RTSP_management, "100 ms"},
    {"vrel_recording", data_record, "2 ms"},
    {"vrel_writing", data_write, "200 ms"},
    // The name is longer than a thread name may be: the thread keeps the process's.
    {"vrel_color_coords", color_coords_output, "on a colour-coordinates client"},
};

void start_threads(const thread_row_t* rows, size_t count) {
    for (size_t i = 0; i < count; ++i) start_thread(rows[i].name, rows[i].body);
}

// The subsystems' shutdown steps, in shutdown order. A calibration or
// flatness measurement ends first, while the head still measures and the
// recording it drives still runs; a firmware update (a copy or unpacking
// that may run for minutes) ends next, not after the levelling's homing.
void (*const kShutdownSteps[])() = {
    []() { shutdown_calibration(); },
    []() { shutdown_firmware_update(); },   // no copy or unzip outlives the stop
    []() { shutdown_video(); },
    []() { shutdown_data_recording(); },
    []() { shutdown_gps(); },
    []() { set_autolevel(0); },
    []() { shutdown_status_port(); },
    []() { shutdown_color_coord_port(); },
    []() { shutdown_debug_out_port(); },
    []() { shutdown_general_things(); },
    []() { shutdown_datapump_ports(); },
    []() { shutdown_analog_thread(); },
    []() { shutdown_laser_management(); },
    []() { shutdown_thermo(); },
    []() { shutdown_scanner_thread(); },
    []() { shutdown_leveling(); },
};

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
        if (sigwait(&set, &sig) == 0) sigintHandler(sig);
    }
    return nullptr;
}

// Only one daemon per sandbox: a lock on a file of the sandbox, held for the
// process's life (the kernel drops it when the process ends).
bool another_instance_runs() {
    std::string path = host_root() + "/sim/vantorel.lock";
    instance_lock_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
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
            _exit(255);
        }
    }

    if (host_exists("/home/debian/templogfile"))
        run_command({"mv", "/home/debian/templogfile", "/home/debian/templogfile.old"});

    fill_serial_port_table();

    if (!host_exists("/home/debian/config_files")) mkdir(host_path("/home/debian/config_files").c_str(), 0700);

    iolib_init();
    setup_gpio_pins();

    check_usb_drive();
    archive_logfile();
    copy_config_files();
    config_ad();

    read_hardware_configuration();
    read_serial_number();

    unlink(host_path("/tmp/recording_on").c_str());

    open_serial_ports();

    for (int i = 0; i < 3; ++i) flasher_pulse(60, 60);

    static const char* const kStartMessages[] = {"Mono Vantorel OK", "Dualie Vantorel OK", "Color Vantorel OK"};
    return set_sys_message(kStartMessages[check_range_unsigned_int(get_num_channels(), 1, 3) - 1], SYS_MSG_INFO);
}

int lib_run_vantorel_daemon() {
    if (daemon_running.exchange(1)) {
        printf("You fred the daemon is already running!!\n");
        log_info("Daemon Called");
        return -1;
    }
    // Once, before any thread starts: the hooks through which lower floors
    // reach the subsystems above them, and the camera's HTTP transfers.
    install_hooks();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    start_thread("vrel_signals", signal_thread);

    initialize_cpu_hardware();

    read_road_condition_labels();
    lang_Init();
    lang_ReadDirectory();

    log_infof("Starting Vantorel Library Software Version %s", VANTOREL_SOFTWARE_VERSION);

    start_threads(kFirstThreads, std::size(kFirstThreads));

    log_info("Waiting for PRU to become Ready");
    while (!is_pru_ready()) sleep_ms(10);
    sleep_ms(100);
    log_info("PRU is ready");

    // The second group, which starts once the PRU programs run.
    start_threads(kSecondThreads, std::size(kSecondThreads));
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
    for (auto step : kShutdownSteps) step();

    // The threads see their stop flags while the flasher blinks.
    for (long d = 20; d <= 310; d += 10) flasher_pulse(d, d);

    shutdown_pru();

    BBBIO_GPIO_high(BBBIO_GPIO0, kFlasherMask);
    log_info("Copying Logfiles to mmc if there is room");
    if (get_usb_connected()) {
        flush_logbuffer();
        copy_logfiles_to_mmc();
    }
    BBBIO_GPIO_low(BBBIO_GPIO0, kFlasherMask);

    log_info("Done Shutting Down, Terminating");
    flush_logbuffer();
    iolib_free();
    printf("Vantorel Stopped\n");
    fflush(stdout);
    _exit(0);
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
    signal(SIGPIPE, SIG_IGN);

    if (another_instance_runs()) {
        printf("Vantorel is already running!\n");
        fflush(stdout);
        return 0;
    }

    run_command({"sudo", "renice", "-2", "-p", std::to_string(getpid())});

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
            if (n == 0 || (errno != EINTR && errno != EAGAIN)) input_open = false;
            continue;
        }
        for (ssize_t i = 0; i < n; ++i) {
            char c = buf[i];
            if (c != '\n') line.push_back(c);
            if (c == '\n' || line.size() >= 254) {
                if (line.find("quit") != std::string::npos) sigintHandler(2);
                line.clear();
            }
        }
        if (line.find("quit") != std::string::npos) {
            sigintHandler(2);
            line.clear();
        }
    }
}

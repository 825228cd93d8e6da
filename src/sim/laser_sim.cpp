#include "sim/laser_sim.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <pty.h>
#include <termios.h>
#include <thread>
#include <time.h>
#include <unistd.h>

#include "platform/pru_shared_ram.h"
#include "sim/board.h"

namespace {

constexpr unsigned kChannels = 3;
constexpr size_t kMaxCommand = 128;
constexpr size_t kKeepReceived = 256;
constexpr float kLimitLowC = 15.0f;
constexpr float kLimitHighC = 55.0f;
constexpr float kPowerOnW = 0.020f;

struct controller_t {
    float diode_c = 25.0f;
    float power_w = kPowerOnW;
    std::string reported_c = "-";   // the last diode temperature sent on the line
    std::deque<std::string> received;
};

std::mutex mu;   // guards everything below
controller_t controllers[kChannels];
bool manual_clock = false;

std::atomic<bool> running{false};
std::atomic<bool> stop_flag{false};
std::thread worker;
std::thread state_worker;
int master_fd = -1;
int slave_fd = -1;
std::string pty_name;    // the slave side's device
std::string link_path;   // where it is linked
FILE* log_file = nullptr;

double now_s() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// The controller the multiplexer pins select, or -1 for none.
int selected_channel() {
    const bool line2 = sim_board().gpio_high(kSimGpio2, 0x10000) != 0;
    const bool line0 = sim_board().gpio_high(kSimGpio0, 0x100) != 0;
    if (line2 && line0) return -1;
    return line2 ? 1 : line0 ? 2 : 0;
}

void advance_locked(double dt) {
    if (dt <= 0) return;
    const laser_plant_inputs_t in = laser_plant_inputs_now(sim_scene_current()->ambient_c);
    for (unsigned ch = 0; ch < kChannels; ++ch) controllers[ch].diode_c = laser_plant_step(controllers[ch].diode_c, ch, in, dt);
}

std::string shown(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\r') out += "\\r";
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) out += '?';
        else out += c;
    }
    return out;
}

// The reply of controller `ch` to one command, without the line shaping.
std::string answer_locked(const sim_scene_t& scene, unsigned ch, const std::string& command) {
    controller_t& c = controllers[ch];
    char value[64];
    if (command == "SYST:STAT?") {
        snprintf(value, sizeof value, "%d", scene.laser_status[ch]);
    } else if (command == "SYST:FAUL?") {
        snprintf(value, sizeof value, "%d", scene.laser_fault[ch]);
    } else if (command == "SOUR:TEMP:DIOD?") {
        snprintf(value, sizeof value, "%.2f", static_cast<double>(c.diode_c));
        c.reported_c = value;
    } else if (command == "SOUR:TEMP:PROT:DIOD:LOW?") {
        snprintf(value, sizeof value, "%.2f", static_cast<double>(kLimitLowC));
    } else if (command == "SOUR:TEMP:PROT:DIOD:HIGH?") {
        snprintf(value, sizeof value, "%.2f", static_cast<double>(kLimitHighC));
    } else if (command == "SOUR:POW:LEV:IMM:AMPL?") {
        snprintf(value, sizeof value, "%.6f", static_cast<double>(c.power_w));
    } else if (command.rfind("SOUR:POW:LEV:IMM:AMPL ", 0) == 0) {
        char* end = nullptr;
        const double w = strtod(command.c_str() + 22, &end);
        if (end == command.c_str() + 22 || !std::isfinite(w) || w < 0 || w > 0.2) return "ERR\r\n";
        c.power_w = static_cast<float>(w);
        return "OK\r\n";
    } else {
        return "ERR\r\n";
    }
    switch (scene.laser_reply[ch]) {
    case kLaserReplyOneByte: return std::string(value, 1);
    case kLaserReplyNoOk: return std::string(value) + "\r\n";
    default: return std::string(value) + "\r\nOK\r\n";
    }
}

void handle_command(const std::string& command) {
    const int ch = selected_channel();
    const std::shared_ptr<const sim_scene_t> scene = sim_scene_current();
    std::string reply;
    {
        std::lock_guard<std::mutex> lock(mu);
        if (ch < 0) return;
        controller_t& c = controllers[ch];
        c.received.push_back(command + "\r");
        if (c.received.size() > kKeepReceived) c.received.pop_front();
        if (!scene->laser_silent[ch]) reply = answer_locked(*scene, static_cast<unsigned>(ch), command);
    }
    // The answer first, the record after: a disk the host holds up must not
    // hold up the line.
    if (!reply.empty()) {
        const ssize_t n = write(master_fd, reply.data(), reply.size());
        (void)n;
    }
    if (command.find('?') == std::string::npos) {
        std::lock_guard<std::mutex> lock(mu);
        if (log_file) {
            fprintf(log_file, "%d %s\\r\n", ch, shown(command).c_str());
            fflush(log_file);
        }
    }
}

// sim/lasers.state, rewritten whole: per controller its channel, the diode
// temperature last sent on the line, the model's temperature and the power.
void write_state() {
    std::string text;
    {
        std::lock_guard<std::mutex> lock(mu);
        for (unsigned ch = 0; ch < kChannels; ++ch) {
            char line[128];
            snprintf(line, sizeof line, "%u %s %.2f %.6f\n", ch, controllers[ch].reported_c.c_str(),
                     static_cast<double>(controllers[ch].diode_c), static_cast<double>(controllers[ch].power_w));
            text += line;
        }
    }
    const std::string path = sim_root() + "/sim/lasers.state";
    FILE* f = fopen((path + ".new").c_str(), "w");
    if (!f) return;
    fputs(text.c_str(), f);
    fclose(f);
    rename((path + ".new").c_str(), path.c_str());
}

void serve() {
    pthread_setname_np(pthread_self(), "sim_lasers");
    // Controllers on their own line answer within a millisecond whatever the
    // host is doing; a simulated one that the host's load keeps from running
    // answers after the daemon has stopped listening, or to the next query.
    // It sleeps in poll between commands, so it takes little from anyone.
    sim_favour_this_thread(true);
    std::string line;
    bool overlong = false;
    double last = now_s();
    while (!stop_flag.load()) {
        struct pollfd p{master_fd, POLLIN, 0};
        const int r = poll(&p, 1, 20);
        if (r > 0 && (p.revents & POLLIN)) {
            char buf[256];
            const ssize_t n = read(master_fd, buf, sizeof buf);
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] == '\r') {
                    if (!overlong) handle_command(line);
                    line.clear();
                    overlong = false;
                } else if (line.size() < kMaxCommand) {
                    line += buf[i];
                } else {
                    overlong = true;   // garbage: dropped with its line
                }
            }
        } else if (r > 0) {
            usleep(20000);   // hang-up or error: wait, never spin
        }
        const double t = now_s();
        std::lock_guard<std::mutex> lock(mu);
        if (!manual_clock) advance_locked(t - last);
        last = t;
    }
}

// The state file is written by a thread of its own, outside the lock: a
// write that the host's disk holds up must not hold up an answer.
void keep_state() {
    pthread_setname_np(pthread_self(), "sim_lasers_st");
    while (!stop_flag.load()) {
        write_state();
        for (int i = 0; i < 10 && !stop_flag.load(); ++i) usleep(20000);
    }
}

}  // namespace

float laser_tec_watts_from_code(uint32_t code) {
    code &= 0xFFFFu;
    if (code == 0 || code >= 0xFF00u) return 0.0f;
    const double s = 52428.0 / code;
    return static_cast<float>(std::min(s * s / 4.0, 6.0));
}

laser_plant_inputs_t laser_plant_inputs_now(float ambient_c) {
    laser_plant_inputs_t in{};
    if (const pru_shared_ram_t* sh = sim_board().shared_ram) {
        for (unsigned ch = 0; ch < kChannels; ++ch) in.tec_w[ch] = laser_tec_watts_from_code(pru_load(sh->tec_drive[ch]));
    }
    in.tec_supply = sim_board().gpio_high(kSimGpio2, 0x40) != 0;
    in.heater = sim_board().gpio_high(kSimGpio0, 0x10) != 0;
    in.fan = sim_board().gpio_high(kSimGpio1, 0x10000000) != 0;
    in.ambient_c = ambient_c;
    return in;
}

float laser_plant_step(float t_c, unsigned ch, const laser_plant_inputs_t& in, double dt_s) {
    const double tec = in.tec_supply && ch < kChannels ? in.tec_w[ch] : 0.0;
    const double target = in.ambient_c + 25.0 + (in.heater ? 15.0 : 0.0) - (in.fan ? 2.0 : 0.0) - 5.0 * tec;
    return static_cast<float>(target + (t_c - target) * std::exp(-dt_s / kLaserPlantTauS));
}

bool laser_sim_start() {
    if (running.load()) return true;
    if (sim_root().empty()) return false;
    // A device already at the path is a peer of someone else's (a test's
    // own pseudo-terminal): it keeps the line. A link left dangling by an
    // earlier run is replaced.
    const std::string link = sim_root() + "/dev/ttyO4";
    struct stat st;
    if (stat(link.c_str(), &st) == 0) return false;
    char name[256];
    if (openpty(&master_fd, &slave_fd, name, nullptr, nullptr) != 0) return false;
    // Raw until the daemon sets its own line settings: nothing is echoed.
    struct termios t;
    if (tcgetattr(slave_fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(slave_fd, TCSANOW, &t);
    }
    fcntl(master_fd, F_SETFD, FD_CLOEXEC);
    fcntl(slave_fd, F_SETFD, FD_CLOEXEC);
    unlink(link.c_str());
    pty_name = name;
    link_path = link;
    if (symlink(name, link.c_str()) != 0) {
        close(master_fd);
        close(slave_fd);
        master_fd = slave_fd = -1;
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mu);
        const float ambient = sim_scene_current()->ambient_c;
        for (controller_t& c : controllers) {
            c = controller_t{};
            c.diode_c = ambient;
        }
        if (!log_file) log_file = fopen((sim_root() + "/sim/lasers.log").c_str(), "a");
    }
    stop_flag.store(false);
    running.store(true);
    worker = std::thread(serve);
    state_worker = std::thread(keep_state);
    return true;
}

void laser_sim_stop() {
    if (!running.exchange(false)) return;
    stop_flag.store(true);
    if (worker.joinable()) worker.join();
    if (state_worker.joinable()) state_worker.join();
    // The link goes with the device, unless someone has replaced it since.
    char target[256];
    const ssize_t n = readlink(link_path.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == pty_name) unlink(link_path.c_str());
    close(master_fd);
    close(slave_fd);
    master_fd = slave_fd = -1;
    std::lock_guard<std::mutex> lock(mu);
    if (log_file) fclose(log_file);
    log_file = nullptr;
}

void laser_sim_manual_clock(bool on) {
    std::lock_guard<std::mutex> lock(mu);
    manual_clock = on;
}

void laser_sim_advance(double seconds) {
    std::lock_guard<std::mutex> lock(mu);
    advance_locked(seconds);
}

float laser_sim_diode_temperature(unsigned ch) {
    std::lock_guard<std::mutex> lock(mu);
    return ch < kChannels ? controllers[ch].diode_c : 0.0f;
}

void laser_sim_set_diode_temperature(unsigned ch, float t_c) {
    std::lock_guard<std::mutex> lock(mu);
    if (ch < kChannels) controllers[ch].diode_c = t_c;
}

float laser_sim_power_w(unsigned ch) {
    std::lock_guard<std::mutex> lock(mu);
    return ch < kChannels ? controllers[ch].power_w : 0.0f;
}

std::vector<std::string> laser_sim_received(unsigned ch) {
    std::lock_guard<std::mutex> lock(mu);
    if (ch >= kChannels) return {};
    return {controllers[ch].received.begin(), controllers[ch].received.end()};
}

void laser_sim_clear_received() {
    std::lock_guard<std::mutex> lock(mu);
    for (controller_t& c : controllers) c.received.clear();
}

#include "core/conf_hardware.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "core/common.h"
#include "core/debug.h"
#include "core/stick_files.h"
#include "core/usb.h"
#include "platform/host.h"

namespace {

constexpr const char* kDefaultSerial = "VR1000";

std::atomic<uint32_t> num_channels{1};

// The serial number is replaced while other threads read it: readers get a
// pointer into one of two buffers, and a store fills the other one first.
std::mutex serial_mutex;
char serial_buffers[2][80] = {"VR1000", "VR1000"};
std::atomic<int> serial_current{0};

void set_serial_text(const char* text) {
    std::lock_guard<std::mutex> lock(serial_mutex);
    int next = 1 - serial_current.load();
    snprintf(serial_buffers[next], sizeof serial_buffers[next], "%s", text);
    serial_current.store(next);
}

serial_port_t vantorel_serial_port[2] = {
    {-1, "", B115200, 0, O_RDWR | O_NOCTTY, 0, 1},
    {-1, "", B9600, 0, O_RDWR | O_NOCTTY, 1, 0},
};
constexpr const char* kSerialDevices[2] = {"/dev/ttyO4", "/dev/ttyO5"};

// Raw 8N1 without flow control, built from a zeroed record; the input queue
// is flushed and the settings take effect at once.
int apply_line_settings(const serial_port_t& port, uint32_t speed, uint32_t vmin, uint32_t vtime) {
    struct termios t;
    memset(&t, 0, sizeof t);
    t.c_iflag = IGNPAR;
    t.c_oflag = 0;
    t.c_cflag = static_cast<tcflag_t>(speed) | CS8 | CREAD | CLOCAL;
    t.c_lflag = static_cast<tcflag_t>(port.lflag);
    t.c_cc[VMIN] = static_cast<cc_t>(vmin);
    t.c_cc[VTIME] = static_cast<cc_t>(vtime);
    if (cfsetispeed(&t, static_cast<speed_t>(speed)) != 0 || cfsetospeed(&t, static_cast<speed_t>(speed)) != 0) {
        log_infof("Serial port %s: speed flag %u not valid", port.device, speed);
        return -1;
    }
    tcflush(port.fd, TCIFLUSH);
    if (tcsetattr(port.fd, TCSANOW, &t) != 0) {
        log_infof("Serial port %s: line settings failed, errno=%d", port.device, errno);
        return -1;
    }
    return 0;
}

}  // namespace

uint32_t get_num_channels() { return num_channels.load(); }

int store_hardware_configuration() {
    write_config_file("hardware_settings", [] {
        char line[40];
        snprintf(line, sizeof line, "%s %u\n", "SNCH", num_channels.load());
        return std::string(line);
    });
    return 0;
}

int set_num_channels(uint32_t count) {
    num_channels.store(check_range_unsigned_int(count, 1, 3));
    return store_hardware_configuration();
}

int read_hardware_configuration() {
    num_channels.store(1);
    int rc = read_config_file("hardware_settings", 39, [](std::string_view key, std::string_view value) {
        if (config_key_matches(key, "SNCH")) num_channels.store(check_range_unsigned_int(config_to_uint(value), 1, 3));
    });
    if (rc != 0) store_hardware_configuration();
    return 0;
}

const char* get_serial_number() { return serial_buffers[serial_current.load()]; }

int store_serial_number(const char* text) {
    if (text == nullptr) return 0;
    log_infof("store_serial_number(%s)...\n", text);
    size_t len = strlen(text);
    if (len == 0 || len > 78) {
        log_infof("store_serial_number() refused: %zu characters, a serial number has 1 to 78", len);
        note_value_refused();
        return 0;
    }
    // The reader keeps a serial number only up to its first character
    // outside blank..'z': one it would cut is refused, so that what is set
    // is what comes back after a restart.
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c > 0x7A) {
            log_infof("store_serial_number() refused: character %zu is outside blank to 'z' "
                      "(no control characters, no { | } ~, no letters beyond ASCII)", i + 1);
            note_value_refused();
            return 0;
        }
    }
    set_serial_text(text);
    log_info("copied stringval to serial_number");
    if (write_config_file("serial_number", [] { return std::string(get_serial_number()) + "\n"; }) == 0)
        log_info("wrote serial_number to file");
    return 0;
}

int read_serial_number() {
    set_serial_text(kDefaultSerial);
    log_infof("default serial_number:%s", kDefaultSerial);
    FILE* f = open_config_file("serial_number", 0);
    if (!f) {
        store_serial_number(kDefaultSerial);
        return 0;
    }
    log_info("read_serial_number() opened file ...");
    char line[80];
    if (fgets(line, sizeof line, f)) {
        log_info("read_serial_number() read buffer ...");
        size_t n = 0;
        while (line[n] >= 0x20 && line[n] <= 0x7A) ++n;
        line[n] = '\0';
        set_serial_text(line);
        log_info("read_serial_number() copied buffer ...");
    }
    fclose(f);
    log_infof("current serial_number:%s", get_serial_number());
    return 0;
}

// ---- serial ports ---------------------------------------------------------

void fill_serial_port_table() {
    for (int i = 0; i < 2; ++i) {
        serial_port_t& p = vantorel_serial_port[i];
        std::string path = host_path(kSerialDevices[i]);
        if (path.size() >= sizeof p.device) {
            log_infof("Serial port %s: device path too long (%zu chars)", kSerialDevices[i], path.size());
            p.device[0] = '\0';
            continue;
        }
        snprintf(p.device, sizeof p.device, "%s", path.c_str());
    }
}

int open_serial_ports() {
    int ready = 0;
    for (serial_port_t& p : vantorel_serial_port) {
        if (p.fd >= 0) close(p.fd);
        p.fd = -1;
        if (p.device[0] == '\0') continue;
        int fd = open(p.device, p.open_flags | O_CLOEXEC);
        if (fd < 0) {
            log_infof("Serial port %s: open failed, errno=%d", p.device, errno);
            continue;
        }
        p.fd = fd;
        if (apply_line_settings(p, p.speed, p.vmin, p.vtime) == 0) ++ready;
    }
    return ready;
}

int get_serial_port_num(int port) {
    if (port < 0 || port > 1) return -1;
    return vantorel_serial_port[port].fd;
}

const serial_port_t* get_serial_port_struct(int port) {
    if (port < 0 || port > 1) return nullptr;
    return &vantorel_serial_port[port];
}

int serial_port_update_parameters(unsigned port, uint32_t speed, uint32_t vmin, uint32_t vtime) {
    if (port > 1) return -1;
    const serial_port_t& p = vantorel_serial_port[port];
    if (p.fd < 0) {
        log_infof("Serial port %u is not open, line settings not applied", port);
        return -1;
    }
    return apply_line_settings(p, speed, vmin, vtime);
}

// ---- configuration backup on the stick --------------------------------------

int copy_config_files() {
    if (!get_usb_connected()) return 0;
    const char* source = "/home/debian/config_files";
    const std::string target = "/home/debian/USB_Storage/Vantorel_Log/config_files_bak";
    const std::string fresh = target + ".new";
    // The copy is made beside the old backup and replaces it only when
    // whole, so a failed copy leaves the previous backup. Every name on the
    // stick is reached without following a link (a link refuses the stick),
    // and no command gets a stick path, which it would follow.
    if (stick_write_refused() || stick_remove(fresh) != 0 || copy_folder_to_stick(source, fresh) != 0) {
        log_info("Unable to copy the configuration files to USB");
        stick_remove(fresh);
        return 0;
    }
    if (stick_remove(target) != 0 || stick_rename(fresh, target) != 0)
        log_info("Unable to copy the configuration files to USB");
    return 0;
}

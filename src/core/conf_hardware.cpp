#include "core/conf_hardware.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core/common.h"
#include "core/debug.h"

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

}  // namespace

uint32_t get_num_channels() { return num_channels.load(); }

int store_hardware_configuration() {
    char line[40];
    snprintf(line, sizeof line, "%s %u\n", "SNCH", num_channels.load());
    write_config_file("hardware_settings", line);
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
    if (len == 0 || len > 78) return 0;
    set_serial_text(text);
    log_info("copied stringval to serial_number");
    std::string content = std::string(text) + "\n";
    if (write_config_file("serial_number", content) == 0) log_info("wrote serial_number to file");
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

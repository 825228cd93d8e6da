// Stand-in for the levelling motors until their owner lands.
#include "head/motors.h"

#include "core/common.h"
#include "measurement/pru_control.h"

namespace {
uint32_t drive_enable = 0;
}

int read_motor_settings() {
    drive_enable = 0;
    int rc = read_config_file("motor_settings", 39, [](std::string_view key, std::string_view value) {
        if (config_key_matches(key, "SMOE")) drive_enable = check_range_unsigned_int(config_to_uint(value), 0, 1);
    });
    if (rc != 0) write_config_file("motor_settings", "SMVL 4.000000\nSMAC 40.000000\nSMOE 0\n");
    return 0;
}

int get_motors_enabled() { return static_cast<int>(drive_enable); }

int set_motor_velo(int motor, float) {
    if (!pru_memories_mapped()) return 0;
    pru_word_t& w = pru_shared_mem()->motor_velocity_index;
    const uint32_t old = pru_load(w);
    const uint32_t v = motor == 0 ? ((old & 0xFFFF0000u) | kMotorStopIndex) : ((old & 0xFFFFu) | (kMotorStopIndex << 16));
    pru_store(w, v);
    return 0;
}

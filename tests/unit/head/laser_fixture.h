// A fresh sandbox with the simulated laser controllers on its dev/ttyO4,
// serial port 0 opened on them by the daemon's own code, and the laser
// module's state cleared. Three channels unless a test says otherwise.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/conf_hardware.h"
#include "core/daemon.h"
#include "core/sys_message.h"
#include "head/laser_manager.h"
#include "platform/bbbio.h"
#include "sim/laser_sim.h"
#include "sim/scene.h"
#include "test_support.h"

class LaserLine : public ::testing::Test {
protected:
    void SetUp() override {
        test_support::flush_log();
        box_ = test_support::make_sandbox();
        set_num_channels(3);
        bbbio_reset();
        setup_gpio_pins();
        ASSERT_TRUE(laser_sim_start());
        laser_sim_manual_clock(true);
        sim_scene_set(scene_);
        fill_serial_port_table();
        open_serial_ports();
        ASSERT_GE(get_serial_port_num(0), 0);
        laser_management_init();
    }
    void TearDown() override {
        laser_sim_stop();
        test_support::flush_log();
    }

    // Changes the controllers' world, as an edit of the scene file would.
    void set_scene(const std::string& text) {
        std::string errors;
        scene_ = sim_scene_parse(text, &errors);
        ASSERT_EQ(errors, "");
        sim_scene_set(scene_);
    }

    // Posts a marker; messages_since(marker) then gives the messages posted
    // after it, oldest first, as "<priority> <text>" without the time stamp.
    static void mark(const std::string& marker) { set_sys_message(marker.c_str(), SYS_MSG_INFO); }
    static std::vector<std::string> messages_since(const std::string& marker) {
        std::vector<std::string> out;
        for (int age = 0; age < 10; ++age) {
            char text[512];
            get_sys_message(text, sizeof text, age);
            const std::string t(text);
            if (t.size() >= marker.size() && t.compare(t.size() - marker.size(), marker.size(), marker) == 0)
                return {out.rbegin(), out.rend()};
            // The stamp is the date and the time, two words.
            size_t cut = t.find(' ');
            cut = cut == std::string::npos ? cut : t.find(' ', cut + 1);
            out.push_back(std::to_string(get_sys_message_priority(age)) + " " +
                          (cut == std::string::npos ? t : t.substr(cut + 1)));
        }
        ADD_FAILURE() << "marker " << marker << " left the ring";
        return {out.rbegin(), out.rend()};
    }

    std::string box_;
    sim_scene_t scene_{};
};

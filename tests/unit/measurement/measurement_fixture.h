// A fresh sandbox with the settings folder, a unit of a given channel count
// and the measurement settings at their defaults.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/conf_hardware.h"
#include "measurement/color.h"
#include "measurement/retro_settings.h"
#include "test_support.h"

class MeasurementSandbox : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = test_support::make_sandbox();
        std::filesystem::create_directories(root_ + "/home/debian/config_files");
        set_channels(1);
        assign_color_boxes();
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    void set_channels(uint32_t n) {
        set_num_channels(n);
        ASSERT_EQ(get_num_channels(), n);
    }
    std::string settings_path() const { return root_ + "/home/debian/config_files/retro_settings.txt"; }
    std::string settings_text() const { return test_support::read_file(settings_path()); }
    void write_settings(const std::string& text) const { test_support::write_file(settings_path(), text); }
    std::vector<std::string> settings_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(settings_text());
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    // The value word of the first line whose key word is exactly key.
    std::string stored_value(const std::string& key) const {
        for (const std::string& l : settings_lines()) {
            if (l.compare(0, key.size() + 1, key + " ") == 0) return l.substr(key.size() + 1);
        }
        return "<missing>";
    }

    std::string root_;
};

// A fresh sandbox with the PRU runtime started on the simulated programs in
// step mode; stopped and released after each test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "core/conf_hardware.h"
#include "core/daemon.h"
#include "measurement/algorithms.h"
#include "measurement/pru_control.h"
#include "platform/prussdrv.h"
#include "sim/pru_programs.h"
#include "test_support.h"

class PruRuntime : public ::testing::Test {
protected:
    // Channel count, pass thread, scene: what the test needs before start-up.
    virtual uint32_t channels() const { return 1; }
    virtual bool with_pass_thread() const { return true; }
    virtual sim_scene_t scene() const { return sim_scene_t{}; }

    void SetUp() override {
        test_support::flush_log();   // room in the log ring for this start-up
        box_ = test_support::make_sandbox();
        set_num_channels(channels());
        setup_gpio_pins();   // as the start-up sets them: the simulated head sees only driven pins
        pru_sim_set_scene(scene());
        pru_sim_force_step_mode(true);
        pru_startup(with_pass_thread());
        sh_ = pru_shared_mem();
    }
    void TearDown() override {
        shutdown_pru();
        pru_release();
        pru_sim_force_step_mode(false);
        test_support::flush_log();   // the next start-up logs a few hundred lines
    }

    uint32_t word(unsigned i) const { return pru_load(reinterpret_cast<const pru_word_t*>(sh_)[i]); }
    void set_word(unsigned i, uint32_t v) { pru_store(reinterpret_cast<pru_word_t*>(sh_)[i], v); }

    // One scan of the acquisition program, and the pass it wakes.
    void scan() { ASSERT_TRUE(pru_sim_step_and_wait(10000)); }

    // Polls under the scan lock until cond holds (bounded).
    static bool eventually(const std::function<bool()>& cond, int timeout_ms = 10000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard<std::mutex> lock(retro_data_mutex());
                if (cond()) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    std::string box_;
    pru_shared_ram_t* sh_ = nullptr;
};

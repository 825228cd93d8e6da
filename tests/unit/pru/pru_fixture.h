// A fresh sandbox with the PRU runtime started on the simulated programs in
// step mode, as far as the runtime's own start-up steps take it (no
// measurement settings, no per-scan thread); stopped and released after each
// test.
#pragma once

#include <gtest/gtest.h>

#include "core/conf_hardware.h"
#include "core/daemon.h"
#include "platform/prussdrv.h"
#include "pru/pru_runtime.h"
#include "sim/pru_programs.h"
#include "test_support.h"

class PruStarted : public ::testing::Test {
protected:
    // Channel count and scene: what the test needs before start-up.
    virtual uint32_t channels() const { return 1; }
    virtual sim_scene_t scene() const { return sim_scene_t{}; }
    // The start-up: the runtime's own steps, in their order.
    virtual void start() {
        pru_map_memories();
        pru_set_mapped();
        pru_start_programs();
        pru_start_pass_thread(nullptr);
        pru_set_ready();
    }

    void SetUp() override {
        test_support::flush_log();   // room in the log ring for this start-up
        box_ = test_support::make_sandbox();
        set_num_channels(channels());
        setup_gpio_pins();   // as the start-up sets them: the simulated head sees only driven pins
        pru_sim_set_scene(scene());
        pru_sim_force_step_mode(true);
        start();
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

    // One scan of the acquisition program.
    void scan() { ASSERT_EQ(pru_sim_step(1), 1u); }

    std::string box_;
    pru_shared_ram_t* sh_ = nullptr;
};

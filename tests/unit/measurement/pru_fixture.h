// A fresh sandbox with the whole start-up of "vrel_realtime" run on the
// simulated programs in step mode; stopped and released after each test.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "measurement/algorithms.h"
#include "measurement/pru_control.h"
#include "pru/pru_fixture.h"

class PruRuntime : public PruStarted {
protected:
    // Whether the start-up starts "vrel_pru0".
    virtual bool with_pass_thread() const { return true; }
    void start() override { pru_startup(with_pass_thread()); }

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
};

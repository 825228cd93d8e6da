// What the simulated instrument plays on: the memories its PRU programs
// share with the host, the pins it reads, the interrupt lines it raises and
// the sandbox that holds its files. The host layer hands them in
// (sim_attach_board) before it starts anything of the instrument; the
// instrument itself includes nothing of the daemon.
#pragma once

#include <cstdint>
#include <string>

#include "platform/pru_shared_ram.h"

// The board's numbering: GPIO banks, and the host output of the end-of-scan event.
constexpr unsigned kSimGpio0 = 0, kSimGpio1 = 1, kSimGpio2 = 2, kSimGpio3 = 3;
constexpr unsigned kSimEvtout0 = 0;

struct sim_board_t {
    pru_shared_ram_t* shared_ram;
    pru_word_t* pru0_ram;
    pru_word_t* pru1_ram;
    pru_word_t* ddr;
    // The pins `mask` of GPIO bank 0..3 that the host drives high, or low;
    // a pin never set as an output is neither.
    uint32_t (*gpio_high)(unsigned bank, uint32_t mask);
    uint32_t (*gpio_low)(unsigned bank, uint32_t mask);
    // A 16-bit register of PWM unit 0..2 at a byte offset of its window, as
    // the host last wrote it (the mirrors' drive).
    uint16_t (*pwm_register)(unsigned unit, uint32_t byte_offset);
    // The interrupt controller: raises a system event (due at due_ns,
    // CLOCK_MONOTONIC, 0 now); how often a host output has been waited on;
    // waits until the host waits again with every event taken.
    void (*raise_event)(unsigned sysevent, int64_t due_ns);
    uint64_t (*wait_entries)(unsigned evtout);
    bool (*wait_for_waiter)(unsigned evtout, uint64_t entries, int timeout_ms);
    // The program loaded on a PRU (0 or 1), -1 for none.
    int (*program)(unsigned pru);
    // The sandbox directory ("" for none) and the stick's slot.
    std::string (*root)();
    void (*set_stick_pulled)(bool pulled);
};

// Once; later calls keep the first board.
void sim_attach_board(const sim_board_t& board);
// The board; its pointers are null until one is attached.
const sim_board_t& sim_board();
// The sandbox directory, "" while no board is attached.
std::string sim_root();

// On the instrument the PRU programs and the laser controllers run on
// processors of their own, whatever the host is doing; here they are
// threads among the host's. Their threads take little, so they ask the
// host to run them ahead of ordinary work (realtime: first in first out,
// for a thread that only answers), else to favour them among it, else
// run as the load lets them. The calling thread only.
void sim_favour_this_thread(bool realtime);

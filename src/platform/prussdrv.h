// The PRU driver as the daemon calls it. On this machine the PRU memories are
// plain process memory (the PRU data RAMs, the shared RAM, the DDR area and
// the configuration block), the interrupt controller routes the system events
// that the simulated PRU programs raise, and prussdrv_exec_program starts the
// simulated program that the (sandboxed) program file names. Nothing here
// opens a device of the machine.
#pragma once

#include <cstdint>

enum {
    PRUSS0_PRU0_DATARAM = 0,
    PRUSS0_PRU1_DATARAM = 1,
    PRUSS0_SHARED_DATARAM = 4,
    PRUSS0_CFG = 5,
};
enum { PRU_EVTOUT_0 = 0, PRU_EVTOUT_1, PRU_EVTOUT_2, PRU_EVTOUT_3, PRU_EVTOUT_4, PRU_EVTOUT_5, PRU_EVTOUT_6, PRU_EVTOUT_7 };

constexpr int kPruIntcMaxEntries = 16;

// Interrupt-controller set-up. Each list ends at its first entry of -1.
struct prussdrv_intc_setup_t {
    int8_t events_enabled[kPruIntcMaxEntries];
    int8_t event_to_channel[kPruIntcMaxEntries][2];   // {system event, channel}
    int8_t channel_to_host[kPruIntcMaxEntries][2];    // {channel, host}
    uint32_t host_enable_mask;
};

int prussdrv_init();
// Opens the event output (host interrupt numbering of the driver: output n is
// host n + 2). 0 on success.
int prussdrv_open(unsigned evtout);
int prussdrv_map_extmem(void** address);
unsigned prussdrv_extmem_size();
unsigned prussdrv_get_phys_addr(const void* address);
int prussdrv_pruintc_init(const prussdrv_intc_setup_t* setup);
int prussdrv_pru_clear_event(unsigned evtout, unsigned sysevent);
int prussdrv_map_prumem(unsigned id, void** address);
int prussdrv_map_peripheral_io(unsigned id, void** address);
// Loads the program file (an instrument path) into PRU `pru` and starts it.
// 0 on success, -1 when the file is missing or names no known program.
int prussdrv_exec_program(int pru, const char* path);
// Blocks until an event reaches the output; returns the number of events
// that arrived since the previous wait (at least 1).
int prussdrv_pru_wait_event(unsigned evtout);
int prussdrv_pru_disable(unsigned pru);
// Halts both programs and releases the driver; the memories are cleared, so
// a later prussdrv_init starts from scratch.
int prussdrv_exit();

// ---- simulation side -------------------------------------------------------

// A PRU program raises a system event; it reaches the event output that the
// interrupt-controller set-up routes it to (or nowhere).
// `due_ns` (CLOCK_MONOTONIC) is when the program meant to raise it, kept
// with the time it was raised for the figures below (0: on time).
void prussdrv_sim_raise_event(unsigned sysevent, int64_t due_ns = 0);
// Figures of the events that reached an output: how many a waiter has taken
// so far (the events are numbered 1, 2, ... as they arrive), and when event
// `number` was due and raised (CLOCK_MONOTONIC ns; false once it is more
// than 4096 events old or not there yet).
uint64_t prussdrv_sim_events_taken(unsigned evtout);
bool prussdrv_sim_event_times(unsigned evtout, uint64_t number, int64_t* due_ns, int64_t* raised_ns);
// Makes the next prussdrv_open fail (fault injection).
void prussdrv_sim_fail_next_open();
// How many times a waiter has entered prussdrv_pru_wait_event on the output.
uint64_t prussdrv_sim_wait_entries(unsigned evtout);
// Waits (at most timeout_ms) until the waiter entries on the output reach
// `entries` and the waiter is blocked again; true when they did.
bool prussdrv_sim_wait_for_waiter(unsigned evtout, uint64_t entries, int timeout_ms);
// The program a PRU runs: -1 none, 0 acquisition, 1 motors.
int prussdrv_sim_program(unsigned pru);

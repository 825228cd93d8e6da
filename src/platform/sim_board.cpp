// The simulated instrument behind the host layer: it plays on the driver's
// memories, reads the pins the host drives and raises the driver's events.
#include "platform/bbbio.h"
#include "platform/epwm.h"
#include "platform/host.h"
#include "platform/prussdrv.h"
#include "sim/board.h"

// Gathers the driver's memories and the host layer's pin, PWM, event, waiter and program callbacks
// into one sim_board_t for sim_attach_board. The mapping results go unchecked; each id used here
// is one prussdrv_map_prumem accepts.
void host_attach_sim() {
    sim_board_t b{};
    void* p = nullptr;
    prussdrv_map_prumem(PRUSS0_SHARED_DATARAM, &p);
    b.shared_ram = static_cast<pru_shared_ram_t*>(p);
    prussdrv_map_prumem(PRUSS0_PRU0_DATARAM, &p);
    b.pru0_ram = static_cast<pru_word_t*>(p);
    prussdrv_map_prumem(PRUSS0_PRU1_DATARAM, &p);
    b.pru1_ram = static_cast<pru_word_t*>(p);
    prussdrv_map_extmem(&p);
    b.ddr = static_cast<pru_word_t*>(p);
    b.gpio_high = bbbio_pins_high;
    b.gpio_low = bbbio_pins_low;
    b.pwm_register = epwm_sim_register;
    // The driver's own raise function, so board events pass through the routing set up by
    // prussdrv_pruintc_init.
    b.raise_event = prussdrv_sim_raise_event;
    b.wait_entries = prussdrv_sim_wait_entries;
    b.wait_for_waiter = prussdrv_sim_wait_for_waiter;
    b.program = prussdrv_sim_program;
    b.root = []() { return host_root(); };
    b.set_stick_pulled = host_set_stick_pulled;
    sim_attach_board(b);
}

static_assert(kSimGpio0 == BBBIO_GPIO0 && kSimGpio1 == BBBIO_GPIO1 && kSimGpio2 == BBBIO_GPIO2 &&
              kSimGpio3 == BBBIO_GPIO3 && kSimEvtout0 == PRU_EVTOUT_0,
              "the simulated board numbers its banks and lines as the host layer does");

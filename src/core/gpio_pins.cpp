/*
 * Enables the four GPIO banks, then sets pin directions in each bank with fixed masks through
 * BBBIO_GPIO_set_dir.
 */
#include "core/daemon.h"

#include "platform/bbbio.h"

void setup_gpio_pins() {
    for (unsigned bank = 0; bank < 4; ++bank) BBBIO_sys_Enable_GPIO(bank);
    BBBIO_GPIO_set_dir(BBBIO_GPIO0, 0x0C000000u, 0x00000F10u);
    BBBIO_GPIO_set_dir(BBBIO_GPIO1, 0x00010000u, 0x30020000u);
    BBBIO_GPIO_set_dir(BBBIO_GPIO2, 0x00000000u, 0x02030078u);
    BBBIO_GPIO_set_dir(BBBIO_GPIO3, 0x00000002u, 0x00000000u);
}

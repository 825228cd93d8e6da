// The board's pins as the start-up sets them, and the daemon's restart
// through the service manager.
#pragma once

// The GPIO banks enabled and every pin's direction, as the start-up sets them.
void setup_gpio_pins();
// Restarts the service when the value matches the confirmation number.
int system_reboot(float confirmation);
// The confirmation number that system_reboot expects.
float system_reboot_confirmation();

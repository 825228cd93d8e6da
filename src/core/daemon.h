// The daemon's life: start-up in a fixed order, the ordered shutdown, and the
// restart through the service manager.
#pragma once

int lib_run_vantorel_daemon();
int initialize_cpu_hardware();
// The GPIO banks enabled and every pin's direction, as the start-up sets them.
void setup_gpio_pins();
// The ordered shutdown for signal numbers 1, 2 and 15; never returns for them.
void sigintHandler(int signal_number);
// Restarts the service when the value matches the confirmation number.
int system_reboot(float confirmation);
// The confirmation number that system_reboot expects.
float system_reboot_confirmation();
int daemon_main(int argc, char** argv);

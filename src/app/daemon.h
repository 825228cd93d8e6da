// The daemon's life: start-up in a fixed order and the ordered shutdown.
#pragma once

int lib_run_vantorel_daemon();
int initialize_cpu_hardware();
// The ordered shutdown for signal numbers 1, 2 and 15; never returns for them.
void sigintHandler(int signal_number);
int daemon_main(int argc, char** argv);

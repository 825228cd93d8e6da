/*
 * Hands the process's arguments to daemon_main and returns its status.
 */
#include "app/daemon.h"

int main(int argc, char** argv) { return daemon_main(argc, argv); }

// Unit identity (channel count, serial number) and the two serial ports.
#pragma once

#include <climits>
#include <cstdint>

uint32_t get_num_channels();
int set_num_channels(uint32_t count);
int read_hardware_configuration();
int store_hardware_configuration();

const char* get_serial_number();   // valid for the process's life
int store_serial_number(const char* text);
int read_serial_number();

// ---- serial ports ---------------------------------------------------------
// Port 0 (/dev/ttyO4, 115200 baud, VMIN 0, VTIME 1) serves the lasers, port 1
// (/dev/ttyO5, 9600 baud, VMIN 1, VTIME 0) the GPS receiver. Both get raw
// 8N1 line settings without flow control.
struct serial_port_t {
    int32_t fd;              // open descriptor, -1 when not open
    char device[PATH_MAX];   // the device path as opened (inside the sandbox on a host)
    uint32_t speed;          // termios speed flag
    uint32_t lflag;          // termios local-mode flags
    int32_t open_flags;      // flags for open()
    uint32_t vmin;           // termios VMIN
    uint32_t vtime;          // termios VTIME, tenths of a second
};

// Fills the table with both ports' devices and settings (ports not open).
void fill_serial_port_table();
// Opens both ports in order and applies their line settings. A port that
// cannot be opened or set keeps -1 and is logged. Returns the number of
// ports that are open and set.
int open_serial_ports();
// Descriptor of port 0 or 1, else -1.
int get_serial_port_num(int port);
// Table entry of port 0 or 1, else null.
const serial_port_t* get_serial_port_struct(int port);
// Applies the line settings with the given speed flag, VMIN and VTIME to an
// open port; the table keeps its start-up values. Returns 0, or -1 for a
// port above 1 or when the port is not open or refuses the settings (logged).
int serial_port_update_parameters(unsigned port, uint32_t speed, uint32_t vmin, uint32_t vtime);

// While the USB stick is connected, replaces the stick's configuration
// backup Vantorel_Log/config_files_bak with a copy of /home/debian/config_files.
int copy_config_files();

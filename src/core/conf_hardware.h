// Unit identity (channel count, serial number) and the two serial ports.
#pragma once

#include <cstdint>

uint32_t get_num_channels();
int set_num_channels(uint32_t count);
int read_hardware_configuration();
int store_hardware_configuration();

const char* get_serial_number();   // valid for the process's life
int store_serial_number(const char* text);
int read_serial_number();

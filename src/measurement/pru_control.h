// The PRU runtime: the two PRU programs, their shared memory and its accessors.
#pragma once

#include <cstdint>

// Code version of PRU program 0 or 1 (word 6 of the shared memory); 0 while
// the shared memory is not mapped.
uint32_t get_pru_code_version(int which);

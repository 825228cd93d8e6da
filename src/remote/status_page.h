// The status page: a text screen of the unit's health for a terminal on TCP
// 44444 (thread "vrel_status"), one page a second, each line one setting key
// or group with its key names, values and a description.
#pragma once

#include <cstddef>
#include <string>

constexpr unsigned short kStatusPort = 44444;
// Bytes of one page at most.
constexpr size_t kStatusPageSize = 32768;

void* system_status(void* arg);   // thread body of "vrel_status"
// Asks the thread to stop; it closes its sockets and ends within about 200 ms.
int shutdown_status_port();

// One page now: cursor home, then every line, each ending in "\r\n".
std::string build_status_page();

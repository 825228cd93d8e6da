// System messages: user-visible, translated, time-stamped events kept in a
// ring of ten.
#pragma once

#include <cstddef>

enum sys_message_priority_t { SYS_MSG_INFO = 0, SYS_MSG_WARNING = 1, SYS_MSG_ERROR = 2 };

int set_sys_message(const char* english, int priority);
int get_sys_message(char* buf, size_t size, int age);
int get_sys_message_priority(int age);

// System messages: user-visible, translated, time-stamped events kept in a
// ring of ten.
#pragma once

#include <cstddef>

enum sys_message_priority_t { SYS_MSG_INFO = 0, SYS_MSG_WARNING = 1, SYS_MSG_ERROR = 2 };

// Translates the English text, logs it by priority and keeps it, stamped
// with the local date and time, as the newest of the ten messages.
int set_sys_message(const char* english, int priority);
// set_sys_message of a printf-formatted text: the English format is
// translated first, then filled in, so a language file's entry for the
// format matches whatever the values are.
int set_sys_messagef(int priority, const char* english_format, ...) __attribute__((format(printf, 2, 3)));
// The text of the message `age` steps older than the newest (0 to 9), cut
// to the buffer; an empty text for a slot never filled or an age outside 0..9.
int get_sys_message(char* buf, size_t size, int age);
// Its priority; 0 for a slot never filled or an age outside 0..9.
int get_sys_message_priority(int age);

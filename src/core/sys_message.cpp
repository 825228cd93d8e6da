/*
 * Keeps the ten newest system messages in a ring of 256-byte slots shared under one mutex.
 * set_sys_message translates, logs and time-stamps a text, then overwrites the slot at next, which
 * advances modulo ten. set_sys_messagef fills in a translated format and passes the result on.
 * Readers name a message by its age, 0 being the newest.
 */
#include "core/sys_message.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core/common.h"
#include "core/debug.h"
#include "core/language.h"

namespace {

constexpr int kSlots = 10;

struct system_messages_t {
    char text[kSlots][256];
    int32_t priority[kSlots];
    int32_t next;
};

std::mutex sys_message_mutex;
system_messages_t messages{};

// The slot of a message `age` steps older than the newest; -1 outside 0..9.
int slot_of_age(int age) {
    if (age < 0 || age >= kSlots) return -1;
    // C++ % keeps the sign of a negative left side, so kSlots is added before the second %: with
    // next 0 and age 0, (-1 % 10 + 10) % 10 gives 9, the slot written last.
    return ((messages.next - 1 - age) % kSlots + kSlots) % kSlots;
}

}  // namespace

int set_sys_message(const char* english, int priority) {
    std::string translated = lang_translate(english);
    if (translated.size() > 511) translated.resize(511);
    // Clamping keeps the kKind index within 0..2.
    if (priority < SYS_MSG_INFO) priority = SYS_MSG_INFO;
    if (priority > SYS_MSG_ERROR) priority = SYS_MSG_ERROR;

    static const char* const kKind[] = {"Information", "Warning", "Error"};
    log_infof("System Message %s Issued: %s", kKind[priority - SYS_MSG_INFO], translated.c_str());

    char stamp[96];
    format_local_stamp(stamp, sizeof stamp);

    // A slot holds 255 bytes: a longer text is cut before the UTF-8
    // character that would not fit whole.
    const std::string full = std::string(stamp) + " " + translated;
    const std::string_view cut = utf8_prefix(full, sizeof messages.text[0] - 1);
    std::lock_guard<std::mutex> lock(sys_message_mutex);
    // next stays within 0..9 and cut holds at most 255 bytes, so the text and its terminator fit
    // the slot.
    memcpy(messages.text[messages.next], cut.data(), cut.size());
    messages.text[messages.next][cut.size()] = '\0';
    messages.priority[messages.next] = priority;
    messages.next = (messages.next + 1) % kSlots;
    return 0;
}

int set_sys_messagef(int priority, const char* english_format, ...) {
    // The translation has the English format's conversions, or is not taken.
    const std::string format = lang_translate_format(english_format);
    char text[512];
    va_list ap;
    va_start(ap, english_format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    vsnprintf(text, sizeof text, format.c_str(), ap);
#pragma GCC diagnostic pop
    va_end(ap);
    return set_sys_message(text, priority);
}

int get_sys_message(char* buf, size_t size, int age) {
    if (buf == nullptr || size == 0) return 0;
    std::lock_guard<std::mutex> lock(sys_message_mutex);
    int slot = slot_of_age(age);
    // An age outside 0..9 reads as empty, as does a slot never written, since messages starts
    // zero-filled.
    snprintf(buf, size, "%s", slot < 0 ? "" : messages.text[slot]);
    return 0;
}

int get_sys_message_priority(int age) {
    std::lock_guard<std::mutex> lock(sys_message_mutex);
    int slot = slot_of_age(age);
    return slot < 0 ? 0 : messages.priority[slot];
}

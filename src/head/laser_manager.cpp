/*
 * Watches up to three laser controllers on one serial line, which two GPIO lines switch from one
 * controller to the next. The thread laser_management runs a pass every second. Each pass queries
 * temperature, power and status on each configured channel, applies a power request left by
 * set_laser_power, and posts each fault or recovery once by means of per-channel latches. Getters
 * on other threads read only the atomics. The com_busy lock makes the thread's transactions and
 * outside ones take turns on the line. Outside callers must pair set_laser_comm, which takes the
 * line, with free_serial_port, which gives it back.
 */
#include "head/laser_manager.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "core/common.h"
#include "core/conf_hardware.h"
#include "core/debug.h"
#include "core/language.h"
#include "core/sys_message.h"
#include "platform/bbbio.h"

namespace {

constexpr uint32_t kChannels = 3;
constexpr uint32_t kMuxLine2 = 0x10000;   // bank 2 bit 16
constexpr uint32_t kMuxLine0 = 0x100;     // bank 0 bit 8
// write_laser_power clamps any requested power into this range before sending it.
constexpr int32_t kMinPowerMw = 1;
constexpr int32_t kMaxPowerMw = 150;
// A status word with either bit set makes get_lasers_OK report 0.
constexpr int32_t kLaserFaultBit = 0x1;
constexpr int32_t kHardwareFaultBit = 0x20;

// Every command ends in a carriage return. Replies are cut at the first "OK" before they are
// parsed.
constexpr const char* kQueryStatus = "SYST:STAT?\r";
constexpr const char* kQueryFault = "SYST:FAUL?\r";
constexpr const char* kQueryTemperature = "SOUR:TEMP:DIOD?\r";
constexpr const char* kQueryLimitLow = "SOUR:TEMP:PROT:DIOD:LOW?\r";
constexpr const char* kQueryLimitHigh = "SOUR:TEMP:PROT:DIOD:HIGH?\r";
constexpr const char* kQueryPower = "SOUR:POW:LEV:IMM:AMPL?\r";

// Fault word bits in the order they are reported: the first set bit names the fault.
struct fault_text_t {
    int32_t bit;
    const char* text;
};
// The first matching entry is the one reported, so the order of entries decides which fault is
// named when several bits are set.
constexpr fault_text_t kFaultTexts[] = {
    {0x4, "Laser Internal Temperature Error on Channel %d"},
    {0x10, "Laser I2C Error on Channel %d"},
    {0x20, "Laser Over Current Error on Channel %d"},
    {0x40, "Laser Checksum Error on Channel %d"},
    {0x20000, "Laser Watchdog Error on Channel %d"},
    {0x80000, "Laser End of Life Error on Channel %d"},
};
constexpr int32_t kDiodeTemperatureBit = 0x2;   // reported before all of the above

// Written by the laser thread and read from any thread through the getters.
std::atomic<float> actual_laser_temperature[kChannels];
std::atomic<uint32_t> actual_laser_power[kChannels];
std::atomic<int32_t> actual_laser_status[kChannels];
std::atomic<int32_t> desired_laser_power[kChannels];
// A request flag set by set_laser_power and consumed by exchange in the pass, so several requests
// before one pass apply only the last desired power.
std::atomic<int> update_laser_power[kChannels];
// Whether the controller answered its last status query: a controller that
// says nothing is not healthy.
std::atomic<int> laser_answering[kChannels];
// 1 while one transaction owns the serial line and the multiplexer.
std::atomic<int> com_busy{0};
std::atomic<int> stop_flag{0};

// Owned by the laser thread.
int first_pass[kChannels];
// Each latch is set when its error is posted and cleared when "Laser OK" is posted, so each change
// is posted only once.
int fault_latch[kChannels];
int hardware_latch[kChannels];
int silent_latch[kChannels];
// Passes in a row without an answer to the status query: one lost reply on
// the shared line is no silent controller.
int silent_passes[kChannels];
constexpr int kSilentPasses = 2;

// Loops and index checks use this count, not kChannels.
uint32_t channel_count() { return check_range_unsigned_int(get_num_channels(), 1, kChannels); }

void select_channel(uint32_t ch) {
    // Channel 0: both low; 1: bank 2 high; 2: bank 0 high; none: both high.
    if (ch == 1) BBBIO_GPIO_high(BBBIO_GPIO2, kMuxLine2);
    else BBBIO_GPIO_low(BBBIO_GPIO2, kMuxLine2);
    if (ch == 2) BBBIO_GPIO_high(BBBIO_GPIO0, kMuxLine0);
    else BBBIO_GPIO_low(BBBIO_GPIO0, kMuxLine0);
}

// Both lines high selects no controller; every transaction ends here.
void deselect() {
    BBBIO_GPIO_high(BBBIO_GPIO2, kMuxLine2);
    BBBIO_GPIO_high(BBBIO_GPIO0, kMuxLine0);
}

void take_line() {
    int expected = 0;
    // A failed compare_exchange writes the current value into expected, so expected is reset to 0
    // before each retry. The lock is not re-entrant: a holder that calls take_line again waits
    // forever.
    while (!com_busy.compare_exchange_weak(expected, 1)) {
        expected = 0;
        sleep_ms(1);
    }
}

void release_line() { com_busy.store(0); }

void send_text(const char* text) {
    const int fd = get_serial_port_num(0);
    if (fd < 0) return;
    // Both directions are flushed first, so a late reply from an earlier command is not read as
    // the answer to this one.
    tcflush(fd, TCIOFLUSH);
    size_t len = strlen(text);
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, text + done, len - done);
        // A failed or empty write ends the send without any report; the reply read then decides
        // the outcome.
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// One read of the reply into a buffer of kLaserReplyBytes, at most
// kLaserReplyBytes - 1 bytes so the text always ends in a NUL.
ssize_t read_reply(char* buf) {
    buf[0] = '\0';
    const int fd = get_serial_port_num(0);
    if (fd < 0) return -1;
    // A single read with no retry, so a reply that arrives in pieces is cut short.
    ssize_t n = read(fd, buf, kLaserReplyBytes - 1);
    if (n < 0) return -1;
    buf[n] = '\0';
    return n;
}

// The query transaction: take the line, select, flush, ask, wait, one read.
// Returns true with the reply text (cut at "OK") when 2 bytes or more came.
bool transact(uint32_t ch, const char* command, char* reply) {
    take_line();
    select_channel(ch);
    // There is 1 ms between selecting and sending, and 20 ms for the reply; an answer must have at
    // least 2 bytes.
    sleep_ms(1);
    send_text(command);
    sleep_ms(20);
    ssize_t n = read_reply(reply);
    bool answered = n >= 2;
    if (answered) laser_reply_cut_at_ok(reply, static_cast<size_t>(n));
    else reply[0] = '\0';
    deselect();
    release_line();
    return answered;
}

// An out-of-range channel falls back to channel 0 instead of being refused.
uint32_t valid_or_zero(uint32_t ch) { return ch < channel_count() ? ch : 0; }

int32_t query_int(uint32_t ch, const char* command, bool* answered) {
    char reply[kLaserReplyBytes];
    *answered = transact(valid_or_zero(ch), command, reply);
    // An empty or non-numeric reply also parses as 0, so only *answered tells that case apart from
    // no answer.
    return *answered ? static_cast<int32_t>(strtol(reply, nullptr, 10)) : 0;
}

float query_real(uint32_t ch, const char* command) {
    char reply[kLaserReplyBytes];
    // Without an answer the result is the kLaserNoAnswer mark, not 0.
    if (!transact(valid_or_zero(ch), command, reply)) return kLaserNoAnswer;
    return static_cast<float>(strtod(reply, nullptr));
}

// Translates the message's format, fills it in, logs it when asked and posts it.
void post(int priority, bool log, const char* english_format, int ch, float a = 0, float b = 0, float c = 0) {
    const std::string format = lang_translate_format(english_format);
    char text[256];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The channel and all three numbers are always passed; a format with fewer conversions leaves
    // the extras unread. The text is cut to 255 characters.
    snprintf(text, sizeof text, format.c_str(), ch, static_cast<double>(a), static_cast<double>(b),
             static_cast<double>(c));
#pragma GCC diagnostic pop
    if (log) log_info(text);
    set_sys_message(text, priority);
}

void report_laser_fault(uint32_t ch) {
    const int channel = static_cast<int>(ch);
    // An unanswered fault query yields 0, which ends in the unknown-error message below.
    const int32_t fault = querry_fault(ch);
    // The diode temperature bit is checked first, and its message adds a fresh reading of the
    // temperature and both limits.
    if (fault & kDiodeTemperatureBit) {
        const float t = querry_laser_temperature(ch);
        const float low = querry_laser_temp_limit_low(ch);
        const float high = querry_laser_temp_limit_high(ch);
        post(SYS_MSG_ERROR, true,
             "Laser Diode Temperature Error on Channel %d. Current Temp is %fC, allowable range is%fC to %fC",
             channel, t, low, high);
        return;
    }
    for (const fault_text_t& f : kFaultTexts) {
        if (fault & f.bit) {
            post(SYS_MSG_ERROR, true, f.text, channel);
            return;
        }
    }
    // The fault bit without a known fault (or without an answer to the fault
    // query) is still a fault of this channel.
    post(SYS_MSG_ERROR, true, "Laser Unknown Error on Channel %d", channel);
}

void pass_channel(uint32_t ch) {
    const int channel = static_cast<int>(ch);
    actual_laser_temperature[ch].store(querry_laser_temperature(ch));
    const float mw = querry_laser_power(ch);
    // querry_laser_power already returns mW; any result not above 0 is stored as 0.
    actual_laser_power[ch].store(mw > 0 ? clamp_to_uint(mw, 0, UINT32_MAX) : 0);
    bool answered = false;
    const int32_t status = query_int(ch, kQueryStatus, &answered);
    actual_laser_status[ch].store(status);
    // Init sets the count to 2, so a channel reads as not answering until its first answer. After
    // answers, one miss gives 1 and the flag stays set; a second miss gives 2 and clears it.
    silent_passes[ch] = answered ? 0 : silent_passes[ch] + 1;
    if (answered) laser_answering[ch].store(1);
    else if (silent_passes[ch] >= kSilentPasses) laser_answering[ch].store(0);

    // The request is consumed even when nothing is sent. The comparison is in int64 so the signed
    // request and the unsigned reading compare by value. A request of 200 is sent as 150 mW.
    if (update_laser_power[ch].exchange(0)) {
        const int32_t desired = desired_laser_power[ch].load();
        if (static_cast<int64_t>(desired) != static_cast<int64_t>(actual_laser_power[ch].load()))
            write_laser_power(ch, desired);
    }

    if (first_pass[ch]) {
        const float low = querry_laser_temp_limit_low(ch);
        const float high = querry_laser_temp_limit_high(ch);
        log_infof("Channel %d Initial Laser Temperature is %fC. Legal Temperature Range is %fC to %fC", channel,
                  static_cast<double>(actual_laser_temperature[ch].load()), static_cast<double>(low),
                  static_cast<double>(high));
        // Cleared whether or not the queries above were answered, so the log line is written only
        // once.
        first_pass[ch] = 0;
    }

    // A controller that says nothing is reported once; its fault latches stay
    // as they were until it answers again.
    if (!answered) {
        // Posted once, on the pass that reaches kSilentPasses misses in a row.
        if (!silent_latch[ch] && silent_passes[ch] >= kSilentPasses) {
            post(SYS_MSG_ERROR, true, "Laser Not Responding on Channel %d", channel);
            silent_latch[ch] = 1;
        }
        return;
    }
    // The first answer after a silence posts the recovery.
    if (silent_latch[ch]) {
        post(SYS_MSG_INFO, false, "Laser OK Channel %d", channel);
        silent_latch[ch] = 0;
    }

    if (status & kLaserFaultBit) {
        if (!fault_latch[ch]) {
            // Only the change into the fault state queries and posts the details; a fault that
            // stays set posts nothing more.
            report_laser_fault(ch);
            fault_latch[ch] = 1;
        }
    } else if (fault_latch[ch]) {
        post(SYS_MSG_INFO, false, "Laser OK Channel %d", channel);
        fault_latch[ch] = 0;
    }

    if (status & kHardwareFaultBit) {
        if (!hardware_latch[ch]) {
            // Unlike the other errors, this message goes to the message line only and is not
            // logged.
            post(SYS_MSG_ERROR, false, "Laser Hardware Fault on Channel %d", channel);
            hardware_latch[ch] = 1;
        }
    } else if (hardware_latch[ch]) {
        post(SYS_MSG_INFO, false, "Laser OK Channel %d", channel);
        hardware_latch[ch] = 0;
    }
}

}  // namespace

size_t laser_reply_cut_at_ok(char* buf, size_t n) {
    // Capping n keeps buf[n] inside a buffer of kLaserReplyBytes. For "25.3\r\nOK" the text is cut
    // at 6 and keeps "25.3\r\n", which strtod still reads as 25.3.
    if (n >= kLaserReplyBytes) n = kLaserReplyBytes - 1;
    for (size_t i = 0; i + 1 < n; ++i) {
        if (buf[i] == 'O' && buf[i + 1] == 'K') {
            buf[i] = '\0';
            return i;
        }
    }
    buf[n] = '\0';
    return n;
}

void laser_management_init() {
    log_infof("Laser Com Thread Started, PID=%u TID=%lu", static_cast<unsigned>(getpid()), kernel_tid());
    // Clearing the stop lets the thread run again after shutdown_laser_management.
    stop_flag.store(0);
    for (uint32_t ch = 0; ch < kChannels; ++ch) {
        first_pass[ch] = 1;
        fault_latch[ch] = 0;
        hardware_latch[ch] = 0;
        silent_latch[ch] = 0;
        silent_passes[ch] = kSilentPasses;   // not answering until it answers
        desired_laser_power[ch].store(0);
        actual_laser_power[ch].store(0);
        update_laser_power[ch].store(0);
        actual_laser_status[ch].store(0);
        // The temperature reads as no answer until the first pass stores one.
        actual_laser_temperature[ch].store(kLaserNoAnswer);
        laser_answering[ch].store(0);
    }
}

void laser_management_pass() {
    const uint32_t count = channel_count();
    // Channels beyond the configured count are never queried, and their latches keep their init
    // values.
    for (uint32_t ch = 0; ch < count; ++ch) pass_channel(ch);
}

void* laser_management(void*) {
    laser_management_init();
    // The stop is seen only between passes, so shutdown waits for the current pass to end.
    while (!stop_flag.load()) {
        laser_management_pass();
        sleep_ms(1000);
    }
    log_info("Laser Management Thread Stopped");
    return nullptr;
}

void shutdown_laser_management() { stop_flag.store(1); }

int set_laser_power(uint32_t ch, int32_t mw) {
    // Always returns 0. An out-of-range channel is ignored, and the power changes only on the
    // thread's next pass.
    if (ch >= channel_count()) return 0;
    desired_laser_power[ch].store(mw);
    update_laser_power[ch].store(1);
    return 0;
}

float get_laser_power(uint32_t ch) {
    // An out-of-range channel reads channel 0's power.
    return static_cast<float>(actual_laser_power[valid_or_zero(ch)].load());
}

float get_laser_temperature(uint32_t ch) {
    if (ch >= channel_count()) return 0.0f;
    return actual_laser_temperature[ch].load();
}

// 1 only when every configured channel answered recently and has neither fault bit in its last
// status.
int get_lasers_OK() {
    const uint32_t count = channel_count();
    for (uint32_t ch = 0; ch < count; ++ch) {
        if (!laser_answering[ch].load()) return 0;
        if (actual_laser_status[ch].load() & (kLaserFaultBit | kHardwareFaultBit)) return 0;
    }
    return 1;
}

// Always returns 0, and its reply is read and dropped, so the caller cannot tell whether the power
// took.
int write_laser_power(uint32_t ch, int32_t mw) {
    if (ch >= channel_count()) return 0;
    const int32_t clamped = check_range_int(mw, kMinPowerMw, kMaxPowerMw);
    take_line();
    select_channel(ch);
    sleep_ms(1);
    char text[64];
    // The clamped milliwatts are sent as watts, so 150 is sent as "0.150000".
    snprintf(text, sizeof text, "SOUR:POW:LEV:IMM:AMPL %f\r", static_cast<double>(static_cast<float>(clamped) * 0.001f));
    send_text(text);
    std::string logged(text);
    if (!logged.empty() && logged.back() == '\r') logged.pop_back();
    log_info(logged.c_str());
    // 120 ms in all before the one read, longer than a query's 20 ms.
    sleep_ms(100);
    sleep_ms(20);
    char reply[kLaserReplyBytes];
    ssize_t n = read_reply(reply);
    if (n > 0) laser_reply_cut_at_ok(reply, static_cast<size_t>(n));
    deselect();
    release_line();
    return 0;
}

int32_t querry_status(uint32_t ch) {
    bool answered = false;
    // The answered flag is dropped here, so no answer and a status of 0 look the same.
    return query_int(ch, kQueryStatus, &answered);
}

int32_t querry_fault(uint32_t ch) {
    bool answered = false;
    return query_int(ch, kQueryFault, &answered);
}

float querry_laser_temperature(uint32_t ch) { return query_real(ch, kQueryTemperature); }
float querry_laser_temp_limit_low(uint32_t ch) { return query_real(ch, kQueryLimitLow); }
float querry_laser_temp_limit_high(uint32_t ch) { return query_real(ch, kQueryLimitHigh); }

float querry_laser_power(uint32_t ch) {
    const float w = query_real(ch, kQueryPower);
    // The reply is in watts and is scaled to mW; the no-answer mark passes through unscaled.
    return w == kLaserNoAnswer ? kLaserNoAnswer : w * 1000.0f;
}

int set_laser_comm(uint32_t ch) {
    // The line stays taken after this returns; the laser thread blocks in take_line until
    // free_serial_port is called.
    take_line();
    select_channel(valid_or_zero(ch));
    sleep_ms(1);
    return 0;
}

// buf must hold kLaserReplyBytes. Returns the bytes read, or -1 without a port or when the read
// fails.
int read_laser_response(char* buf) {
    sleep_ms(20);
    ssize_t n = read_reply(buf);
    if (n > 0) laser_reply_cut_at_ok(buf, static_cast<size_t>(n));
    return static_cast<int>(n);
}

// Ends an outside transaction begun with set_laser_comm by deselecting every controller and
// unlocking the line.
int free_serial_port() {
    deselect();
    release_line();
    return 0;
}

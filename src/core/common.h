// Shared helpers: settings files, text checks and cuts, clamps, periodic
// waits, time-stamp arithmetic, local date and time texts, the version string
// and the 16-bit register write. None owns a thread; all are callable from
// any thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>
#include <string_view>
#include <sys/time.h>

#define VANTOREL_SOFTWARE_VERSION "1.4123"
#define VANTOREL_BUILD_STAMP "2023-11-15 11:04:48 -0800"

// ---- settings files under /home/debian/config_files ----------------------

// Opens <base>.txt for reading (mode 0) or writing (mode 1, truncating).
// Any failure is logged ("Error Opening %s for Reading", ...) and gives null.
FILE* open_config_file(const char* base, int mode);

// The whole text of a settings file, built from its owner's values in
// force when it is called. It reads the module's own state (it captures
// nothing) and may take the module's own locks, but calls no writer of a
// settings file: it runs under the file's lock.
using config_text_fn = std::string (*)();

// Writes the whole text of a settings file: the text is built under the
// file's lock, so two threads that change different keys of one file never
// lose one change, and written to a temporary file in the same folder,
// flushed, then renamed over <base>.txt, so a power cut leaves either the
// old or the new file. Returns 0, or -1 (logged) when nothing could be
// written.
int write_config_file(const char* base, config_text_fn text);

// While one lives on a thread, the settings files that thread writes are
// written once each, when the last one ends, with the text their builder
// gives then (a write request that changes many keys of one file rewrites
// it once). A file that another thread rewrote meanwhile is left as that
// thread wrote it: its text was built after this thread's changes.
class config_write_batch {
public:
    config_write_batch();
    ~config_write_batch();
    config_write_batch(const config_write_batch&) = delete;
    config_write_batch& operator=(const config_write_batch&) = delete;
};
// Another file that a batch rewrites once: while a batch is open on this
// thread, `action` runs once when the last one ends (after the settings
// files), however often it was deferred, and this returns true; without a
// batch it returns false and runs nothing, so the caller acts at once.
bool config_batch_defer(void (*action)());

// The end of an action that a write request handed to its owner's thread
// (a homing, a flatness measurement, a calibration, a receiver action, a
// scanner start-up). The owner calls hand_over_ended once the action no
// longer counts as pending or running, holding none of its own locks, so
// the hook may ask the same owner for more; the set port installs the hook
// once at start-up (until then, and with null, the call does nothing).
void set_hand_over_end_hook(void (*hook)());
void hand_over_ended();

// A setter that refuses the value it was given (and so changes nothing)
// says so here besides its log line, so whoever asked learns that the value
// was not taken. Per thread: take_value_refused tells whether a setter on
// the calling thread refused a value since its last call, and clears it.
void note_value_refused();
bool take_value_refused();

// The same replacement for any file the daemon rewrites whole (instrument
// path, mapped into the sandbox). Returns 0, or -1 when nothing was written.
int write_file_atomically(const std::string& instrument_path, std::string_view content);

// Reads <base>.txt line by line (lines of at most max_line characters; a
// longer rest is read as a further line), splits each line into a key word
// and a value word of at most max_word characters each (the owner's word
// buffer; longer words are cut) and calls on_line for it.
// Returns 0, or -1 when the file could not be opened (the caller then writes
// its defaults).
template <typename F>
int read_config_file(const char* base, unsigned max_line, F&& on_line, unsigned max_word = 19);
// The same for a file already opened for reading (null gives -1); closes it.
template <typename F>
int read_key_value_lines(FILE* f, unsigned max_line, F&& on_line, unsigned max_word = 19);

// Substring match of the reader: the key word contains the key.
bool config_key_matches(std::string_view key_word, std::string_view key);
// For an indexed key: when the key word contains the stem, returns the index
// that its fourth character gives, or -1 when that index is not 0..count-1
// (such a line is ignored). Returns -2 when the stem does not match.
int config_key_index(std::string_view key_word, std::string_view stem, unsigned count);
// Base-10 conversions of a value word; text that is no number gives 0, and a
// number outside the type's range is clamped to it.
int32_t config_to_int(std::string_view word);
uint32_t config_to_uint(std::string_view word);
float config_to_float(std::string_view word);

// ---- texts ----------------------------------------------------------------
// A control character: any byte below 0x20 (NUL, tab and line ends included)
// or DEL (0x7F).
bool is_control_character(unsigned char c);
bool has_control_character(std::string_view text);
// The text cut to at most max bytes without splitting a UTF-8 sequence: a
// text that fits is returned whole; otherwise the cut steps back over the
// continuation bytes of the character at position max.
std::string_view utf8_prefix(std::string_view text, size_t max);

// ---- clamps ---------------------------------------------------------------
// NaN gives min. Inline: the per-scan pass clamps with it.
inline float check_range_float(float value, float min, float max) {
    if (std::isnan(value)) value = min;
    if (value < min) value = min;
    if (value > max) value = max;
    return value;
}
int32_t check_range_int(int32_t value, int32_t min, int32_t max);
uint32_t check_range_unsigned_int(uint32_t value, uint32_t min, uint32_t max);
// Real to integer without undefined behaviour: NaN gives min, and values
// beyond the range are clamped before the conversion (truncation toward 0).
int32_t clamp_to_int(double value, int32_t min, int32_t max);
uint32_t clamp_to_uint(double value, uint32_t min, uint32_t max);

// ---- time -----------------------------------------------------------------

// Advances the stamp by the period (microseconds) and sleeps until that
// absolute time on CLOCK_MONOTONIC. Stamps for it come from monotonic_now().
int wait_period(struct timespec* stamp, uint32_t period_us);
struct timespec monotonic_now();       // CLOCK_MONOTONIC
int64_t monotonic_ms();                // monotonic_now() in milliseconds
// Sleeps the whole time, also across an interrupting signal.
void sleep_ms(long ms);
// The kernel's id of the calling thread (for log lines and renice).
unsigned long kernel_tid();
struct timespec monotonic_raw_now();   // CLOCK_MONOTONIC_RAW
// Milliseconds from a CLOCK_MONOTONIC_RAW stamp to now; null gives 1000000000.
// Wraps after 24.8 days: keep no stamp that long.
int32_t get_ms_since_tm(const struct timespec* stamp);
int64_t get_ms_since_epoch(const struct timespec* stamp);
// low + (high - low) * r / 2^31 with r from rand(); always below high
// when high > low.
float get_random_float(float low, float high);

struct timespec timespec_normalise(struct timespec ts);
struct timespec timespec_add(struct timespec a, struct timespec b);
struct timespec timespec_sub(struct timespec a, struct timespec b);
struct timespec timespec_mod(struct timespec a, struct timespec b);
struct timespec timespec_min(struct timespec a, struct timespec b);
struct timespec timespec_max(struct timespec a, struct timespec b);
struct timespec timespec_clamp(struct timespec ts, struct timespec min, struct timespec max);
int timespec_cmp(struct timespec a, struct timespec b);
int timespec_eq(struct timespec a, struct timespec b);
int timespec_gt(struct timespec a, struct timespec b);
int timespec_ge(struct timespec a, struct timespec b);
int timespec_lt(struct timespec a, struct timespec b);
int timespec_le(struct timespec a, struct timespec b);
struct timespec timespec_from_double(double s);
double timespec_to_double(struct timespec ts);
struct timespec timespec_from_timeval(struct timeval tv);
struct timeval timespec_to_timeval(struct timespec ts);
struct timespec timespec_from_ms(long ms);
int32_t timespec_to_ms(struct timespec ts);

// ---- date and time texts (local time of the daemon's clock) ---------------
// year_first != 0: "%04d-%02d-%02d", else "%02d-%02d-%04d".
int gps_get_formatted_date(char* buf, size_t size, int year_first);
// for_file == 0: "%02d:%02d:%02d", else "%02d_%02d_%02d".
int gps_get_formatted_time(char* buf, size_t size, int for_file);
// The same texts for a given broken-down time (the clock-free core of both).
int format_date(char* buf, size_t size, const struct tm& t, int year_first);
int format_time(char* buf, size_t size, const struct tm& t, int for_file);
// The local time now.
void local_time_now(struct tm* out);
// "YYYY-MM-DD HH:MM:SS" of the local time now, from one reading of the clock
// (the stamp of log lines and system messages).
int format_local_stamp(char* buf, size_t size);

// ---- version and registers -----------------------------------------------
// "%s_%s_%u_%u %s": version, build stamp, PRU code versions, serial number;
// at most size - 2 characters, NUL at size - 1.
int get_system_software_version(char* buf, size_t size);
// Where the version reads the PRU programs' code versions (0 the first, 1
// the second): the PRU runtime lies above, and hands in its reader at
// start-up; until then both read 0.
void set_pru_code_version_source(uint32_t (*source)(int which));
void write_register_16(volatile uint32_t* block, uint32_t byte_offset, uint16_t value);
uint16_t read_register_16(const volatile uint32_t* block, uint32_t byte_offset);

// ---- implementation of the template reader --------------------------------
namespace config_detail {
// Splits a line into two words of at most max_word characters each; key and
// value have room for max_word + 1 characters.
void split_words(const char* line, char* key, char* value, size_t max_word);
}

template <typename F>
int read_config_file(const char* base, unsigned max_line, F&& on_line, unsigned max_word) {
    return read_key_value_lines(open_config_file(base, 0), max_line, std::forward<F>(on_line), max_word);
}

template <typename F>
int read_key_value_lines(FILE* f, unsigned max_line, F&& on_line, unsigned max_word) {
    if (!f) return -1;
    std::string buf(max_line + 2, '\0');
    std::string key(max_word + 1, '\0');
    std::string value(max_word + 1, '\0');
    while (fgets(buf.data(), static_cast<int>(max_line + 1), f)) {
        config_detail::split_words(buf.c_str(), key.data(), value.data(), max_word);
        if (key[0] != '\0') on_line(std::string_view(key.c_str()), std::string_view(value.c_str()));
    }
    fclose(f);
    return 0;
}

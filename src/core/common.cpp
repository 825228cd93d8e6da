/*
 * Implements the shared helpers declared in core/common.h: settings-file reading and writing, text
 * checks, clamps, monotonic waits, timespec arithmetic, local date texts, the version string and
 * 16-bit register access. Writes of a settings file take that file's mutex from a lazily grown
 * table, build the text through its builder and replace the file by temp-file-and-rename. On a
 * thread with an open config_write_batch, write_config_file only records the builder and the
 * file's write count; the outermost batch's destructor replays each file once, skips any file
 * another thread rewrote meanwhile, and then runs the deferred actions. The parsing, clamping and
 * time helpers hold no shared state.
 */
#include "core/common.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "core/conf_hardware.h"
#include "core/debug.h"
#include "core/language.h"
#include "platform/host.h"

namespace {

// Instrument-side folder; host_path maps each name built from it to the real location.
constexpr const char* kConfigDir = "/home/debian/config_files/";

// One mutex per settings file, so that two threads never write one file.
std::mutex& config_file_mutex(const char* base) {
    static std::mutex table_mutex;
    // Allocated once and never freed, so the table outlives static destruction for threads still
    // writing at exit. std::map nodes never move, so a returned mutex reference stays valid after
    // later inserts.
    static std::map<std::string, std::mutex>* table = new std::map<std::string, std::mutex>();
    std::lock_guard<std::mutex> lock(table_mutex);
    // operator[] creates the mutex on first use of a base name. table_mutex guards only the
    // lookup, not the file.
    return (*table)[base];
}

void log_config_error(const char* english_format, const std::string& path) {
    // The translation has the English text's conversions (one %s).
    std::string fmt = lang_translate_format(english_format);
    char text[256];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The format comes from the translation table, so the nonliteral-format warning is silenced.
    // Text longer than 255 bytes is cut.
    snprintf(text, sizeof text, fmt.c_str(), path.c_str());
#pragma GCC diagnostic pop
    log_info(text);
}

}  // namespace

// ---- settings files -------------------------------------------------------

FILE* open_config_file(const char* base, int mode) {
    // Messages name the instrument path, not the host-mapped one.
    std::string instrument_path = std::string(kConfigDir) + base + ".txt";
    std::string path = host_path(instrument_path);
    FILE* f = nullptr;
    if (mode == 0) {
        f = fopen(path.c_str(), "r");
        if (!f) log_config_error("Error Opening %s for Reading", instrument_path);
    } else if (mode == 1) {
        f = fopen(path.c_str(), "w");
        if (!f) log_config_error("Error Opening %s for Writing", instrument_path);
    } else {
        // Any mode other than 0 or 1 opens nothing and returns null.
        log_config_error("Error Dealing with %s", instrument_path);
    }
    return f;
}

int write_file_atomically(const std::string& instrument_path, std::string_view content) {
    std::string path = host_path(instrument_path);
    // The temporary file sits in the same folder, so the rename stays on one filesystem and
    // replaces the name in one step.
    std::string tmp = path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f) return -1;
    bool ok = fwrite(content.data(), 1, content.size(), f) == content.size();
    // Each step runs even after an earlier failure, so fclose always releases the FILE. The fsync
    // puts the bytes on disk before the rename makes them visible.
    ok = fflush(f) == 0 && ok;
    ok = fsync(fileno(f)) == 0 && ok;
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        // On any failure the temporary file is removed and the old file is left as it was.
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

namespace {

// Real writes of each settings file, counted under its mutex.
std::mutex write_count_mutex;
std::map<std::string, uint64_t> write_counts;

uint64_t write_count(const std::string& base) {
    std::lock_guard<std::mutex> lock(write_count_mutex);
    // A base never written reads as 0, since operator[] inserts it.
    return write_counts[base];
}

// Called under the file's mutex.
int write_now(const std::string& base, config_text_fn text) {
    std::string instrument_path = std::string(kConfigDir) + base + ".txt";
    {
        std::lock_guard<std::mutex> lock(write_count_mutex);
        // The count rises before the write is tried, so a failed write still marks the file as
        // rewritten for any open batch.
        ++write_counts[base];
    }
    if (write_file_atomically(instrument_path, text()) != 0) {
        log_config_error("Error Opening %s for Writing", instrument_path);
        return -1;
    }
    return 0;
}

// The open batch of this thread: per file, its text builder and the file's
// write count when it was given.
struct pending_write_t {
    config_text_fn text;
    uint64_t count_then;
};
// Nesting depth of config_write_batch on this thread. Only the outermost constructor and
// destructor create and flush the two tables.
thread_local int batch_depth = 0;
thread_local std::map<std::string, pending_write_t>* batch_files = nullptr;
thread_local std::vector<void (*)()>* batch_actions = nullptr;

}  // namespace

config_write_batch::config_write_batch() {
    if (batch_depth++ == 0) {
        batch_files = new std::map<std::string, pending_write_t>();
        batch_actions = new std::vector<void (*)()>();
    }
}

// The thread-local pointers are cleared before flushing. Any write_config_file called from a
// builder or a deferred action then writes at once instead of into a table being freed.
config_write_batch::~config_write_batch() {
    if (--batch_depth != 0) return;
    std::map<std::string, pending_write_t>* files = batch_files;
    std::vector<void (*)()>* actions = batch_actions;
    batch_files = nullptr;
    batch_actions = nullptr;
    for (const auto& [base, w] : *files) {
        std::lock_guard<std::mutex> lock(config_file_mutex(base.c_str()));
        // Lock order is the file mutex, then write_count_mutex. If the count moved since the
        // request was recorded, another thread already wrote a text built after this thread's
        // change, so this write is dropped.
        if (write_count(base) == w.count_then) write_now(base, w.text);
    }
    delete files;
    // Actions run after every file is written, in first-deferred order.
    for (void (*action)() : *actions) action();
    delete actions;
}

bool config_batch_defer(void (*action)()) {
    if (batch_actions == nullptr) return false;
    // Deduplicated by function pointer, so repeated deferrals run the action once.
    if (std::find(batch_actions->begin(), batch_actions->end(), action) == batch_actions->end())
        batch_actions->push_back(action);
    return true;
}

namespace {
// Atomic because the hook is stored once at start-up and loaded by any thread that ends a
// hand-over.
std::atomic<void (*)()> hand_over_end_hook{nullptr};
}

void set_hand_over_end_hook(void (*hook)()) { hand_over_end_hook.store(hook); }

void hand_over_ended() {
    if (void (*hook)() = hand_over_end_hook.load()) hook();
}

namespace {
thread_local bool value_refused = false;
}  // namespace

void note_value_refused() { value_refused = true; }

// Returns the flag and clears it in one step.
bool take_value_refused() { return std::exchange(value_refused, false); }

int write_config_file(const char* base, config_text_fn text) {
    std::lock_guard<std::mutex> lock(config_file_mutex(base));
    if (batch_files != nullptr) {
        (*batch_files)[base] = pending_write_t{text, write_count(base)};
        return 0;
    }
    return write_now(base, text);
}

namespace config_detail {
// Example: "  SNCH 2\n" gives key "SNCH" and value "2". Words beyond the second are ignored.
// Characters past max_word are skipped, not copied, so key and value need room for max_word + 1
// bytes.
void split_words(const char* line, char* key, char* value, size_t max_word) {
    key[0] = value[0] = '\0';
    const char* p = line;
    char* outs[2] = {key, value};
    for (char* out : outs) {
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\v' || *p == '\f') ++p;
        size_t n = 0;
        while (*p && !(*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\v' || *p == '\f')) {
            if (n < max_word) out[n++] = *p;
            ++p;
        }
        // Both buffers were emptied up front, so a blank or one-word line leaves the missing word
        // empty.
        out[n] = '\0';
    }
}
}  // namespace config_detail

bool config_key_matches(std::string_view key_word, std::string_view key) {
    return !key.empty() && key_word.find(key) != std::string_view::npos;
}

int config_key_index(std::string_view key_word, std::string_view stem, unsigned count) {
    // The stem may match anywhere in the key word, yet the index is always read at position 3.
    // Example: "CHN1" with stem "CHN" and count 2 gives 1, and "CHN5" gives -1.
    if (!config_key_matches(key_word, stem)) return -2;
    if (key_word.size() < 4) return -1;
    char c = key_word[3];
    if (c < '0' || c > '9') return -1;
    unsigned idx = static_cast<unsigned>(c - '0');
    return idx < count ? static_cast<int>(idx) : -1;
}

int32_t config_to_int(std::string_view word) {
    std::string s(word);
    // On overflow strtoll returns LLONG_MAX or LLONG_MIN, which the checks below then clamp.
    long long v = strtoll(s.c_str(), nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

uint32_t config_to_uint(std::string_view word) {
    std::string s(word);
    long long v = strtoll(s.c_str(), nullptr, 10);
    // A negative number gives 0 rather than wrapping.
    if (v < 0) return 0;
    if (v > static_cast<long long>(UINT32_MAX)) return UINT32_MAX;
    return static_cast<uint32_t>(v);
}

float config_to_float(std::string_view word) {
    std::string s(word);
    return strtof(s.c_str(), nullptr);
}

// ---- texts ----------------------------------------------------------------

bool is_control_character(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool has_control_character(std::string_view text) {
    for (char c : text)
        if (is_control_character(static_cast<unsigned char>(c))) return true;
    return false;
}

std::string_view utf8_prefix(std::string_view text, size_t max) {
    if (text.size() <= max) return text;
    // Example: "a\xC3\xA9" with max 2 has a continuation byte at position 2, so the cut steps back
    // to 1 and gives "a". A lead byte at max cuts right there.
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

// ---- clamps ---------------------------------------------------------------

int32_t check_range_int(int32_t value, int32_t min, int32_t max) {
    if (value < min) value = min;
    if (value > max) value = max;
    return value;
}

uint32_t check_range_unsigned_int(uint32_t value, uint32_t min, uint32_t max) {
    if (value < min) value = min;
    if (value > max) value = max;
    return value;
}

int32_t clamp_to_int(double value, int32_t min, int32_t max) {
    if (std::isnan(value)) return min;
    // The bounds are compared as doubles, so the cast below only ever sees values strictly inside
    // the range.
    if (value <= static_cast<double>(min)) return min;
    if (value >= static_cast<double>(max)) return max;
    return static_cast<int32_t>(value);
}

uint32_t clamp_to_uint(double value, uint32_t min, uint32_t max) {
    if (std::isnan(value)) return min;
    if (value <= static_cast<double>(min)) return min;
    if (value >= static_cast<double>(max)) return max;
    return static_cast<uint32_t>(value);
}

// ---- time -----------------------------------------------------------------

void sleep_ms(long ms) {
    struct timespec d{ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep writes the unslept rest back into d, so each retry sleeps only what remains.
    while (nanosleep(&d, &d) != 0 && errno == EINTR) {
    }
}

unsigned long kernel_tid() { return static_cast<unsigned long>(syscall(SYS_gettid)); }

int64_t monotonic_ms() {
    const struct timespec t = monotonic_now();
    return get_ms_since_epoch(&t);
}

struct timespec monotonic_now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

struct timespec monotonic_raw_now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return ts;
}

int wait_period(struct timespec* stamp, uint32_t period_us) {
    // Whole seconds are moved first, so the nanosecond addition stays below one second. With a
    // normalised stamp, one carry then suffices.
    if (period_us >= 1000000u) {
        stamp->tv_sec += period_us / 1000000u;
        period_us %= 1000000u;
    }
    stamp->tv_nsec += static_cast<long>(period_us) * 1000L;
    // Example: {5, 900000000} plus 250000 µs gives nsec 1150000000, which carries to {6,
    // 150000000}.
    if (stamp->tv_nsec > 999999999L) {
        stamp->tv_sec += 1;
        stamp->tv_nsec -= 1000000000L;
    }
    int rc;
    do {
        // An absolute deadline keeps periodic loops from drifting by their own run time. The
        // return value is the error number of clock_nanosleep, or 0.
        rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, stamp, nullptr);
    } while (rc == EINTR);
    return rc;
}

int32_t get_ms_since_tm(const struct timespec* stamp) {
    if (stamp == nullptr) return 1000000000;
    struct timespec now = monotonic_raw_now();
    int64_t ns = (static_cast<int64_t>(now.tv_sec) - stamp->tv_sec) * 1000000000LL + (now.tv_nsec - stamp->tv_nsec);
    // Only the low 32 bits of the millisecond count are kept and then read as signed.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(ns / 1000000)));
}

int64_t get_ms_since_epoch(const struct timespec* stamp) {
    // The result is in milliseconds of whatever clock the stamp came from.
    return static_cast<int64_t>(stamp->tv_sec) * 1000 + stamp->tv_nsec / 1000000;
}

float get_random_float(float low, float high) {
    double r = static_cast<double>(rand()) / 2147483648.0;
    double v = static_cast<double>(low) + (static_cast<double>(high) - low) * r;
    float f = static_cast<float>(v);
    // Rounding to float can land on high, so it is stepped one float below high.
    if (high > low && f >= high) f = std::nextafter(high, low);
    return f;
}

struct timespec timespec_normalise(struct timespec ts) {
    // The loops handle offsets of many seconds. The final step brings a negative nsec into
    // 0..999999999, for example {2, -300000000} to {1, 700000000}.
    while (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    while (ts.tv_nsec <= -1000000000L) {
        ts.tv_sec -= 1;
        ts.tv_nsec += 1000000000L;
    }
    if (ts.tv_nsec < 0) {
        ts.tv_sec -= 1;
        ts.tv_nsec += 1000000000L;
    }
    return ts;
}

struct timespec timespec_add(struct timespec a, struct timespec b) {
    a = timespec_normalise(a);
    b = timespec_normalise(b);
    struct timespec r{a.tv_sec + b.tv_sec, a.tv_nsec + b.tv_nsec};
    return timespec_normalise(r);
}

struct timespec timespec_sub(struct timespec a, struct timespec b) {
    a = timespec_normalise(a);
    b = timespec_normalise(b);
    struct timespec r{a.tv_sec - b.tv_sec, a.tv_nsec - b.tv_nsec};
    return timespec_normalise(r);
}

namespace {
int64_t to_ns(struct timespec ts) { return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec; }
struct timespec from_ns(int64_t ns) {
    struct timespec r{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
    return timespec_normalise(r);
}
}  // namespace

struct timespec timespec_mod(struct timespec a, struct timespec b) {
    a = timespec_normalise(a);
    b = timespec_normalise(b);
    int64_t bn = to_ns(b);
    // A zero divisor returns the normalised a unchanged.
    if (bn == 0) return a;
    int64_t an = to_ns(a);
    // The remainder of the magnitudes, then the sign rule of a floored
    // division: a non-zero result has the sign of b.
    int64_t mag_a = an < 0 ? -an : an;
    int64_t mag_b = bn < 0 ? -bn : bn;
    int64_t rem = mag_a % mag_b;
    // Example: a = -7 s, b = 3 s gives 7 % 3 = 1. The signs differ, so rem becomes -2, and the
    // negation gives 2 s, which has the sign of b.
    if ((an < 0) != (bn < 0) && rem != 0) rem -= mag_b;
    if (an < 0) rem = -rem;
    return from_ns(rem);
}

// On a tie both min and max return a.
struct timespec timespec_min(struct timespec a, struct timespec b) { return timespec_cmp(b, a) < 0 ? b : a; }
struct timespec timespec_max(struct timespec a, struct timespec b) { return timespec_cmp(b, a) > 0 ? b : a; }

struct timespec timespec_clamp(struct timespec ts, struct timespec min, struct timespec max) {
    // The max test comes first, so a value above max gives max even when min exceeds max.
    if (timespec_gt(ts, max)) return max;
    if (timespec_lt(ts, min)) return min;
    return ts;
}

int timespec_cmp(struct timespec a, struct timespec b) {
    a = timespec_normalise(a);
    b = timespec_normalise(b);
    // Both operands are normalised first, so {1, 1500000000} compares equal to {2, 500000000}.
    if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? -1 : 1;
    if (a.tv_nsec != b.tv_nsec) return a.tv_nsec < b.tv_nsec ? -1 : 1;
    return 0;
}
int timespec_eq(struct timespec a, struct timespec b) { return timespec_cmp(a, b) == 0; }
int timespec_gt(struct timespec a, struct timespec b) { return timespec_cmp(a, b) > 0; }
int timespec_ge(struct timespec a, struct timespec b) { return timespec_cmp(a, b) >= 0; }
int timespec_lt(struct timespec a, struct timespec b) { return timespec_cmp(a, b) < 0; }
int timespec_le(struct timespec a, struct timespec b) { return timespec_cmp(a, b) <= 0; }

struct timespec timespec_from_double(double s) {
    struct timespec ts;
    double whole = std::trunc(s);
    ts.tv_sec = static_cast<time_t>(whole);
    // For negative s the fraction is negative too. Example: -1.25 gives {-1, -250000000},
    // normalised to {-2, 750000000}.
    ts.tv_nsec = static_cast<long>((s - whole) * 1e9);
    return timespec_normalise(ts);
}

double timespec_to_double(struct timespec ts) { return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9; }

struct timespec timespec_from_timeval(struct timeval tv) {
    struct timespec ts{tv.tv_sec, static_cast<long>(tv.tv_usec) * 1000L};
    return timespec_normalise(ts);
}

struct timeval timespec_to_timeval(struct timespec ts) {
    ts = timespec_normalise(ts);
    struct timeval tv;
    tv.tv_sec = ts.tv_sec;
    // Nanoseconds are truncated to whole microseconds.
    tv.tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
    return tv;
}

struct timespec timespec_from_ms(long ms) {
    // Example: -1500 ms gives {-1, -500000000}, normalised to {-2, 500000000}.
    struct timespec ts{static_cast<time_t>(ms / 1000), (ms % 1000) * 1000000L};
    return timespec_normalise(ts);
}

int32_t timespec_to_ms(struct timespec ts) {
    // Truncates below one millisecond, and the cast to int32 keeps only the low 32 bits.
    return static_cast<int32_t>(static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

// ---- date and time texts ---------------------------------------------------

int format_date(char* buf, size_t size, const struct tm& t, int year_first) {
    // tm_year counts from 1900 and tm_mon from 0. The return value is snprintf's: the length the
    // full text would have.
    if (year_first) return snprintf(buf, size, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return snprintf(buf, size, "%02d-%02d-%04d", t.tm_mon + 1, t.tm_mday, t.tm_year + 1900);
}

int format_time(char* buf, size_t size, const struct tm& t, int for_file) {
    return snprintf(buf, size, for_file ? "%02d_%02d_%02d" : "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
}

void local_time_now(struct tm* out) { host_localtime(host_realtime().tv_sec, out); }

int gps_get_formatted_date(char* buf, size_t size, int year_first) {
    struct tm t;
    local_time_now(&t);
    return format_date(buf, size, t, year_first);
}

int gps_get_formatted_time(char* buf, size_t size, int for_file) {
    struct tm t;
    local_time_now(&t);
    return format_time(buf, size, t, for_file);
}

int format_local_stamp(char* buf, size_t size) {
    struct tm t;
    // A single clock reading keeps date and time consistent across midnight.
    local_time_now(&t);
    char date[40];   // room for any int, as the compiler counts
    char tim[40];
    format_date(date, sizeof date, t, 1);
    format_time(tim, sizeof tim, t, 0);
    return snprintf(buf, size, "%s %s", date, tim);
}

// ---- version and registers -----------------------------------------------

namespace {
uint32_t no_pru_code(int) { return 0; }
// A plain pointer with no locking. It is replaced once at start-up, and until then both code
// versions read 0.
uint32_t (*pru_code_version)(int) = no_pru_code;
}  // namespace

void set_pru_code_version_source(uint32_t (*source)(int which)) { pru_code_version = source; }

int get_system_software_version(char* buf, size_t size) {
    if (buf == nullptr || size == 0) return 0;
    char full[256];
    snprintf(full, sizeof full, "%s_%s_%u_%u %s", VANTOREL_SOFTWARE_VERSION, VANTOREL_BUILD_STAMP,
             pru_code_version(0), pru_code_version(1), get_serial_number());
    // At most size - 2 characters are kept. A size of 1 gives an empty text, and the function
    // always returns 0.
    size_t keep = size >= 2 ? size - 2 : 0;
    size_t len = strnlen(full, keep);
    memcpy(buf, full, len);
    buf[len] = '\0';
    buf[size - 1] = '\0';
    return 0;
}

void write_register_16(volatile uint32_t* block, uint32_t byte_offset, uint16_t value) {
    // Example: byte offset 6 selects word 1 with a shift of 16. The value goes into the upper
    // half, and the mask 0x0000FFFF keeps the lower half. Offset 4 shifts by 0 and keeps the upper
    // half.
    volatile uint32_t* word = block + byte_offset / 4;
    uint32_t shift = 8 * (byte_offset % 4);
    *word = (static_cast<uint32_t>(value) << shift) + (*word & (0xFFFF0000u >> shift));
}

uint16_t read_register_16(const volatile uint32_t* block, uint32_t byte_offset) {
    uint32_t word = block[byte_offset / 4];
    // Any offset that is not a multiple of 4 reads the upper half of its word.
    return static_cast<uint16_t>(byte_offset % 4 ? word >> 16 : word & 0xFFFF);
}

#include "core/debug.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/common.h"
#include "core/stick_files.h"
#include "core/usb.h"
#include "platform/host.h"

namespace {

constexpr int kSlots = 512;
constexpr int kSlotSize = 512;
constexpr const char* kStickLogDir = "/home/debian/USB_Storage/Vantorel_Log";
constexpr const char* kTempLog = "/home/debian/templogfile";
constexpr const char* kForensics = "/home/debian/Logfiles_Forensics";

std::mutex log_mutex;
char debugbuf[kSlots][kSlotSize];
int debug_pos_in_counter = 0;
int debug_pos_out_counter = 0;
uint32_t dropped_lines = 0;
// A log file is moved into the numbered history once it reaches this size.
constexpr long kRotateBytes = 5L * 1024 * 1024;
// Lines that reached no file, not yet reported (writer only).
uint32_t unwritten_lines = 0;

// The writer's batch; one writer at a time (the thread, or the shutdown's
// last flush).
std::mutex write_mutex;
char debugtowritebuf[kSlots * kSlotSize + kSlotSize];

int debug_mode = 0;
std::mutex log_video_mutex;

// The debug-output client. Senders hold the mutex while they send, and the
// port thread holds it while it closes, so no text goes to a reused number.
std::mutex debug_out_mutex;
int debug_out_newsockfd = -1;
int debug_out_ok = 0;

// The budget of the lines that network clients cause (under log_mutex):
// the second that began with the first line counted, the shared lines
// written in it and those left out that no address's share covers.
thread_local bool peer_thread = false;
thread_local uint32_t peer_address = 0;
int64_t peer_second_ms = 0;
int shared_lines = 0;
uint32_t shared_left_out = 0;
// Whether any line was left out in this second.
bool peer_lines_left_out = false;
// The addresses that hold a connection which has sent a whole request.
struct peer_address_t {
    uint32_t address;
    int connections;     // such connections, on every port
    int64_t since_ms;    // held one since
    int lines;           // of its own share, in this second
    uint32_t left_out;   // in this second
};
std::vector<peer_address_t> peer_addresses;

peer_address_t* find_peer_locked(uint32_t address) {
    for (peer_address_t& p : peer_addresses)
        if (p.address == address) return &p;
    return nullptr;
}

// Whether the address is one of those that have held a connection longest.
bool has_share_locked(const peer_address_t& p) {
    int before = 0;
    for (const peer_address_t& o : peer_addresses) {
        if (o.since_ms < p.since_ms || (o.since_ms == p.since_ms && o.address < p.address)) {
            if (++before >= kPeerAddressesWithShare) return false;
        }
    }
    return true;
}

// Whether one more line of the address fits this second's budget (taken
// when it does; counted as left out when not).
bool take_peer_line_locked(uint32_t address) {
    peer_address_t* p = address != 0 ? find_peer_locked(address) : nullptr;
    const bool own = p != nullptr && has_share_locked(*p);
    if (own && p->lines < kPeerLinesPerAddress) {
        ++p->lines;
        return true;
    }
    if (shared_lines < kPeerLinesPerSecond) {
        ++shared_lines;
        return true;
    }
    if (own) ++p->left_out;
    else ++shared_left_out;
    peer_lines_left_out = true;
    return false;
}

std::string ipv4_text(uint32_t address) {
    char text[INET_ADDRSTRLEN] = "";
    struct in_addr a{};
    a.s_addr = address;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// "stamp text\n" in size bytes with its NUL: a text too long for the slot
// is cut (at a character boundary) so that the line still ends with its
// newline and never runs into the next one.
void stamp_line(char* out, size_t size, const char* text) {
    char stamp[96];
    format_local_stamp(stamp, sizeof stamp);
    size_t head = strnlen(stamp, sizeof stamp) + 1;
    size_t room = size > head + 2 ? size - head - 2 : 0;
    std::string_view cut = utf8_prefix(text, room);
    snprintf(out, size, "%s %.*s\n", stamp, static_cast<int>(cut.size()), cut.data());
}

// Files on the stick are looked at, moved and copied without following a
// link: a link is seen as itself.
bool file_exists(const std::string& instrument_path) {
    struct stat st;
    return stick_lstat(instrument_path, &st) == 0;
}

double file_size(const std::string& instrument_path) {
    struct stat st;
    if (stick_lstat(instrument_path, &st) != 0) return 0;
    return static_cast<double>(st.st_size);
}

// The log goes to the stick while it is mounted and takes writes.
bool log_on_stick() { return get_usb_connected() && !stick_write_refused(); }

std::string numbered(const std::string& path, unsigned n) {
    char buf[512];
    snprintf(buf, sizeof buf, "%s_%02u", path.c_str(), n);
    return buf;
}

// The current file (0) or its history copy n of a rotated file.
std::string history_name(const std::string& path, unsigned n) { return n == 0 ? path : numbered(path, n); }

void rotate(const std::string& path) {
    for (unsigned n = 50; n >= 1; --n)
        if (file_exists(numbered(path, n))) stick_rename(numbered(path, n), numbered(path, n + 1));
    if (file_exists(path)) stick_rename(path, numbered(path, 1));
}

// How long a send may wait for a client whose socket is full before the
// client counts as gone: a reader that is merely slow keeps every byte, one
// that stopped reading never holds a sender longer than this.
constexpr int kDebugOutSendWaitMs = 200;

// Opens a log file (instrument path) for appending, without following a
// link on the stick.
FILE* open_for_append(const std::string& path) {
    const int fd = stick_open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "a");
    if (!f) close(fd);
    return f;
}

// Appends a batch to a log file (instrument path), first moving a file
// that has reached kRotateBytes into the numbered history, and first naming
// the lines that reached no file before. Returns 0, or -1 with errno set.
// Writer only.
int append_log(const std::string& path, const char* data, size_t len) {
    FILE* f = open_for_append(path);
    if (!f) return -1;
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && st.st_size + static_cast<long>(len) > kRotateBytes) {
        fclose(f);
        rotate(path);
        f = open_for_append(path);
        if (!f) return -1;
    }
    bool ok = true;
    if (unwritten_lines != 0) {
        char text[128];
        snprintf(text, sizeof text, "%u log lines were lost, no log file could be written", unwritten_lines);
        char line[kSlotSize];
        stamp_line(line, sizeof line, text);
        ok = fputs(line, f) >= 0;
    }
    ok = ok && fwrite(data, 1, len, f) == len;
    int err = ok ? 0 : errno;
    if (fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        errno = err ? err : EIO;
        return -1;
    }
    unwritten_lines = 0;
    return 0;
}

// Copies a regular file of the stick into an on-board folder, under its
// own name. Returns 0, or -1 with errno set (ELOOP for a link).
int copy_out(const std::string& file, const std::string& folder) {
    const int fd = stick_open(file, O_RDONLY);
    if (fd < 0) return -1;
    struct stat st;
    int rc = -1;
    if (fstat(fd, &st) == 0) {
        if (S_ISREG(st.st_mode)) rc = copy_to_onboard(fd, folder + file.substr(file.rfind('/')));
        else errno = EISDIR;
    }
    const int err = errno;
    close(fd);
    errno = err;
    return rc;
}

int send_debug_out(const char* data, size_t len) {
    std::lock_guard<std::mutex> lock(debug_out_mutex);
    if (!debug_out_ok || debug_out_newsockfd < 0) return -1;
    const int64_t deadline = monotonic_ms() + kDebugOutSendWaitMs;
    size_t sent = 0;
    while (sent < len) {
        ssize_t n = send(debug_out_newsockfd, data + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        const int64_t left = deadline - monotonic_ms();
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && left > 0) {
            struct pollfd p = {debug_out_newsockfd, POLLOUT, 0};
            poll(&p, 1, static_cast<int>(left));
            continue;
        }
        debug_out_ok = 0;   // closed, failed, or blocked past the wait
        return -1;
    }
    return static_cast<int>(sent);
}

}  // namespace

namespace {

// Puts one line into the ring. Caller holds log_mutex.
void push_line_locked(const char* text) {
    int next = (debug_pos_in_counter + 1) % kSlots;
    if (next == debug_pos_out_counter) {
        // Full: keep what is queued and count the loss; the writer reports it.
        ++dropped_lines;
        return;
    }
    stamp_line(debugbuf[debug_pos_in_counter], kSlotSize, text);
    debug_pos_in_counter = next;
}

// Closes the budget's second once it is over, with its summaries: each
// charged to the lines of the next second of whom it counts. Caller holds
// log_mutex.
void end_peer_second_locked(int64_t now) {
    if (now - peer_second_ms < 1000) return;
    peer_second_ms = now;
    shared_lines = 0;
    for (peer_address_t& p : peer_addresses) {
        p.lines = 0;
        if (p.left_out == 0) continue;
        char text[160];
        snprintf(text, sizeof text, "%u log lines of network clients left out in the last second, from %s", p.left_out,
                 ipv4_text(p.address).c_str());
        push_line_locked(text);
        p.lines = 1;
        p.left_out = 0;
    }
    if (shared_left_out != 0) {
        char text[128];
        snprintf(text, sizeof text, "%u log lines of network clients left out in the last second (more than %d)",
                 shared_left_out, kPeerLinesPerSecond);
        push_line_locked(text);
        shared_lines = 1;
        shared_left_out = 0;
    }
    peer_lines_left_out = false;
}

void log_line(const char* text, uint32_t address) {
    if (text == nullptr) text = "";
    std::lock_guard<std::mutex> lock(log_mutex);
    if (peer_thread) {
        end_peer_second_locked(monotonic_ms());
        if (!take_peer_line_locked(address)) return;
    }
    push_line_locked(text);
}

}  // namespace

void* log_info(const char* text) {
    log_line(text, peer_address);
    return nullptr;
}

void log_info_charged_to(uint32_t address, const char* text) { log_line(text, address); }

void log_lines_from_peers(bool on) { peer_thread = on; }

void log_lines_peer_address(uint32_t address) { peer_address = address; }

uint32_t log_lines_current_address() { return peer_address; }

void log_peer_in_use(uint32_t address, bool in_use) {
    if (address == 0) return;
    std::lock_guard<std::mutex> lock(log_mutex);
    peer_address_t* p = find_peer_locked(address);
    if (in_use) {
        if (p == nullptr) peer_addresses.push_back({address, 1, monotonic_ms(), 0, 0});
        else ++p->connections;
        return;
    }
    if (p == nullptr || --p->connections > 0) return;
    // Its lines left out in this second go into the others' summary.
    shared_left_out += p->left_out;
    *p = peer_addresses.back();
    peer_addresses.pop_back();
}

void log_infof(const char* fmt, ...) {
    char text[kSlotSize];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    log_info(text);
}

uint32_t take_dropped_log_lines() {
    std::lock_guard<std::mutex> lock(log_mutex);
    uint32_t n = dropped_lines;
    dropped_lines = 0;
    return n;
}

void flush_logbuffer() {
    std::lock_guard<std::mutex> wlock(write_mutex);
    size_t len = 0;
    uint32_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(log_mutex);
        // The summary of a second of client lines is due even when no
        // further line comes.
        if (peer_lines_left_out) end_peer_second_locked(monotonic_ms());
        while (debug_pos_out_counter != debug_pos_in_counter) {
            size_t n = strnlen(debugbuf[debug_pos_out_counter], kSlotSize);
            memcpy(debugtowritebuf + len, debugbuf[debug_pos_out_counter], n);
            len += n;
            debug_pos_out_counter = (debug_pos_out_counter + 1) % kSlots;
        }
        dropped = dropped_lines;
        dropped_lines = 0;
    }
    if (dropped) {
        char text[64];
        snprintf(text, sizeof text, "%u log lines dropped, the log ring was full", dropped);
        char line[kSlotSize];
        stamp_line(line, sizeof line, text);
        size_t n = strlen(line);
        memcpy(debugtowritebuf + len, line, n);
        len += n;
    }
    if (len == 0) return;
    std::string path = log_on_stick() ? std::string(kStickLogDir) + "/logfile" : kTempLog;
    if (append_log(path, debugtowritebuf, len) == 0) return;
    // The stick refuses the lines (full, read-only, gone): they go to the
    // fallback log after a line that says how many and why.
    const int err = errno;
    uint32_t lines = 0;
    for (size_t i = 0; i < len; ++i) lines += debugtowritebuf[i] == '\n';
    if (path != kTempLog) {
        char text[kSlotSize];
        snprintf(text, sizeof text, "%u log lines could not be written to %s (%s), written to %s instead", lines,
                 path.c_str(), strerror(err), kTempLog);
        char line[kSlotSize];
        stamp_line(line, sizeof line, text);
        std::string batch(line);
        batch.append(debugtowritebuf, len);
        if (append_log(kTempLog, batch.data(), batch.size()) == 0) return;
    }
    unwritten_lines += lines;   // reported by the next write that works
}

void* pop_logbuffer(void*) {
    for (;;) {
        sleep_ms(200);
        flush_logbuffer();
    }
    return nullptr;
}

int archive_logfile() {
    if (!get_usb_connected()) return 0;
    rotate(std::string(kStickLogDir) + "/logfile");
    rotate(std::string(kStickLogDir) + "/status");
    return 0;
}

int copy_logfiles_to_mmc() {
    if (!get_usb_connected()) return 0;
    const std::string dir = kStickLogDir;
    double free_kb = 0;
    host_free_space_kb("/home/debian/vantorel", &free_kb);
    double free_bytes = free_kb * 1024.0;
    log_infof("Free mmc memory = %f Bytes", free_bytes);

    unsigned pairs = 0;
    float total = 0;
    for (unsigned i = 0;; ++i) {
        const std::string log = history_name(dir + "/logfile", i);
        const std::string status = history_name(dir + "/status", i);
        if (!file_exists(log)) break;
        total += static_cast<float>(file_size(log));
        total += static_cast<float>(file_size(status));
        if (total > 100000000.0f) break;
        pairs = i + 1;
        if (pairs >= 50) break;
    }
    log_infof("Total logfile and statusfile size, history length=%u = %f Bytes", pairs, static_cast<double>(total));
    sleep_ms(300);

    if (free_bytes - total > 200000000.0) {
        log_info("There is enough room, beginning forensics logfile and status copy");
        if (host_exists(kForensics)) run_command({"rm", "-r", kForensics});
        run_command({"mkdir", kForensics});
        // A generation may lack its status file (no status log was kept):
        // only files that exist are copied, and the closing line says how
        // many made it.
        unsigned present = 0, copied = 0;
        for (const char* base : {"/logfile", "/status"}) {
            for (unsigned i = 0; i < pairs; ++i) {
                const std::string file = history_name(dir + base, i);
                if (!file_exists(file)) continue;
                ++present;
                if (copy_out(file, kForensics) == 0) ++copied;
                else log_infof("Forensics copy of %s failed: %s", file.c_str(), strerror(errno));
            }
        }
        log_infof("Finished forensics logfile and statusfile copy, %u of %u files copied", copied, present);
    } else {
        log_infof("Not able to tranfser logfile and statusfiles to forensics, only %f Bytes Available",
                  free_bytes - total);
    }
    return 0;
}

int set_debug_mode(int flag) {
    debug_mode = flag ? 1 : 0;
    return 0;
}

int get_debug_mode() { return debug_mode; }

int log_video(const char* text) {
    std::lock_guard<std::mutex> lock(log_video_mutex);
    vdebuggage("-------->%.511s\r\n", text);
    std::string path = log_on_stick() ? "/home/debian/USB_Storage/Vantorel_Videos/video.cmd" : "/home/debian/video.cmd";
    FILE* f = open_for_append(path);
    if (!f) return -1;
    char stamp[96];
    format_local_stamp(stamp, sizeof stamp);
    fprintf(f, "%s %.256s\n", stamp, text);
    if (debug_mode) {
        printf("%s %.256s\n", stamp, text);
        fflush(stdout);
    }
    if (fclose(f) != 0) vdebuggage("Error %d Closing Logfile\r\n", errno);
    return 0;
}

int vdebuggage(const char* fmt, ...) {
    char text[kSlotSize];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0) return n;
    size_t len = strnlen(text, sizeof text);
    int sent = send_debug_out(text, len);
    return sent < 0 ? static_cast<int>(len) : sent;
}

int debuggage(const char* text) {
    if (text == nullptr) return 0;
    int sent = send_debug_out(text, strlen(text));
    return sent < 0 ? 0 : sent;
}

void debug_out_attach(int fd, const char* greeting) {
    std::lock_guard<std::mutex> lock(debug_out_mutex);
    if (debug_out_newsockfd >= 0) close(debug_out_newsockfd);
    if (fd >= 0 && greeting != nullptr) send(fd, greeting, strlen(greeting), MSG_NOSIGNAL | MSG_DONTWAIT);
    debug_out_newsockfd = fd;
    debug_out_ok = fd >= 0;
}

void debug_out_detach() {
    std::lock_guard<std::mutex> lock(debug_out_mutex);
    if (debug_out_newsockfd >= 0) close(debug_out_newsockfd);
    debug_out_newsockfd = -1;
    debug_out_ok = 0;
}

int debug_out_connected() {
    std::lock_guard<std::mutex> lock(debug_out_mutex);
    return debug_out_ok;
}

#include "remote/data_pumper.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "core/common.h"
#include "core/debug.h"
#include "measurement/retro_statistics.h"
#include "remote/lib_functions.h"

namespace {

constexpr int kSetPortBit = 1;
constexpr int kGetPortBit = 2;
constexpr int kPumpBit = 4;

// Receives take at most this much at a time.
constexpr size_t kReceiveSize = 4096;
// A request still not whole after this many bytes is refused.
constexpr size_t kMaxRequestSize = 65536;
// Blocking waits look at the stop flag this often.
constexpr int kStopCheckMs = 200;
// A client that has sent nothing for this long yields the port to a waiting one.
constexpr int kIdleYieldMs = 5000;
// A client that takes no reply bytes for this long is dropped.
constexpr int kSendTimeoutMs = 5000;
constexpr uint32_t kPumpPeriodUs = 10000;
constexpr int kGetSendBuffer = 8192;

std::atomic<int> ports_ready{0};
std::atomic<int> shutitdown{0};
std::atomic<int> channel_to_plot{0};
static_assert(sizeof(plot_packet_t) == kPlotRecordSize);

// The measurement's newest plot record, copied at once: the measurement
// rewrites it in place 16 scans later.
int measurement_plot_record(uint32_t channel, uint8_t* out) {
    if (!get_plotted_data_ready()) return 0;
    memcpy(out, plot_data(channel), kPlotRecordSize);
    return 1;
}

std::atomic<plot_record_source_t> plot_source{measurement_plot_record};


int64_t now_ms() {
    struct timespec t = monotonic_now();
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int bind_any(int fd, uint16_t port) {
    struct sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    return bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
}

// A restarted daemon must be able to bind while connections of the previous
// run linger in TIME_WAIT; a port that another program listens on still
// refuses the bind.
void reuse_address(int fd) {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

unsigned send_buffer_size(int fd) {
    int size = 0;
    socklen_t len = sizeof size;
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len);
    return static_cast<unsigned>(size);
}

// Sends every byte; false when the client vanished or took nothing for the
// send time-out.
bool send_all(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            len -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

// The set port's socket: on a failed bind a new socket is tried about every
// 501 ms. Returns -1 when stopped meanwhile.
int open_set_socket() {
    while (!shutitdown.load()) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) log_info("ERROR opening set message socket");
        else reuse_address(fd);
        if (fd >= 0 && bind_any(fd, kSetMessagePort) == 0) {
            log_infof("Success on binding to set_message TCP socket, port %d", kSetMessagePort);
            ports_ready.fetch_or(kSetPortBit);
            return fd;
        }
        log_infof("ERROR on binding to set_message TCP socket, port %d", kSetMessagePort);
        if (fd >= 0) close(fd);
        sleep_ms(500);
        sleep_ms(1);
    }
    return -1;
}

// The get port's socket: creation retried every 10 ms, the bind of the same
// socket about every 600 ms. Returns -1 when stopped meanwhile.
int open_get_socket() {
    int fd = -1;
    while (fd < 0) {
        if (shutitdown.load()) return -1;
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            log_info("ERROR opening get message socket");
            printf("ERROR opening get message socket\n");
            fflush(stdout);
            sleep_ms(10);
        }
    }
    int size = kGetSendBuffer;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    reuse_address(fd);
    while (bind_any(fd, kGetMessagePort) != 0) {
        log_infof("ERROR on binding to get_message TCP socket, port %d", kGetMessagePort);
        sleep_ms(500);
        sleep_ms(100);
        if (shutitdown.load()) {
            close(fd);
            return -1;
        }
    }
    log_infof("Success on binding to get_message TCP socket, port %d", kGetMessagePort);
    ports_ready.fetch_or(kGetPortBit);
    log_infof("Socket size = %u for port %u", send_buffer_size(fd), kGetMessagePort);
    return fd;
}

struct port_t {
    uint16_t port;
    bool is_get;
    const char* accept_error;
    const char* stopped;
};

// Answers or applies one request; false when its reply could not be sent.
bool handle_request(const port_t& p, int fd, std::string_view text, const json_t* value, std::vector<char>& reply) {
    if (!p.is_get) {
        lib_set_value_json(text, value);
        return true;
    }
    int len = lib_get_value_json(value, reply.data(), reply.size());
    if (send_all(fd, reply.data(), static_cast<size_t>(len) + 1)) return true;
    log_info("Error sending bytes to client");
    return false;
}

// Handles every whole request in pending; unparsable bytes between two
// requests count as one request. False when the client must be dropped (a
// reply it would not take, a request beyond every bound).
bool handle_requests(const port_t& p, int fd, std::string& pending, std::vector<char>& reply) {
    std::string junk;
    for (;;) {
        json_t* value = nullptr;
        std::string text;
        json_take_t got = take_json_value(pending, kMaxRequestSize, &value, &text);
        if (got == json_take_t::garbage) {
            bool too_long = text.size() > kMaxRequestSize;
            junk += text;
            if (!too_long) continue;
            handle_request(p, fd, junk, nullptr, reply);
            log_infof("Request of more than %zu bytes on port %u, client dropped", kMaxRequestSize, p.port);
            return false;
        }
        if (!junk.empty() && !handle_request(p, fd, junk, nullptr, reply)) return false;
        junk.clear();
        if (got == json_take_t::none) return true;
        bool ok = handle_request(p, fd, text, value, reply);
        json_decref(value);
        if (!ok) return false;
    }
}

// Serves one client until it closes, fails, yields or the ports stop.
void serve_client(const port_t& p, int listen_fd, int fd, std::vector<char>& reply) {
    std::string pending;
    char buf[kReceiveSize];
    int64_t last_heard = now_ms();
    while (!shutitdown.load()) {
        struct pollfd client{fd, POLLIN, 0};
        int r = poll(&client, 1, kStopCheckMs);
        if (r < 0 && errno != EINTR) return;
        if (r <= 0) {
            // A silent client keeps the port only while nobody else waits.
            if (now_ms() - last_heard < kIdleYieldMs) continue;
            struct pollfd waiting{listen_fd, POLLIN, 0};
            if (poll(&waiting, 1, 0) == 1) {
                log_infof("Client silent for %d s on port %u, serving the next one", kIdleYieldMs / 1000, p.port);
                return;
            }
            continue;
        }
        ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
        if (n == 0) {
            if (p.is_get) {
                printf("TCP get_message EOF\n");
                fflush(stdout);
            }
            return;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            if (p.is_get) {
                printf("TCP fail\n");
                fflush(stdout);
            }
            return;
        }
        last_heard = now_ms();
        pending.append(buf, static_cast<size_t>(n));
        if (!handle_requests(p, fd, pending, reply)) return;
    }
}

void serve_port(const port_t& p, int listen_fd) {
    std::vector<char> reply(p.is_get ? kJsonReplySize : 0);
    listen(listen_fd, 5);
    while (!shutitdown.load()) {
        struct pollfd l{listen_fd, POLLIN, 0};
        if (poll(&l, 1, kStopCheckMs) <= 0) continue;
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            log_info(p.accept_error);
            sleep_ms(10);   // a lasting failure (no descriptors) must not spin
            continue;
        }
        if (p.is_get) {
            log_infof("New Socket size = %u for port %u", send_buffer_size(fd), p.port);
            struct timeval tv{kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        }
        serve_client(p, listen_fd, fd, reply);
        shutdown(fd, SHUT_RDWR);
        close(fd);
    }
    shutdown(listen_fd, SHUT_RDWR);
    close(listen_fd);
    log_info(p.stopped);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; }

// True when the text ends inside a UTF-8 sequence that more bytes may complete.
bool ends_inside_character(const char* p, size_t n) {
    for (size_t back = 1; back <= 3 && back <= n; ++back) {
        unsigned char c = static_cast<unsigned char>(p[n - back]);
        if ((c & 0xC0) == 0x80) continue;
        size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return need > back;
    }
    return false;
}

}  // namespace

json_take_t take_json_value(std::string& pending, size_t max_pending, json_t** value, std::string* text) {
    *value = nullptr;
    text->clear();
    size_t start = 0;
    while (start < pending.size() && is_blank(pending[start])) ++start;
    pending.erase(0, start);
    if (pending.empty()) return json_take_t::none;
    if (pending[0] != '{' && pending[0] != '[') {
        size_t drop = pending.find_first_of("{[");
        if (drop == std::string::npos) drop = pending.size();
        text->assign(pending, 0, drop);
        pending.erase(0, drop);
        return json_take_t::garbage;
    }

    // A NUL ends what the parser may see; bytes behind it belong to later requests.
    const char* p = pending.data();
    size_t n = pending.size();
    const void* nul = memchr(p, '\0', n);
    size_t window = nul ? static_cast<size_t>(static_cast<const char*>(nul) - p) : n;

    json_error_t err;
    json_t* parsed = json_loadb(p, window, JSON_DISABLE_EOF_CHECK, &err);
    if (parsed) {
        size_t used = err.position > 0 ? static_cast<size_t>(err.position) : window;
        text->assign(p, used);
        pending.erase(0, used);
        *value = parsed;
        return json_take_t::value;
    }
    size_t at = err.position > 0 ? static_cast<size_t>(err.position) : 1;
    bool cut_short = json_error_code(&err) == json_error_premature_end_of_input || at >= window ||
                     (json_error_code(&err) == json_error_invalid_utf8 && ends_inside_character(p, window));
    if (cut_short && nul == nullptr) {
        if (n <= max_pending) return json_take_t::none;
        text->swap(pending);
        pending.clear();
        return json_take_t::garbage;
    }
    // Skip to where a new value may begin.
    size_t drop = cut_short ? window : std::min(at, window);
    if (drop == 0) drop = 1;
    while (drop < n && p[drop] != '{' && p[drop] != '[') ++drop;
    text->assign(p, drop);
    pending.erase(0, drop);
    return json_take_t::garbage;
}

int get_ports_ready() { return ports_ready.load() == (kSetPortBit | kGetPortBit | kPumpBit) ? 1 : 0; }

void shutdown_datapump_ports() { shutitdown.store(1); }

int get_plotted_data_channel() { return channel_to_plot.load(); }

int set_plotted_data_channel(int32_t channel) {
    channel_to_plot.store(static_cast<int>(check_range_unsigned_int(static_cast<uint32_t>(channel), 0, 2)));
    return 0;
}

void set_plot_record_source(plot_record_source_t source) { plot_source.store(source); }

int pump_pass(int fd, pump_destination_t& dest) {
    // The latest sender receives the stream.
    char buf[kReceiveSize];
    for (;;) {
        struct sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<struct sockaddr*>(&from), &from_len);
        if (n < 0) break;
        dest.addr = from;
        dest.len = from_len;
    }
    plot_record_source_t source = plot_source.load();
    uint8_t record[kPlotRecordSize];
    if (dest.len == 0 || source == nullptr || source(static_cast<uint32_t>(channel_to_plot.load()), record) != 1) return 0;
    sendto(fd, record, sizeof record, MSG_NOSIGNAL, reinterpret_cast<struct sockaddr*>(&dest.addr), dest.len);
    return 1;
}

void pump_loop(int fd, const std::atomic<int>& stop) {
    pump_destination_t dest;
    struct timespec stamp = monotonic_now();
    while (!stop.load()) {
        if (dest.len == 0) {
            // Nothing to send before the first datagram: wait for it.
            struct pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, kStopCheckMs) <= 0) continue;
            stamp = monotonic_now();
        }
        pump_pass(fd, dest);
        // A pass that fell behind (a stalled machine) starts a new rhythm
        // instead of catching up with a burst.
        struct timespec now = monotonic_now();
        if (timespec_to_double(timespec_sub(now, stamp)) > 0.1) stamp = now;
        wait_period(&stamp, kPumpPeriodUs);
    }
}

void* pump_data(void*) {
    log_infof("Datapump Thread Started, PID=%u TID=%lu", static_cast<unsigned>(getpid()), kernel_tid());
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fprintf(stderr, "cannot create socket: %s\n", strerror(errno));
        printf("cannot create socket\n");
        fflush(stdout);
        return nullptr;
    }
    if (bind_any(fd, kDataPumpPort) != 0) {
        log_infof("Error on binding to datapump UDP socket, port %d", kDataPumpPort);
        close(fd);
        return nullptr;
    }
    log_infof("Success on binding to datapump UDP socket, port %d", kDataPumpPort);
    ports_ready.fetch_or(kPumpBit);
    pump_loop(fd, shutitdown);
    shutdown(fd, SHUT_RDWR);
    close(fd);
    log_info("Data Pump Thread Stopped");
    return nullptr;
}

void* get_message_port_action(void*) {
    log_infof("Get Message Thread Started, PID=%u TID=%lu", static_cast<unsigned>(getpid()), kernel_tid());
    int fd = open_get_socket();
    if (fd < 0) return nullptr;
    serve_port({kGetMessagePort, true, "ERROR on accept get_message socket", "Get message port thread stopped"}, fd);
    return nullptr;
}

void* set_message_port_action(void*) {
    log_infof("Set Message Thread Started, PID=%u TID=%lu", static_cast<unsigned>(getpid()), kernel_tid());
    int fd = open_set_socket();
    if (fd < 0) return nullptr;
    serve_port({kSetMessagePort, false, "ERROR on accept set message socket", "Set message port thread stopped"}, fd);
    return nullptr;
}

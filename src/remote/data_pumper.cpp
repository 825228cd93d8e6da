#include "remote/data_pumper.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <string_view>
#include <unordered_map>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "core/common.h"
#include "core/debug.h"
#include "measurement/retro_statistics.h"
#include "remote/lib_functions.h"
#include "remote/tcp_server.h"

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
// A request must be whole, and a reply taken whole, within these.
constexpr int kRequestDeadlineMs = 5000;
constexpr int kReplyDeadlineMs = 5000;
// Clients served at once per port, and of one address. A client that has
// sent no whole request within kUnaskedMs of connecting gives way to a
// newcomer when the newcomer's address holds its bound or the port is
// full; at an address's bound, its client silent for kReplaceIdleMs gives
// way to a newcomer of that address (remote/tcp_server.h). A client that
// has asked never gives way to another address.
constexpr int kMaxClients = 256;
constexpr int kMaxClientsPerAddress = 4;
constexpr int kReplaceIdleMs = 30000;
constexpr int kUnaskedMs = 5000;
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


int bind_any(int fd, uint16_t port) {
    struct sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    return bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
}

unsigned send_buffer_size(int fd) {
    int size = 0;
    socklen_t len = sizeof size;
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len);
    return static_cast<unsigned>(size);
}

// Answers or applies one request; a read's reply and its NUL are queued. A
// write not taken whole (refused, or a member of it refused or dropped)
// marks the connection: it ends with a reset.
void handle_request(bool is_get, tcp_client_t& c, std::string_view text, const json_t* value, std::vector<char>& reply) {
    if (!is_get) {
        if (lib_set_value_json(text, value) != 0) c.refuse();
        return;
    }
    int len = lib_get_value_json(value, reply.data(), reply.size());
    c.queue(std::string_view(reply.data(), static_cast<size_t>(len) + 1));
}

// Takes the next request off the client's input: unparsable bytes before
// it are answered (or refused) as one request of their own, but are not
// the client's activity. Returns true when something was taken.
bool take_request(bool is_get, uint16_t port, tcp_client_t& c, json_scan_t& scan, std::vector<char>& reply) {
    std::string junk;
    for (;;) {
        std::string text;
        json_t* value = nullptr;
        json_take_t got = take_json_text(c.input, scan, kMaxRequestSize, &text);
        if (got == json_take_t::value) {
            if (!junk.empty()) {
                handle_request(is_get, c, junk, nullptr, reply);
                junk.clear();
            }
            // The usual read request is answered without the JSON parser.
            size_t used = 0;
            const int len = is_get ? lib_get_value_plain(text, reply.data(), reply.size(), &used) : -1;
            if (len >= 0 && used == text.size()) {
                c.asks();
                c.queue(std::string_view(reply.data(), static_cast<size_t>(len) + 1));
                return true;
            }
            value = parse_json_text(text);
            if (value == nullptr) got = json_take_t::garbage;
        }
        if (got == json_take_t::garbage) {
            bool too_long = text.size() > kMaxRequestSize;
            junk += text;
            if (!too_long) continue;
            handle_request(is_get, c, junk, nullptr, reply);
            log_infof("Request of more than %zu bytes on port %u, client dropped", kMaxRequestSize, port);
            c.input.clear();
            c.close_after_send();
            c.took_no_request();
            return true;
        }
        if (!junk.empty()) handle_request(is_get, c, junk, nullptr, reply);
        if (got == json_take_t::none) {
            if (junk.empty()) return false;
            c.took_no_request();
            return true;
        }
        // Its line is logged under the client's own share from the first.
        c.asks();
        handle_request(is_get, c, text, value, reply);
        json_decref(value);
        return true;
    }
}

// Serves one of the two JSON ports until the ports stop.
void serve_json_port(bool is_get) {
    const uint16_t port = is_get ? kGetMessagePort : kSetMessagePort;
    std::vector<char> reply(is_get ? kJsonReplySize : 0);
    tcp_port_config_t cfg;
    cfg.port = port;
    cfg.bind_ok_log = is_get ? "Success on binding to get_message TCP socket, port %d"
                             : "Success on binding to set_message TCP socket, port %d";
    cfg.bind_error_log = is_get ? "ERROR on binding to get_message TCP socket, port %d"
                                : "ERROR on binding to set_message TCP socket, port %d";
    cfg.accept_error_log = is_get ? "ERROR on accept get_message socket" : "ERROR on accept set message socket";
    cfg.socket_error_log = is_get ? "ERROR opening get message socket" : "ERROR opening set message socket";
    cfg.send_error_log = "Error sending bytes to client";
    cfg.send_buffer = is_get ? kGetSendBuffer : 0;
    cfg.bind_retry_ms = is_get ? 600 : 501;
    cfg.max_clients = kMaxClients;
    cfg.max_per_address = kMaxClientsPerAddress;
    cfg.replace_idle_ms = kReplaceIdleMs;
    cfg.unasked_ms = kUnaskedMs;
    cfg.request_ms = kRequestDeadlineMs;
    cfg.reply_ms = kReplyDeadlineMs;
    cfg.max_input = kMaxRequestSize + kReceiveSize;
    cfg.kept_reply = reply.size();
    cfg.tick_ms = kStopCheckMs;

    // The framer's state of each connection's pending bytes.
    std::unordered_map<uint64_t, json_scan_t> scans;
    tcp_port_handlers_t h;
    h.on_bound = [&](int fd) {
        ports_ready.fetch_or(is_get ? kGetPortBit : kSetPortBit);
        if (is_get) log_infof("Socket size = %u for port %u", send_buffer_size(fd), port);
    };
    h.on_connect = [&](tcp_client_t& c) {
        scans[c.id()] = json_scan_t{};
        if (is_get) log_infof("New Socket size = %u for port %u", send_buffer_size(c.fd()), port);
    };
    h.on_input = [&](tcp_client_t& c) { return take_request(is_get, port, c, scans[c.id()], reply); };
    if (!is_get) h.on_tick = [] { lib_set_value_report_repeats(); };
    h.on_close = [&](tcp_client_t& c, tcp_close_t why) {
        scans.erase(c.id());
        if (!is_get) return;
        if (why == tcp_close_t::peer_closed) printf("TCP get_message EOF\n");
        else if (why == tcp_close_t::failed) printf("TCP fail\n");
        else return;
        fflush(stdout);
    };
    if (tcp_server_run(cfg, h, shutitdown) != 0) return;
    log_info(is_get ? "Get message port thread stopped" : "Set message port thread stopped");
}

// Whether two senders are the same IPv4 host (their ports may differ).
bool same_host(const struct sockaddr_storage& a, const struct sockaddr_storage& b) {
    if (a.ss_family != AF_INET || b.ss_family != AF_INET) return false;
    struct sockaddr_in x, y;
    memcpy(&x, &a, sizeof x);
    memcpy(&y, &b, sizeof y);
    return x.sin_addr.s_addr == y.sin_addr.s_addr;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; }

}  // namespace

json_take_t take_json_text(std::string& pending, json_scan_t& scan, size_t max_pending, std::string* text) {
    text->clear();
    if (scan.scanned == 0) {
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
        scan.scanned = 1;
        scan.depth = 1;
        scan.in_text = scan.escaped = false;
    }
    // Only the bytes that came since the last call are scanned, and none
    // beyond the bound: a request that ends after it is refused.
    const char* p = pending.data();
    const size_t n = pending.size();
    const size_t end = std::min(n, max_pending);
    size_t i = scan.scanned;
    for (; i < end && scan.depth > 0; ++i) {
        const char c = p[i];
        if (scan.in_text) {
            if (scan.escaped) scan.escaped = false;
            else if (c == '\\') scan.escaped = true;
            else if (c == '"') scan.in_text = false;
        } else if (c == '"') {
            scan.in_text = true;
        } else if (c == '{' || c == '[') {
            ++scan.depth;
        } else if (c == '}' || c == ']') {
            --scan.depth;
        }
    }
    scan.scanned = i;
    if (scan.depth > 0) {
        if (n <= max_pending) return json_take_t::none;
        i = n;   // too long: refused whole
    }
    text->assign(p, i);
    pending.erase(0, i);
    const bool whole = scan.depth == 0;
    scan.scanned = 0;
    scan.depth = 0;
    return whole ? json_take_t::value : json_take_t::garbage;
}

json_t* parse_json_text(const std::string& text) {
    return json_loadb(text.data(), text.size(), 0, nullptr);
}

json_take_t take_json_value(std::string& pending, json_scan_t& scan, size_t max_pending, json_t** value,
                            std::string* text) {
    *value = nullptr;
    json_take_t got = take_json_text(pending, scan, max_pending, text);
    if (got != json_take_t::value) return got;
    *value = parse_json_text(*text);
    return *value ? json_take_t::value : json_take_t::garbage;
}

int get_ports_ready() { return ports_ready.load() == (kSetPortBit | kGetPortBit | kPumpBit) ? 1 : 0; }

void shutdown_datapump_ports() { shutitdown.store(1); }

int get_plotted_data_channel() { return channel_to_plot.load(); }

int set_plotted_data_channel(int32_t channel) {
    channel_to_plot.store(static_cast<int>(check_range_unsigned_int(static_cast<uint32_t>(channel), 0, 2)));
    return 0;
}

void set_plot_record_source(plot_record_source_t source) { plot_source.store(source); }

namespace {

// Takes every datagram waiting: the first sender becomes the destination, a
// later one replaces it only from the same IP address.
void pump_take_datagrams(int fd, pump_destination_t& dest) {
    char buf[kReceiveSize];
    for (;;) {
        struct sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<struct sockaddr*>(&from), &from_len);
        if (n < 0) break;
        if (dest.len == 0 || same_host(dest.addr, from)) {
            dest.addr = from;
            dest.len = from_len;
        }
    }
}

}  // namespace

int pump_pass(int fd, pump_destination_t& dest) {
    // The destination matters only to a send, so the socket is read only
    // when there is a record to send: most passes find none and make no
    // system call.
    plot_record_source_t source = plot_source.load();
    uint8_t record[kPlotRecordSize];
    if (source == nullptr || source(static_cast<uint32_t>(channel_to_plot.load()), record) != 1) return 0;
    pump_take_datagrams(fd, dest);
    if (dest.len == 0) return 0;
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
            pump_take_datagrams(fd, dest);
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
    serve_json_port(true);
    return nullptr;
}

void* set_message_port_action(void*) {
    log_infof("Set Message Thread Started, PID=%u TID=%lu", static_cast<unsigned>(getpid()), kernel_tid());
    serve_json_port(false);
    return nullptr;
}

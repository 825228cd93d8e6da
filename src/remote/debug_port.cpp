#include "remote/debug_port.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <jansson.h>

#include "core/common.h"
#include "core/debug.h"
#include "remote/tcp_server.h"
#include "remote/lib_functions.h"

namespace {

constexpr size_t kReceiveSize = 1024;
// A connected console that has sent no whole line for this long gives way
// to a client that is waiting.
constexpr int kIdleMs = 5000;

std::atomic<int> shutitdown_debug_input{0};   // never set: the console ends with the process
std::atomic<int> shutitdown_debug_output{0};

}  // namespace

console_line_t parse_console_line(std::string_view bytes, std::string& previous) {
    console_line_t out;
    std::string line(bytes);
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\x1b[A") line = previous;
    const size_t n = line.size();
    if (n < 2 || line[n - 2] != '\r') return out;
    out.whole = true;
    previous = line;
    if (n == 2) return out;
    if (line[n - 3] == '?') {
        out.kind = console_line_t::read;
        out.key = line.substr(0, n - 3);
    } else if (n > 5 && line[4] == ' ') {
        out.kind = console_line_t::write;
        out.key = line.substr(0, 4);
        out.value = line.substr(5, n - 2 - 5);
    }
    return out;
}

std::string run_console_line(const console_line_t& line, bool* taken) {
    if (line.kind == console_line_t::read) {
        // Built as JSON, not pasted: a key cannot add keys or members.
        json_t* request = json_pack("{s:[s#]}", "requestProps", line.key.data(), line.key.size());
        std::vector<char> reply(kJsonReplySize);
        int len = lib_get_value_json(request, reply.data(), reply.size());
        json_decref(request);
        if (len < 0) len = 0;
        return std::string(reply.data(), static_cast<size_t>(len)) + "\n\r";
    }
    if (line.kind == console_line_t::write) {
        // The value must be one JSON value: trailing text (another key) is
        // refused. The request text is logged like any write request.
        const std::string text = "{\"setProps\":{\"" + line.key + "\": " + line.value + "}}";
        json_t* value = json_loadb(line.value.data(), line.value.size(), JSON_DECODE_ANY, nullptr);
        json_t* request = nullptr;
        if (value != nullptr) {
            json_t* props = json_object();
            json_object_setn_new(props, line.key.data(), line.key.size(), value);
            request = json_pack("{s:o}", "setProps", props);
        }
        const int outcome = lib_set_value_json(text, request);
        if (taken) *taken = outcome == 0;
        json_decref(request);
    }
    return {};
}

void* debug_io(void*) {
    log_infof("Debug Input Thread Started, PID=%u TID=%lu", static_cast<unsigned>(getpid()), kernel_tid());
    tcp_port_config_t cfg;
    cfg.port = kDebugPort;
    cfg.bind_ok_log = "Success on binding to debug socket, port %d";
    cfg.bind_error_log = "ERROR on binding to debug socket, port %d";
    cfg.accept_error_log = "ERROR on accept debug socket";
    cfg.socket_error_log = "ERROR opening debug socket";
    cfg.max_clients = 1;           // one engineer at a time,
    cfg.replace_idle_ms = kIdleMs; // but a silent one gives way to a waiting one
    cfg.kept_reply = kJsonReplySize + 2;   // a reply and its "\n\r"
    std::string previous;
    tcp_port_handlers_t h;
    h.on_connect = [&](tcp_client_t&) {
        log_info("Debug Port Accepted");
        previous.clear();
    };
    // What has arrived is one line, as one read of a terminal's line; only
    // a whole line (ended by CR LF) counts as the client's activity.
    h.on_input = [&](tcp_client_t& c) {
        if (c.input.empty()) return false;
        const size_t n = std::min(c.input.size(), kReceiveSize - 1);
        const console_line_t line = parse_console_line(std::string_view(c.input).substr(0, n), previous);
        c.input.erase(0, n);
        bool taken = true;
        const std::string reply = run_console_line(line, &taken);
        if (!reply.empty()) c.queue(reply);
        if (!taken) c.refuse();
        if (!line.whole) c.took_no_request();
        return true;
    };
    tcp_server_run(cfg, h, shutitdown_debug_input);
    return nullptr;
}

void* debug_output(void*) {
    log_infof("Debug Output Thread Started, PID=%u TID=%lu", static_cast<unsigned>(getpid()), kernel_tid());
    tcp_port_config_t cfg;
    cfg.port = kDebugOutputPort;
    cfg.bind_ok_log = "Success on binding to debug output socket, port %d";
    cfg.bind_error_log = "ERROR on binding to debug output socket, port %d";
    cfg.accept_error_log = "ERROR on accept debug output socket";
    cfg.socket_error_log = "ERROR opening debug output socket";
    cfg.max_clients = 1;   // the first terminal keeps the port until it leaves
    cfg.tick_ms = 100;
    int64_t connected_ms = 0;
    bool attached = false;
    tcp_port_handlers_t h;
    h.on_connect = [&](tcp_client_t&) {
        log_info("debug output Socket Accepted");
        connected_ms = monotonic_ms();
        attached = false;
    };
    h.on_input = tcp_ignore_input;
    h.on_tick = [&] {
        tcp_for_each_client([&](tcp_client_t& c) {
            if (!attached && monotonic_ms() - connected_ms >= 1000) {
                // From here the senders write to the client on a descriptor
                // of their own, which only they and the detach close. The
                // screen clear goes first, and with the client already the
                // output: a line asked for once the clear was seen is sent.
                int fd = dup(c.fd());
                if (fd >= 0) debug_out_attach(fd, "\x1b[2J\x1b[0;0H");
                attached = true;
            } else if (attached && !debug_out_connected()) {
                c.close_after_send();   // a send failed: the client is gone or not reading
            }
        });
    };
    h.on_close = [&](tcp_client_t&, tcp_close_t) {
        if (attached) debug_out_detach();
        attached = false;
        log_info("Debug Output Port Closed");
    };
    tcp_server_run(cfg, h, shutitdown_debug_output);
    log_info("Debug Output Thread Stopped");
    return nullptr;
}

int shutdown_debug_out_port() {
    shutitdown_debug_output.store(1);
    return 0;
}

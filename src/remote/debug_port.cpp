#include "remote/debug_port.h"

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
#include "remote/diag_port.h"
#include "remote/lib_functions.h"

namespace {

constexpr size_t kReceiveSize = 1024;
// A connected console that has been silent this long gives way to a client
// that is waiting.
constexpr int64_t kIdleMs = 5000;

std::atomic<int> shutitdown_debug_input{0};   // never set: the console ends with the process
std::atomic<int> shutitdown_debug_output{0};
diag_client_t debug_out_client;
const diag_port_texts_t kConsoleTexts{"debug", "debug"};
const diag_port_texts_t kOutputTexts{"debug output", "debug output"};

void serve_console(int fd, int listen_fd) {
    std::string previous;
    int64_t last_input = monotonic_ms();
    for (;;) {
        struct pollfd p[2] = {{fd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
        int r = poll(p, 2, 100);
        if (r < 0 && errno != EINTR) return;
        if (r <= 0) continue;
        if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            if ((p[1].revents & POLLIN) && monotonic_ms() - last_input >= kIdleMs) {
                log_info("Debug Port idle, giving way to a waiting client");
                return;
            }
            // Nothing from this client; a waiting one is not taken before the idle time.
            if (p[1].revents & POLLIN) sleep_ms(100);
            continue;
        }
        char buf[kReceiveSize] = {};
        ssize_t n = recv(fd, buf, kReceiveSize - 1, 0);
        if (n == 0) return;
        if (n < 0) {
            if (errno != EINTR && errno != EAGAIN) return;
            sleep_ms(10);
            continue;
        }
        last_input = monotonic_ms();
        const console_line_t line = parse_console_line(std::string_view(buf, static_cast<size_t>(n)), previous);
        const std::string reply = run_console_line(line);
        if (!reply.empty()) diag_send_all(fd, reply.data(), reply.size());
        sleep_ms(10);
    }
}

}  // namespace

console_line_t parse_console_line(std::string_view bytes, std::string& previous) {
    console_line_t out;
    std::string line(bytes);
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\x1b[A") line = previous;
    const size_t n = line.size();
    if (n < 2 || line[n - 2] != '\r') return out;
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

std::string run_console_line(const console_line_t& line) {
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
        lib_set_value_json(text, request);
        json_decref(request);
    }
    return {};
}

void* debug_io(void*) {
    log_infof("Debug Input Thread Started, PID=%u TID=%lu", static_cast<unsigned>(getpid()), kernel_tid());
    int listen_fd = diag_port_bind(kDebugPort, kConsoleTexts, shutitdown_debug_input);
    while (listen_fd >= 0) {
        int fd = diag_port_accept(listen_fd, kConsoleTexts, shutitdown_debug_input);
        if (fd < 0) break;
        log_info("Debug Port Accepted");
        serve_console(fd, listen_fd);
        close(fd);
    }
    return nullptr;
}

void* debug_output(void*) {
    log_infof("Debug Output Thread Started, PID=%u TID=%lu", static_cast<unsigned>(getpid()), kernel_tid());
    int listen_fd = diag_port_bind(kDebugOutputPort, kOutputTexts, shutitdown_debug_output);
    while (listen_fd >= 0 && !shutitdown_debug_output.load()) {
        int fd = diag_port_accept(listen_fd, kOutputTexts, shutitdown_debug_output);
        if (fd < 0) break;
        log_info("debug output Socket Accepted");
        debug_out_client.set(fd);
        bool here = true;
        for (int step = 0; step < 10 && here; ++step) here = diag_sleep(100, shutitdown_debug_output) && !diag_peer_gone(fd);
        if (here) {
            static const char kClear[] = "\x1b[2J\x1b[0;0H";
            send(fd, kClear, sizeof kClear - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            // From here the senders own the writes; a failed send ends it.
            debug_out_attach(fd);
            struct timespec stamp = monotonic_now();
            while (debug_out_connected() && !shutitdown_debug_output.load() && !diag_peer_gone(fd))
                wait_period(&stamp, 100000);
            debug_out_client.set(-1);
            debug_out_detach();   // closes fd
        } else {
            debug_out_client.close_fd();
        }
        log_info("Debug Output Port Closed");
    }
    if (listen_fd >= 0) close(listen_fd);
    log_info("Debug Output Thread Stopped");
    return nullptr;
}

int shutdown_debug_out_port() {
    shutitdown_debug_output.store(1);
    return 0;
}

/*
 * Gives the diagnostic port threads their socket steps: diag_port_bind yields the listening socket
 * that diag_port_accept waits on, and each accepted client socket is held in a diag_client_t.
 * Sends and peer checks work on that client socket, and the stop flag is polled every 100 ms so no
 * step blocks past it.
 */
#include "remote/diag_port.h"

#include <cerrno>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "core/common.h"
#include "core/debug.h"

namespace {
constexpr int kSendTimeoutS = 5;
constexpr int kStepMs = 100;
}  // namespace

// For ms = 250 it sleeps 100, 100, then 50. The stop flag is checked before each step and once
// more at the end.
bool diag_sleep(long ms, const std::atomic<int>& stop) {
    for (long waited = 0; waited < ms; waited += kStepMs) {
        if (stop.load()) return false;
        sleep_ms(ms - waited < kStepMs ? ms - waited : kStepMs);
    }
    return !stop.load();
}

// A failed socket() still falls through to the bind error line and the 10 s wait.
int diag_port_bind(uint16_t port, const diag_port_texts_t& texts, const std::atomic<int>& stop) {
    while (!stop.load()) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) log_infof("ERROR opening %s socket", texts.open_name);
        int one = 1;
        if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(port);
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 5) == 0) {
            log_infof("Success on binding to %s socket, port %d", texts.name, port);
            return fd;
        }
        log_infof("ERROR on binding to %s socket, port %d", texts.name, port);
        if (fd >= 0) close(fd);
        diag_sleep(10000, stop);
    }
    return -1;
}

int diag_port_accept(int listen_fd, const diag_port_texts_t& texts, const std::atomic<int>& stop, bool once_on_error) {
    while (!stop.load()) {
        struct pollfd p{listen_fd, POLLIN, 0};
        int r = poll(&p, 1, kStepMs);
        // A poll time-out or a signal goes back to the stop check.
        if (r == 0 || (r < 0 && errno == EINTR)) continue;
        // When poll itself failed, fd is -1 and the error is logged like a failed accept.
        int fd = r > 0 ? accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        if (fd < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            log_infof("ERROR on accept %s socket", texts.name);
            if (once_on_error) return -2;
            sleep_ms(kStepMs);
            continue;
        }
        // With this time-out, a send that moves no bytes for 5 s fails, which ends diag_send_all.
        struct timeval tv{kSendTimeoutS, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        return fd;
    }
    return -1;
}

bool diag_send_all(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes sent or any other error, the time-out included, counts as a lost client.
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool diag_peer_gone(int fd) {
    for (;;) {
        struct pollfd p{fd, POLLIN | POLLRDHUP, 0};
        if (poll(&p, 1, 0) <= 0) return false;
        if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
        char drop[256];
        // Waiting input is drained so that a later close becomes visible. Only an empty buffer
        // ends the loop without a hang-up.
        ssize_t n = recv(fd, drop, sizeof drop, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) return errno != EAGAIN && errno != EINTR;
    }
}

int diag_unsent_bytes(int fd) {
    int n = 0;
    // A failed ioctl reads as nothing unsent.
    return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : 0;
}

void diag_client_t::set(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    fd_ = fd;
}

void diag_client_t::close_fd() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0) close(fd_);
    // Setting -1 makes a second call a no-op, so the descriptor is closed once.
    fd_ = -1;
}

void diag_client_t::shut_down() {
    std::lock_guard<std::mutex> lock(mutex_);
    // fd_ is kept, so the port thread still closes it.
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

// The get port's floor: a minimal poll server on a loopback port that
// answers every request read with one fixed reply (NUL-terminated, as the
// get port's), in a process of its own. It parses nothing: what it costs is
// what any server of one thread pays for a round trip on this machine.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace floors {

class MinimalServer {
public:
    // Listens on 127.0.0.1, a port the kernel picks; `reply` is sent, with
    // its NUL, for every read that ends a request (a read whose last byte
    // closes a JSON object).
    explicit MinimalServer(const std::string& reply) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
            getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &len) != 0) {
            if (fd >= 0) close(fd);
            return;
        }
        port_ = ntohs(a.sin_port);
        pid_ = fork();
        if (pid_ == 0) serve(fd, reply);
        close(fd);
    }
    ~MinimalServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    MinimalServer(const MinimalServer&) = delete;
    MinimalServer& operator=(const MinimalServer&) = delete;

    int port() const { return pid_ > 0 ? port_ : -1; }

private:
    [[noreturn]] static void serve(int listen_fd, const std::string& reply) {
        std::vector<struct pollfd> fds{{listen_fd, POLLIN, 0}};
        char buf[65536];
        for (;;) {
            if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) _exit(1);
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0 && buf[n - 1] == '}') send(fds[i].fd, reply.c_str(), reply.size() + 1, MSG_NOSIGNAL);
                if (n == 0 || (n < 0 && errno != EAGAIN)) {
                    close(fds[i].fd);
                    fds.erase(fds.begin() + static_cast<long>(i--));
                }
            }
            if (fds[0].revents & POLLIN) {
                const int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) fds.push_back({c, POLLIN, 0});
            }
        }
    }

    pid_t pid_ = -1;
    int port_ = -1;
};

}  // namespace floors

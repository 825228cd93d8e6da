#include "remote/tcp_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <malloc.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/common.h"
#include "core/debug.h"

namespace {

constexpr int kStopCheckMs = 200;
constexpr size_t kReceiveSize = 4096;
constexpr int kAcceptRetryMs = 10;
constexpr int kMinBacklog = 5;
// Connections taken off the backlog in one turn of the loop.
constexpr int kAcceptsPerTurn = 64;
constexpr int64_t kRefusedReportMs = 1000;
// An emptied input buffer that grew beyond this gives its memory back.
constexpr size_t kKeptInput = kReceiveSize;
// Memory of buffers given back is returned to the system (the allocator
// would keep it for later allocations) once this much was freed, at most
// once a period: each return costs the port about a millisecond, and the
// pages returned are faulted in again by the next large buffer.
constexpr size_t kGiveBackBytes = 1 << 20;
constexpr int64_t kGiveBackMs = 1000;
// TCP keepalive of every accepted socket: the first probe after a minute
// without a segment from the peer, then one every 10 s; six unanswered end
// the connection, about two minutes after the peer was last heard from.
constexpr int kKeepIdleS = 60;
constexpr int kKeepIntervalS = 10;
constexpr int kKeepCount = 6;

void close_socket(int fd) {
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

// Closes a connection with a reset instead of the orderly close.
void reset_socket(int fd) {
    const struct linger now{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    close(fd);
}

// Whether text holds more than the blanks that may follow a request.
bool holds_more_than_blanks(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") != std::string_view::npos;
}

// Whether bytes of the peer other than blanks wait on the socket, unread.
bool has_unread(int fd) {
    char bytes[256];
    const ssize_t n = recv(fd, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 && holds_more_than_blanks(std::string_view(bytes, static_cast<size_t>(n)));
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void log_port(const char* fmt, uint16_t port) {
    if (fmt) log_infof(fmt, static_cast<int>(port));
}
#pragma GCC diagnostic pop

// A listening socket on every IPv4 address; -1 when there is none (the
// failure logged).
int open_listener(const tcp_port_config_t& cfg) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 && cfg.socket_error_log) log_info(cfg.socket_error_log);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (cfg.send_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &cfg.send_buffer, sizeof cfg.send_buffer);
    struct sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(cfg.port);
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, std::max(kMinBacklog, cfg.max_clients)) != 0) {
        if (fd >= 0) close(fd);
        log_port(cfg.bind_error_log, cfg.port);
        return -1;
    }
    return fd;
}

// The bytes of memory an emptied buffer gave back (0: it keeps what it has,
// at most `kept`).
size_t release_beyond(std::string& buffer, size_t kept) {
    const size_t capacity = buffer.capacity();
    if (!buffer.empty() || capacity <= kept) return 0;
    std::string().swap(buffer);
    return capacity;
}

void set_keepalive(int fd) {
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleS, sizeof kKeepIdleS);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalS, sizeof kKeepIntervalS);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
}

// Log lines of the port's thread fall under the budget while the port serves.
struct peer_lines_scope {
    peer_lines_scope() { log_lines_from_peers(true); }
    ~peer_lines_scope() { log_lines_from_peers(false); }
};

// The lines a handler logs for one client count against its address's share.
struct client_lines_scope {
    explicit client_lines_scope(uint32_t address) : outer(log_lines_current_address()) {
        log_lines_peer_address(address);
    }
    ~client_lines_scope() { log_lines_peer_address(outer); }
    const uint32_t outer;
};

}  // namespace

void tcp_client_t::queue(std::string_view bytes) {
    if (bytes.empty()) return;
    if (sent_ > 0 && sent_ == output_.size()) {
        output_.clear();
        sent_ = 0;
    }
    // Grown by doubling, but not past the reply buffer kept between
    // replies when the bytes fit in it, so that it is kept.
    const size_t need = output_.size() + bytes.size();
    if (need > output_.capacity())
        output_.reserve(need > kept_reply_ ? need : std::min(std::max(need, 2 * output_.capacity()), kept_reply_));
    output_.append(bytes);
}

void tcp_client_t::asks() {
    if (asked_) return;
    asked_ = true;
    log_peer_in_use(address_, true);
}

class tcp_server_loop {
public:
    tcp_server_loop(const tcp_port_config_t& cfg, const tcp_port_handlers_t& h) : cfg_(cfg), h_(h) {}

    int run(const std::atomic<int>& stop) {
        int listen_fd = -1;
        while (listen_fd < 0) {
            if (stop.load()) return -1;
            listen_fd = open_listener(cfg_);
            if (listen_fd >= 0) break;
            for (int waited = 0; waited < cfg_.bind_retry_ms && !stop.load(); waited += kStopCheckMs)
                sleep_ms(std::min(kStopCheckMs, cfg_.bind_retry_ms - waited));
        }
        log_port(cfg_.bind_ok_log, cfg_.port);
        peer_lines_scope peer_lines;
        if (h_.on_bound) h_.on_bound(listen_fd);

        int64_t next_tick = monotonic_ms() + cfg_.tick_ms;
        std::vector<struct pollfd> fds;
        while (!stop.load()) {
            const int64_t now = monotonic_ms();
            // Handle what is buffered first: one request per client per turn.
            bool busy = false;
            for (size_t i = 0; i < clients_.size(); ++i) busy |= take_turn(*clients_[i]);
            flush_all();
            expire(monotonic_ms());
            if (h_.on_tick && now >= next_tick) {
                h_.on_tick();
                next_tick = now + cfg_.tick_ms;
                flush_all();
            }
            report_refused(now);
            reap();
            give_back_memory(now);

            fds.clear();
            fds.push_back({listen_fd, static_cast<short>(can_take_newcomer() ? POLLIN : 0), 0});
            for (const auto& c : clients_) {
                short ev = 0;
                if (c->queued() > 0) ev |= POLLOUT;
                else if (!c->more_input_ && c->input.size() <= cfg_.max_input && !c->eof_) ev |= POLLIN;
                fds.push_back({c->fd_, ev, 0});
            }
            int timeout = busy ? 0 : std::min(kStopCheckMs, cfg_.tick_ms);
            int r = poll(fds.data(), fds.size(), timeout);
            if (r < 0 && errno != EINTR) sleep_ms(kAcceptRetryMs);
            if (r <= 0) continue;
            for (size_t i = 1; i < fds.size(); ++i) {
                tcp_client_t& c = *clients_[i - 1];
                if (c.fd_ < 0) continue;
                if (fds[i].revents & POLLOUT) send_some(c);
                if (c.fd_ >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && c.queued() == 0 && !c.eof_ &&
                    !c.more_input_)
                    receive(c);
                if (c.fd_ >= 0 && (fds[i].revents & (POLLHUP | POLLERR)) && c.queued() > 0) {
                    // Nobody will take the reply.
                    drop(c, tcp_close_t::failed);
                }
            }
            if (fds[0].revents & POLLIN) accept_waiting(listen_fd);
        }
        for (auto& c : clients_)
            if (c->fd_ >= 0) drop(*c, tcp_close_t::stopped);
        clients_.clear();
        close_socket(listen_fd);
        return 0;
    }

    void for_each(const std::function<void(tcp_client_t&)>& fn) {
        for (auto& c : clients_)
            if (c->fd_ >= 0) fn(*c);
    }

private:
    // One request of this client, when it has one and no reply waits.
    bool take_turn(tcp_client_t& c) {
        if (c.fd_ < 0 || !c.more_input_ || c.queued() > 0 || c.closing_ || !h_.on_input) return false;
        const size_t before = c.input.size();
        c.no_request_ = false;
        bool took;
        {
            client_lines_scope lines(c.address_);
            took = h_.on_input(c);
        }
        const int64_t now = monotonic_ms();
        if (took && !c.no_request_) {
            c.last_request_ms_ = now;
            c.asks();
        }
        if (c.input.size() < before) c.input_since_ms_ = c.input.empty() ? -1 : now;
        freed_ += release_beyond(c.input, kKeptInput);
        c.more_input_ = took && !c.input.empty();
        if (c.queued() > 0 && c.output_since_ms_ < 0) c.output_since_ms_ = now;
        finish_if_done(c);
        return c.more_input_;
    }

    // A client that closed its side is closed once nothing of it is left.
    void finish_if_done(tcp_client_t& c) {
        if (c.fd_ >= 0 && c.eof_ && !c.more_input_ && c.queued() == 0) drop(c, tcp_close_t::peer_closed);
    }

    void receive(tcp_client_t& c) {
        char buf[kReceiveSize];
        ssize_t n = recv(c.fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) {
            c.eof_ = true;
            c.more_input_ = true;
            finish_if_done(c);
            return;
        }
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) drop(c, tcp_close_t::failed);
            return;
        }
        if (c.input.empty()) c.input_since_ms_ = monotonic_ms();
        // Grown by doubling, but never beyond what the input may hold.
        const size_t need = c.input.size() + static_cast<size_t>(n);
        if (need > c.input.capacity())
            c.input.reserve(std::max(need, std::min(2 * c.input.capacity(), cfg_.max_input + kReceiveSize)));
        c.input.append(buf, static_cast<size_t>(n));
        c.more_input_ = true;
    }

    void send_some(tcp_client_t& c) {
        if (c.fd_ < 0 || c.queued() == 0) return;
        while (c.fd_ >= 0 && c.queued() > 0) {
            ssize_t n = send(c.fd_, c.output_.data() + c.sent_, c.queued(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                c.sent_ += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            drop(c, tcp_close_t::failed);
            return;
        }
        if (c.fd_ >= 0 && c.queued() == 0) {
            c.output_.clear();
            freed_ += release_beyond(c.output_, cfg_.kept_reply);
            c.sent_ = 0;
            c.output_since_ms_ = -1;
            if (c.closing_) drop(c, tcp_close_t::by_handler);
            else if (!c.input.empty()) c.more_input_ = true;
            finish_if_done(c);
        }
    }

    void flush_all() {
        const int64_t now = monotonic_ms();
        for (auto& c : clients_) {
            if (c->fd_ < 0) continue;
            if (c->queued() > 0 && c->output_since_ms_ < 0) c->output_since_ms_ = now;
            send_some(*c);
            if (c->fd_ >= 0 && c->closing_ && c->queued() == 0) drop(*c, tcp_close_t::by_handler);
        }
    }

    void expire(int64_t now) {
        for (auto& c : clients_) {
            if (c->fd_ < 0) continue;
            client_lines_scope lines(c->address_);
            if (c->output_since_ms_ >= 0 && now - c->output_since_ms_ >= cfg_.reply_ms) {
                if (cfg_.send_error_log) log_info(cfg_.send_error_log);
                else log_infof("Client on port %u did not take its reply within %d ms, dropped",
                               static_cast<unsigned>(cfg_.port), cfg_.reply_ms);
                drop(*c, tcp_close_t::reply_late);
            } else if (c->input.size() > cfg_.max_input) {
                log_infof("Request of more than %zu bytes on port %u, client dropped", cfg_.max_input,
                          static_cast<unsigned>(cfg_.port));
                drop(*c, tcp_close_t::request_late);
            } else if (c->input_since_ms_ >= 0 && c->queued() == 0 && now - c->input_since_ms_ >= cfg_.request_ms) {
                log_infof("Request on port %u not complete within %d ms, client dropped",
                          static_cast<unsigned>(cfg_.port), cfg_.request_ms);
                drop(*c, tcp_close_t::request_late);
            }
        }
    }

    int served() const {
        int n = 0;
        for (const auto& c : clients_) n += c->fd_ >= 0;
        return n;
    }

    bool full() const { return served() >= cfg_.max_clients; }

    int clients_of(uint32_t address) const {
        int n = 0;
        for (const auto& c : clients_) n += c->fd_ >= 0 && c->address_ == address;
        return n;
    }

    // Whether the client may give way as far as its own state goes: no
    // reply of it waits, and no bytes of it wait to be handled.
    static bool idle_now(const tcp_client_t& c) {
        return c.fd_ >= 0 && !c.more_input_ && !c.eof_ && !c.closing_ && c.queued() == 0;
    }

    // The client silent longest, of the one address when given, when it
    // has been silent for replace_idle_ms; null when none is.
    tcp_client_t* silent_longest(const uint32_t* address) const {
        if (cfg_.replace_idle_ms <= 0) return nullptr;
        tcp_client_t* best = nullptr;
        for (const auto& c : clients_) {
            if (!idle_now(*c) || (address && c->address_ != *address)) continue;
            if (!best || c->last_request_ms_ < best->last_request_ms_) best = c.get();
        }
        if (best && monotonic_ms() - best->last_request_ms_ < cfg_.replace_idle_ms) return nullptr;
        return best;
    }

    // The newest client, of the one address when given, that has not asked
    // within unasked_ms of connecting; null when none has been connected
    // that long without asking. Clients that were there first keep their
    // places longest.
    tcp_client_t* never_asked(const uint32_t* address) const {
        if (cfg_.unasked_ms <= 0) return nullptr;
        const int64_t now = monotonic_ms();
        tcp_client_t* best = nullptr;
        for (const auto& c : clients_) {
            if (!idle_now(*c) || c->asked_ || (address && c->address_ != *address)) continue;
            if (now - c->connected_ms_ < cfg_.unasked_ms) continue;
            if (!best || c->id_ > best->id_) best = c.get();
        }
        return best;
    }

    // Whether the client may give way now: bytes of it that reached its
    // socket since the last poll are read first, so a request among them is
    // handled before anything closes it (and it no longer gives way).
    bool may_give_way(tcp_client_t& c) {
        char byte;
        const ssize_t n = recv(c.fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        receive(c);   // bytes, the client's end, or an error that drops it
        return false;
    }

    // Whether a connection waiting in the backlog is taken now. With a
    // bound per address every one is: it is placed or refused at once by
    // its address, so connections that cannot be placed never stand in
    // the backlog before one that can. Without, a full port takes one
    // only in the place of a silent client; the rest wait.
    bool can_take_newcomer() const {
        return !full() || cfg_.max_per_address > 0 || silent_longest(nullptr) != nullptr;
    }

    // Takes the connections waiting in the backlog while there is room.
    void accept_waiting(int listen_fd) {
        reap();
        for (int i = 0; i < kAcceptsPerTurn; ++i) {
            if (!can_take_newcomer()) return;
            if (!accept_one(listen_fd)) return;
        }
    }

    // False when nothing more waits (or accept failed).
    bool accept_one(int listen_fd) {
        struct sockaddr_in from{};
        socklen_t from_len = sizeof from;
        int fd = accept4(listen_fd, reinterpret_cast<struct sockaddr*>(&from), &from_len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
            if (cfg_.accept_error_log) log_info(cfg_.accept_error_log);
            sleep_ms(kAcceptRetryMs);   // a lasting failure (no descriptors) must not spin
            return false;
        }
        const uint32_t address = from.sin_addr.s_addr;
        if (!make_room(address)) {
            reset_socket(fd);
            return true;
        }
        set_keepalive(fd);
        auto c = std::make_unique<tcp_client_t>();
        c->fd_ = fd;
        c->id_ = ++next_id_;
        c->address_ = address;
        c->kept_reply_ = cfg_.kept_reply;
        const int64_t now = monotonic_ms();
        c->connected_ms_ = c->last_request_ms_ = now;
        clients_.push_back(std::move(c));
        if (h_.on_connect) {
            client_lines_scope lines(address);
            h_.on_connect(*clients_.back());
        }
        return true;
    }

    // Makes a place for a newcomer from the address, closing a client for
    // it where the rules allow; false (the refusal counted) when there is
    // none.
    bool make_room(uint32_t address) {
        const bool bounded = cfg_.max_per_address > 0;
        for (;;) {
            const bool at_bound = bounded && clients_of(address) >= cfg_.max_per_address;
            if (!at_bound && !full()) return true;
            tcp_client_t* old = nullptr;
            bool silent = false;
            if (at_bound) {
                old = never_asked(&address);
                if (old == nullptr) silent = (old = silent_longest(&address)) != nullptr;
            } else {
                old = bounded ? never_asked(nullptr) : silent_longest(nullptr);
                silent = !bounded;
            }
            if (old == nullptr) {
                ++(at_bound ? refused_bound_ : refused_full_);
                return false;
            }
            // One that has sent something meanwhile, or left, is looked at
            // again; each turn of this loop takes one client out of the
            // choice.
            if (!may_give_way(*old)) {
                reap();
                continue;
            }
            if (!silent) {
                ++gave_way_unasked_;
            } else {
                client_lines_scope lines(old->address_);
                log_infof(at_bound ? "Client on port %u silent for %d s gives way to a newcomer from its address"
                                   : "Client on port %u silent for %d s gives way to a waiting one",
                          static_cast<unsigned>(cfg_.port), cfg_.replace_idle_ms / 1000);
            }
            drop(*old, tcp_close_t::replaced);
            reap();
            return true;
        }
    }

    // One line a second at most for the connections refused meanwhile.
    void report_refused(int64_t now) {
        if ((refused_bound_ == 0 && refused_full_ == 0 && gave_way_unasked_ == 0) ||
            now - refused_reported_ms_ < kRefusedReportMs)
            return;
        const unsigned port = cfg_.port;
        if (refused_bound_ > 0)
            log_infof("Port %u refused %u connections from addresses that already hold %d", port, refused_bound_,
                      cfg_.max_per_address);
        if (refused_full_ > 0) log_infof("Port %u full: refused %u connections", port, refused_full_);
        if (gave_way_unasked_ > 0)
            log_infof("Port %u: %u connections that sent no request within %d s gave way to newcomers", port,
                      gave_way_unasked_, cfg_.unasked_ms / 1000);
        refused_bound_ = refused_full_ = gave_way_unasked_ = 0;
        refused_reported_ms_ = now;
    }

    void drop(tcp_client_t& c, tcp_close_t why) {
        if (c.fd_ < 0) return;
        if (h_.on_close) {
            client_lines_scope lines(c.address_);
            h_.on_close(c, why);
        }
        // What the client sent and was not taken (refused, or bytes not
        // handled, buffered or still on its socket) ends with a reset: the
        // orderly close tells a client that closed its side that every
        // request it sent was taken.
        if (c.refused_ || holds_more_than_blanks(c.input) || has_unread(c.fd_))
            reset_socket(c.fd_);
        else
            close_socket(c.fd_);
        c.fd_ = -1;
        if (c.asked_) log_peer_in_use(c.address_, false);
    }

    void reap() {
        for (const auto& c : clients_)
            if (c->fd_ < 0) freed_ += c->input.capacity() + c->output_.capacity();
        clients_.erase(std::remove_if(clients_.begin(), clients_.end(), [](const auto& c) { return c->fd_ < 0; }),
                       clients_.end());
    }

    // Freed memory stays with the allocator, in holes between what is still
    // in use, until it is handed back: once much was freed, its pages go
    // back to the system (once a second at most), so a port that serves
    // nobody holds no memory of the large requests it took.
    void give_back_memory(int64_t now) {
        if (freed_ < kGiveBackBytes || now - gave_back_ms_ < kGiveBackMs) return;
#ifdef __GLIBC__
        malloc_trim(0);
#endif
        freed_ = 0;
        gave_back_ms_ = now;
    }

    const tcp_port_config_t& cfg_;
    const tcp_port_handlers_t& h_;
    std::vector<std::unique_ptr<tcp_client_t>> clients_;
    uint64_t next_id_ = 0;
    uint32_t refused_bound_ = 0;   // beyond the bound of their address
    uint32_t refused_full_ = 0;    // on a full port with no place to make
    uint32_t gave_way_unasked_ = 0;   // clients that never asked, closed for a newcomer
    int64_t refused_reported_ms_ = 0;
    size_t freed_ = 0;              // bytes of buffers freed since memory was last given back
    int64_t gave_back_ms_ = 0;
};

namespace {
thread_local tcp_server_loop* current_loop = nullptr;
}

int tcp_server_run(const tcp_port_config_t& cfg, const tcp_port_handlers_t& handlers, const std::atomic<int>& stop) {
    tcp_server_loop loop(cfg, handlers);
    tcp_server_loop* outer = current_loop;
    current_loop = &loop;
    int rc = loop.run(stop);
    current_loop = outer;
    return rc;
}

void tcp_for_each_client(const std::function<void(tcp_client_t&)>& fn) {
    if (current_loop) current_loop->for_each(fn);
}

bool tcp_ignore_input(tcp_client_t& c) {
    c.input.clear();
    return false;
}

bool tcp_send_all(int fd, const char* data, size_t len) {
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

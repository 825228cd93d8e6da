// A TCP port served by one thread: one listening socket, one poll loop, a
// buffer per client and a deadline on every request and every reply, so no
// client, however slow, silent or unwilling to read, holds up another.
//
// Use:
//     tcp_port_config_t cfg;
//     cfg.port = 55553;
//     cfg.bind_ok_log = "Success on binding to ... port %d";   // %d: the port
//     cfg.bind_error_log = "ERROR on binding to ... port %d";
//     tcp_port_handlers_t h;
//     h.on_input = [](tcp_client_t& c) { /* take one request off c.input, c.queue(reply) */ return taken; };
//     tcp_server_run(cfg, h, stop_flag);   // returns once stop_flag is set
//
// The loop (all callbacks run on the calling thread, never two at once):
//  - The listening socket is on every IPv4 address, SO_REUSEADDR, with a
//    backlog of cfg.max_clients, at least 5 (so a burst of connections to
//    a port that serves many waits there rather than being dropped), and
//    cfg.send_buffer as SO_SNDBUF when set (accepted sockets inherit it).
//    A failed bind is logged with cfg.bind_error_log (a socket that
//    cannot be created with cfg.socket_error_log) and retried every
//    cfg.bind_retry_ms (a new socket each time); on_bound runs once bound.
//  - Every log line of the port's thread from the bind on is one a network
//    client can cause, and falls under the log's budget (core/debug.h).
//  - The stop flag is seen within 200 ms in every state.
//  - Every client socket is non-blocking. Received bytes are appended to
//    tcp_client_t::input; then on_input is called while it returns true,
//    one call per client per turn, so a client that sends much takes its
//    turn with the others. on_input takes what it handles off the front of
//    input and leaves a request that is not whole yet.
//  - queue() appends reply bytes; they are sent with MSG_NOSIGNAL as the
//    client takes them. While a client has unsent bytes its input is not
//    handled (and no more is read), so it holds at most its last replies.
//    An input buffer that has emptied gives its memory back when it held
//    more than one receive; a reply buffer keeps up to cfg.kept_reply (the
//    largest ordinary reply) for the next reply and gives back more. So a
//    client costs what it has pending now, at most cfg.max_input and one
//    receive of input and its last replies, and at most one receive and
//    cfg.kept_reply once they are done; a client that polls the same
//    replies allocates nothing for them. Once buffers of 1 MB in all were
//    freed (emptied, or their client gone), the freed memory is returned to
//    the system, once a second at most: a port that served large requests
//    holds no memory of them, and ordinary replies never wait for that.
//  - Deadlines, from the loop's own clock: bytes of a request that is not
//    whole cfg.request_ms after its first byte drop the client; queued
//    bytes that the client has not taken whole cfg.reply_ms after they were
//    queued drop the client (the drop is logged with cfg.send_error_log
//    when set, else with a line naming the port); input beyond
//    cfg.max_input bytes without a whole request drops the client.
//  - Activity: a client has asked once it has sent a whole request (one
//    that on_input took without took_no_request); bytes alone are no
//    request. It is silent from its last whole request on (a new
//    connection counts from its connect). An address that holds a
//    connection which has asked keeps a share of the log's budget while it
//    does (core/debug.h).
//  - cfg.max_clients bounds the clients served at once, and
//    cfg.max_per_address (when > 0) the clients of one IPv4 address. With
//    a bound per address, every connection waiting in the backlog is taken
//    off it at once and placed there or closed: it has a place when its
//    address holds fewer than its bound and the port is not full; else a
//    client gives way to it, as follows:
//      - its address holds its bound: of that address's clients, one that
//        has not asked within cfg.unasked_ms of connecting (the newest of
//        them), else the one silent longest when silent for
//        cfg.replace_idle_ms (a client restarted while its old connections
//        still stand);
//      - the port is full: a client of any address that has not asked
//        within cfg.unasked_ms of connecting (the newest of them);
//      - else nobody, and the newcomer is closed as soon as it is accepted,
//        with a reset: it never sees the orderly close that a client which
//        was served gets once it has closed its side, so a client can tell
//        a request refused from one that was taken.
//    So a client that has asked never gives way to a newcomer of another
//    address, and a full port takes no client that asked. Nor does a client
//    give way while a reply of it waits or bytes of it have arrived that
//    are not handled yet: what it asked is answered first, and it is no
//    longer a client that has not asked, or silent.
//    Without a bound per address, a newcomer to a full port waits in the
//    backlog until a client leaves or has been silent for
//    cfg.replace_idle_ms (the one silent longest then gives way): with
//    replace_idle_ms 0 no client gives way, and max_clients 1 is then "the
//    first client keeps the port until it leaves, the next waits".
//    Newcomers closed, and clients that gave way without having asked, are
//    counted and summarised in the log once a second.
//  - Every accepted socket has TCP keepalive: a peer that vanished (its
//    host gone, or a link down for good) is found out and its connection
//    closed about two minutes after it was last heard from.
//  - on_tick runs at least every cfg.tick_ms (periodic output: use
//    for_each_client / queue).
//  - A client that closes its side still has every whole request it sent
//    handled and its replies sent before its socket is closed.
//  - A connection ends with a reset instead of the orderly close, whatever
//    ends it, when something it sent was not taken: on_input called
//    refuse() for it, or bytes of it were never handled (an unfinished
//    request in its buffer, or bytes still on its socket, such as those of
//    a client that is not read while its reply waits, at the stop). So a
//    client that closes its side after its requests sees the orderly close
//    only when every one of them was taken; one that keeps its connection
//    open sees nothing of it.
//  - Each socket is closed exactly once, by the loop; on_close runs just
//    before, with the reason.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

enum class tcp_close_t {
    peer_closed,     // the client closed its side (a zero-byte receive)
    failed,          // a receive or send error
    request_late,    // a request not whole within its deadline, or too long
    reply_late,      // queued bytes not taken within their deadline
    replaced,        // closed for a waiting client
    by_handler,      // the handler asked for it (close_after_send)
    stopped,         // the port stops
};

class tcp_client_t {
public:
    // Bytes received and not yet taken by the handler.
    std::string input;

    int fd() const { return fd_; }
    // A number unique to this connection while the process runs.
    uint64_t id() const { return id_; }
    // Appends bytes to send; they go out as the client takes them.
    void queue(std::string_view bytes);
    // Unsent bytes.
    size_t queued() const { return output_.size() - sent_; }
    // Closes the connection once its queued bytes are sent.
    void close_after_send() { closing_ = true; }
    // Called by on_input when what it took does not count as the client's
    // activity (bytes that make no request).
    void took_no_request() { no_request_ = true; }
    // Called by on_input when a request it took, or a part of one, was not
    // taken (refused or dropped): the connection ends with a reset.
    void refuse() { refused_ = true; }
    // Called by on_input once it holds a whole request, before it handles
    // it: the client has asked from here on, so the lines that handling the
    // request logs already fall under its address's share (a handler that
    // does not call it has the client marked once on_input returns).
    void asks();

private:
    friend class tcp_server_loop;
    int fd_ = -1;
    uint64_t id_ = 0;
    std::string output_;
    size_t sent_ = 0;
    bool closing_ = false;
    bool more_input_ = false;    // on_input asked to be called again
    bool no_request_ = false;    // what on_input took last is no activity
    bool eof_ = false;           // the client closed its side: finish its input, then close
    bool asked_ = false;         // it has sent a whole request
    bool refused_ = false;       // something it sent was not taken
    size_t kept_reply_ = 0;      // the port's kept_reply
    uint32_t address_ = 0;          // the client's IPv4 address, network order
    int64_t connected_ms_ = 0;
    int64_t last_request_ms_ = 0;   // last whole request taken (or the connection)
    int64_t input_since_ms_ = -1;   // first byte of the request not yet whole
    int64_t output_since_ms_ = -1;  // when the unsent bytes began to wait
};

struct tcp_port_config_t {
    uint16_t port = 0;              // 0: any free port (tests; on_bound tells which)
    const char* bind_ok_log = nullptr;      // log format with one %d, the port
    const char* bind_error_log = nullptr;   // log format with one %d, the port
    const char* accept_error_log = nullptr; // log line of a failed accept
    const char* send_error_log = nullptr;   // log line when a client does not take its reply
    const char* socket_error_log = nullptr; // log line when no socket can be created
    int send_buffer = 0;            // SO_SNDBUF of the listening socket, 0: the system's
    int bind_retry_ms = 10000;
    int max_clients = 16;
    int max_per_address = 0;
    int replace_idle_ms = 0;
    int unasked_ms = 0;             // 0: a client that has not asked never gives way for that
    int request_ms = 10000;
    int reply_ms = 5000;
    size_t max_input = 65536;
    size_t kept_reply = 4096;       // reply buffer kept between replies
    int tick_ms = 200;
};

struct tcp_port_handlers_t {
    // Once, right after the bind (the listening socket).
    std::function<void(int listen_fd)> on_bound;
    std::function<void(tcp_client_t&)> on_connect;
    // Takes at most one request off c.input; returns true when it took one
    // (it is called again on the client's next turn; this counts as the
    // client's activity unless it called took_no_request), false when input
    // holds no whole request.
    std::function<bool(tcp_client_t&)> on_input;
    std::function<void(tcp_client_t&, tcp_close_t)> on_close;
    std::function<void()> on_tick;
};

// Serves the port until stop is set; returns 0 after closing every socket,
// or -1 when stopped before the bind succeeded.
int tcp_server_run(const tcp_port_config_t& cfg, const tcp_port_handlers_t& handlers, const std::atomic<int>& stop);

// Calls fn for every connected client of the port whose loop runs on the
// calling thread (from inside a callback only).
void tcp_for_each_client(const std::function<void(tcp_client_t&)>& fn);

// An on_input for a port that only sends: whatever the client types is
// dropped unread.
bool tcp_ignore_input(tcp_client_t& c);

// Sends every byte of a blocking socket, without a broken-pipe signal;
// false when the peer went away or the socket's send time-out passed.
bool tcp_send_all(int fd, const char* data, size_t len);

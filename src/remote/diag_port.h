// The listening and sending steps the four diagnostic TCP ports share: a
// socket on every IPv4 address with SO_REUSEADDR and backlog 5, a failed
// bind retried every 10 s, accepts that see the port's stop flag within
// about 100 ms, sends that give up on a client that takes no bytes for 5 s,
// and a client socket that only its port thread closes (once).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

// The port's name in its log lines: "ERROR opening <open_name> socket",
// "ERROR on binding to <name> socket, port %d", "Success on binding to
// <name> socket, port %d", "ERROR on accept <name> socket".
struct diag_port_texts_t {
    const char* open_name;
    const char* name;
};

// Binds; on failure logs, waits 10 s (leaving early at stop) and tries
// again. Returns the listening socket, or -1 once stop is set.
int diag_port_bind(uint16_t port, const diag_port_texts_t& texts, const std::atomic<int>& stop);
// Waits for one client; returns its socket (with a 5 s send time-out), or
// -1 once stop is set. A failed accept is logged and followed by a 100 ms
// pause; with once_on_error it returns -2 instead of trying again.
int diag_port_accept(int listen_fd, const diag_port_texts_t& texts, const std::atomic<int>& stop,
                     bool once_on_error = false);
// Sends every byte (MSG_NOSIGNAL); false when the client is gone or took
// nothing for the send time-out.
bool diag_send_all(int fd, const void* data, size_t len);
// True when the peer has closed or reset the connection; input waiting is
// read and dropped.
bool diag_peer_gone(int fd);
// Bytes sent to the client that it has not taken yet (0 when unknown).
int diag_unsent_bytes(int fd);
// Sleeps ms milliseconds in 100 ms steps; false when stop was set.
bool diag_sleep(long ms, const std::atomic<int>& stop);

// A client socket shared between its port thread and the shutdown: the
// shutdown may only shut the connection down (which wakes a blocked send);
// the port thread alone closes it.
class diag_client_t {
public:
    void set(int fd);
    void close_fd();        // port thread
    void shut_down();       // shutdown: no close, so no descriptor is reused under the thread
    int fd() const { return fd_; }
private:
    std::mutex mutex_;
    int fd_ = -1;
};

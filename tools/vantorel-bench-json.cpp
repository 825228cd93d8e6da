// Benchmark of the JSON get port of a running daemon.
//
//   vantorel-bench-json [-h HOST] [-n ROUND_TRIPS]
//   vantorel-bench-json [-h HOST] -p SECONDS
//
// 1. Round trips of a typical 10-key read request on one connection, one
//    request in flight: requests per second, 50th and 99th percentile and
//    the worst round trip. Beside it, in the same run, the floor: a minimal
//    poll server on this machine's loopback that answers with the daemon's
//    reply as a fixed text (benchmarks/floor_server.h). The two are asked
//    in turns, rounds of 1,000 round trips each, and the ratios of their
//    percentiles are printed.
// 2. The largest reply: a request of every key the daemon's table knows
//    (each index of every stem): its size in bytes and its round trip.
// With -p, instead, for SECONDS: a user interface that polls the settings
// tables (SGET and SGUT) every 100 ms on one connection, and on another the
// 10-key request every millisecond, which a pause of the port delays: each
// one's round trips, 50th, 99th and 99.9th percentile and the worst.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <jansson.h>

#include "../benchmarks/floor_server.h"
#include "remote/lib_functions.h"

namespace {

using clock_type = std::chrono::steady_clock;

int connect_get_port(const char* host, const char* port = "55553") {
    struct addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(host, port, &hints, &res) != 0 || res == nullptr) return -1;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int ok = connect(fd, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    if (ok != 0) {
        close(fd);
        return -1;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// Sends the request and reads its reply up to the NUL; the reply's size, or -1.
long round_trip(int fd, const std::string& request, std::vector<char>& buf) {
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return -1;
    long total = 0;
    for (;;) {
        struct pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return -1;
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) return -1;
        total += n;
        if (buf[static_cast<size_t>(n) - 1] == '\0') return total;
    }
}

std::string request_of(const std::vector<std::string>& keys) {
    json_t* req = json_object();
    json_t* arr = json_array();
    for (const auto& k : keys) json_array_append_new(arr, json_string(k.c_str()));
    json_object_set_new(req, "requestProps", arr);
    json_object_set_new(req, "requestId", json_string("bench"));
    char* t = json_dumps(req, 0);
    std::string s = t;
    free(t);
    json_decref(req);
    return s;
}

double us(clock_type::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double pct(const std::vector<double>& sorted, double p) {
    return sorted[static_cast<size_t>(p * static_cast<double>(sorted.size() - 1))];
}

// The keys of a user interface's main screen.
const std::vector<std::string> kTypicalKeys = {"GLAT", "GLON", "GSPD", "GFIX", "RLA0", "RRA0", "RCCO", "SNCH", "GTIM", "GDAT"};

// Round trips of one request on a connection of its own, one every period
// until end: their times in µs, sorted (empty when one failed), and the
// reply's size.
std::vector<double> paced(const char* host, const std::string& request, clock_type::duration period,
                          clock_type::time_point end, long* reply) {
    std::vector<double> times;
    const int fd = connect_get_port(host);
    if (fd < 0) return times;
    std::vector<char> buf(1 << 20);
    for (auto next = clock_type::now(); next < end; next += period) {
        std::this_thread::sleep_until(next);
        const auto t0 = clock_type::now();
        *reply = round_trip(fd, request, buf);
        if (*reply < 0) {
            times.clear();
            break;
        }
        times.push_back(us(clock_type::now() - t0));
    }
    close(fd);
    std::sort(times.begin(), times.end());
    return times;
}

void print_paced(const char* what, const std::vector<double>& t, long reply) {
    printf("%s (reply %ld bytes): %zu round trips, p50 %.3f ms, p99 %.3f ms, p99.9 %.3f ms, max %.3f ms\n", what,
           reply - 1, t.size(), pct(t, 0.5) / 1000.0, pct(t, 0.99) / 1000.0, pct(t, 0.999) / 1000.0, t.back() / 1000.0);
}

// A user interface that polls the settings tables every 100 ms, and beside
// it, on a connection of its own, the main screen's keys every millisecond:
// a pause of the port shows in the main screen's round trips.
int poll_tables(const char* host, double seconds) {
    const auto end = clock_type::now() + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
    long tables_reply = 0, keys_reply = 0;
    std::vector<double> tables;
    std::thread ui([&] { tables = paced(host, request_of({"SGET", "SGUT"}), std::chrono::milliseconds(100), end, &tables_reply); });
    const std::vector<double> keys = paced(host, request_of(kTypicalKeys), std::chrono::milliseconds(1), end, &keys_reply);
    ui.join();
    if (tables.empty() || keys.empty()) {
        fprintf(stderr, "vantorel-bench-json: a round trip failed\n");
        return 1;
    }
    print_paced("settings tables every 100 ms", tables, tables_reply);
    print_paced("beside them, 10 keys every 1 ms", keys, keys_reply);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* host = "127.0.0.1";
    long rounds = 20000;
    double poll_seconds = 0;
    int opt;
    while ((opt = getopt(argc, argv, "h:n:p:")) != -1) {
        if (opt == 'h') host = optarg;
        else if (opt == 'n') rounds = std::max(100L, strtol(optarg, nullptr, 10));
        else if (opt == 'p') poll_seconds = strtod(optarg, nullptr);
        else {
            fprintf(stderr, "usage: vantorel-bench-json [-h HOST] [-n ROUND_TRIPS | -p SECONDS]\n");
            return 2;
        }
    }
    int fd = connect_get_port(host);
    if (fd < 0) {
        fprintf(stderr, "vantorel-bench-json: no daemon on %s:55553\n", host);
        return 1;
    }
    if (poll_seconds > 0) {
        close(fd);
        return poll_tables(host, poll_seconds);
    }
    std::vector<char> buf(1 << 20);

    std::string request = request_of(kTypicalKeys);
    long reply_bytes = round_trip(fd, request, buf);
    if (reply_bytes <= 0) {
        fprintf(stderr, "vantorel-bench-json: no reply\n");
        return 1;
    }
    floors::MinimalServer floor_server(std::string(buf.data(), static_cast<size_t>(reply_bytes) - 1));
    const int floor_fd = floor_server.port() > 0 ? connect_get_port("127.0.0.1", std::to_string(floor_server.port()).c_str()) : -1;
    if (floor_fd < 0 || round_trip(floor_fd, request, buf) != reply_bytes) {
        fprintf(stderr, "vantorel-bench-json: the floor server does not answer\n");
        return 1;
    }
    std::vector<double> times, floor_times;
    times.reserve(static_cast<size_t>(rounds));
    floor_times.reserve(static_cast<size_t>(rounds));
    double seconds = 0;
    for (long done = 0; done < rounds;) {
        const long n = std::min(1000L, rounds - done);
        auto start = clock_type::now();
        for (long i = 0; i < n; ++i) {
            auto t0 = clock_type::now();
            if (round_trip(fd, request, buf) < 0) {
                fprintf(stderr, "vantorel-bench-json: round trip %ld failed\n", done + i);
                return 1;
            }
            times.push_back(us(clock_type::now() - t0));
        }
        seconds += std::chrono::duration<double>(clock_type::now() - start).count();
        for (long i = 0; i < n; ++i) {
            auto t0 = clock_type::now();
            if (round_trip(floor_fd, request, buf) < 0) return 1;
            floor_times.push_back(us(clock_type::now() - t0));
        }
        done += n;
    }
    close(floor_fd);
    std::sort(times.begin(), times.end());
    std::sort(floor_times.begin(), floor_times.end());
    printf("10-key request (%zu bytes, reply %ld bytes): %ld round trips, %.0f per second, "
           "p50 %.1f us, p99 %.1f us, max %.1f us\n",
           request.size(), reply_bytes - 1, rounds, static_cast<double>(rounds) / seconds, pct(times, 0.5), pct(times, 0.99),
           times.back());
    printf("floor (minimal poll server, fixed reply): p50 %.1f us, p99 %.1f us; ratio p50 %.2f, p99 %.2f\n",
           pct(floor_times, 0.5), pct(floor_times, 0.99), pct(times, 0.5) / pct(floor_times, 0.5),
           pct(times, 0.99) / pct(floor_times, 0.99));

    std::vector<std::string> all;
    for (const get_key_t& e : get_key_table()) {
        if (e.match != key_match_t::stem) {
            all.emplace_back(e.key);
            continue;
        }
        for (int i = 0; i < e.index_count && i < 10; ++i) all.push_back(std::string(e.key) + static_cast<char>('0' + i));
    }
    std::string everything = request_of(all);
    long largest = 0;
    std::vector<double> big;
    for (int i = 0; i < 200; ++i) {
        auto t0 = clock_type::now();
        largest = round_trip(fd, everything, buf);
        if (largest < 0) return 1;
        big.push_back(us(clock_type::now() - t0));
    }
    std::sort(big.begin(), big.end());
    printf("all %zu keys (request %zu bytes): reply %ld bytes, round trip p50 %.3f ms, max %.3f ms\n", all.size(),
           everything.size(), largest - 1, big[big.size() / 2] / 1000.0, big.back() / 1000.0);
    close(fd);
    return 0;
}

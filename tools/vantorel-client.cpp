// A small client of the daemon's JSON ports and plot stream.
//
//   vantorel-client [-h HOST] [-i ID] get KEY...       read keys, print the reply
//   vantorel-client [-h HOST] set KEY=VALUE...         write keys (no reply)
//   vantorel-client [-h HOST] raw TEXT                 send TEXT to the get port, print the reply
//   vantorel-client [-h HOST] [-n COUNT] [-t SECONDS] watch
//                                                      receive plot records, one line each
//   vantorel-client [-h HOST] console [LINE...]        the debug console: "KEY?" reads, "KEY value"
//                                                      writes; without LINEs, one line per line of
//                                                      standard input
//   vantorel-client [-h HOST] [-t SECONDS] status      the status page as it comes, for SECONDS
//   vantorel-client [-h HOST] [-t SECONDS] debug       the debug output as it comes, for SECONDS
//
// A VALUE that reads as JSON is sent as such (2, 1.5, "text"); anything else
// is sent as a string. Replies are printed as the JSON text received, one a
// line. Exit status: 0 on success, 1 when the daemon did not answer in time,
// 2 on a usage error.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include <jansson.h>

#include "remote/tcp_server.h"

namespace {

constexpr int kTimeoutMs = 3000;

int usage() {
    fprintf(stderr,
            "usage: vantorel-client [-h HOST] [-i ID] get KEY...\n"
            "       vantorel-client [-h HOST] set KEY=VALUE...\n"
            "       vantorel-client [-h HOST] raw TEXT\n"
            "       vantorel-client [-h HOST] [-n COUNT] [-t SECONDS] watch\n"
            "       vantorel-client [-h HOST] console [LINE...]\n"
            "       vantorel-client [-h HOST] [-t SECONDS] status|debug\n");
    return 2;
}

bool resolve(const char* host, int port, int type, struct sockaddr_in* out) {
    struct addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = type;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(host, std::to_string(port).c_str(), &hints, &res) != 0 || res == nullptr) return false;
    memcpy(out, res->ai_addr, sizeof *out);
    freeaddrinfo(res);
    return true;
}

int connect_to(const char* host, int port) {
    struct sockaddr_in addr;
    if (!resolve(host, port, SOCK_STREAM, &addr)) {
        fprintf(stderr, "vantorel-client: cannot resolve %s\n", host);
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        fprintf(stderr, "vantorel-client: cannot connect to %s:%d: %s\n", host, port, strerror(errno));
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

bool send_text(int fd, const std::string& text) { return tcp_send_all(fd, text.data(), text.size()); }

// Reads one reply: the bytes up to its NUL.
bool read_reply(int fd, std::string* reply) {
    reply->clear();
    for (;;) {
        struct pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kTimeoutMs) <= 0) return false;
        char c;
        ssize_t n = recv(fd, &c, 1, 0);
        if (n <= 0) return false;
        if (c == '\0') return true;
        reply->push_back(c);
    }
}

int ask(const char* host, const std::string& request) {
    int fd = connect_to(host, 55553);
    if (fd < 0) return 1;
    std::string reply;
    bool ok = send_text(fd, request) && read_reply(fd, &reply);
    close(fd);
    if (!ok) {
        fprintf(stderr, "vantorel-client: no reply\n");
        return 1;
    }
    printf("%s\n", reply.c_str());
    return 0;
}

int do_get(const char* host, const char* id, char** keys, int count) {
    json_t* req = json_object();
    json_t* props = json_array();
    for (int i = 0; i < count; ++i) json_array_append_new(props, json_string(keys[i]));
    json_object_set_new(req, "requestProps", props);
    if (id) json_object_set_new(req, "requestId", json_string(id));
    char* text = json_dumps(req, 0);
    int rc = ask(host, text);
    free(text);
    json_decref(req);
    return rc;
}

int do_set(const char* host, char** pairs, int count) {
    json_t* values = json_object();
    for (int i = 0; i < count; ++i) {
        const char* eq = strchr(pairs[i], '=');
        if (eq == nullptr || eq == pairs[i]) {
            json_decref(values);
            return usage();
        }
        std::string key(pairs[i], static_cast<size_t>(eq - pairs[i]));
        json_t* v = json_loads(eq + 1, JSON_DECODE_ANY, nullptr);
        json_object_set_new(values, key.c_str(), v ? v : json_string(eq + 1));
    }
    json_t* req = json_object();
    json_object_set_new(req, "setProps", values);
    char* text = json_dumps(req, 0);
    int fd = connect_to(host, 55552);
    bool ok = fd >= 0 && send_text(fd, text);
    if (fd >= 0) close(fd);
    free(text);
    json_decref(req);
    return ok ? 0 : 1;
}

double now_s() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

int do_watch(const char* host, long count, double seconds) {
    struct sockaddr_in addr;
    if (!resolve(host, 55554, SOCK_DGRAM, &addr)) return 1;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0 || sendto(fd, "x", 1, 0, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 1) {
        fprintf(stderr, "vantorel-client: cannot reach the plot stream\n");
        return 1;
    }
    double end = now_s() + seconds;
    std::vector<unsigned char> buf(65536);
    long got = 0;
    while (count <= 0 || got < count) {
        int left = static_cast<int>((end - now_s()) * 1000);
        if (left <= 0) break;
        struct pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) break;
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) break;
        ++got;
        printf("{\"record\": %ld, \"bytes\": %zd}\n", got, n);
        fflush(stdout);
    }
    close(fd);
    return got > 0 && (count <= 0 || got >= count) ? 0 : 1;
}

// One console line: a read ("...?") waits for its reply, printed without
// its "\n\r"; a write has none, and the console takes one line per read, so
// the next line waits a little.
bool console_line(int fd, const std::string& line) {
    if (!send_text(fd, line + "\r\n")) return false;
    if (line.empty() || line.back() != '?') {
        usleep(150000);
        return true;
    }
    std::string reply;
    const double end = now_s() + kTimeoutMs / 1000.0;
    while (reply.size() < 2 || reply.compare(reply.size() - 2, 2, "\n\r") != 0) {
        int left = static_cast<int>((end - now_s()) * 1000);
        struct pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) {
            fprintf(stderr, "vantorel-client: no reply to %s\n", line.c_str());
            return false;
        }
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        reply.append(buf, static_cast<size_t>(n));
    }
    printf("%s\n", reply.substr(0, reply.size() - 2).c_str());
    fflush(stdout);
    return true;
}

int do_console(const char* host, char** lines, int count) {
    int fd = connect_to(host, 55555);
    if (fd < 0) return 1;
    bool ok = true;
    if (count > 0) {
        for (int i = 0; i < count && ok; ++i) ok = console_line(fd, lines[i]);
    } else {
        char buf[1024];
        while (ok && fgets(buf, sizeof buf, stdin)) {
            std::string line(buf);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            ok = console_line(fd, line);
        }
    }
    close(fd);
    return ok ? 0 : 1;
}

// Prints what a text port sends for a time.
int do_view(const char* host, int port, double seconds) {
    int fd = connect_to(host, port);
    if (fd < 0) return 1;
    const double end = now_s() + seconds;
    long total = 0;
    for (;;) {
        int left = static_cast<int>((end - now_s()) * 1000);
        struct pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) break;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        fwrite(buf, 1, static_cast<size_t>(n), stdout);
        fflush(stdout);
        total += n;
    }
    close(fd);
    return total > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* host = "127.0.0.1";
    const char* id = nullptr;
    long count = 0;
    double seconds = 10;
    int opt;
    while ((opt = getopt(argc, argv, "+h:i:n:t:")) != -1) {
        switch (opt) {
        case 'h': host = optarg; break;
        case 'i': id = optarg; break;
        case 'n': count = strtol(optarg, nullptr, 10); break;
        case 't': seconds = strtod(optarg, nullptr); break;
        default: return usage();
        }
    }
    if (optind >= argc) return usage();
    std::string cmd = argv[optind];
    char** rest = argv + optind + 1;
    int nrest = argc - optind - 1;
    if (cmd == "get" && nrest > 0) return do_get(host, id, rest, nrest);
    if (cmd == "set" && nrest > 0) return do_set(host, rest, nrest);
    if (cmd == "raw" && nrest == 1) return ask(host, rest[0]);
    if (cmd == "watch" && nrest == 0) return do_watch(host, count, seconds);
    if (cmd == "console") return do_console(host, rest, nrest);
    if (cmd == "status" && nrest == 0) return do_view(host, 44444, seconds);
    if (cmd == "debug" && nrest == 0) return do_view(host, 44449, seconds);
    return usage();
}

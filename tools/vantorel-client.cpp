// A small client of the daemon's JSON ports and plot stream.
//
//   vantorel-client [-h HOST] [-i ID] get KEY...       read keys, print the reply
//   vantorel-client [-h HOST] [-f] set KEY=VALUE...    write keys (no reply)
//   vantorel-client [-h HOST] raw TEXT                 send TEXT to the get port, print the reply
//   vantorel-client [-h HOST] [-n COUNT] [-t SECONDS] watch
//                                                      receive plot records, one line of values each
//   vantorel-client [-h HOST] console [LINE...]        the debug console: "KEY?" reads, "KEY value"
//                                                      writes; without LINEs, one line per line of
//                                                      standard input
//   vantorel-client [-h HOST] [-t SECONDS] status      the status page as it comes, for SECONDS
//   vantorel-client [-h HOST] [-t SECONDS] debug       the debug output as it comes, for SECONDS
//   vantorel-client --help                             this usage
//
// A VALUE that reads as JSON is sent as such (2, 1.5, "text"); anything else
// is sent as a string. The daemon takes a value of the wrong kind as 0, 0.0
// or no text, so `set` sends nothing when a key that takes a number is given
// text, unless -f forces it. Replies are printed as the JSON text received,
// one a line. A write has no reply, yet the client learns whether the daemon
// took it: `set` closes its sending side and waits for the daemon's orderly
// close, which comes only once every whole request has been handled (a
// connection the daemon refuses is reset); `console` follows each write by
// a read on the same connection, answered only once the write is taken.
// Exit status: 0 on success, 1 when the daemon could not be reached, did not
// answer in time or did not take a write, 2 on a usage error or a refused
// value.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include <jansson.h>

#include "measurement/retro_statistics.h"
#include "remote/lib_functions.h"
#include "remote/tcp_server.h"

namespace {

constexpr int kTimeoutMs = 3000;
// A key every daemon answers.
constexpr const char* kCheckKey = "SNCH";
// The longest request the JSON ports take.
constexpr size_t kMaxRequestBytes = 65536;

constexpr const char* kUsage =
    "usage: vantorel-client [-h HOST] [-i ID] get KEY...\n"
    "       vantorel-client [-h HOST] [-f] set KEY=VALUE...\n"
    "       vantorel-client [-h HOST] raw TEXT\n"
    "       vantorel-client [-h HOST] [-n COUNT] [-t SECONDS] watch\n"
    "       vantorel-client [-h HOST] console [LINE...]\n"
    "       vantorel-client [-h HOST] [-t SECONDS] status|debug\n"
    "       vantorel-client --help\n"
    "\n"
    "  get      read keys on the get port (TCP 55553) and print the reply\n"
    "  set      write KEY=VALUE pairs on the set port (TCP 55552); a VALUE that\n"
    "           reads as JSON is sent as such, anything else as a string\n"
    "  raw      send TEXT to the get port and print the reply\n"
    "  watch    receive plot records (UDP 55554): one line of values each\n"
    "  console  lines for the debug console (TCP 55555): KEY? reads, KEY VALUE writes\n"
    "  status   the status page (TCP 44444); debug: the debug output (TCP 44449)\n"
    "\n"
    "  -h HOST     the daemon's host (127.0.0.1)\n"
    "  -i ID       a request id for get\n"
    "  -f          set: send a value even where the key takes a number and the\n"
    "              value reads as text (the daemon takes it as 0)\n"
    "  -n COUNT    watch: stop after COUNT records\n"
    "  -t SECONDS  watch, status, debug: stop after SECONDS (10)\n"
    "\n"
    "Exit status: 0 done, 1 the daemon not reached, no answer in time or a\n"
    "write not taken, 2 a usage error or a value not sent.\n";

int usage() {
    fputs(kUsage, stderr);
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

void unreachable(const char* host, int port, const char* reason) {
    fprintf(stderr, "vantorel-client: cannot reach the daemon at %s:%d: %s\n", host, port, reason);
}

// A socket connected to the daemon's port (TCP, or UDP for the plot stream);
// -1, said on standard error, when that fails.
int connect_to(const char* host, int port, int type = SOCK_STREAM) {
    struct sockaddr_in addr;
    if (!resolve(host, port, type, &addr)) {
        unreachable(host, port, "unknown host");
        return -1;
    }
    int fd = socket(AF_INET, type, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        unreachable(host, port, strerror(errno));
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

// Sends a request that has no reply, then closes the sending side and
// waits for the daemon's close: an orderly one comes only once the daemon
// has handled every whole request of the connection, while one it refused
// is reset. Null when the request was taken, else what happened instead.
const char* send_until_taken(int fd, const std::string& text) {
    if (!send_text(fd, text) || shutdown(fd, SHUT_WR) != 0)
        return errno == ENOTCONN ? "the connection was closed" : strerror(errno);
    for (;;) {
        struct pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, kTimeoutMs);
        if (r == 0) return "no close from the daemon in time";
        if (r < 0 && errno == EINTR) continue;
        char buf[256];
        const ssize_t n = r < 0 ? -1 : recv(fd, buf, sizeof buf, 0);
        if (n == 0) return nullptr;
        if (n < 0 && errno != EINTR) return strerror(errno);
    }
}

int ask(const char* host, const std::string& request) {
    int fd = connect_to(host, 55553);
    if (fd < 0) return 1;
    std::string reply;
    bool ok = send_text(fd, request) && read_reply(fd, &reply);
    close(fd);
    if (!ok) {
        fprintf(stderr, "vantorel-client: no reply from the daemon at %s:55553 within %d s\n", host,
                kTimeoutMs / 1000);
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

// The daemon's set keys that take a text or any value; every other key of
// its set table takes a number and reads text given for it as 0 or 0.0.
constexpr const char* kNotNumberKeys[] = {"SYSN", "SLAN", "SFWU", "GSFN", "GRST", "RTHR", "ACL",
                                          "RDSC", "RDSF", "SDUD", "SKIL", "VIDS", "VIDD"};

bool takes_number(const std::string& key) {
    const auto begins = [&key](const char* k) { return key.rfind(k, 0) == 0; };
    for (const char* k : kNotNumberKeys)
        if (begins(k)) return false;
    for (const set_key_t& k : set_key_table())
        if (begins(k.key)) return true;
    return false;
}

int do_set(const char* host, bool force, char** pairs, int count) {
    json_t* values = json_object();
    bool refused = false;
    for (int i = 0; i < count; ++i) {
        const char* eq = strchr(pairs[i], '=');
        if (eq == nullptr || eq == pairs[i]) {
            json_decref(values);
            return usage();
        }
        std::string key(pairs[i], static_cast<size_t>(eq - pairs[i]));
        json_t* v = json_loads(eq + 1, JSON_DECODE_ANY, nullptr);
        if (v == nullptr) v = json_string(eq + 1);
        if (takes_number(key) && !json_is_number(v)) {
            fprintf(stderr, "vantorel-client: %s takes a number, and %s reads as %s: the daemon would take it as 0%s\n",
                    key.c_str(), eq + 1, json_is_string(v) ? "text" : "no number", force ? "" : " (not sent; -f sends it)");
            refused = refused || !force;
        }
        json_object_set_new(values, key.c_str(), v);
    }
    if (refused) {
        json_decref(values);
        return 2;
    }
    json_t* req = json_object();
    json_object_set_new(req, "setProps", values);
    char* dumped = json_dumps(req, 0);
    const std::string text = dumped;
    free(dumped);
    json_decref(req);
    if (text.size() > kMaxRequestBytes) {
        fprintf(stderr, "vantorel-client: the request is %zu bytes, more than the %zu the daemon takes (not sent)\n",
                text.size(), kMaxRequestBytes);
        return 2;
    }
    int fd = connect_to(host, 55552);
    if (fd < 0) return 1;
    const char* lost = send_until_taken(fd, text);
    close(fd);
    if (lost) {
        fprintf(stderr, "vantorel-client: the daemon at %s:55552 did not take the write: %s\n", host, lost);
        return 1;
    }
    return 0;
}

double now_s() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One plot record as a line of the values a user reads from it: the plot
// channel (from its line colour), then per stripe its retro value, its edges
// in the window (0..255), the colour of its threshold class and its CIE 1931
// chromaticity, and the highest of the window's samples.
std::string plot_line(long number, const unsigned char* data, size_t size) {
    char line[512];
    if (size != sizeof(plot_packet_t)) {
        snprintf(line, sizeof line, "%ld: %zu bytes, not a plot record", number, size);
        return line;
    }
    plot_packet_t p;
    memcpy(&p, data, sizeof p);
    const char* channel = p.line_color[0] == 255 ? "0" : p.line_color[1] == 255 ? "1" : p.line_color[2] == 255 ? "2" : "?";
    float peak = p.samples[0];
    for (float v : p.samples) peak = v > peak ? v : peak;
    std::string out;
    snprintf(line, sizeof line, "%ld: channel %s", number, channel);
    out = line;
    static const char* const side[2] = {"left", "right"};
    for (int j = 0; j < 2; ++j) {
        const stripe_plot_t& s = p.stripes[j];
        snprintf(line, sizeof line, " | %s %.1f at %.1f..%.1f colour %.0f,%.0f,%.0f CIE %.3f,%.3f", side[j],
                 static_cast<double>(s.y_left), static_cast<double>(s.x_left), static_cast<double>(s.x_right),
                 static_cast<double>(s.red), static_cast<double>(s.green), static_cast<double>(s.blue),
                 static_cast<double>(p.cie[2 * j]), static_cast<double>(p.cie[2 * j + 1]));
        out += line;
    }
    snprintf(line, sizeof line, " | peak sample %.1f", static_cast<double>(peak));
    return out + line;
}

int do_watch(const char* host, long count, double seconds) {
    int fd = connect_to(host, 55554, SOCK_DGRAM);
    if (fd < 0) return 1;
    if (send(fd, "x", 1, 0) != 1) {
        unreachable(host, 55554, strerror(errno));
        close(fd);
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
        if (n < 0) {
            // A closed port on the daemon's host answers the subscription with a refusal.
            unreachable(host, 55554, strerror(errno));
            close(fd);
            return 1;
        }
        ++got;
        printf("%s\n", plot_line(got, buf.data(), static_cast<size_t>(n)).c_str());
        fflush(stdout);
    }
    close(fd);
    if (got == 0) fprintf(stderr, "vantorel-client: no plot record from %s:55554 within %g s\n", host, seconds);
    return got > 0 && (count <= 0 || got >= count) ? 0 : 1;
}

// The reply to a read line, without its "\n\r"; false when none came in time.
bool console_reply(int fd, std::string* out) {
    std::string reply;
    const double end = now_s() + kTimeoutMs / 1000.0;
    while (reply.size() < 2 || reply.compare(reply.size() - 2, 2, "\n\r") != 0) {
        int left = static_cast<int>((end - now_s()) * 1000);
        struct pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) return false;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        reply.append(buf, static_cast<size_t>(n));
    }
    *out = reply.substr(0, reply.size() - 2);
    return true;
}

// Whether a reply's responseProps name the key.
bool reply_names(const std::string& reply, const std::string& key) {
    json_t* r = json_loads(reply.c_str(), 0, nullptr);
    const bool named = json_object_get(json_object_get(r, "responseProps"), key.c_str()) != nullptr;
    json_decref(r);
    return named;
}

// One console line: a read ("...?") waits for its reply, printed. A write
// ("KEY value") has none: a read of kCheckKey follows it on the connection,
// and the console answers that only once it has taken the write as a line
// of its own (it takes one line per read, so the read waits a little; a
// read run together with the write would name another key).
bool console_line(int fd, const std::string& line) {
    if (!send_text(fd, line + "\r\n")) {
        fprintf(stderr, "vantorel-client: the console closed the connection: %s not sent\n", line.c_str());
        return false;
    }
    std::string reply;
    if (!line.empty() && line.back() == '?') {
        if (!console_reply(fd, &reply)) {
            fprintf(stderr, "vantorel-client: no reply to %s\n", line.c_str());
            return false;
        }
        printf("%s\n", reply.c_str());
        fflush(stdout);
        return true;
    }
    usleep(150000);
    if (line.size() <= 5 || line[4] != ' ') return true;   // no write
    if (!send_text(fd, std::string(kCheckKey) + "?\r\n") || !console_reply(fd, &reply) ||
        !reply_names(reply, kCheckKey)) {
        fprintf(stderr, "vantorel-client: the console did not take %s\n", line.c_str());
        return false;
    }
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
    bool force = false;
    long count = 0;
    double seconds = 10;
    static const struct option kLong[] = {{"help", no_argument, nullptr, 'H'}, {nullptr, 0, nullptr, 0}};
    int opt;
    while ((opt = getopt_long(argc, argv, "+fh:i:n:t:", kLong, nullptr)) != -1) {
        switch (opt) {
        case 'H': fputs(kUsage, stdout); return 0;
        case 'f': force = true; break;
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
    if (cmd == "set" && nrest > 0) return do_set(host, force, rest, nrest);
    if (cmd == "raw" && nrest == 1) return ask(host, rest[0]);
    if (cmd == "watch" && nrest == 0) return do_watch(host, count, seconds);
    if (cmd == "console") return do_console(host, rest, nrest);
    if (cmd == "status" && nrest == 0) return do_view(host, 44444, seconds);
    if (cmd == "debug" && nrest == 0) return do_view(host, 44449, seconds);
    return usage();
}

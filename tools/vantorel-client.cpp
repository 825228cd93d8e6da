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
// `set` takes the keys of the daemon's write table only, and sends nothing
// it cannot send as asked: an unknown key, a text that is not UTF-8, or text
// for a key that takes a number (the daemon would take it as 0; -f sends it
// all the same). A key that takes text is sent VALUE as its text (a VALUE in
// JSON quotes as the JSON text); any other key VALUE as JSON when it reads
// as JSON, else as text. A write has no reply, yet the client learns what
// became of it: `set` closes its sending side and waits for the daemon's
// close, an orderly one when every member was taken (applied, or held
// behind an action) and a reset when anything was refused or dropped;
// `console` reads each key it wrote back on the console and compares, and
// at the end closes its side and waits for the console's close the same
// way. Replies are printed as the JSON text received, one a line.
//
// Exit status: 0 done (a write taken), 1 not taken (the daemon refused it,
// the connection was lost, a key reads back another value) or the daemon
// not reached or not answering a read, 2 a usage error or nothing sent (the
// client refused it), 3 not known (no answer within the time the daemon
// may take for a write, or a key that a running action reads still reads
// its old value).
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <span>
#include <string>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include <jansson.h>

#include "measurement/retro_statistics.h"
#include "remote/lib_functions.h"

namespace {

// A read is answered within this, or not at all.
constexpr int kReplyMs = 3000;
// What became of a write is awaited this long: twice the daemon's bound for
// a request to arrive whole (5 s), so that the daemon has handled it, or
// dropped it, by then. The console answers as late, after a client that
// holds it has given way (5 s without a line).
constexpr int kWriteAnswerMs = 10000;
// A console's changes are read again this long while they read another
// value (an owner applies some a moment later).
constexpr int kSettleMs = 2000;
// The console takes one line per read: a line follows the one before after
// this pause.
constexpr int kConsoleLinePauseUs = 150000;
// The longest request the JSON ports take.
constexpr size_t kMaxRequestBytes = 65536;

// The exit statuses.
constexpr int kDone = 0;
constexpr int kNotTaken = 1;
constexpr int kNotSent = 2;
constexpr int kNotKnown = 3;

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
    "  set      write KEY=VALUE pairs on the set port (TCP 55552); a key that\n"
    "           takes text is sent VALUE as text, any other VALUE as JSON when it\n"
    "           reads as JSON; the daemon's close says whether it took the write\n"
    "  raw      send TEXT to the get port and print the reply\n"
    "  watch    receive plot records (UDP 55554): one line of values each\n"
    "  console  lines for the debug console (TCP 55555): KEY? reads, KEY VALUE\n"
    "           writes (VALUE as JSON), and each key written is read back\n"
    "  status   the status page (TCP 44444); debug: the debug output (TCP 44449)\n"
    "\n"
    "  -h HOST     the daemon's host (127.0.0.1)\n"
    "  -i ID       a request id for get\n"
    "  -f          set: send a value even where the key takes a number and the\n"
    "              value reads as text (the daemon takes it as 0)\n"
    "  -n COUNT    watch: stop after COUNT records\n"
    "  -t SECONDS  watch, status, debug: stop after SECONDS (10)\n"
    "\n"
    "Exit status: 0 done (a write taken); 1 not taken (the daemon refused the\n"
    "write, the connection was lost, or a key written reads back another\n"
    "value), or the daemon not reached or no reply to a read; 2 a usage error\n"
    "or nothing sent (an unknown key, a text that is not UTF-8, text for a\n"
    "number); 3 not known: no answer to a write within 10 s, or a key written\n"
    "that a running action reads still reads its old value.\n";

int usage() {
    fputs(kUsage, stderr);
    return kNotSent;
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

double now_s() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// What came of waiting for the daemon: the bytes or the close awaited, its
// orderly close, a reset (the daemon refused what was sent, or a place for
// the connection), another failure of the connection (errno kept), or
// nothing in time.
enum class heard_t { answer, closed, reset, lost, late };

// The error of the last connection lost.
int lost_error = 0;

heard_t failure_of(int err) {
    lost_error = err;
    return err == ECONNRESET ? heard_t::reset : heard_t::lost;
}

// Sends every byte before the deadline (now_s() time).
heard_t send_by(int fd, const std::string& text, double deadline) {
    size_t done = 0;
    while (done < text.size()) {
        const int left = static_cast<int>((deadline - now_s()) * 1000);
        struct pollfd p{fd, POLLOUT, 0};
        if (left <= 0) return heard_t::late;
        if (poll(&p, 1, left) <= 0) continue;
        const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) done += static_cast<size_t>(n);
        else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return failure_of(errno);
    }
    return heard_t::answer;
}

// Receives until `whole(bytes)` holds (answer), the daemon closes (closed)
// or resets, or the deadline passes.
heard_t receive_by(int fd, std::string* bytes, const std::function<bool(const std::string&)>& whole, double deadline) {
    for (;;) {
        if (whole(*bytes)) return heard_t::answer;
        const int left = static_cast<int>((deadline - now_s()) * 1000);
        struct pollfd p{fd, POLLIN, 0};
        if (left <= 0) return heard_t::late;
        if (poll(&p, 1, left) <= 0) continue;
        char buf[65536];
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return heard_t::closed;
        if (n > 0) bytes->append(buf, static_cast<size_t>(n));
        else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return failure_of(errno);
    }
}

// Closes the sending side and waits for the daemon's close: orderly
// (closed) once it has taken every request of the connection, a reset when
// it did not.
heard_t close_and_wait(int fd, double deadline) {
    if (shutdown(fd, SHUT_WR) != 0) {
        // A reset that came before the shutdown leaves the socket
        // unconnected, with the reset as its pending error.
        int err = errno;
        if (err == ENOTCONN) {
            int pending = 0;
            socklen_t len = sizeof pending;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) == 0 && pending != 0) err = pending;
        }
        return failure_of(err);
    }
    std::string ignored;
    return receive_by(fd, &ignored, [](const std::string&) { return false; }, deadline);
}

// Says on standard error why a read got no reply.
void no_reply(const char* host, int port, heard_t heard) {
    const std::string where = std::string(host) + ":" + std::to_string(port);
    if (heard == heard_t::reset)
        fprintf(stderr, "vantorel-client: the daemon at %s reset the connection (its log says why)\n", where.c_str());
    else if (heard == heard_t::closed)
        fprintf(stderr, "vantorel-client: the daemon at %s closed the connection without a reply\n", where.c_str());
    else if (heard == heard_t::lost)
        fprintf(stderr, "vantorel-client: the connection to the daemon at %s was lost: %s\n", where.c_str(),
                strerror(lost_error));
    else
        fprintf(stderr, "vantorel-client: no reply from the daemon at %s within %d s\n", where.c_str(),
                kReplyMs / 1000);
}

int ask(const char* host, const std::string& request) {
    int fd = connect_to(host, 55553);
    if (fd < 0) return kNotTaken;
    const double deadline = now_s() + kReplyMs / 1000.0;
    std::string reply;
    heard_t heard = send_by(fd, request, deadline);
    if (heard == heard_t::answer)
        heard = receive_by(fd, &reply, [](const std::string& b) { return b.find('\0') != std::string::npos; }, deadline);
    close(fd);
    if (heard != heard_t::answer) {
        no_reply(host, 55553, heard);
        return kNotTaken;
    }
    printf("%s\n", reply.substr(0, reply.find('\0')).c_str());
    return kDone;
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

// Keys of the daemon's write table that take text, and those that take any
// value (a command); every other key takes a number and reads text given
// for it as 0 or 0.0.
constexpr const char* kTextKeys[] = {"SYSN", "SLAN", "SFWU", "GSFN", "RTHR", "ACL", "RDSC", "RDSF", "SDUD", "SKIL"};
constexpr const char* kAnyValueKeys[] = {"GRST", "VIDS", "VIDD"};

bool listed(const char* name, std::span<const char* const> list) {
    for (const char* k : list)
        if (strcmp(k, name) == 0) return true;
    return false;
}

// The write table's entry for a key, as the daemon finds it; null when the
// daemon has none (nor the index of a stem).
const set_key_t* write_entry(const std::string& key) {
    int index = 0;
    const set_key_t* e = find_key(set_key_table(), key.c_str(), &index);
    if (e && e->match == key_match_t::stem && (index < 0 || index >= e->index_count)) return nullptr;
    return e;
}

// The JSON value a KEY=VALUE argument sends; null when the text is not
// UTF-8.
json_t* value_of(const set_key_t& entry, const char* text) {
    json_t* v = json_loads(text, JSON_DECODE_ANY, nullptr);
    if (v != nullptr && (json_is_string(v) || !listed(entry.key, kTextKeys))) return v;
    json_decref(v);
    return json_string(text);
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
        const std::string key(pairs[i], static_cast<size_t>(eq - pairs[i]));
        const set_key_t* entry = write_entry(key);
        if (entry == nullptr) {
            fprintf(stderr, "vantorel-client: %s is no key the daemon writes (nothing sent)\n", key.c_str());
            refused = true;
            continue;
        }
        json_t* v = value_of(*entry, eq + 1);
        if (v == nullptr) {
            fprintf(stderr, "vantorel-client: the value of %s is not a UTF-8 text (nothing sent)\n", key.c_str());
            refused = true;
            continue;
        }
        const bool takes_number = !listed(entry->key, kTextKeys) && !listed(entry->key, kAnyValueKeys);
        if (takes_number && !json_is_number(v)) {
            fprintf(stderr, "vantorel-client: %s takes a number, and %s reads as %s: the daemon would take it as 0%s\n",
                    key.c_str(), eq + 1, json_is_string(v) ? "text" : "no number", force ? "" : " (not sent; -f sends it)");
            refused = refused || !force;
        }
        json_object_set_new(values, key.c_str(), v);
    }
    if (refused) {
        json_decref(values);
        return kNotSent;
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
        return kNotSent;
    }
    int fd = connect_to(host, 55552);
    if (fd < 0) return kNotTaken;
    const double deadline = now_s() + kWriteAnswerMs / 1000.0;
    heard_t heard = send_by(fd, text, deadline);
    if (heard == heard_t::answer) heard = close_and_wait(fd, deadline);
    close(fd);
    switch (heard) {
    case heard_t::closed: return kDone;
    case heard_t::reset:
        fprintf(stderr, "vantorel-client: the daemon at %s:55552 refused the write (its log says why)\n", host);
        return kNotTaken;
    case heard_t::lost:
        fprintf(stderr, "vantorel-client: the connection to the daemon at %s:55552 was lost: %s; the write was not taken\n",
                host, strerror(lost_error));
        return kNotTaken;
    default:
        fprintf(stderr, "vantorel-client: no answer from the daemon at %s:55552 within %d s: whether it took the write "
                "is not known\n", host, kWriteAnswerMs / 1000);
        return kNotKnown;
    }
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
    if (fd < 0) return kNotTaken;
    if (send(fd, "x", 1, 0) != 1) {
        unreachable(host, 55554, strerror(errno));
        close(fd);
        return kNotTaken;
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
            return kNotTaken;
        }
        ++got;
        printf("%s\n", plot_line(got, buf.data(), static_cast<size_t>(n)).c_str());
        fflush(stdout);
    }
    close(fd);
    if (got == 0) fprintf(stderr, "vantorel-client: no plot record from %s:55554 within %g s\n", host, seconds);
    return got > 0 && (count <= 0 || got >= count) ? kDone : kNotTaken;
}

// Keys whose read does not give back what was written: the language read
// is the one in use (a written one is asked for), the recording state read
// is the state reached, a threshold key reads every threshold, a label
// reads with its blanks as '_' and cut to 20 characters, the record
// interval reads as a text with its unit. Keys that ask for an action
// (those its owner orders itself) read what the action has done so far.
constexpr const char* kNoReadBack[] = {"SLAN", "RCCO", "RTHR", "ACL", "RDSI"};

// A value as the console's reply writes it ("nothing" for none).
std::string json_text(const json_t* value) {
    char* t = value ? json_dumps(value, JSON_ENCODE_ANY | JSON_REAL_PRECISION(7)) : nullptr;
    const std::string text = t ? t : "nothing";
    free(t);
    return text;
}

bool reads_back(const set_key_t& entry, const std::string& key) {
    int index = 0;
    return entry.owns == 0 && !listed(entry.key, kNoReadBack) &&
           find_key(get_key_table(), key.c_str(), &index) != nullptr;
}

// Whether the value read is the one written: numbers compared as numbers
// (reals as the reply writes them, 7 significant digits; integers as
// 32-bit words, as the daemon keeps them), anything else as JSON.
bool same_value(const json_t* read, const json_t* written) {
    if (json_is_integer(read) && json_is_integer(written))
        return static_cast<uint32_t>(json_integer_value(read)) == static_cast<uint32_t>(json_integer_value(written));
    if (json_is_number(read) && json_is_number(written)) {
        const double a = json_number_value(read), b = json_number_value(written);
        return std::fabs(a - b) <= 1e-6 * std::max(std::fabs(a), std::fabs(b));
    }
    return read != nullptr && json_equal(read, written);
}

// One session on the debug console.
struct console_t {
    int fd;
    const char* host;
    bool wrote = false;   // a write line was sent
    bool may_wait = false;   // a key written reads otherwise, and a running action may hold its write

    // Sends a line; for a read ("...?") its reply, without its "\n\r".
    heard_t line(const std::string& text, std::string* reply) {
        const double deadline = now_s() + kWriteAnswerMs / 1000.0;
        heard_t heard = send_by(fd, text + "\r\n", deadline);
        if (heard != heard_t::answer || reply == nullptr) return heard;
        reply->clear();
        heard = receive_by(fd, reply, [](const std::string& b) { return b.ends_with("\n\r"); }, deadline);
        if (heard == heard_t::answer) reply->resize(reply->size() - 2);
        return heard;
    }

    // The member `key` of the console's reply to "key?" (a new reference,
    // null when there is none), or the reason it did not come.
    heard_t read_key(const std::string& key, json_t** value) {
        std::string reply;
        const heard_t heard = line(key + "?", &reply);
        json_t* r = json_loads(reply.c_str(), 0, nullptr);
        *value = json_incref(json_object_get(json_object_get(r, "responseProps"), key.c_str()));
        json_decref(r);
        return heard;
    }

    // The exit status of a line not answered.
    int unanswered(const std::string& text, heard_t heard) {
        if (heard == heard_t::late && wrote) {
            fprintf(stderr, "vantorel-client: no answer from the console at %s:55555 within %d s: whether it took "
                    "%s is not known\n", host, kWriteAnswerMs / 1000, text.c_str());
            return kNotKnown;
        }
        if (heard == heard_t::late)
            fprintf(stderr, "vantorel-client: no reply from the console at %s:55555 within %d s\n", host,
                    kWriteAnswerMs / 1000);
        else no_reply(host, 55555, heard);
        return kNotTaken;
    }

    // One line as typed: a read prints its reply; a write ("KEY value") is
    // read back and compared; the console ignores any other line (but an
    // empty one, or the terminal's key that repeats the last line). The
    // exit status of the line.
    int run(const std::string& text) {
        const bool is_read = !text.empty() && text.back() == '?';
        const bool is_write = !is_read && text.size() > 5 && text[4] == ' ';
        if (!is_read && !is_write && !text.empty() && text[0] != '\x1b') {
            fprintf(stderr, "vantorel-client: the console would ignore %s: a read is KEY?, a write a key of four "
                    "characters, a blank and the value (not sent)\n", text.c_str());
            return kNotSent;
        }
        wrote = wrote || is_write;
        std::string reply;
        const heard_t heard = line(text, is_read ? &reply : nullptr);
        if (heard != heard_t::answer) return unanswered(text, heard);
        if (is_read) {
            printf("%s\n", reply.c_str());
            fflush(stdout);
        }
        // The console takes one line per read: the next goes a moment later.
        usleep(kConsoleLinePauseUs);
        if (!is_write) return kDone;
        const std::string key = text.substr(0, 4), value_text = text.substr(5);
        const set_key_t* entry = write_entry(key);
        if (entry == nullptr) {
            fprintf(stderr, "vantorel-client: the console dropped %s: %s is no key the daemon writes\n", text.c_str(),
                    key.c_str());
            return kNotTaken;
        }
        json_t* written = json_loads(value_text.c_str(), JSON_DECODE_ANY, nullptr);
        if (written == nullptr) {
            fprintf(stderr, "vantorel-client: the console refused %s: %s is not one JSON value\n", text.c_str(),
                    value_text.c_str());
            return kNotTaken;
        }
        int status = kDone;
        if (reads_back(*entry, key)) status = compare(*entry, text, written);
        json_decref(written);
        return status;
    }

    // Reads the key of a write line back until it reads as written, for a
    // moment.
    int compare(const set_key_t& entry, const std::string& text, const json_t* written) {
        const std::string key = text.substr(0, 4);
        const double settled = now_s() + kSettleMs / 1000.0;
        json_t* read = nullptr;
        for (;;) {
            const heard_t heard = read_key(key, &read);
            if (heard != heard_t::answer) {
                json_decref(read);
                return unanswered(text, heard);
            }
            usleep(kConsoleLinePauseUs);
            if (same_value(read, written)) {
                json_decref(read);
                return kDone;
            }
            if (now_s() >= settled) break;
            json_decref(read);
        }
        // A member held behind a running action applies when it ends: the
        // console's close tells whether it was taken.
        const bool waits = entry.reads != 0;
        fprintf(stderr, "vantorel-client: %s reads %s, not %s%s\n", key.c_str(), json_text(read).c_str(),
                json_text(written).c_str(),
                waits ? ": the daemon holds another value, or the write waits for a running action" : "");
        json_decref(read);
        may_wait = may_wait || waits;
        return waits ? kDone : kNotTaken;
    }

    // Closes the sending side: the console's orderly close says that every
    // write of the session was taken (a write that may wait for an action
    // is then not known to read as written), a reset that one was not.
    int finish() {
        const heard_t heard = close_and_wait(fd, now_s() + kWriteAnswerMs / 1000.0);
        if (heard == heard_t::closed || (heard == heard_t::late && !wrote)) return may_wait ? kNotKnown : kDone;
        if (heard == heard_t::reset && wrote) {
            fprintf(stderr, "vantorel-client: the console at %s:55555 refused a write (its log says why)\n", host);
            return kNotTaken;
        }
        return unanswered("the writes", heard);
    }
};

int do_console(const char* host, char** lines, int count) {
    console_t console{connect_to(host, 55555), host};
    if (console.fd < 0) return kNotTaken;
    int status = kDone;
    if (count > 0) {
        for (int i = 0; i < count && status == kDone; ++i) status = console.run(lines[i]);
    } else {
        char buf[1024];
        while (status == kDone && fgets(buf, sizeof buf, stdin)) {
            std::string line(buf);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            status = console.run(line);
        }
    }
    if (status == kDone) status = console.finish();
    close(console.fd);
    return status;
}

// Prints what a text port sends for a time.
int do_view(const char* host, int port, double seconds) {
    int fd = connect_to(host, port);
    if (fd < 0) return kNotTaken;
    const double end = now_s() + seconds;
    size_t total = 0;
    heard_t heard = heard_t::answer;
    while (heard == heard_t::answer) {
        std::string bytes;
        heard = receive_by(fd, &bytes, [](const std::string& b) { return !b.empty(); }, end);
        fwrite(bytes.data(), 1, bytes.size(), stdout);
        fflush(stdout);
        total += bytes.size();
    }
    close(fd);
    if (total > 0) return kDone;
    if (heard == heard_t::late)
        fprintf(stderr, "vantorel-client: nothing from the daemon at %s:%d within %g s\n", host, port, seconds);
    else no_reply(host, port, heard);
    return kNotTaken;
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
        case 'H': fputs(kUsage, stdout); return kDone;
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

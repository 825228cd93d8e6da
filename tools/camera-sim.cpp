// camera-sim: a stand-in for the instrument's network camera. Listens on the
// loopback address of <root>/sim/camera_accounts.txt and answers the
// overlay, clock and wireless-parameter requests with Basic authentication
// checked against the accounts in that file (re-read for every request).
// Each request is one line of <root>/sim/camera.log:
//   METHOD PATH?QUERY ACCOUNT STATUS
// (account "-" when none was sent; the password is never written).
//
// Usage: camera-sim --root DIR [--status 401|500] [--hang] [--endless-headers]
//                   [--body-bytes N]
//   --status N         answers every request with N
//   --hang             accepts connections and never answers
//   --endless-headers  answers with a status line and then header lines
//                      without end (until the client goes, at most 10 s)
//   --body-bytes N     answers with a body of N bytes instead of "OK"
// While the sandbox's scene (sim/scene.txt) holds `camera gone` the camera is
// off the network: its port is closed (connections are refused) and open
// connections are dropped; `camera present` brings it back.
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "sim/scene.h"

namespace {

struct accounts {
    std::string address = "127.0.0.1:47880";
    std::string account, password, admin_account, admin_password;
};

// Each line is split at its first blank into a name and a value, so values may hold blanks. Lines
// without a blank and unknown names are skipped, and a later line with the same name wins. A
// missing file gives the defaults.
accounts read_accounts(const std::string& path) {
    accounts a;
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return a;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        size_t blank = l.find(' ');
        if (blank == std::string::npos) continue;
        std::string name = l.substr(0, blank), value = l.substr(blank + 1);
        if (name == "address") a.address = value;
        else if (name == "account") a.account = value;
        else if (name == "password") a.password = value;
        else if (name == "admin_account") a.admin_account = value;
        else if (name == "admin_password") a.admin_password = value;
    }
    fclose(f);
    return a;
}

// Each character adds 6 bits to val. bits counts how many bits are waiting beyond a full byte; it
// starts at -8, so the first byte comes out after two characters (12 bits), and four characters
// give three bytes. Only the low bits of val are read, so its unsigned wrap-around does no harm.
// Decoding stops at the first character outside the alphabet, such as '=' padding or a trailing
// space.
std::string base64_decode(const std::string& in) {
    static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned val = 0;
    int bits = -8;
    for (char c : in) {
        size_t p = chars.find(c);
        if (p == std::string::npos) break;
        val = (val << 6) | static_cast<unsigned>(p);
        bits += 6;
        if (bits >= 0) {
            out += static_cast<char>((val >> bits) & 0xFF);
            bits -= 8;
        }
    }
    return out;
}

// Set by SIGTERM or SIGINT. It is volatile sig_atomic_t so the main loop sees the change; the
// loop's waits of at most 200 ms bound how long stopping takes.
volatile sig_atomic_t stop = 0;
void on_signal(int) { stop = 1; }

// Reads one request head (up to the blank line) within 2 s.
std::string read_head(int fd) {
    std::string head;
    char buf[2048];
    // The loop stops at the blank line, after 16384 bytes, after 2 s with no data, or when the
    // peer closes. Bytes past the head may be included and are ignored.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
        struct pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
    }
    return head;
}

}  // namespace

int main(int argc, char** argv) {
    std::string root;
    int forced_status = 0;
    bool hang = false;
    bool endless_headers = false;
    long body_bytes = -1;
    const char* usage =
        "usage: camera-sim --root DIR [--status 401|500] [--hang] [--endless-headers] [--body-bytes N]\n";
    // An option whose value is missing because it came last, or any unknown word, prints the usage
    // and exits with 2. A non-numeric --status gives 0, which means no forced status.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--root" && i + 1 < argc) root = argv[++i];
        else if (a == "--status" && i + 1 < argc) forced_status = atoi(argv[++i]);
        else if (a == "--hang") hang = true;
        else if (a == "--endless-headers") endless_headers = true;
        else if (a == "--body-bytes" && i + 1 < argc) body_bytes = atol(argv[++i]);
        else {
            fputs(usage, stderr);
            return 2;
        }
    }
    // Bodies larger than 1 GiB (1 << 30 bytes) are refused.
    if (root.empty() || (body_bytes >= 0 && body_bytes > (1L << 30))) {
        fputs(usage, stderr);
        return 2;
    }
    const std::string accounts_path = root + "/sim/camera_accounts.txt";
    const std::string log_path = root + "/sim/camera.log";
    accounts acc = read_accounts(accounts_path);
    // The port is the text after the last colon. Without a colon, the whole address is the host
    // and port 80 is used.
    size_t colon = acc.address.rfind(':');
    std::string host = colon == std::string::npos ? acc.address : acc.address.substr(0, colon);
    int port = colon == std::string::npos ? 80 : atoi(acc.address.c_str() + colon + 1);

    // With SIGPIPE ignored, a write to a client that has gone returns an error instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // listen_socket fills in the host of addr on each call, so the port can be reopened when the
    // camera comes back. SO_REUSEADDR lets the bind succeed while old connections on the port are
    // still closing.
    auto listen_socket = [&]() {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    };
    int ls = listen_socket();
    if (ls < 0) {
        fprintf(stderr, "camera-sim: cannot listen on %s\n", acc.address.c_str());
        return 1;
    }
    printf("camera-sim listening on %s\n", acc.address.c_str());
    fflush(stdout);

    std::vector<int> held;   // connections left unanswered (--hang)
    sim_scene_follower scene_file(root);
    bool gone = false;
    // Each round first follows the scene. Going gone closes the held connections and the listening
    // socket, so new connections are refused. Coming back reopens the socket, retried every 100 ms
    // while the bind fails.
    while (!stop) {
        sim_scene_t scene;
        if (scene_file.poll(&scene)) gone = scene.camera_gone;
        if (gone && ls >= 0) {
            for (int fd : held) close(fd);
            held.clear();
            close(ls);
            ls = -1;
            printf("camera-sim gone\n");
            fflush(stdout);
        } else if (!gone && ls < 0) {
            ls = listen_socket();
            if (ls >= 0) {
                printf("camera-sim back on %s\n", acc.address.c_str());
                fflush(stdout);
            }
        }
        if (ls < 0) {
            usleep(100000);
            continue;
        }
        struct pollfd p{ls, POLLIN, 0};
        // The 200 ms wait keeps the loop checking the scene and the stop flag while no client
        // connects.
        if (poll(&p, 1, 200) <= 0) continue;
        int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // With --hang, the connection is kept and never read until the scene drops it or the
        // process ends.
        if (hang) {
            held.push_back(fd);
            continue;
        }
        std::string head = read_head(fd);
        size_t line_end = head.find("\r\n");
        // The target is the text between the first two blanks; with only one blank, it runs to the
        // end of the request line.
        std::string request_line = head.substr(0, line_end == std::string::npos ? head.size() : line_end);
        std::string method, target;
        size_t s1 = request_line.find(' ');
        if (s1 != std::string::npos) {
            method = request_line.substr(0, s1);
            size_t s2 = request_line.find(' ', s1 + 1);
            target = request_line.substr(s1 + 1, s2 == std::string::npos ? std::string::npos : s2 - s1 - 1);
        }
        std::string user, pass;
        bool credentials_sent = false;
        // Every header line is checked, and the header name is matched without regard to case, so
        // with several Authorization lines the last one wins. A decoded text without a colon
        // becomes the account with an empty password.
        for (size_t pos = 0; (pos = head.find("\r\n", pos)) != std::string::npos;) {
            pos += 2;
            if (strncasecmp(head.c_str() + pos, "Authorization: Basic ", 21) == 0) {
                size_t end = head.find("\r\n", pos);
                std::string decoded = base64_decode(head.substr(pos + 21, end - pos - 21));
                size_t c = decoded.find(':');
                user = decoded.substr(0, c);
                pass = c == std::string::npos ? "" : decoded.substr(c + 1);
                credentials_sent = true;
            }
        }
        // The accounts are re-read for each request, so a test may change them while the simulator
        // runs; the listening address stays as it was read at start.
        acc = read_accounts(accounts_path);
        std::string path = target.substr(0, target.find('?'));
        // Empty account names never match, so a file without an admin account answers 401 to
        // date.cgi and param.cgi. The overlay path accepts either account, and any other path gets
        // 404.
        bool admin_ok = !acc.admin_account.empty() && user == acc.admin_account && pass == acc.admin_password;
        bool operator_ok = !acc.account.empty() && user == acc.account && pass == acc.password;
        int status;
        if (path == "/axis-cgi/dynamicoverlay.cgi") status = operator_ok || admin_ok ? 200 : 401;
        else if (path == "/axis-cgi/date.cgi" || path == "/axis-cgi/admin/param.cgi") status = admin_ok ? 200 : 401;
        else status = 404;
        // The forced status replaces the routed one, and the log line records the forced value.
        if (forced_status) status = forced_status;
        if (FILE* log = fopen(log_path.c_str(), "a")) {
            fprintf(log, "%s %s %s %d\n", method.c_str(), target.c_str(), credentials_sent ? user.c_str() : "-",
                    status);
            fclose(log);
        }
        // Any status other than 200, 401 or 404, such as a forced 403, gets the text Internal
        // Server Error.
        const char* reason = status == 200 ? "OK" : status == 401 ? "Unauthorized" : status == 404 ? "Not Found"
                                                                                    : "Internal Server Error";
        // The padding is 600 lines of 109 bytes (11 + 96 + 2), 65400 bytes per round. The status
        // line is always 200. There are up to 1000 rounds, 10 ms apart, each waiting at most 1 s
        // for the client to take data, and the blank line that ends a head is never sent.
        if (endless_headers) {
            // A status line, then header lines until the client gives up.
            std::string padding;
            for (int i = 0; i < 600; ++i) padding += "X-Padding: " + std::string(96, 'x') + "\r\n";
            std::string chunk = "HTTP/1.1 200 OK\r\n";
            for (int round = 0; round < 1000 && !stop; ++round) {
                chunk += padding;
                struct pollfd w{fd, POLLOUT, 0};
                if (poll(&w, 1, 1000) <= 0 || write(fd, chunk.data(), chunk.size()) <= 0) break;
                chunk.clear();
                usleep(10000);
            }
            close(fd);
            continue;
        }
        // Replies other than 200 carry their reason as the body. --body-bytes replaces only the
        // 200 body, with N 'b' bytes, and Content-Length is taken from the body actually built.
        std::string body = status == 200 ? "OK\r\n" : std::string(reason) + "\r\n";
        if (body_bytes >= 0 && status == 200) body.assign(static_cast<size_t>(body_bytes), 'b');
        std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
        // The 401 reply names the Basic scheme so a client can retry with credentials.
        if (status == 401) reply += "WWW-Authenticate: Basic realm=\"camera\"\r\n";
        reply += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\nConnection: close\r\n\r\n" + body;
        (void)!write(fd, reply.data(), reply.size());
        close(fd);
    }
    // On a stop signal, held connections and the listening socket are closed before exiting with
    // 0.
    for (int fd : held) close(fd);
    if (ls >= 0) close(ls);
    return 0;
}

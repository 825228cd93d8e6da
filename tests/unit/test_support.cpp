/*
 * Implements the shared test helpers. Sandboxes are made with mkdtemp and laid out by an external
 * script. Those from make_sandbox are kept in a function-local static registry that deletes them
 * at process exit, and make_sandbox also points VANTOREL_ROOT and the host layer at the new one.
 * Around these sit file and string utilities, children launched with fork/execvp with their output
 * in a file, and a loopback TCP client that sends whole strings and reads NUL-terminated replies
 * under one deadline.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/host.h"

namespace test_support {

std::string create_sandbox_dir(const char* prefix) {
    std::string tmpl = std::string(prefix) + "XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // The directory is single-quoted so the shell passes it as one argument; make-sandbox's stdout
    // is discarded and only its exit status counts.
    std::string cmd = std::string(VANTOREL_SOURCE_DIR) + "/tools/make-sandbox '" + tmpl + "' >/dev/null";
    if (system(cmd.c_str()) != 0) throw std::runtime_error("make-sandbox failed");
    return tmpl;
}

void remove_sandbox(const std::string& dir) {
    std::string cmd = "rm -rf '" + dir + "'";
    // A failed removal is only reported, never thrown, so cleanup cannot abort a test.
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
}

namespace {

// The sandboxes this process made with make_sandbox(), removed when it ends
// (after main returns, or exit()) unless VANTOREL_KEEP_SANDBOX is set. The
// library's threads may still hold one as VANTOREL_ROOT until then.
struct SandboxRegistry {
    std::vector<std::string> dirs;
    ~SandboxRegistry() {
        // Any value, even empty, keeps every sandbox on disk.
        if (getenv("VANTOREL_KEEP_SANDBOX") != nullptr) return;
        for (const std::string& dir : dirs) {
            std::error_code ec;
            // The error_code overload is used so the destructor never throws during exit.
            std::filesystem::remove_all(dir, ec);
            if (ec) fprintf(stderr, "could not remove %s: %s\n", dir.c_str(), ec.message().c_str());
        }
    }
};

SandboxRegistry& sandboxes() {
    static SandboxRegistry registry;
    return registry;
}

}  // namespace

std::string make_sandbox() {
    std::string dir = create_sandbox_dir("/tmp/vantorel-unit-");
    // Registered before host_root_init, so the directory is still removed at exit when that call
    // fails and throws.
    sandboxes().dirs.push_back(dir);
    setenv("VANTOREL_ROOT", dir.c_str(), 1);
    if (host_root_init() != 0) throw std::runtime_error("host_root_init failed");
    return dir;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool contains(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

size_t count_of(const std::string& text, const std::string& what) {
    // An empty pattern would match at every position without advancing, so it counts as zero.
    if (what.empty()) return 0;
    size_t n = 0;
    // The search resumes after each match, so "aaaa" holds "aa" twice, not three times.
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
    return n;
}

std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> fields;
    size_t pos = 0;
    for (;;) {
        size_t next = line.find(sep, pos);
        // On the last field next is npos, so next - pos wraps and substr takes the rest; "a,,b"
        // gives "a", "", "b", and a trailing separator yields a final empty field.
        fields.push_back(line.substr(pos, next - pos));
        if (next == std::string::npos) return fields;
        pos = next + 1;
    }
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // getline drops each newline; "x\ny\n" gives two lines, while "x\ny" without the final newline
    // also gives two.
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

std::string tool_path(const char* name) {
    char self[PATH_MAX];
    // readlink does not NUL-terminate, so one byte is kept free; on failure the bare name is
    // returned and execvp later searches PATH.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return name;
    self[n] = '\0';
    std::string dir(self);
    return dir.substr(0, dir.rfind('/')) + "/" + name;
}

std::string run_output(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose waits for the command to end; its exit status is ignored.
    pclose(p);
    return out;
}

std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        // Skipping every name that starts with '.' drops "." and ".." as well as hidden files.
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

pid_t spawn(std::vector<std::string> args, const std::string& out, bool append) {
    pid_t pid = fork();
    if (pid == 0) {
        // Runs only in the child; if open fails, the inherited stdout and stderr stay.
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // _exit skips static destructors, so a failed exec does not make the child delete the
        // parent's registered sandboxes.
        _exit(127);
    }
    return pid;
}

pid_t start_receiver(const std::string& root, std::vector<std::string> args) {
    // The final command is [emulator words] ubx-sim --root <root> <args>.
    args.insert(args.begin(), {tool_path("ubx-sim"), "--root", root});
    const char* emulator = getenv("VANTOREL_TOOL_EMULATOR");
    if (emulator != nullptr && emulator[0] != '\0') {
        std::vector<std::string> words;
        std::istringstream in(emulator);
        // The variable is split on whitespace only; quotes are not honoured.
        for (std::string w; in >> w;) words.push_back(w);
        args.insert(args.begin(), words.begin(), words.end());
    }
    pid_t pid = spawn(std::move(args), root + "/sim/ubx-sim.out");
    const std::string link = root + "/dev/ttyO5";
    // 750 polls of 20 ms give the 15 s bound; the pid is returned even if the link never appears,
    // and lstat also counts a dangling link.
    for (int i = 0; i < 750; ++i) {
        struct stat st;
        if (lstat(link.c_str(), &st) == 0) break;
        usleep(20000);
    }
    return pid;
}

int connect_loopback(uint16_t port, int receive_buffer, const char* source) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Set before connect so the buffer size applies from the handshake on.
    if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (source != nullptr) {
        struct sockaddr_in from{};
        from.sin_family = AF_INET;
        // inet_pton returns 1 only for a valid dotted address; port 0 lets the kernel choose the
        // local port.
        if (inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            close(fd);
            return -1;
        }
    }
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

bool send_all(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        // A zero return or any error other than EINTR ends the send with false.
        if (n > 0) done += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR) continue;
        else return false;
    }
    return true;
}

std::string read_reply(int fd, std::chrono::milliseconds timeout) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The remaining time is recomputed for every byte, so the whole reply shares one timeout.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "";
        struct pollfd p{fd, POLLIN, 0};
        // A timeout or poll error discards any partial reply and returns "".
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
        char c;
        // Reading one byte at a time leaves anything after the NUL in the socket for the next
        // call.
        if (recv(fd, &c, 1, 0) != 1) return "";
        if (c == '\0') return out;
        out.push_back(c);
    }
}

}  // namespace test_support

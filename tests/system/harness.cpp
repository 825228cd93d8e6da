/*
 * Runs the daemon and its simulated peers inside a throwaway directory tree and talks to the
 * running daemon. Sandbox turns relative paths into paths under a temporary directory. Daemon
 * forks the program with VANTOREL_ROOT pointing at that tree, writes to its stdin and collects its
 * stdout through non-blocking pipes. Receiver and Peer start the simulator tools against the same
 * tree. Socket helpers send and read JSON properties on loopback ports 55552 and 55553 and take
 * datagrams on 55554. wait_until polls conditions, and start_mode0_drive chains all of these into
 * an ordered start-up whose first failing step is recorded.
 */
#include "harness.h"

#include "test_support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <fstream>
#include <jansson.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace harness {

// When the VANTOREL_BIN environment variable is set it takes priority over the binary in the build
// directory.
std::string daemon_binary() {
    const char* env = getenv("VANTOREL_BIN");
    return env ? env : std::string(VANTOREL_BINARY_DIR) + "/vantorel";
}

std::string source_dir() { return VANTOREL_SOURCE_DIR; }

Sandbox::Sandbox() : dir_(test_support::create_sandbox_dir("/tmp/vantorel-system-")) {}

// Setting VANTOREL_KEEP_SANDBOX leaves the tree for inspection. A path shorter than 20 characters
// is also left alone, so an empty or very short dir_ never reaches remove_sandbox.
Sandbox::~Sandbox() {
    if (getenv("VANTOREL_KEEP_SANDBOX") || dir_.size() < 20) return;
    test_support::remove_sandbox(dir_);
}

std::string Sandbox::read(const std::string& rel) const { return test_support::read_file(path(rel)); }

void Sandbox::write(const std::string& rel, const std::string& text) const {
    test_support::write_file(path(rel), text);
}

// lstat rather than stat, so a symbolic link whose target is gone still counts as existing.
bool Sandbox::exists(const std::string& rel) const {
    struct stat st;
    return lstat(path(rel).c_str(), &st) == 0;
}

void Sandbox::remove(const std::string& rel) const {
    // The path is passed to the shell in single quotes, and the command's exit status is ignored.
    std::string cmd = "rm -rf '" + path(rel) + "'";
    if (system(cmd.c_str()) != 0) {
    }
}

// The on-board temporary log comes first, followed by the log on the simulated USB stick.
std::string Sandbox::log() const { return read("home/debian/templogfile") + read("sim/usb/Vantorel_Log/logfile"); }

Daemon::Daemon(const Sandbox& box, std::vector<std::string> args, const std::string& path_prefix,
               std::vector<std::string> extra_env)
    : Daemon(daemon_binary(), false, box, std::move(args), path_prefix, std::move(extra_env)) {}

std::unique_ptr<Daemon> Daemon::start_program(const std::string& program, const Sandbox& box,
                                              std::vector<std::string> extra_env) {
    // Unlike the public constructor, this gives the program no arguments, leaves PATH unchanged
    // and puts the process in its own group, so the destructor can kill whatever the program
    // started.
    return std::unique_ptr<Daemon>(new Daemon(program, true, box, {}, "", std::move(extra_env)));
}

Daemon::Daemon(const std::string& program, bool own_group, const Sandbox& box, std::vector<std::string> args,
               const std::string& path_prefix, std::vector<std::string> extra_env)
    : own_group_(own_group) {
    int in_pipe[2];
    int out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // The child's environment is the test's own, minus VANTOREL_ROOT and, when a prefix is given,
    // minus PATH. Both are added again below: the root points at the sandbox and PATH has the
    // prefix first.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (strncmp(*e, "VANTOREL_ROOT=", 14) == 0) continue;
        if (!path_prefix.empty() && strncmp(*e, "PATH=", 5) == 0) continue;
        env.emplace_back(*e);
    }
    env.push_back("VANTOREL_ROOT=" + box.dir());
    if (!path_prefix.empty()) {
        const char* old = getenv("PATH");
        // A prefix "/s/sim/bin" with PATH "/usr/bin" gives "PATH=/s/sim/bin:/usr/bin". With no
        // PATH in the test's environment, it falls back to /usr/bin:/bin.
        env.push_back("PATH=" + path_prefix + ":" + (old ? old : "/usr/bin:/bin"));
    }
    // "NAME=value" replaces NAME; a bare "NAME" removes it.
    for (auto& e : extra_env) {
        // For "FOO=1" the name is "FOO", so every "FOO=..." entry is removed and "FOO=1" is added.
        // For a bare "FOO", find returns npos, substr keeps the whole string, and nothing is added
        // back.
        std::string name = e.substr(0, e.find('='));
        std::erase_if(env, [&](const std::string& x) { return x.compare(0, name.size() + 1, name + "=") == 0; });
        if (e.find('=') != std::string::npos) env.push_back(e);
    }
    const std::string& bin = program;
    args.insert(args.begin(), bin);
    std::vector<char*> argv;
    // argv and envp point into the strings held by args and env, so those vectors must not change
    // before execve runs in the child.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        // The pipes were made close-on-exec, so the original descriptors vanish at exec. The dup2
        // copies do not carry that flag, so they survive as the program's stdin and stdout.
        dup2(in_pipe[0], STDIN_FILENO);
        dup2(out_pipe[1], STDOUT_FILENO);
        sigset_t none;
        sigemptyset(&none);
        // The signal mask is inherited through fork and exec. Clearing it lets the program receive
        // signals that the test's thread has blocked.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (own_group) setpgid(0, 0);
        execve(bin.c_str(), argv.data(), envp.data());
        // 126 is used only when exec fails, and running() reports it as an ordinary exit status.
        _exit(126);
    }
    // Parent and child both set the group, so it exists before the destructor's kill(-pid_) can
    // run.
    if (own_group) setpgid(pid_, pid_);   // whichever of the two comes first
    close(in_pipe[0]);
    close(out_pipe[1]);
    stdin_fd_ = in_pipe[1];
    stdout_fd_ = out_pipe[0];
    // Non-blocking, so drain can read until the pipe is empty without hanging while the daemon is
    // still alive.
    fcntl(stdout_fd_, F_SETFL, O_NONBLOCK);
}

Daemon::~Daemon() {
    if (own_group_ && pid_ > 0) kill(-pid_, SIGKILL);   // what the program started, too
    // The group kill above does not reap the child. A child that running() has not yet collected
    // is killed and waited for here, so no zombie is left.
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (stdin_fd_ >= 0) close(stdin_fd_);
    if (stdout_fd_ >= 0) close(stdout_fd_);
}

void Daemon::write_stdin(const std::string& text) {
    if (stdin_fd_ < 0) return;
    ::signal(SIGPIPE, SIG_IGN);
    // SIGPIPE is ignored so that writing to a daemon that has already exited fails with an error
    // instead of ending the test process. The error is then discarded.
    if (::write(stdin_fd_, text.data(), text.size()) < 0) {
    }
}

void Daemon::close_stdin() {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    stdin_fd_ = -1;
}

void Daemon::signal(int sig) {
    // Once the child is reaped its pid may belong to another process, so no signal is sent after
    // that.
    if (!reaped_) kill(pid_, sig);
}

void Daemon::drain(int timeout_ms) {
    if (stdout_fd_ < 0) return;
    struct pollfd p{stdout_fd_, POLLIN, 0};
    // Waits at most timeout_ms for the first byte. It then reads until read returns 0 at end of
    // file, or -1 once the non-blocking pipe is empty.
    if (poll(&p, 1, timeout_ms) <= 0) return;
    char buf[4096];
    for (;;) {
        ssize_t n = read(stdout_fd_, buf, sizeof buf);
        if (n <= 0) break;
        out_.append(buf, static_cast<size_t>(n));
    }
}

bool Daemon::running() {
    if (reaped_) return false;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        // A normal exit gives its code; death by a signal gives 128 plus the signal number, so
        // SIGKILL shows as 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

int Daemon::wait_exit(std::chrono::milliseconds timeout) {
    // Returns -1 on timeout and leaves the daemon running. Meanwhile its output is drained every
    // 20 ms so that a full pipe cannot stall it.
    auto end = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= end) return -1;
        drain(20);
    }
    drain(0);
    return status_;
}

int Daemon::quit(std::chrono::milliseconds timeout) {
    write_stdin("quit\n");
    return wait_exit(timeout);
}

std::string Daemon::stdout_text() {
    drain(0);
    return out_;
}

// linked() only checks that dev/ttyO5 exists in the sandbox. The receiver process itself is
// started by test_support with the sandbox directory.
Receiver::Receiver(const Sandbox& box, std::vector<std::string> args) : link_(box.path("dev/ttyO5")) {
    pid_ = test_support::start_receiver(box.dir(), std::move(args));
}

Receiver::~Receiver() {
    if (pid_ > 0) {
        // SIGTERM is sent, and waitpid then blocks until the receiver has exited.
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

bool Receiver::linked() const {
    struct stat st;
    return lstat(link_.c_str(), &st) == 0;
}

std::string thread_names(pid_t pid) {
    std::string out;
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    // Each entry of /proc/<pid>/task is one thread, and its comm file holds the thread's name,
    // giving one name per line. Without an error code the iterator throws if the process is gone.
    for (const auto& entry : std::filesystem::directory_iterator(task)) {
        std::ifstream in(entry.path() / "comm");
        std::string name;
        std::getline(in, name);
        out += name + "\n";
    }
    return out;
}

namespace {

// User + system time in a /proc stat file, in seconds; -1 when it cannot be read.
double stat_cpu_seconds(const std::string& stat_path) {
    std::ifstream in(stat_path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');   // the name may hold blanks
    // Everything after ") " is separated by blanks and starts at field 3.
    if (close == std::string::npos || close + 2 > text.size()) return -1.0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    // For "12 (vrel gps) S ...", the state "S" is field 3, so utime and stime are fields 14 and
    // 15. With utime 150, stime 50 and 100 ticks per second, the result is 2.0 seconds.
    for (int i = 3; i <= 15 && fields >> f; ++i) {   // field 3 is the state
        if (i == 14) utime = std::stoull(f);
        if (i == 15) stime = std::stoull(f);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

double cpu_seconds(pid_t pid, const std::string& thread_name) {
    const std::string proc = "/proc/" + std::to_string(pid);
    // An empty name measures the whole process. Otherwise the first thread whose comm matches is
    // used, and -1 comes back when none matches or the task directory cannot be listed.
    if (thread_name.empty()) return stat_cpu_seconds(proc + "/stat");
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/task", ec)) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == thread_name) return stat_cpu_seconds(entry.path() / "stat");
    }
    return -1.0;
}

// Writes the text as sim/pkg/update.bin and runs zip from that directory, so the archive
// sim/usb/<name>.zip holds the bare file name. Returns true only when zip exits with 0.
bool stage_firmware_package(const Sandbox& box, const std::string& name, const std::string& text) {
    mkdir(box.path("sim/usb").c_str(), 0755);
    const std::string work = box.path("sim/pkg");
    mkdir(work.c_str(), 0755);
    box.write("sim/pkg/update.bin", text);
    const std::string zip = box.path("sim/usb") + "/" + name + ".zip";
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // If chdir or exec fails, the child exits with 127, which makes the result false.
        if (chdir(work.c_str()) == 0) execlp("zip", "zip", "-q", zip.c_str(), "update.bin", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void prepare_recording_sandbox(const Sandbox& box) {
    mkdir(box.path("sim/usb").c_str(), 0755);
    mkdir(box.path("home/debian/config_files").c_str(), 0700);
    box.write("home/debian/config_files/retro_settings.txt", "SSDC 1\n");   // simulated measurement data
}

void prepare_drive_sandbox(const Sandbox& box, const std::string& scene) {
    prepare_recording_sandbox(box);
    // Overwrites the SSDC 1 written by prepare_recording_sandbox.
    box.write("home/debian/config_files/retro_settings.txt", "SSDC 0\n");
    box.write("home/debian/config_files/hardware_settings.txt", "SNCH 3\n");
    box.write("home/debian/config_files/motor_settings.txt", "SMVL 4\nSMAC 40\nSMOE 1\n");
    box.write("sim/scene.txt", scene);
}

std::vector<std::string> data_file_names(const Sandbox& box, const std::string& description) {
    std::vector<std::string> names;
    std::error_code ec;
    // Keeps names that start with the description and an underscore, dropping those containing
    // "_RPM" or "-EN". A missing folder only sets ec, so the result is an empty list.
    for (const auto& entry : std::filesystem::directory_iterator(box.path("sim/usb/Vantorel_Data"), ec)) {
        const std::string n = entry.path().filename();
        if (n.rfind(description + "_", 0) == 0 && n.find("_RPM") == std::string::npos && n.find("-EN") == std::string::npos)
            names.push_back(n);
    }
    return names;
}

struct sockaddr_in loopback(uint16_t port) {
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

bool set_props(const std::string& props) {
    // The set port binds on its own thread, a moment after the get port:
    // a refused connection is tried again for a bounded time.
    int fd = -1;
    struct sockaddr_in a = loopback(55552);
    bool ok = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        // Only a refused connection is retried, every 100 ms for up to 15 s. Any other connect
        // error ends the loop at once, leaving ok false.
        if (ok || errno != ECONNREFUSED || std::chrono::steady_clock::now() > give_up) break;
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Props {"RCCO": 2} go out as {"setProps": {"RCCO": 2}}.
    const std::string text = "{\"setProps\": " + props + "}";
    if (ok) ok = send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));   // the port reads the request before the close
    close(fd);
    return ok;
}

std::string set_port_outcome(const std::string& request) {
    const int fd = test_support::connect_loopback(55552);
    if (fd < 0) return "nothing";
    test_support::send_all(fd, request);
    // Half-closing tells the port that the request is complete. The first event within 15 s
    // decides the answer; with no connection or no event, the result is "nothing".
    shutdown(fd, SHUT_WR);
    std::string end = "nothing";
    struct pollfd p{fd, POLLIN, 0};
    char byte;
    if (poll(&p, 1, 15000) > 0) {
        const ssize_t n = recv(fd, &byte, 1, 0);
        end = n == 0 ? "orderly close" : n < 0 && errno == ECONNRESET ? "reset" : "bytes";
    }
    close(fd);
    return end;
}

// Sends {"requestProps": [keys]} and reads until a NUL byte arrives, the peer closes, or 10 s
// pass. Each key found under responseProps comes back as its JSON text; missing keys stay empty
// strings.
std::vector<std::string> get_values(const std::vector<std::string>& keys) {
    std::vector<std::string> out(keys.size());
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return out;
    struct sockaddr_in a = loopback(55553);
    json_t* list = json_array();
    for (const std::string& k : keys) json_array_append_new(list, json_string(k.c_str()));
    json_t* request = json_pack("{s:o}", "requestProps", list);
    char* text = json_dumps(request, 0);
    json_decref(request);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        send(fd, text, strlen(text), MSG_NOSIGNAL) == static_cast<ssize_t>(strlen(text))) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        char buf[65536];
        while (reply.find('\0') == std::string::npos && std::chrono::steady_clock::now() < end) {
            struct pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            reply.append(buf, static_cast<size_t>(n));
        }
    }
    free(text);
    close(fd);
    // c_str stops at the NUL terminator. An empty or unparsable reply gives NULL, and jansson's
    // lookups and decref accept NULL, so every value then stays empty.
    json_t* j = json_loads(reply.c_str(), 0, nullptr);
    json_t* props = json_object_get(j, "responseProps");
    for (size_t i = 0; i < keys.size(); ++i) {
        json_t* v = json_object_get(props, keys[i].c_str());
        // JSON_ENCODE_ANY allows a bare value to be dumped, so the number 3 becomes "3" while a
        // string keeps its quotes. That is why get_value("GFNM") == "3" matches only a number.
        char* t = v ? json_dumps(v, JSON_ENCODE_ANY) : nullptr;
        if (t) out[i] = t;
        free(t);
    }
    json_decref(j);
    return out;
}

std::string get_value(const std::string& key) { return get_values({key})[0]; }

std::string response_member(const std::string& reply, const char* key) {
    json_t* j = json_loads(reply.c_str(), 0, nullptr);
    json_t* v = json_object_get(json_object_get(j, "responseProps"), key);
    char* t = v ? json_dumps(v, JSON_ENCODE_ANY) : nullptr;
    std::string s = t ? t : "";
    free(t);
    json_decref(j);
    return s;
}

int plot_socket(const char* address) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose a free port. A dotted address, when given, replaces loopback.
    struct sockaddr_in a = loopback(0);
    if (address != nullptr) inet_pton(AF_INET, address, &a.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

void plot_subscribe(int fd) {
    struct sockaddr_in a = loopback(55554);
    sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Collects the sizes of up to count datagrams. Each poll waits only for the time still left, and a
// failed recv is stored as -1.
std::vector<ssize_t> plot_receive_for(int fd, std::chrono::milliseconds time, size_t count) {
    std::vector<ssize_t> sizes;
    std::vector<char> buf(65536);
    auto end = std::chrono::steady_clock::now() + time;
    while (sizes.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        struct pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
        sizes.push_back(recv(fd, buf.data(), buf.size(), 0));
    }
    return sizes;
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The condition is checked before the deadline, so a condition that is already true
        // succeeds even with a zero timeout. A slow condition stretches each round beyond 20 ms.
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace harness

namespace harness {

Peer::Peer(const Sandbox& box, const std::string& tool, std::vector<std::string> args) {
    // The tool's path and "--root <sandbox>" go ahead of the caller's arguments. Its output goes
    // to sim/<tool>.out.
    args.insert(args.begin(), {test_support::tool_path(tool.c_str()), "--root", box.dir()});
    pid_ = test_support::spawn(std::move(args), box.path("sim/" + tool + ".out"), true);
}

void Peer::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    // Resetting the pid makes a second stop do nothing.
    pid_ = -1;
}

}  // namespace harness

namespace harness {

void start_mode0_drive(const Sandbox& box, Mode0Drive* drive, const Mode0Options& o) {
    using namespace std::chrono_literals;
    using test_support::contains;
    prepare_drive_sandbox(box, o.scene);
    drive->receiver = std::make_unique<Receiver>(
        box, std::vector<std::string>{"--speed", std::to_string(o.speed), "--start", "2024-05-01 10:00:00"});
    if (!drive->receiver->linked()) {
        drive->failed = "the receiver's link";
        return;
    }
    drive->camera = std::make_unique<Peer>(box, "camera-sim");
    drive->runner = std::make_unique<Peer>(box, "recorder-runner");
    drive->daemon = std::make_unique<Daemon>(box, std::vector<std::string>{}, box.path("sim/bin"));
    Daemon& d = *drive->daemon;
    // With status_rate 5, description "run" and empty more_props, this gives {"SLAL": 1, "SSUR":
    // 5, "RDSI": 0.02, "RDSF": "run"}. Any more_props must begin with a comma.
    const std::string props = R"({"SLAL": 1, "SSUR": )" + std::to_string(o.status_rate) + R"(, "RDSI": 0.02, "RDSF": ")" +
                              o.description + R"(")" + o.more_props + "}";
    // Asked twice a second: each request is a line in the daemon's log.
    const auto lasers_at_temperature = [] {
        std::this_thread::sleep_for(500ms);
        const std::vector<std::string> v = get_values({"SLLT", "SLT0", "SLT1", "SLT2"});
        // SLLT and each of SLT0 to SLT2 must be present, and all three must lie within 2.0 of
        // SLLT. stod throws on text that is not a number.
        if (v.size() != 4 || v[0].empty()) return false;
        for (size_t i = 1; i < v.size(); ++i)
            if (v[i].empty() || std::fabs(std::stod(v[i]) - std::stod(v[0])) > 2.0) return false;
        return true;
    };
    // The 1 ms bounds make set_props a single attempt: its call alone lasts over 200 ms, so
    // wait_until gives up after the first false. Without at_temperature, the fix and temperature
    // steps pass at once.
    const struct {
        const char* what;
        std::function<bool()> done;
        std::chrono::milliseconds within;
    } steps[] = {
        {"Ports Ready", [&] { return contains(d.stdout_text(), "Ports Ready"); }, 30s},
        {"Motors Homed", [&] { return contains(box.log(), "Motors Homed"); }, 120s},
        {"levelling and recording settings", [&] { return set_props(props); }, 1ms},
        {"three scanners initialised",
         [&] { return test_support::count_of(box.log(), " Done Initializing") == 3; }, 120s},
        {"SLLS 1", [&] { return get_value("SLLS") == "1"; }, 30s},
        {"a 3D fix", [&] { return !o.at_temperature || get_value("GFNM") == "3"; }, 30s},
        {"lasers at temperature", [&] { return !o.at_temperature || lasers_at_temperature(); }, 90s},
        {"RCCO 2", [&] { return set_props(R"({"RCCO": 2})"); }, 1ms},
        {"recording Active",
         [&] { return contains(box.log(), "from Recording_State_Stopped to Recording_State_Active"); }, 30s},
    };
    for (const auto& step : steps) {
        // Steps run in order. The first one that misses its bound is named in drive->failed, and
        // the steps after it are skipped.
        if (!wait_until(step.done, step.within)) {
            drive->failed = step.what;
            return;
        }
    }
}

}  // namespace harness

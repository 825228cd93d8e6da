// Black-box harness: the real daemon binary in a fresh sandbox, driven
// through its stdin, signals and files. Every wait is bounded, and a daemon
// still running when its handle goes away is killed and reaped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace harness {

// A fresh sandbox laid out by tools/make-sandbox; removed on destruction
// unless VANTOREL_KEEP_SANDBOX is set.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;
    const std::string& dir() const { return dir_; }
    std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
    std::string read(const std::string& rel) const;
    void write(const std::string& rel, const std::string& text) const;
    bool exists(const std::string& rel) const;
    void remove(const std::string& rel) const;
    // The daemon's log: home/debian/templogfile, then the stick's
    // sim/usb/Vantorel_Log/logfile.
    std::string log() const;

private:
    std::string dir_;
};

class Daemon {
public:
    // Starts the daemon with VANTOREL_ROOT set to the sandbox. `path_prefix`
    // is put first on PATH; extra environment entries are "NAME=value".
    Daemon(const Sandbox& box, std::vector<std::string> args = {}, const std::string& path_prefix = "",
           std::vector<std::string> extra_env = {});
    // Starts `program` (e.g. run.sh, which starts the daemon and its peers)
    // the same way, in a process group of its own: the whole group is killed
    // if it still runs when the handle goes away.
    static std::unique_ptr<Daemon> start_program(const std::string& program, const Sandbox& box,
                                                 std::vector<std::string> extra_env = {});
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    pid_t pid() const { return pid_; }
    void write_stdin(const std::string& text);
    void close_stdin();
    void signal(int sig);
    // Waits for the process to end; returns its exit status, or -1 on time-out.
    int wait_exit(std::chrono::milliseconds timeout);
    // Writes "quit" on stdin and waits for the exit as wait_exit does.
    int quit(std::chrono::milliseconds timeout);
    bool running();
    // Everything the daemon printed on stdout so far.
    std::string stdout_text();

private:
    Daemon(const std::string& program, bool own_group, const Sandbox& box, std::vector<std::string> args,
           const std::string& path_prefix, std::vector<std::string> extra_env);
    void drain(int timeout_ms);
    pid_t pid_ = -1;
    bool own_group_ = false;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    int status_ = -1;
    bool reaped_ = false;
    std::string out_;
};

// The simulated u-blox receiver (tools/ubx-sim) on the sandbox's dev/ttyO5,
// as a child process with the given options; stopped and reaped on
// destruction. Its output goes to sim/ubx-sim.out.
class Receiver {
public:
    Receiver(const Sandbox& box, std::vector<std::string> args);
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    bool linked() const;

private:
    pid_t pid_ = -1;
    std::string link_;
};

// Lays a sandbox out for a recording of simulated data: the simulated stick
// (sim/usb), the settings folder, and simulated measurement data switched on
// in retro_settings.txt. The tests then start the receiver driving at
// 20 m/s and the daemon with sim/bin first on PATH.
void prepare_recording_sandbox(const Sandbox& box);
// A firmware package "<name>.zip" at the top of the stick (sim/usb), holding
// update.bin with the given text; false when zip failed.
bool stage_firmware_package(const Sandbox& box, const std::string& name, const std::string& text);

// The drive's road: a white line 10 cm wide at 0.30 m across the swept band
// (left half of the scan) and a darker yellow one 15 cm wide at 0.70 m, on a
// dark road (below the lowest valid value, so each line stands on its own).
// With the unit's identity colour matrix the counts of the three channels
// give the chromaticity directly: white (0.443, 0.408), yellow (0.520,
// 0.447), each inside its class's box with the road's counts added.
inline constexpr const char* kTwoLineRoad =
    "stripe 0.30 0.10 439 404 147\n"
    "stripe 0.70 0.15 256 220 14\n"
    "road 4 4 2\n"
    "scan_width 1.0\n";

// The whole instrument measuring on a road (data simulate mode 0): the
// recording layout above, a three-channel unit with its motors enabled (the
// head homes at start-up), and the scene `scene`.
void prepare_drive_sandbox(const Sandbox& box, const std::string& scene = kTwoLineRoad);

// The names of the recording data files of file description `description`
// on the simulated stick (not the RPM files nor the English copies), in
// directory order.
std::vector<std::string> data_file_names(const Sandbox& box, const std::string& description = "File_Name");

// The IPv4 loopback address with the given port.
struct sockaddr_in loopback(uint16_t port);

// Sends one write request {"setProps": PROPS} to the JSON set port (a
// refused connection is tried again for up to 15 s); true
// when it was sent whole.
bool set_props(const std::string& props);

// Sends one request text to the JSON set port on a connection of its own
// (bytes beyond a bound may meet the reset already), closes the sending
// side and says how the daemon ended the connection within 15 s: "orderly
// close" (every member taken), "reset" (the request or a member of it not
// taken), "bytes" (anything else came) or "nothing".
std::string set_port_outcome(const std::string& request);

// The answers to one read request {"requestProps": KEYS} on the JSON get
// port: each key's value as JSON text ("" for a key not answered); all ""
// when no reply came within 10 s.
std::vector<std::string> get_values(const std::vector<std::string>& keys);
std::string get_value(const std::string& key);
// The member `key` of a reply's responseProps as JSON text; "" when the
// reply or the member is missing.
std::string response_member(const std::string& reply, const char* key);

// The plot stream on UDP 55554: a socket on loopback (on the loopback
// address `address` when given, e.g. "127.0.0.2"), the datagram that
// subscribes it, and the sizes of the records received within a time.
int plot_socket(const char* address = nullptr);
void plot_subscribe(int fd);
// The sizes of the records received within `time`, or of the first `count`
// once that many came.
std::vector<ssize_t> plot_receive_for(int fd, std::chrono::milliseconds time, size_t count = SIZE_MAX);

// Polls `cond` every 20 ms until it holds or the time-out passes.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

// The names of a process's threads, one a line (from /proc).
std::string thread_names(pid_t pid);

// Processor time (user + system, in seconds) a process has used so far, or
// only its thread of that name; -1 when there is no such process or thread.
double cpu_seconds(pid_t pid, const std::string& thread_name = "");

std::string daemon_binary();
std::string source_dir();

}  // namespace harness

namespace harness {

// A tool of tools/ (camera-sim, recorder-runner, ...) as a child process
// with `--root <sandbox>` and the given options, its output in
// sim/<tool>.out; stopped (SIGTERM) and reaped on stop() or destruction.
class Peer {
public:
    Peer(const Sandbox& box, const std::string& tool, std::vector<std::string> args = {});
    ~Peer() { stop(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    void stop();

private:
    pid_t pid_ = -1;
};

}  // namespace harness

namespace harness {

// The whole instrument measuring on a simulated road, as a crew starts it:
// the drive's sandbox (above) with `scene`, the receiver driving at `speed`
// m/s, the camera stand-in and the recorder runner, then the daemon. Once
// the head has homed: automatic levelling, status-log rows at `status_rate`
// a minute, a record every 20 m, file description `description` and
// `more_props` (e.g. `, "AST2": 1`). Then the three scanners initialised and
// the head levelled (SLLS 1); with `at_temperature` also a 3D fix and every
// laser within 2 degrees of its set temperature (SLLT); then a recording
// with video started (RCCO 2) and Active. The peers and the daemon stop,
// daemon first, when the drive goes away.
struct Mode0Options {
    std::string scene = kTwoLineRoad;
    std::string description = "Drive";
    std::string more_props;
    int status_rate = 300;
    int speed = 28;
    bool at_temperature = false;
};
struct Mode0Drive {
    std::unique_ptr<Receiver> receiver;
    std::unique_ptr<Peer> camera;
    std::unique_ptr<Peer> runner;
    std::unique_ptr<Daemon> daemon;
    // The first step that did not come in time; empty when the recording runs.
    std::string failed;
};
void start_mode0_drive(const Sandbox& box, Mode0Drive* drive, const Mode0Options& options);

}  // namespace harness

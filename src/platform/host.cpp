#include "platform/host.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <algorithm>
#include <climits>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

std::string root_dir;
std::mutex command_log_mutex;
std::mutex tz_mutex;
std::atomic<int64_t> clock_offset_ns{0};

// Programs that only touch files: run for real, on sandbox paths only.
constexpr const char* kFilePrograms[] = {"mv", "cp", "mkdir", "rm", "test", "unzip", "touch"};

// Programs that would act on the machine itself: never run, only emulated.
constexpr const char* kMachinePrograms[] = {"mount",  "umount", "fusermount", "sudo", "systemctl",
                                            "renice", "date",   "file",       "pgrep", "nice", "reboot",
                                            "mountpoint"};

bool in_list(const std::string& name, const auto& list) {
    for (const char* p : list)
        if (name == p) return true;
    return false;
}

bool climbs_out(std::string_view path) {
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(pos, end - pos) == "..") return true;
        pos = end + 1;
    }
    return false;
}

void record_command(const char* mark, const std::string& text) {
    if (root_dir.empty()) return;
    std::lock_guard<std::mutex> lock(command_log_mutex);
    std::string log = root_dir + "/sim/commands.log";
    if (FILE* f = fopen(log.c_str(), "a")) {
        fprintf(f, "%s: %s\n", mark, text.c_str());
        fclose(f);
    }
}

// "date -u -s 'YYYY-MM-DD HH:MM:SS'": the daemon's clock becomes that UTC
// time (an offset to the machine's clock, which is never set).
int emulate_date(const std::vector<std::string>& args) {
    if (args.size() != 4 || args[1] != "-u" || args[2] != "-s") return 1;
    struct tm t;
    memset(&t, 0, sizeof t);
    char rest = 0;
    if (sscanf(args[3].c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
               &t.tm_sec, &rest) != 6)
        return 1;
    if (t.tm_mon < 1 || t.tm_mon > 12 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 ||
        t.tm_sec > 60 || t.tm_year < 1970)
        return 1;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    const time_t wanted = timegm(&t);
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    host_set_clock_offset(static_cast<double>(wanted) -
                          (static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9));
    return 0;
}

// "cp /usr/share/zoneinfo/<zone> /etc/localtime": the machine's zone file
// (only read) becomes the sandbox's /etc/localtime, and the daemon's local
// time follows it. A zone that does not exist fails like cp would.
int emulate_zone_copy(const std::vector<std::string>& args) {
    constexpr std::string_view kZoneDir = "/usr/share/zoneinfo/";
    if (root_dir.empty() || args.size() != 3 || args[2] != "/etc/localtime" || args[1].rfind(kZoneDir, 0) != 0 ||
        climbs_out(args[1]))
        return 1;
    FILE* in = fopen(args[1].c_str(), "rb");
    if (!in) return 1;
    std::string target = root_dir + "/etc/localtime";
    std::string tmp = target + ".tmp";
    FILE* out = fopen(tmp.c_str(), "wb");
    bool ok = out != nullptr;
    char buf[4096];
    size_t n;
    while (ok && (n = fread(buf, 1, sizeof buf, in)) > 0) ok = fwrite(buf, 1, n, out) == n;
    fclose(in);
    if (out && fclose(out) != 0) ok = false;
    if (!ok || rename(tmp.c_str(), target.c_str()) != 0) {
        unlink(tmp.c_str());
        return 1;
    }
    host_reload_time_zone();
    return 0;
}

// ---- the simulated USB stick ----------------------------------------------

std::mutex stick_mutex;
constexpr const char* kStickDevice = "/dev/sda1";
// Mount points the daemon uses; an emulated mount elsewhere is tracked too.
std::vector<std::string> stick_mount_points = {"/home/debian/USB_Storage", "/home/viewer/USB_Storage"};

std::string stick_dir() { return root_dir + "/sim/usb"; }

bool is_dir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A pulled stick keeps its files in sim/usb/ (so they can be read back), but
// the board no longer sees it; a mount of it that is still in place leads
// nowhere, as a real one fails every access once its device is gone.
bool stick_pulled = false;   // under stick_mutex
std::string pulled_target() { return stick_dir() + ".pulled"; }   // never made

bool stick_inserted() { return !stick_pulled && is_dir(stick_dir()); }

// An emulated mount is a link from the mount point to the stick's folder
// (or, while the stick is pulled, to where nothing is).
bool is_emulated_mount(const std::string& path) {
    char target[PATH_MAX];
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    return stick_dir() == target || pulled_target() == target;
}

bool dir_is_empty(const std::string& path) {
    int count = 0;
    if (DIR* d = opendir(path.c_str())) {
        while (struct dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++count;
        closedir(d);
    }
    return count == 0;
}

int emulate_mount_at(const std::string& instrument_dir) {
    std::string dir = host_path(instrument_dir);
    if (is_emulated_mount(dir)) return 32;   // already mounted
    if (!is_dir(dir)) return 32;             // no mount point
    // Files in the mount point are hidden under the mount, as on a real one.
    if (dir_is_empty(dir)) {
        if (rmdir(dir.c_str()) != 0) return 32;
    } else if (rename(dir.c_str(), (dir + ".under-mount").c_str()) != 0) {
        return 32;
    }
    if (symlink(stick_dir().c_str(), dir.c_str()) != 0) return 32;
    if (std::find(stick_mount_points.begin(), stick_mount_points.end(), instrument_dir) == stick_mount_points.end())
        stick_mount_points.push_back(instrument_dir);
    return 0;
}

bool emulate_unmount_at(const std::string& instrument_dir) {
    std::string dir = host_path(instrument_dir);
    if (!is_emulated_mount(dir)) return false;
    unlink(dir.c_str());
    if (rename((dir + ".under-mount").c_str(), dir.c_str()) != 0) {
        mkdir(dir.c_str(), 0777);
        chmod(dir.c_str(), 0777);
    }
    return true;
}

int emulate_stick(const std::vector<std::string>& args) {
    std::lock_guard<std::mutex> lock(stick_mutex);
    const std::string& prog = args[0];
    // Mount points stay inside the sandbox.
    for (const std::string& a : args)
        if (climbs_out(a)) return prog == "mount" || prog == "umount" ? 32 : 1;
    if (prog == "file") {
        bool probe = args.size() == 3 && args[1] == "-s" && args[2] == kStickDevice;
        bool block = args.size() == 2 && args[1] == kStickDevice;
        return (probe || block) && stick_inserted() ? 0 : 1;
    }
    if (prog == "mountpoint") {
        if (args.size() != 3 || args[1] != "-q" || args[2].empty() || args[2][0] != '/') return 1;
        return is_emulated_mount(host_path(args[2])) ? 0 : 1;
    }
    if (prog == "mount") {
        if (args.size() == 5 && args[1] == "-o" && args[3] == kStickDevice) {
            if (!stick_inserted() || access((root_dir + "/sim/usb.mount_fails").c_str(), F_OK) == 0)
                return 32;
            if (args[4].empty() || args[4][0] != '/') return 32;
            return emulate_mount_at(args[4]);
        }
        if (args.size() == 4 && args[1] == "--bind") {
            if (args[2].empty() || args[2][0] != '/' || args[3].empty() || args[3][0] != '/') return 32;
            if (!is_emulated_mount(host_path(args[2]))) return 32;
            return emulate_mount_at(args[3]);
        }
        return 32;
    }
    if (prog == "umount") {
        if (args.size() != 2) return 32;
        bool any = false;
        if (args[1] == kStickDevice) {
            for (const std::string& mp : stick_mount_points) any = emulate_unmount_at(mp) || any;
        } else if (!args[1].empty() && args[1][0] == '/') {
            any = emulate_unmount_at(args[1]);
        }
        return any ? 0 : 32;
    }
    // fusermount: the stick is never a FUSE mount.
    return 1;
}

}  // namespace

void host_set_stick_pulled(bool pulled) {
    std::lock_guard<std::mutex> lock(stick_mutex);
    if (stick_pulled == pulled) return;
    stick_pulled = pulled;
    if (root_dir.empty()) return;
    // Mounts still in place follow the stick: dead while it is out, alive
    // again when the same stick comes back before anyone unmounted them.
    for (const std::string& mp : stick_mount_points) {
        const std::string dir = host_path(mp);
        if (!is_emulated_mount(dir)) continue;
        unlink(dir.c_str());
        if (symlink((pulled ? pulled_target() : stick_dir()).c_str(), dir.c_str()) != 0)
            fprintf(stderr, "simulated stick: cannot relink %s: %s\n", dir.c_str(), strerror(errno));
    }
}

namespace {

// Emulation of the machine-level commands on the sandbox. Returns the exit
// status the real command would give.
int emulate(const std::vector<std::string>& args) {
    const std::string& prog = args[0];
    if (prog == "sudo") {
        if (args.size() < 2) return 1;
        return emulate(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    if (prog == "renice" || prog == "systemctl" || prog == "nice") return 0;
    if (prog == "date") return emulate_date(args);
    if (prog == "cp") return emulate_zone_copy(args);
    if (prog == "file" || prog == "mountpoint" || prog == "mount" || prog == "umount" || prog == "fusermount")
        return root_dir.empty() ? 1 : emulate_stick(args);
    // Not emulated on this machine: report failure rather than pretend.
    return 1;
}

// Runs a file command and waits for it; with `stop`, as run_command_until.
int spawn_file_command(const std::vector<std::string>& args, const std::atomic<int>* stop) {
    std::vector<std::string> mapped;
    mapped.reserve(args.size());
    for (const std::string& a : args) mapped.push_back(a.size() > 1 && a[0] == '/' ? host_path(a) : a);
    std::vector<char*> argv;
    for (std::string& a : mapped) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (stop != nullptr) {
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return 127;
    // Only this thread reaps the child, so the pid it kills is still its own.
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, stop != nullptr ? WNOHANG : 0);
        if (done == pid) break;
        if (done < 0) {
            if (errno == EINTR) continue;
            return 127;
        }
        // Still running (a wait with a stop flag only).
        if (stop->load() != 0) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0)
                if (errno != EINTR) return 127;
            break;
        }
        const struct timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

void apply_time_zone_locked() {
    std::string zone = root_dir + "/etc/localtime";
    struct stat st;
    // Switch away first: glibc does not re-read a zone file whose TZ text
    // has not changed.
    setenv("TZ", "UTC0", 1);
    tzset();
    if (!root_dir.empty() && stat(zone.c_str(), &st) == 0) {
        std::string tz = ":" + zone;
        setenv("TZ", tz.c_str(), 1);
        tzset();
    }
}

}  // namespace

int host_root_init() {
    host_attach_sim();
    const char* env = getenv("VANTOREL_ROOT");
    if (env == nullptr || env[0] == '\0') {
        fprintf(stderr,
                "VANTOREL_ROOT is not set: it must name the sandbox directory that stands for the "
                "instrument's file system (make one with tools/make-sandbox DIR)\n");
        return -1;
    }
    std::string dir(env);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir == "/") {
        fprintf(stderr, "VANTOREL_ROOT must not be \"/\": the daemon never works on the machine's own file system\n");
        return -1;
    }
    char resolved[PATH_MAX];
    if (realpath(dir.c_str(), resolved) == nullptr) {
        fprintf(stderr, "VANTOREL_ROOT=%s: %s\n", dir.c_str(), strerror(errno));
        return -1;
    }
    struct stat st;
    if (stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode) || strcmp(resolved, "/") == 0) {
        fprintf(stderr, "VANTOREL_ROOT=%s does not name a sandbox directory\n", dir.c_str());
        return -1;
    }
    root_dir = resolved;
    mkdir((root_dir + "/sim").c_str(), 0755);
    std::lock_guard<std::mutex> lock(tz_mutex);
    apply_time_zone_locked();
    return 0;
}

const std::string& host_root() { return root_dir; }

bool host_exists(std::string_view instrument_path) {
    struct stat st;
    return stat(host_path(instrument_path).c_str(), &st) == 0;
}

std::string host_path(std::string_view instrument_path) {
    if (instrument_path.empty() || instrument_path[0] != '/') return std::string(instrument_path);
    std::string out = root_dir;
    out.append(instrument_path);
    return out;
}

int run_command(std::initializer_list<std::string_view> args) {
    return run_command(std::vector<std::string>(args.begin(), args.end()));
}

namespace {

int run_command_checked(const std::vector<std::string>& args, const std::atomic<int>* stop) {
    if (args.empty()) return 127;
    std::string text;
    for (const std::string& a : args) {
        if (!text.empty()) text += ' ';
        // An argument with blanks is shown quoted, as a shell would take it.
        if (a.find(' ') != std::string::npos) text += "'" + a + "'";
        else text += a;
    }
    const std::string& prog = args[0];
    if (in_list(prog, kMachinePrograms)) {
        record_command("emulated", text);
        return emulate(args);
    }
    bool allowed = in_list(prog, kFilePrograms) && !root_dir.empty();
    for (size_t i = 1; allowed && i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.empty()) allowed = false;
        else if (a[0] == '-') continue;
        else if (a[0] != '/' || climbs_out(a)) allowed = false;
    }
    if (!allowed) {
        record_command("refused", text);
        return 127;
    }
    record_command("run", text);
    return spawn_file_command(args, stop);
}

}  // namespace

int run_command(const std::vector<std::string>& args) { return run_command_checked(args, nullptr); }

int run_command_until(const std::vector<std::string>& args, const std::atomic<int>& stop) {
    return run_command_checked(args, &stop);
}

int host_free_space_kb(std::string_view instrument_path, double* free_kb) {
    *free_kb = 0;
    std::string path(instrument_path);
    bool on_stick = false;
    for (const char* mp : {"/home/debian/USB_Storage", "/home/viewer/USB_Storage"}) {
        size_t n = strlen(mp);
        if (path.compare(0, n, mp) == 0 && (path.size() == n || path[n] == '/')) on_stick = true;
    }
    {
        std::string knob = root_dir + (on_stick ? "/sim/usb.free_kb" : "/sim/mmc.free_kb");
        if (FILE* f = fopen(knob.c_str(), "r")) {
            double kb = 0;
            int ok = fscanf(f, "%lf", &kb);
            fclose(f);
            if (ok == 1 && std::isfinite(kb) && kb >= 0) {
                *free_kb = kb;
                return 0;
            }
        }
    }
    struct statvfs vfs;
    int rc = statvfs(host_path(path).c_str(), &vfs);
    if (rc != 0) return rc;
    *free_kb = static_cast<double>(static_cast<uint64_t>(vfs.f_bfree) * static_cast<uint64_t>(vfs.f_frsize)) / 1024.0;
    return 0;
}

struct timespec host_realtime() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    int64_t ns = static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec + clock_offset_ns.load();
    ts.tv_sec = static_cast<time_t>(ns / 1000000000LL);
    ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
    if (ts.tv_nsec < 0) {
        ts.tv_nsec += 1000000000L;
        ts.tv_sec -= 1;
    }
    return ts;
}

void host_set_clock_offset(double seconds) {
    if (!std::isfinite(seconds)) return;
    if (seconds > 4.0e9) seconds = 4.0e9;
    if (seconds < -4.0e9) seconds = -4.0e9;
    clock_offset_ns.store(static_cast<int64_t>(seconds * 1e9));
}

void host_localtime(time_t t, struct tm* out) {
    std::lock_guard<std::mutex> lock(tz_mutex);
    localtime_r(&t, out);
}

void host_reload_time_zone() {
    std::lock_guard<std::mutex> lock(tz_mutex);
    apply_time_zone_locked();
}

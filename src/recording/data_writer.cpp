#include "recording/data_writer.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "core/common.h"
#include "core/debug.h"
#include "core/language.h"
#include "core/stick_files.h"
#include "core/usb.h"
#include "platform/host.h"
#include "recording/recording_settings.h"

extern char** environ;

namespace {

constexpr uint32_t kWritePeriodUs = 200000;
constexpr const char* kKmlScript = "/home/debian/vantorelKmlTranslator_cmd.js";
constexpr const char* kShapeProgram = "/home/debian/shapeFileTranslator";
constexpr const char* kKmlOut = "/home/debian/USB_Storage/Vantorel_Data/kml.out";
constexpr const char* kShapeOut = "/home/debian/USB_Storage/Vantorel_Data/shape.out";

data_queue_t q_csv{"CSV Queue"};
data_queue_t q_rpm{"RPM Queue"};
std::mutex data_queue_mutex;
std::mutex data_write_mutex;
std::atomic<int> shutitdown{0};

// Writer-only state, under data_write_mutex.
std::vector<pid_t> translator_pids;       // started, not yet reaped
std::vector<std::string> written_files;   // appended to in this cycle
uint32_t write_failures = 0;              // entries lost since the last good write
std::atomic<uint32_t> records_written{0};
std::atomic<int> write_error{0};

void copy_field(char* dst, size_t size, const char* src) {
    size_t n = src ? strnlen(src, size - 1) : 0;
    if (n) memcpy(dst, src, n);
    dst[n] = '\0';
}

bool write_all(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Appends one entry's text to its file. Caller holds data_write_mutex.
void append_entry_locked(const data_queue_entry_t& e) {
    std::string path = std::string(kDataFolder) + "/" + e.file_name;
    int err = 0;
    // The data folder is made by the stick's mount. When it is missing the
    // stick has just gone: folders made now would land on the bare mount
    // point, on on-board storage, hidden by the next mount. Neither it nor
    // anything below it is reached through a link.
    int fd = stick_open(kDataFolder, O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        err = errno;
    } else {
        close(fd);
        createDirs(path.c_str());
        fd = stick_open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
        if (fd < 0) err = errno;
    }
    if (fd >= 0) {
        if (!write_all(fd, e.text, strlen(e.text))) err = errno;
        if (close(fd) != 0 && err == 0) err = errno;
    }
    if (err != 0) {
        // The line is lost: say so once, then count until writing works again.
        if (write_failures++ == 0)
            log_infof("Error writing data record to %s: %s", path.c_str(), strerror(err));
        int none = 0;
        write_error.compare_exchange_strong(none, err);
        return;
    }
    if (e.command == DATA_QUEUE_RECORD) records_written.fetch_add(1);
    if (write_failures != 0) {
        log_infof("%u data records could not be written to the USB drive", write_failures);
        write_failures = 0;
    }
    for (const std::string& f : written_files)
        if (f == path) return;
    written_files.push_back(path);
}

// Pushes the lines appended in this cycle from the page cache to the stick.
void flush_written_files() {
    std::lock_guard<std::mutex> lock(data_write_mutex);
    for (const std::string& f : written_files) {
        int fd = stick_open(f, O_WRONLY);
        if (fd < 0) continue;
        fdatasync(fd);
        close(fd);
    }
    written_files.clear();
}

// Where a program named in an argument list lives: an instrument path is
// mapped into the sandbox, a bare name is looked up on PATH.
std::string resolve_program(const std::string& program) {
    if (program.find('/') != std::string::npos) return host_path(program);
    const char* env = getenv("PATH");
    std::string_view dirs = env ? env : "/usr/local/bin:/usr/bin:/bin";
    size_t pos = 0;
    while (pos <= dirs.size()) {
        size_t end = dirs.find(':', pos);
        if (end == std::string_view::npos) end = dirs.size();
        std::string dir(dirs.substr(pos, end - pos));
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        pos = end + 1;
    }
    return program;
}

// Starts a program in the background with an argument list (no shell), its
// standard input from /dev/null and its output and errors into out_file
// (overwritten; opened here, without following a link), at the lowest
// priority. Returns the child's id, or -1. Caller holds data_write_mutex.
pid_t spawn_translator_locked(const std::vector<std::string>& args, const char* out_file) {
    // Everything the child needs is prepared here: after fork it may only
    // make async-signal-safe calls.
    std::string path = resolve_program(args[0]);
    std::vector<std::string> mapped = args;   // argv points into this copy
    std::vector<char*> argv;
    for (std::string& a : mapped) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int out_fd = stick_open(out_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string failure = "cannot start " + args[0] + "\n";
    struct rlimit lim{};
    int max_fd = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 4096 ? static_cast<int>(lim.rlim_cur) : 4096;

    pid_t pid = fork();
    if (pid != 0) {   // the parent, or -1
        if (out_fd >= 0) close(out_fd);
        return pid;
    }

    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaction(sig, &dfl, nullptr);
    setpriority(PRIO_PROCESS, 0, 20);
    int in = open("/dev/null", O_RDONLY);
    int out = out_fd >= 0 ? out_fd : open("/dev/null", O_WRONLY);
    if (in >= 0) dup2(in, STDIN_FILENO);
    if (out >= 0) {
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
    }
    if (close_range(3, ~0u, 0) != 0)
        for (int fd = 3; fd < max_fd; ++fd) close(fd);
    execve(path.c_str(), argv.data(), environ);
    ssize_t ignored = write(STDERR_FILENO, failure.data(), failure.size());
    (void)ignored;
    _exit(127);
}

// A translator's argument: an instrument path given to it is mapped into
// the sandbox; user text (the image link) is passed on unchanged.
struct translator_arg {
    std::string text;
    bool is_path;
};

void start_translator_locked(const std::vector<translator_arg>& args, const char* out_file) {
    std::string line;
    std::vector<std::string> argv;
    for (const translator_arg& a : args) {
        if (!line.empty()) line += ' ';
        line += a.text;
        argv.push_back(a.is_path ? host_path(a.text) : a.text);
    }
    log_info(line.c_str());
    argv[0] = args[0].text;   // the program itself is resolved when started
    pid_t pid = spawn_translator_locked(argv, out_file);
    if (pid > 0) translator_pids.push_back(pid);
    else log_infof("Unable to start %s: %s", args[0].text.c_str(), strerror(errno));
}

// `csv` is the finished data file, or its English copy when its set has one.
void launch_translators_locked(const std::string& csv) {
    if (!get_usb_connected()) return;
    std::string kml = csv;
    replaceSubstring(kml, ".csv", ".kml");
    std::string csv_path = std::string(kDataFolder) + "/" + csv;
    std::string kml_path = std::string(kDataFolder) + "/" + kml;
    struct stat st;
    if (stick_lstat(csv_path, &st) != 0 || !S_ISREG(st.st_mode)) {
        log_infof("%s not written, no translators started", csv_path.c_str());
        return;
    }
    // The translators read the file and write beside it, following links:
    // none may stand at the names they use.
    const size_t dot = csv_path.rfind('.');
    const std::string stem = dot > csv_path.rfind('/') ? csv_path.substr(0, dot) : csv_path;
    for (const std::string& name : {kml_path, stem + ".shp", stem + ".shx", stem + ".dbf"}) {
        if (!stick_may_write(name)) {
            log_infof("No translators started for %s: %s cannot be written", csv_path.c_str(), name.c_str());
            return;
        }
    }
    if (get_data_kml_enable())
        start_translator_locked({{"node", false},
                                 {kKmlScript, true},
                                 {csv_path, true},
                                 {kml_path, true},
                                 {get_kml_image_link(), false}},
                                kKmlOut);
    if (get_data_shp_enable()) start_translator_locked({{kShapeProgram, false}, {csv_path, true}}, kShapeOut);
}

int reap_translators_locked() {
    for (size_t i = 0; i < translator_pids.size();) {
        int status = 0;
        pid_t r = waitpid(translator_pids[i], &status, WNOHANG);
        if (r == translator_pids[i] || (r < 0 && errno == ECHILD)) {
            translator_pids[i] = translator_pids.back();
            translator_pids.pop_back();
        } else {
            ++i;
        }
    }
    return static_cast<int>(translator_pids.size());
}

}  // namespace

// ---- queues -------------------------------------------------------------------

data_queue_t* get_csv_queue() { return &q_csv; }
data_queue_t* get_rpm_queue() { return &q_rpm; }

int QueueInc(int index) { return index >= kDataQueueSlots - 1 ? 0 : index + 1; }
int QueueDec(int index) { return index <= 0 ? kDataQueueSlots - 1 : index - 1; }

data_queue_t* QueueInit(data_queue_t* queue, const char* name) {
    if (!queue) return nullptr;
    std::lock_guard<std::mutex> lock(data_queue_mutex);
    copy_field(queue->name, sizeof queue->name, name);
    queue->head.store(0);
    queue->tail.store(0);
    memset(queue->entries, 0, sizeof queue->entries);
    queue->overrun_cntr = 0;
    return queue;
}

void QueuePush(data_queue_t* queue, const char* text, const char* file_name, int command) {
    if (!queue || !text) return;
    char message[1200];
    message[0] = '\0';
    {
        std::lock_guard<std::mutex> lock(data_queue_mutex);
        int head = queue->head.load();
        data_queue_entry_t& e = queue->entries[head];
        copy_field(e.file_name, sizeof e.file_name, file_name);
        e.command = command;
        copy_field(e.text, sizeof e.text, text);
        head = QueueInc(head);
        if (head == queue->tail.load()) {
            // Full: the new entry is dropped, the queued ones stay.
            if (queue->overrun_cntr == 0) {
                size_t n = strlen(e.text);
                if (n > 0 && e.text[n - 1] == '\n') --n;
                snprintf(message, sizeof message, "Queue[%s] overrun at ndx %d -- %.*s", queue->name,
                         queue->tail.load(), static_cast<int>(n), e.text);
            }
            ++queue->overrun_cntr;
        } else {
            queue->head.store(head);
            if (queue->overrun_cntr != 0) {
                snprintf(message, sizeof message, "Queue[%s] overrun_cntr = %d", queue->name, queue->overrun_cntr);
                queue->overrun_cntr = 0;
            }
        }
    }
    // Logged outside the queue mutex: no other lock is taken under it.
    if (message[0] != '\0') log_info(message);
}

int QueuePop(data_queue_t* queue, data_queue_entry_t* destination) {
    if (!queue) return -1;
    if (!destination) return -2;
    std::lock_guard<std::mutex> lock(data_queue_mutex);
    int tail = queue->tail.load();
    if (tail == queue->head.load()) return 1;
    memcpy(destination, &queue->entries[tail], sizeof *destination);
    queue->tail.store(QueueInc(tail));
    return 0;
}

int QueueLength(const data_queue_t* queue) {
    if (!queue) return 0;
    int n = (queue->head.load() - queue->tail.load()) % kDataQueueSlots;
    return n < 0 ? n + kDataQueueSlots : n;
}

int get_data_queue_size() { return QueueLength(&q_csv); }

// ---- the writer -----------------------------------------------------------------

uint32_t data_records_written() { return records_written.load(); }
void reset_data_records_written() { records_written.store(0); }
int take_data_write_error() {
    const int err = write_error.exchange(0);
    // A stick with a link where the daemon writes takes no more writes.
    return err != 0 ? err : stick_write_refused() ? EROFS : 0;
}

void recording_set_shutitdown(int on) { shutitdown.store(on ? 1 : 0); }
int recording_shutitdown() { return shutitdown.load(); }

void write_queue_to_file(data_queue_t* queue) {
    data_queue_entry_t entry;
    while (QueuePop(queue, &entry) == 0) {
        if (get_usb_connected()) {
            std::lock_guard<std::mutex> lock(data_write_mutex);
            if (entry.command == DATA_QUEUE_CLOSE)
                launch_translators_locked(entry.text[0] != '\0' ? entry.text : entry.file_name);
            else append_entry_locked(entry);
        } else {
            log_info("Error writing data record to USB drive");
        }
        sleep_ms(1);
    }
}

void data_write_cycle() {
    write_queue_to_file(&q_csv);
    if (get_data_rpm_enable() > 0) write_queue_to_file(&q_rpm);
    flush_written_files();
    data_write_reap_translators();
}

void* data_write(void*) {
    log_infof("Data Writing Thread Started, PID=%u TID=%lu", static_cast<unsigned>(getpid()),
              static_cast<unsigned long>(gettid()));
    while (!shutitdown.load()) {
        struct timespec stamp = monotonic_now();
        wait_period(&stamp, kWritePeriodUs);
        data_write_cycle();
    }
    log_info("Data Writing Thread Stopped");
    return nullptr;
}

void createDirs(const char* path) {
    if (!path) return;
    std::string_view p(path);
    size_t slash = p.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return;
    std::string folder(p.substr(0, slash));
    struct stat st;
    if (stick_lstat(folder, &st) == 0) return;
    if (errno != ENOENT) {
        log_infof("createDirs(%s) access() other error: %d", folder.c_str(), errno);
        return;
    }
    createDirs(folder.c_str());
    if (stick_mkdir(folder, 0777) != 0) {
        int err = errno;
        if (err == EACCES) log_infof("createDirs(%s) error... mkdir(): no write permission", folder.c_str());
        else if (err == EEXIST) log_infof("createDirs(%s) error... mkdir(): already exists", folder.c_str());
        else log_infof("createDirs(%s) error... mkdir(): other error: %d", folder.c_str(), err);
    }
}

// ---- translators ------------------------------------------------------------------

void launchKmlShpTranslators(const char* file_name) {
    if (!file_name) return;
    std::lock_guard<std::mutex> lock(data_write_mutex);
    launch_translators_locked(file_name);
}

int data_write_reap_translators() {
    std::lock_guard<std::mutex> lock(data_write_mutex);
    return reap_translators_locked();
}

void replaceSubstring(std::string& text, std::string_view old_text, std::string_view new_text) {
    if (old_text.empty()) return;
    size_t pos = 0;
    while ((pos = text.find(old_text, pos)) != std::string::npos) {
        text.replace(pos, old_text.size(), new_text);
        pos += new_text.size();
    }
}

std::string english_copy_file_name(std::string_view name) {
    size_t dot = name.rfind('.');
    std::string out(dot == std::string_view::npos ? name : name.substr(0, dot));
    return out + "-EN.csv";
}


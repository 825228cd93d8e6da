#include "test_support.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "core/debug.h"
#include "platform/host.h"

namespace test_support {

std::string create_sandbox_dir(const char* prefix) {
    std::string tmpl = std::string(prefix) + "XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    std::string cmd = std::string(VANTOREL_SOURCE_DIR) + "/tools/make-sandbox '" + tmpl + "' >/dev/null";
    if (system(cmd.c_str()) != 0) throw std::runtime_error("make-sandbox failed");
    return tmpl;
}

void remove_sandbox(const std::string& dir) {
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
}

namespace {

// The sandboxes this process made with make_sandbox(), removed when it ends
// (after main returns, or exit()) unless VANTOREL_KEEP_SANDBOX is set. The
// library's threads may still hold one as VANTOREL_ROOT until then.
struct SandboxRegistry {
    std::vector<std::string> dirs;
    ~SandboxRegistry() {
        if (getenv("VANTOREL_KEEP_SANDBOX") != nullptr) return;
        for (const std::string& dir : dirs) {
            std::error_code ec;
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

void flush_log() { flush_logbuffer(); }

bool contains(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

size_t count_of(const std::string& text, const std::string& what) {
    if (what.empty()) return 0;
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
    return n;
}

std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> fields;
    size_t pos = 0;
    for (;;) {
        size_t next = line.find(sep, pos);
        fields.push_back(line.substr(pos, next - pos));
        if (next == std::string::npos) return fields;
        pos = next + 1;
    }
}

std::string tool_path(const char* name) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return name;
    self[n] = '\0';
    std::string dir(self);
    return dir.substr(0, dir.rfind('/')) + "/" + name;
}

pid_t start_receiver(const std::string& root, std::vector<std::string> args) {
    args.insert(args.begin(), {tool_path("ubx-sim"), "--root", root});
    const char* emulator = getenv("VANTOREL_TOOL_EMULATOR");
    if (emulator != nullptr && emulator[0] != '\0') {
        std::vector<std::string> words;
        std::istringstream in(emulator);
        for (std::string w; in >> w;) words.push_back(w);
        args.insert(args.begin(), words.begin(), words.end());
    }
    const std::string out = root + "/sim/ubx-sim.out";
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    const std::string link = root + "/dev/ttyO5";
    for (int i = 0; i < 250; ++i) {
        struct stat st;
        if (lstat(link.c_str(), &st) == 0) break;
        usleep(20000);
    }
    return pid;
}

}  // namespace test_support

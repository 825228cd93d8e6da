#include "test_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "core/debug.h"
#include "platform/host.h"

namespace test_support {

std::string make_sandbox() {
    char tmpl[] = "/tmp/vantorel-unit-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    std::string dir = tmpl;
    std::string cmd = std::string(VANTOREL_SOURCE_DIR) + "/tools/make-sandbox '" + dir + "' >/dev/null";
    if (system(cmd.c_str()) != 0) throw std::runtime_error("make-sandbox failed");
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

}  // namespace test_support

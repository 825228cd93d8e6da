// Small helpers of the core unit tests.
#pragma once

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/sys_message.h"
#include "core/usb.h"
#include "test_support.h"

namespace core_test {

// Everything logged so far, from both places the log can go (flushed first).
inline std::string log_text(const std::string& box) {
    test_support::flush_log();
    return test_support::read_file(box + "/home/debian/templogfile") +
           test_support::read_file(box + "/sim/usb/Vantorel_Log/logfile");
}

// The system message of that age (0 the newest), as get_sys_message gives it.
inline std::string sys_message(int age) {
    char buf[256];
    get_sys_message(buf, sizeof buf, age);
    return buf;
}

inline void make_config_dir(const std::string& box) { mkdir((box + "/home/debian/config_files").c_str(), 0700); }

// Brings the stick check of this process to a known state for a fresh
// sandbox: no stick marked connected, then (when asked) a stick inserted and
// found. A connected mark left by an earlier sandbox is dropped first.
inline void start_stick(const std::string& box, bool inserted) {
    if (get_usb_connected()) check_usb_drive();   // no sim/usb yet: the stick is lost
    if (inserted) {
        mkdir((box + "/sim/usb").c_str(), 0755);
        check_usb_drive();
    }
}

// A fresh sandbox with no stick marked connected, so the log goes to the
// sandbox's templogfile.
inline std::string fresh_sandbox() {
    std::string box = test_support::make_sandbox();
    start_stick(box, false);
    return box;
}

// A fresh sandbox with the stick mounted, and a folder outside the stick
// (sim/outside) holding one file, "logfile", that no write may reach.
struct StickWithOutside {
    std::string box = fresh_sandbox();
    std::string outside = box + "/sim/outside";
    StickWithOutside() {
        start_stick(box, true);
        mkdir(outside.c_str(), 0755);
        test_support::write_file(outside + "/logfile", "outside\n");
    }
    // Replaces the stick's entry `rel` (below sim/usb) by a link to `to`.
    bool link(const std::string& rel, const std::string& to) const {
        const std::string at = box + "/sim/usb/" + rel;
        test_support::run_output("rm -rf '" + at + "'");
        return symlink(to.c_str(), at.c_str()) == 0;
    }
    bool outside_untouched() const {
        return test_support::read_file(outside + "/logfile") == "outside\n" &&
               test_support::files_in(outside).size() == 1;
    }
};

// An unzip held at its start: a stand-in put first on PATH (in sim/bin)
// notes its pid in sim/unzip.pid, leaves a part of update.bin in the folder
// it unpacks into, and waits until sim/unzip.go exists; then the real unzip
// unpacks (it gives up once the sandbox is gone). So a test acts while an
// unpacking runs, for as long as it needs.
// On destruction PATH is restored and the stand-in let go.
struct HeldUnzip {
    std::string box;
    std::string old_path;
    explicit HeldUnzip(const std::string& sandbox) : box(sandbox) {
        const char* path = getenv("PATH");
        old_path = path ? path : "/usr/bin:/bin";
        mkdir((box + "/sim/bin").c_str(), 0755);
        const std::string script = box + "/sim/bin/unzip";
        test_support::write_file(script,
                                 "#!/bin/sh\n"
                                 "eval dir=\\${$#}\n"
                                 "echo $$ > '" + box + "/sim/unzip.pid'\n"
                                 "echo partial > \"$dir/update.bin\"\n"
                                 "while [ ! -e '" + box + "/sim/unzip.go' ]; do\n"
                                 "  [ -d '" + box + "/sim' ] || exit 1\n"
                                 "  sleep 0.02\n"
                                 "done\n"
                                 "exec /usr/bin/unzip -o \"$@\"\n");
        chmod(script.c_str(), 0755);
        setenv("PATH", (box + "/sim/bin:" + old_path).c_str(), 1);
    }
    // A stand-in still held (a test that failed) goes on to its end.
    ~HeldUnzip() {
        setenv("PATH", old_path.c_str(), 1);
        release();
    }
    // The pid of the held unzip once it has begun, else 0.
    pid_t pid() const { return static_cast<pid_t>(atol(test_support::read_file(box + "/sim/unzip.pid").c_str())); }
    void release() const { test_support::write_file(box + "/sim/unzip.go", ""); }
};

}  // namespace core_test

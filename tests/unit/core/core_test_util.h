// Small helpers of the core unit tests.
#pragma once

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

}  // namespace core_test

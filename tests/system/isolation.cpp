// Every black-box test process (and the whole-daemon benchmarks) moves into
// a network namespace of its own before main(): a fresh loopback on which
// its daemon's fixed ports meet no other daemon of the machine, so the
// tests run in parallel beside other test runs and a developer's ./run.sh.
// As root the namespace is made directly; otherwise inside a user namespace
// that maps the caller's ids to root. The daemon and its simulated peers are
// children and inherit it.
//
// Where namespaces are not available the build puts the tests under one
// lock (CMakeLists.txt says so once when it is configured) and this file
// leaves the process where it is. VANTOREL_NETNS=off in the environment
// skips the isolation. Its failure is fatal to the black-box tests when the
// build found namespaces available, since those run without the lock.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef VANTOREL_NETNS_REQUIRED
#define VANTOREL_NETNS_REQUIRED 0
#endif

namespace {

bool write_proc(const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// A new network namespace starts with loopback down.
bool loopback_up() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct ifreq ifr{};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    close(fd);
    return ok;
}

// Returns an empty string on success, else what failed.
std::string enter_own_network() {
    if (unshare(CLONE_NEWNET) != 0) {
        if (errno != EPERM) return std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return std::string("unshare(CLONE_NEWUSER|CLONE_NEWNET): ") + strerror(errno);
        write_proc("/proc/self/setgroups", "deny");
        if (!write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
            !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
            return "writing the user namespace's id maps failed";
    }
    if (!loopback_up()) return std::string("bringing loopback up: ") + strerror(errno);
    return "";
}

struct OwnNetwork {
    OwnNetwork() {
        const char* mode = getenv("VANTOREL_NETNS");
        if (mode != nullptr && strcmp(mode, "off") == 0) return;
        const std::string failed = enter_own_network();
        if (failed.empty()) return;
        fprintf(stderr, "no network namespace of its own (%s): the daemon shares this machine's ports\n",
                failed.c_str());
        if (VANTOREL_NETNS_REQUIRED) _exit(1);
    }
} own_network;

}  // namespace

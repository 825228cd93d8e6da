#include "core/stick_files.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "core/debug.h"
#include "platform/host.h"

namespace {

constexpr const char* kMountPoints[] = {"/home/debian/USB_Storage", "/home/viewer/USB_Storage"};

std::atomic<int> refused{0};

// The mount point that a path lies below, with the rest of the path after
// its '/'; null when it lies below none.
const char* mount_of(std::string_view path, std::string_view* rest) {
    for (const char* mp : kMountPoints) {
        const std::string_view m(mp);
        if (path.size() > m.size() && path.compare(0, m.size(), m) == 0 && path[m.size()] == '/') {
            *rest = path.substr(m.size() + 1);
            return mp;
        }
    }
    return nullptr;
}

bool writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

bool is_link_at(int dir_fd, const std::string& name) {
    struct stat st;
    return fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Logged once per stick: after the first link nothing more is written on it.
void refuse(std::string_view link) {
    if (refused.exchange(1) == 0)
        log_infof("USB drive cannot be written: %.*s is a symbolic link, refused", static_cast<int>(link.size()),
                  link.data());
    errno = ELOOP;
}

// The folder that holds the last name of a path on the stick, reached from
// the mount point without following a link; *name gets the last name.
// Returns the folder's descriptor (O_PATH), or -1 with errno set.
int open_parent(std::string_view path, std::string* name) {
    std::string_view rest;
    const char* mount = mount_of(path, &rest);
    if (mount == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int fd = open(host_path(mount).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);   // the mount itself
    size_t pos = 0;
    while (fd >= 0) {
        const size_t slash = rest.find('/', pos);
        const std::string part(rest.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
        if (part.empty() || part == "." || part == "..") {
            close(fd);
            errno = EINVAL;
            return -1;
        }
        if (slash == std::string_view::npos) {
            *name = part;
            return fd;
        }
        const int next = openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int err = errno;
        if (next < 0 && is_link_at(fd, part)) refuse(path.substr(0, path.size() - rest.size() + slash));
        else errno = err;
        close(fd);
        fd = next;
        pos = slash + 1;
    }
    return -1;
}

}  // namespace

bool on_stick(std::string_view instrument_path) {
    std::string_view rest;
    return mount_of(instrument_path, &rest) != nullptr;
}

int stick_open(std::string_view instrument_path, int flags, mode_t mode) {
    if (!on_stick(instrument_path)) return open(host_path(instrument_path).c_str(), flags | O_CLOEXEC, mode);
    if (writes(flags) && refused.load()) {
        errno = EROFS;
        return -1;
    }
    std::string name;
    const int dir = open_parent(instrument_path, &name);
    if (dir < 0) return -1;
    const int fd = openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    const int err = errno;
    if (fd < 0 && is_link_at(dir, name)) refuse(instrument_path);
    else errno = err;
    close(dir);
    return fd;
}

int stick_mkdir(std::string_view instrument_path, mode_t mode) {
    if (!on_stick(instrument_path)) return mkdir(host_path(instrument_path).c_str(), mode);
    if (refused.load()) {
        errno = EROFS;
        return -1;
    }
    std::string name;
    const int dir = open_parent(instrument_path, &name);
    if (dir < 0) return -1;
    const int rc = mkdirat(dir, name.c_str(), mode);
    const int err = errno;
    close(dir);
    errno = err;
    return rc;
}

int stick_rename(std::string_view from, std::string_view to) {
    const bool stick = on_stick(from);
    if (stick != on_stick(to)) {
        errno = EXDEV;
        return -1;
    }
    if (!stick) return rename(host_path(from).c_str(), host_path(to).c_str());
    if (refused.load()) {
        errno = EROFS;
        return -1;
    }
    std::string from_name, to_name;
    const int from_dir = open_parent(from, &from_name);
    if (from_dir < 0) return -1;
    const int to_dir = open_parent(to, &to_name);
    int rc = -1;
    if (to_dir >= 0) {
        rc = renameat(from_dir, from_name.c_str(), to_dir, to_name.c_str());
        const int err = errno;
        close(to_dir);
        errno = err;
    }
    const int err = errno;
    close(from_dir);
    errno = err;
    return rc;
}

int stick_lstat(std::string_view instrument_path, struct stat* st) {
    if (!on_stick(instrument_path)) return lstat(host_path(instrument_path).c_str(), st);
    std::string name;
    const int dir = open_parent(instrument_path, &name);
    if (dir < 0) return -1;
    const int rc = fstatat(dir, name.c_str(), st, AT_SYMLINK_NOFOLLOW);
    const int err = errno;
    close(dir);
    errno = err;
    return rc;
}

bool stick_may_write(std::string_view instrument_path) {
    if (!on_stick(instrument_path)) return true;
    if (refused.load()) return false;
    struct stat st;
    if (stick_lstat(instrument_path, &st) != 0) return errno == ENOENT && !refused.load();
    if (S_ISLNK(st.st_mode)) {
        refuse(instrument_path);
        return false;
    }
    return !S_ISDIR(st.st_mode);
}

int copy_to_onboard(int in_fd, std::string_view instrument_path) {
    const int out = open(host_path(instrument_path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return -1;
    char buf[65536];
    off_t at = 0;
    bool ok = true;
    for (;;) {
        const ssize_t n = pread(in_fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            if (ok) done += w;
        }
        if (!ok) break;
        at += n;
    }
    if (close(out) != 0) ok = false;
    return ok ? 0 : -1;
}

int stick_write_refused() { return refused.load(); }

void stick_forget_refusal() { refused.store(0); }

#include "core/stick_files.h"

#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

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

// A named pipe, a device or a socket: opening one may wait for a peer or
// talk to a driver, and writing into one stores nothing on the stick.
bool is_special(mode_t mode) { return !S_ISREG(mode) && !S_ISDIR(mode) && !S_ISLNK(mode); }

bool is_special_at(int dir_fd, const std::string& name) {
    struct stat st;
    return fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && is_special(st.st_mode);
}

// Logged once per stick: after the first refusal nothing more is written on
// it. errno: ELOOP for a link, EPERM for a special file.
void refuse(std::string_view path, bool link) {
    if (refused.exchange(1) == 0)
        log_infof("USB drive cannot be written: %.*s %s, refused", static_cast<int>(path.size()), path.data(),
                  link ? "is a symbolic link" : "is not a regular file");
    errno = link ? ELOOP : EPERM;
}

// What stands at a name that could not be opened (or was not opened):
// a link or a special file refuses the stick; else errno is left as it was.
void refuse_what_stands_at(int dir_fd, const std::string& name, std::string_view path) {
    const int err = errno;
    if (is_link_at(dir_fd, name)) refuse(path, true);
    else if (is_special_at(dir_fd, name)) refuse(path, false);
    else errno = err;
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
        if (next < 0 && is_link_at(fd, part)) refuse(path.substr(0, path.size() - rest.size() + slash), true);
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
    // A special file seen at the name is not even opened. The open itself
    // never waits (a named pipe without its other end) and never takes a
    // terminal; what was opened is then checked, since the name may have
    // changed in between.
    int fd = -1;
    if (is_special_at(dir, name)) {
        refuse(instrument_path, false);
    } else {
        fd = openat(dir, name.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
        struct stat st;
        if (fd < 0) {
            refuse_what_stands_at(dir, name, instrument_path);
        } else if (fstat(fd, &st) != 0) {
            const int err = errno;
            close(fd);
            fd = -1;
            errno = err;
        } else if (is_special(st.st_mode)) {
            close(fd);
            fd = -1;
            refuse(instrument_path, false);
        } else if (S_ISDIR(st.st_mode) && (flags & O_DIRECTORY) == 0) {
            close(fd);
            fd = -1;
            errno = EISDIR;
        } else if ((flags & O_NONBLOCK) == 0) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        }
    }
    const int err = errno;
    close(dir);
    errno = err;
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
    if (S_ISLNK(st.st_mode) || is_special(st.st_mode)) {
        refuse(instrument_path, S_ISLNK(st.st_mode));
        return false;
    }
    return !S_ISDIR(st.st_mode);
}

namespace {

// Copies what in_fd holds, from its start, to out_fd, asking go_on (when
// given) before each block. Returns 0, or -1 (ECANCELED when go_on said no).
int copy_contents(int in_fd, int out_fd, const std::function<bool()>& go_on = nullptr) {
    char buf[65536];
    off_t at = 0;
    for (;;) {
        if (go_on && !go_on()) {
            errno = ECANCELED;
            return -1;
        }
        const ssize_t n = pread(in_fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0 ? 0 : -1;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(out_fd, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return -1;
            done += w;
        }
        at += n;
    }
}

// Folders deeper than this are not walked (a prepared stick could nest
// them without end).
constexpr int kMaxFolderDepth = 32;

// The names in an open folder (not O_PATH), without "." and "..".
bool names_in(int dir_fd, std::vector<std::string>* names) {
    const int copy = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    DIR* d = copy < 0 ? nullptr : fdopendir(copy);
    if (d == nullptr) {
        if (copy >= 0) close(copy);
        return false;
    }
    while (const struct dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names->push_back(n);
    }
    closedir(d);
    return true;
}

// Removes what stands at name in the folder dir_fd as itself: a link or a
// file is unlinked, a folder emptied (the same way) and removed.
int remove_at(int dir_fd, const std::string& name, int depth) {
    if (unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) return 0;
    if (errno != EISDIR || depth >= kMaxFolderDepth) return -1;
    const int sub = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return -1;
    std::vector<std::string> names;
    int rc = names_in(sub, &names) ? 0 : -1;
    for (const std::string& n : names)
        if (remove_at(sub, n, depth + 1) != 0) rc = -1;
    close(sub);
    if (rc == 0) rc = unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
    return rc;
}

// Copies the regular files and folders of the on-board folder src_fd into
// the stick folder to (created here). Other entries are left out.
int copy_folder_at(int src_fd, const std::string& to, int depth) {
    std::vector<std::string> names;
    if (depth >= kMaxFolderDepth || !names_in(src_fd, &names)) return -1;
    if (stick_mkdir(to, 0777) != 0) return -1;
    for (const std::string& n : names) {
        struct stat st;
        if (fstatat(src_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
        const std::string target = to + "/" + n;
        if (S_ISDIR(st.st_mode)) {
            const int sub = openat(src_fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            const int rc = sub < 0 ? -1 : copy_folder_at(sub, target, depth + 1);
            if (sub >= 0) close(sub);
            if (rc != 0) return -1;
        } else if (S_ISREG(st.st_mode)) {
            const int in = openat(src_fd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            const int out = in < 0 ? -1 : stick_open(target, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int rc = in >= 0 && out >= 0 ? copy_contents(in, out) : -1;
            if (out >= 0 && close(out) != 0) rc = -1;
            if (in >= 0) close(in);
            if (rc != 0) return -1;
        }
    }
    return 0;
}

}  // namespace

int stick_remove(std::string_view instrument_path) {
    if (!on_stick(instrument_path)) {
        errno = EINVAL;
        return -1;
    }
    if (refused.load()) {
        errno = EROFS;
        return -1;
    }
    std::string name;
    const int dir = open_parent(instrument_path, &name);
    if (dir < 0) return errno == ENOENT ? 0 : -1;
    const int rc = remove_at(dir, name, 0);
    const int err = errno;
    close(dir);
    errno = err;
    return rc;
}

int copy_folder_to_stick(std::string_view onboard_folder, std::string_view instrument_path) {
    const int src = open(host_path(onboard_folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (src < 0) return -1;
    const int rc = copy_folder_at(src, std::string(instrument_path), 0);
    const int err = errno;
    close(src);
    errno = err;
    return rc;
}

int copy_to_onboard(int in_fd, std::string_view instrument_path, const std::function<bool()>& go_on) {
    const std::string path = host_path(instrument_path);
    const std::string tmp = path + ".tmp";
    const int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return -1;
    int rc = copy_contents(in_fd, out, go_on);
    if (rc == 0 && fsync(out) != 0) rc = -1;
    if (close(out) != 0) rc = -1;
    if (rc == 0 && rename(tmp.c_str(), path.c_str()) != 0) rc = -1;
    if (rc != 0) {
        const int err = errno;
        unlink(tmp.c_str());
        errno = err;
    }
    return rc;
}

int stick_write_refused() { return refused.load(); }

void stick_forget_refusal() { refused.store(0); }

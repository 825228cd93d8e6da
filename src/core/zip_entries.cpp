#include "core/zip_entries.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kEntrySignature = 0x02014b50;
constexpr size_t kEndSize = 22;
constexpr size_t kEntrySize = 46;
constexpr size_t kMaxComment = 65535;
// A firmware package has far fewer; a directory larger than this is refused.
constexpr uint64_t kMaxDirectoryBytes = 64u * 1024 * 1024;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16; }
uint64_t le64(const uint8_t* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

bool read_at(int fd, uint64_t offset, size_t size, std::vector<uint8_t>* out) {
    out->resize(size);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pread(fd, out->data() + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

const char* kind_of(uint32_t mode) {
    switch (mode & S_IFMT) {
    case S_IFLNK: return "a symbolic link";
    case S_IFDIR: return "a folder without the folder mark";
    case S_IFIFO: return "a named pipe";
    case S_IFCHR:
    case S_IFBLK: return "a device";
    case S_IFSOCK: return "a socket";
    default: return "of an unknown kind";
    }
}

}  // namespace

bool zip_entries_plain(int fd, std::string* problem) {
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kEndSize)) {
        *problem = "it is no zip archive";
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // The end record is the last thing in the file, followed only by its comment.
    const uint64_t tail_size = std::min<uint64_t>(size, kEndSize + kMaxComment);
    std::vector<uint8_t> tail;
    if (!read_at(fd, size - tail_size, tail_size, &tail)) {
        *problem = "it cannot be read";
        return false;
    }
    size_t end = tail.size();
    for (size_t i = tail.size() - kEndSize + 1; i-- > 0;) {
        if (le32(&tail[i]) == kEndSignature && i + kEndSize + le16(&tail[i + 20]) <= tail.size()) {
            end = i;
            break;
        }
    }
    if (end == tail.size()) {
        *problem = "it is no zip archive";
        return false;
    }
    const uint64_t end_offset = size - tail_size + end;
    uint64_t count = le16(&tail[end + 10]);
    uint64_t dir_size = le32(&tail[end + 12]);
    uint64_t dir_offset = le32(&tail[end + 16]);
    if (count == 0xFFFF || dir_size == 0xFFFFFFFF || dir_offset == 0xFFFFFFFF) {
        std::vector<uint8_t> rec;
        if (end_offset < 20 || !read_at(fd, end_offset - 20, 20, &rec) || le32(rec.data()) != kZip64LocatorSignature ||
            !read_at(fd, le64(&rec[8]), 56, &rec) || le32(rec.data()) != kZip64EndSignature) {
            *problem = "its zip64 directory cannot be read";
            return false;
        }
        count = le64(&rec[32]);
        dir_size = le64(&rec[40]);
        dir_offset = le64(&rec[48]);
    }
    std::vector<uint8_t> dir;
    if (dir_size > kMaxDirectoryBytes || dir_offset > size || dir_size > size - dir_offset ||
        !read_at(fd, dir_offset, static_cast<size_t>(dir_size), &dir)) {
        *problem = "its directory cannot be read";
        return false;
    }
    size_t at = 0;
    for (uint64_t n = 0; n < count; ++n) {
        if (at + kEntrySize > dir.size() || le32(&dir[at]) != kEntrySignature) {
            *problem = "its directory is damaged";
            return false;
        }
        const size_t name_len = le16(&dir[at + 28]);
        const size_t next = at + kEntrySize + name_len + le16(&dir[at + 30]) + le16(&dir[at + 32]);
        if (next > dir.size()) {
            *problem = "its directory is damaged";
            return false;
        }
        const std::string name(reinterpret_cast<const char*>(&dir[at + kEntrySize]), name_len);
        // The upper half of the outside attributes holds the entry's mode
        // when the archive was made where files have one; 0 when not.
        const uint32_t mode = le32(&dir[at + 38]) >> 16;
        const uint32_t type = mode & S_IFMT;
        const bool folder = !name.empty() && name.back() == '/';
        if (!(type == 0 || (folder ? type == S_IFDIR : type == S_IFREG))) {
            *problem = name + " is " + kind_of(mode);
            return false;
        }
        at = next;
    }
    return true;
}

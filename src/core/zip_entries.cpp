#include "core/zip_entries.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kEntrySignature = 0x02014b50;
constexpr size_t kEndSize = 22;
constexpr size_t kEntrySize = 46;
constexpr size_t kMaxComment = 65535;
// A firmware package has far fewer; a directory larger than this is refused.
constexpr uint64_t kMaxDirectoryBytes = 64u * 1024 * 1024;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16; }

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
    // The end record is the last thing in the file, followed only by its
    // comment. unzip takes the last end signature it finds, whatever its
    // comment length says: so does this check, and one whose comment does
    // not fit is refused.
    const uint64_t tail_size = std::min<uint64_t>(size, kEndSize + kMaxComment);
    std::vector<uint8_t> tail;
    if (!read_at(fd, size - tail_size, tail_size, &tail)) {
        *problem = "it cannot be read";
        return false;
    }
    size_t end = tail.size();
    for (size_t i = tail.size() - kEndSize + 1; i-- > 0;) {
        if (le32(&tail[i]) == kEndSignature) {
            end = i;
            break;
        }
    }
    if (end == tail.size()) {
        *problem = "it is no zip archive";
        return false;
    }
    if (end + kEndSize + le16(&tail[end + 20]) > tail.size()) {
        *problem = "its end record is damaged";
        return false;
    }
    const uint64_t end_offset = size - tail_size + end;
    const uint64_t count_here = le16(&tail[end + 8]);
    const uint64_t count = le16(&tail[end + 10]);
    const uint64_t dir_size = le32(&tail[end + 12]);
    const uint64_t dir_offset = le32(&tail[end + 16]);
    // Where unzip would read zip64 records, their counts and places would
    // count instead of those checked here: such a package is refused.
    std::vector<uint8_t> rec;
    if (count == 0xFFFF || dir_size == 0xFFFFFFFF || dir_offset == 0xFFFFFFFF ||
        (end_offset >= 20 && read_at(fd, end_offset - 20, 4, &rec) && le32(rec.data()) == kZip64LocatorSignature)) {
        *problem = "it needs zip64";
        return false;
    }
    // The directory ends where the end record begins: unzip reads it
    // there, shifting the recorded offset when the two disagree.
    std::vector<uint8_t> dir;
    if (dir_size > kMaxDirectoryBytes || dir_offset > end_offset || dir_size != end_offset - dir_offset ||
        !read_at(fd, dir_offset, static_cast<size_t>(dir_size), &dir)) {
        *problem = "its directory cannot be read";
        return false;
    }
    // Every entry to the directory's end, whatever the count says: unzip
    // reads on past a count that wrapped at 65,536.
    std::string first_bad;
    uint64_t entries = 0;
    for (size_t at = 0; at < dir.size(); ++entries) {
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
        if (first_bad.empty() && !(type == 0 || (folder ? type == S_IFDIR : type == S_IFREG)))
            first_bad = name + " is " + kind_of(mode);
        at = next;
    }
    if (entries != count || entries != count_here) {
        *problem = "its end record counts " + std::to_string(count) + " entries, its directory holds " +
                   std::to_string(entries);
        return false;
    }
    if (!first_bad.empty()) {
        *problem = first_bad;
        return false;
    }
    return true;
}

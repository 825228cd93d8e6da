// The entries of a zip archive, read from its central directory: the list
// that unzip unpacks from.
#pragma once

#include <string>

// Whether every entry of the archive open at fd is a regular file or a
// folder. Returns true, or false with *problem saying which entry is not
// ("fw/lib is a symbolic link") or that the archive cannot be read.
bool zip_entries_plain(int fd, std::string* problem);

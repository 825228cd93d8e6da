// The entries of a zip archive, read from its central directory: the list
// that unzip unpacks from.
#pragma once

#include <string>

// Whether every entry of the archive open at fd is a regular file or a
// folder. The whole central directory is walked, up to the end record; an
// archive whose end record miscounts its entries or places its directory
// elsewhere, or that needs zip64, is refused, since unzip might then unpack
// entries this check never saw. Returns true, or false with *problem saying
// which entry is not plain ("fw/lib is a symbolic link") or why the archive
// cannot be checked.
bool zip_entries_plain(int fd, std::string* problem);

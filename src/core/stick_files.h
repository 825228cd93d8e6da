// Files on the USB stick, reached without following symbolic links.
//
// The stick is outside input: a prepared stick can hold links that point
// anywhere on the unit, and named pipes or device nodes where the daemon
// opens files, and the daemon writes as root. Every file the daemon opens,
// creates, renames or copies on the stick goes through these functions.
// They walk an instrument path from the stick's mount point one name at a
// time and never follow a link, at any depth, and they open regular files
// (and folders) only, without ever waiting in the open. A link found on the
// way, or a named pipe, device or socket where a file is opened, is refused
// with a log line that names it, and from then on the stick counts as one
// that cannot be written (every write through these functions fails with
// EROFS) until it is taken out.
//
// A path that does not lie below a mount point of the stick (on-board
// storage) is used as it is, so a writer whose file may be on either side
// makes the same call.
#pragma once

#include <functional>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

// Whether an instrument path lies below a mount point of the stick.
bool on_stick(std::string_view instrument_path);

// open(2) of an instrument path (O_CLOEXEC added). On the stick only a
// regular file opens (a folder too, with O_DIRECTORY), and the open never
// waits. Returns the descriptor, or -1 with errno set: ELOOP for a link on
// the stick and EPERM for a file that is no regular file (both refused),
// EISDIR for a folder opened without O_DIRECTORY, EROFS for a write while
// the stick is refused.
int stick_open(std::string_view instrument_path, int flags, mode_t mode = 0644);
// mkdir(2), rename(2) and lstat(2) of instrument paths, walked the same way
// (a rename keeps both paths on one side). A link as the last name is
// renamed or reported as it is, never followed.
int stick_mkdir(std::string_view instrument_path, mode_t mode);
int stick_rename(std::string_view from, std::string_view to);
int stick_lstat(std::string_view instrument_path, struct stat* st);
// Whether an outside program (the video recorder, a translator) may be told
// to write this path: no link on the way or at the name and no special file
// at the name (refused as above), no folder at the name, and the stick not
// refused. Always true for on-board paths.
bool stick_may_write(std::string_view instrument_path);

// Removes what stands at a path on the stick as itself (a link is never
// followed; a folder goes with everything in it). Returns 0, also when
// nothing stood there, or -1 with errno set (EROFS while the stick is
// refused, EINVAL for a path that is not on the stick).
int stick_remove(std::string_view instrument_path);

// Copies a folder of on-board storage, its regular files and sub-folders,
// into a new folder at an instrument path (on the stick: written as above).
// Returns 0, or -1.
int copy_folder_to_stick(std::string_view onboard_folder, std::string_view instrument_path);

// Copies what an open file holds, from its start, into a file of on-board
// storage (instrument path), whole or not at all: the copy is written to
// "<path>.tmp" beside it, flushed to storage, and renamed to the path only
// once whole; a file already at the path stays until then. go_on, when
// given, is asked before each block: false ends the copy (errno ECANCELED).
// Whatever ends it removes the temporary file. Returns 0, or -1.
int copy_to_onboard(int in_fd, std::string_view instrument_path, const std::function<bool()>& go_on = nullptr);

// 1 while the stick now in holds a refused link: nothing more is written on it.
int stick_write_refused();
// The stick went away: the next one starts without a refusal.
void stick_forget_refusal();

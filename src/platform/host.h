// The host layer: the instrument's file system, shell commands, clock and
// time zone, as seen by a daemon that runs on an ordinary Linux machine.
//
// Every absolute path the daemon uses ("/home/debian/...", "/dev/ttyO5", ...)
// is resolved under the sandbox named by VANTOREL_ROOT. Every shell command
// goes through run_command, which runs harmless file commands on sandbox
// paths and emulates the ones that would act on the machine itself.
#pragma once

#include <atomic>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// Reads VANTOREL_ROOT. Returns 0 when it names a directory other than "/",
// else prints why on standard error and returns -1; nothing is touched then.
int host_root_init();
// Hands the simulated instrument the memories, pins and interrupt lines it
// plays and the sandbox (once; host_root_init does it).
void host_attach_sim();

// The sandbox directory, without a trailing '/'; empty before host_root_init.
const std::string& host_root();

// Maps an instrument path such as "/home/debian/templogfile" into the sandbox.
// A relative path is returned unchanged.
std::string host_path(std::string_view instrument_path);
// Whether the file or folder at an instrument path is there.
bool host_exists(std::string_view instrument_path);

// Runs one command given as its argument list (no shell is involved).
// Arguments that start with '/' are instrument paths and are mapped into the
// sandbox; a path that climbs out with ".." is refused. The command text
// (the arguments joined by blanks, with instrument paths as given) is
// appended to sim/commands.log, marked "run", "emulated" or "refused".
// Returns the command's exit status: 0 on success, 127 when refused or when
// it could not be started.
int run_command(const std::vector<std::string>& args);
int run_command(std::initializer_list<std::string_view> args);
// run_command for a long file command that may have to end early: while it
// runs, *stop is looked at every 20 ms, and once it is non-zero the command
// is killed (SIGKILL) and reaped before this returns (128 + 9). The command
// runs in a process group of its own, so a Ctrl-C at the terminal ends it
// only through the daemon's own stop.
int run_command_until(const std::vector<std::string>& args, const std::atomic<int>& stop);

// The simulated USB stick: the sandbox folder sim/usb/ is the stick's
// contents (present = inserted). Emulated machine commands act on it:
//   file /dev/sda1              0 while the stick is inserted (a block device)
//   file -s /dev/sda1           0 while the stick is inserted (FAT file system)
//   mountpoint -q DIR           0 while DIR holds an emulated mount
//   mount -o OPTS /dev/sda1 DIR makes the stick appear at DIR (fails while
//                               sim/usb.mount_fails exists, or with no stick)
//   mount --bind SRC DIR        makes the stick mounted at SRC appear at DIR too
//   umount /dev/sda1 | DIR      removes the emulated mounts of the stick (or DIR)
//   fusermount -u DIR           fails: the stick is no FUSE mount
// Files the daemon had in a mount point reappear when it is unmounted.
// Pulls the simulated stick out (true) or puts it back (false), as the
// scene's `stick` key says: while it is out `file` finds no device, nothing
// mounts, and every path through a mount still in place fails (ENOENT), as
// on a stick whose device is gone; its files stay in sim/usb/.
void host_set_stick_pulled(bool pulled);

// Free space in KB of the file system that holds an instrument path; on the
// stick it is sim/usb.free_kb when that file exists, on on-board storage
// sim/mmc.free_kb. Returns 0, or the
// statvfs result (errno set) on failure.
int host_free_space_kb(std::string_view instrument_path, double* free_kb);

// Wall-clock time as the daemon sees it: the machine's clock plus the offset
// that emulated "date -s" commands set. The machine's clock is never set.
struct timespec host_realtime();
void host_set_clock_offset(double seconds);

// Local broken-down time in the daemon's own time zone, which is read from
// the sandbox's /etc/localtime (UTC when there is none). Thread-safe.
void host_localtime(time_t t, struct tm* out);
// Re-reads the sandbox's /etc/localtime after it was replaced.
void host_reload_time_zone();

// Helpers shared by the tests: a throw-away sandbox as VANTOREL_ROOT, file
// and text helpers, and the simulated receiver as a child process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace test_support {

// Makes a fresh directory <prefix>XXXXXX (mkdtemp), lays it out with
// tools/make-sandbox and returns its path; throws when either step fails.
std::string create_sandbox_dir(const char* prefix);
// Removes a sandbox and everything in it; says so on stderr when it cannot.
void remove_sandbox(const std::string& dir);

// Makes a fresh sandbox with tools/make-sandbox, points VANTOREL_ROOT and
// the host layer at it, and returns its path. Each call gives a new one;
// all of them are removed when the process ends.
std::string make_sandbox();

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);
bool file_exists(const std::string& path);
// Waits (bounded) until the log ring's lines reach the log file.
void flush_log();

// Text helpers: whether `what` occurs in `text`; how often it occurs (non-
// overlapping); the fields of a line between the separators (a line without
// one is one field, an empty line one empty field); the lines of a text
// without their newlines.
bool contains(const std::string& text, const std::string& what);
size_t count_of(const std::string& text, const std::string& what);
std::vector<std::string> split(const std::string& line, char sep = ',');
std::vector<std::string> lines_of(const std::string& text);

// The names in a directory, without "." entries and hidden ones, in
// directory order; none when it cannot be read.
std::vector<std::string> files_in(const std::string& dir);

// What a shell command wrote on its stdout (all of it, until it closed it).
std::string run_output(const std::string& cmd);

// A program of tools/, built next to the test binaries.
std::string tool_path(const char* name);

// Starts the simulated receiver (tools/ubx-sim) on <root>/dev/ttyO5 with
// the given options, its output in <root>/sim/ubx-sim.out; in a cross build
// under the emulator named by VANTOREL_TOOL_EMULATOR, as the tests run.
// Returns its pid once the device link is there (waits at most 15 s); the
// caller stops and reaps it.
pid_t start_receiver(const std::string& root, std::vector<std::string> args);
// Starts argv (searched on PATH) as a child process with its stdout and
// stderr in the file `out` (truncated, or appended to when `append`);
// returns its pid at once. The caller stops and reaps it.
pid_t spawn(std::vector<std::string> argv, const std::string& out, bool append = false);

// A TCP client of a port on the IPv4 loopback, with Nagle off and, when
// receive_buffer > 0, that receive buffer, from the loopback address
// `source` when given (e.g. "127.0.0.2"); -1 when the connect fails.
int connect_loopback(uint16_t port, int receive_buffer = 0, const char* source = nullptr);
// Sends all of `text` (no SIGPIPE); false when the peer stopped taking it.
bool send_all(int fd, const std::string& text);
// One reply (the bytes up to its NUL) within the time; "" when none came.
std::string read_reply(int fd, std::chrono::milliseconds timeout);

}  // namespace test_support

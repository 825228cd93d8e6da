// Helpers shared by the unit tests: a throw-away sandbox as VANTOREL_ROOT.
#pragma once

#include <string>

namespace test_support {

// Makes a fresh sandbox with tools/make-sandbox, points VANTOREL_ROOT and
// the host layer at it, and returns its path. Each call gives a new one.
std::string make_sandbox();

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);
bool file_exists(const std::string& path);
// Waits (bounded) until the log ring's lines reach the log file.
void flush_log();

}  // namespace test_support

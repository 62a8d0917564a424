#pragma once

#include <expected>
#include <span>
#include <string>

namespace hub::common {

// Why a command did not succeed, with what it wrote to standard error.
struct ExecFailure {
  std::string output;  // the collected standard error
  int code = -1;       // the exit status, or -1 when killed or never started
  std::string error;
};

// Runs `command` (program first, then its arguments; the program is looked up
// in PATH, never passed to a shell) with the hub's environment and working
// directory and standard input from /dev/null. Standard output and standard
// error are collected separately. The program is killed when `timeout_seconds`
// (30 when 0 or less) have passed since its start. Returns the standard output
// when it exits with status 0. Returns only after the program has ended and
// been reaped.
std::expected<std::string, ExecFailure> ExecWithTimeout(int timeout_seconds,
                                                        std::span<const std::string> command);

}  // namespace hub::common

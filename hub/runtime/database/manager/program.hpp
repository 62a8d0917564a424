#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hub::database::manager {

// The unprivileged account the PostgreSQL server programs run as when the hub
// runs as root (the server refuses to run as root).
inline constexpr const char* kProgramUserName = "postgres";

struct ProgramUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
};

// Who the server programs run as: nobody else (nullopt) when the hub is not
// root, else the postgres account, which must exist.
std::expected<std::optional<ProgramUser>, std::string> ProgramUserForHub();

struct ProgramRun {
  // The program's absolute path first, then its arguments; no shell.
  std::vector<std::string> command;
  // Set in the program's environment. Every PG* variable of the hub's own
  // environment is left out, so that only the command line and these decide
  // which server, database and credentials the program uses.
  std::map<std::string, std::string> env;
  std::optional<ProgramUser> user;
  // The program and everything it started are killed when it has not ended
  // by then; none: wait as long as it runs.
  std::optional<std::chrono::seconds> timeout;
  // The program's output goes to the hub's standard error instead of being
  // collected: for programs that leave a daemon behind which keeps writing.
  bool inheritOutput = false;
};

struct ProgramFailure {
  std::string output;  // what it wrote to standard error (bounded)
  int code = -1;       // its exit status, -1 when killed or never started
  std::string error;
};

// Runs the program in a process group of its own, in the directory "/", with
// standard input from /dev/null, no blocked signals and default signal
// dispositions (the hub blocks SIGINT, SIGTERM and SIGHUP, which a server
// started from here must obey). Gives its standard output (bounded) when it
// exits with status 0. Returns once it has ended and been reaped.
std::expected<std::string, ProgramFailure> RunProgram(const ProgramRun& run);

// `text` with every occurrence of `secret` masked.
std::string Redact(std::string text, const std::string& secret);

}  // namespace hub::database::manager

/*
 * Starts programs with posix_spawn and follows them through an output file and waitpid. The
 * constructor prepares the file, environment and descriptors; after that Running polls the child
 * and stores its decoded status, and Wait and WaitForOutput loop over it. Once status_ is set the
 * child has been reaped, so Signal and the destructor leave its pid alone.
 */
#include "common/testing/daemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "common/testing/tempdir.hpp"

extern char** environ;

namespace common::testing {

namespace {

// The trees this test was built from; the environment may point elsewhere.
std::filesystem::path TreePath(const char* variable, const char* builtIn, const std::string& relative) {
  const char* dir = std::getenv(variable);
  // A variable that is set but empty counts as unset.
  return std::filesystem::path(dir != nullptr && *dir != '\0' ? dir : builtIn) / relative;
}

std::filesystem::path FreshOutputPath() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/keld-out-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // mkstemp fills in the X's in place, hence the writable buffer, and creates the file, which
  // reserves the name until the constructor reopens it.
  int fd = mkstemp(buf.data());
  if (fd < 0) {
    throw std::runtime_error("mkstemp failed");
  }
  close(fd);
  return buf.data();
}

// Follows the shell's convention: a process ended by SIGKILL (9) gives 137.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::filesystem::path BuildPath(const std::string& relative) {
  return TreePath("KELD_BUILD_DIR", KELD_BUILD_DIR, relative);
}

std::filesystem::path SourcePath(const std::string& relative) {
  return TreePath("KELD_SOURCE_DIR", KELD_SOURCE_DIR, relative);
}

Process::Process(ProcessOptions options) : options_(std::move(options)) {
  output_ = options_.output;
  if (output_.empty()) {
    output_ = FreshOutputPath();
    // Only a file picked here is deleted by the destructor; a path given by the caller stays.
    ownOutput_ = true;
  }
  int out = open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    throw std::runtime_error("cannot create " + output_.string());
  }

  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : options_.env) env[k] = v;
  // Erasing comes last, so a name in both `env` and `unset` ends up removed.
  for (const auto& k : options_.unset) env.erase(k);
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers refer into envStrings, so they are taken only once that vector has stopped
  // growing.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStrings{options_.program.string()};
  argStrings.insert(argStrings.end(), options_.args.begin(), options_.args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A program that reads its input sees end of file instead of waiting on the test runner's
  // terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  // Both descriptors share one file offset, so output and errors follow each other in the file
  // instead of overwriting one another.
  posix_spawn_file_actions_adddup2(&actions, out, 2);
  if (!options_.workdir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options_.workdir.c_str());
  }
  // The child starts with default signal dispositions and an empty mask even
  // when the test runner blocks signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(out);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + options_.program.string() + ": " + std::strerror(rc));
  }
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int status = 0;
    // Reaps the killed child so that no zombie remains.
    waitpid(pid_, &status, 0);
  }
  if (ownOutput_) {
    std::error_code ec;
    std::filesystem::remove(output_, ec);
  }
}

std::string Process::Output() const { return ReadFile(output_); }

// The text is looked for before the deadline is checked, so text already present is found even
// with a zero time-out. Passing the size of the output seen so far as `from` skips an earlier
// occurrence of the same text.
bool Process::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout, size_t from) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string out = Output();
    if (out.size() > from && out.find(text, from) != std::string::npos) return true;
    if (!Running()) {
      // One last read: the process may have written it just before it ended.
      out = Output();
      return out.size() > from && out.find(text, from) != std::string::npos;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

void Process::Signal(int sig) {
  // After reaping, the system may give the pid to another process, so no signal is sent then.
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

bool Process::Running() {
  if (status_) return false;
  int status = 0;
  // WNOHANG makes this return 0 while the child runs. The call that returns the pid also reaps the
  // child, so the status must be kept: it cannot be fetched again.
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = DecodeStatus(status);
    return false;
  }
  return r == 0;
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return status_;
}

RunResult RunProgram(ProcessOptions options, std::chrono::milliseconds timeout) {
  Process p(std::move(options));
  RunResult result;
  if (auto status = p.Wait(timeout)) {
    result.status = *status;
  } else {
    p.Signal(SIGKILL);
    p.Wait(5s);
    // A time-out is reported as -1, not as the 137 that Wait would give for the SIGKILL.
    result.status = -1;
  }
  // Must be read before `p` goes, since its destructor may delete the file.
  result.output = p.Output();
  return result;
}

}  // namespace common::testing

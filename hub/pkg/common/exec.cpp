#include "hub/pkg/common/exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <system_error>
#include <utility>
#include <vector>

extern char** environ;

namespace hub::common {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultTimeoutSeconds = 30;
// How often the child is checked for exit when the kernel offers no pidfd.
constexpr std::chrono::milliseconds kPollTick{20};

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { Reset(); }
  int Get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::error_code MakePipe(Pipe& pipe) {
  int fds[2];
  // Close-on-exec keeps these ends out of children spawned by other threads.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return {errno, std::system_category()};
  }
  pipe.read = UniqueFd(fds[0]);
  pipe.write = UniqueFd(fds[1]);
  // Only our end is non-blocking; the child's end keeps normal semantics.
  const int flags = ::fcntl(fds[0], F_GETFL);
  if (flags < 0 || ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK) != 0) {
    return {errno, std::system_category()};
  }
  return {};
}

// Owns a started child until it has been reaped, so that no path (including
// an exception while collecting output) leaves a running child or a zombie.
class ChildProcess {
 public:
  // ECHILD: the child was reaped elsewhere (SIGCHLD ignored by the process),
  // so how it ended is unknown; it counts as killed.
  static constexpr int kStatusUnknown = W_EXITCODE(0, SIGKILL);

  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }

  pid_t Pid() const { return pid_; }
  bool Reaped() const { return reaped_; }
  int Status() const { return status_; }

  // True once the child has ended; reaps it.
  bool TryWait() {
    if (!reaped_) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        status_ = status;
      } else if (r < 0 && errno == ECHILD) {
        reaped_ = true;
        status_ = kStatusUnknown;
      }
    }
    return reaped_;
  }

  void Wait() {
    while (!reaped_) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, 0);
      if (r == pid_) {
        reaped_ = true;
        status_ = status;
      } else if (r < 0 && errno != EINTR) {
        reaped_ = true;
        status_ = kStatusUnknown;
      }
    }
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
  int status_ = 0;
};

// Reads what is available now from `fd` into `sink`. False once the pipe is
// closed or broken, so the caller stops watching it.
bool ReadAvailable(int fd, std::string& sink) {
  std::array<char, 65536> buffer;
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      sink.append(buffer.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Returns 0 or the errno value of the step that failed.
int Configure(SpawnSetup& setup, int stdout_fd, int stderr_fd) {
  int rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) {
    rc = posix_spawn_file_actions_adddup2(&setup.actions, stdout_fd, STDOUT_FILENO);
  }
  if (rc == 0) {
    rc = posix_spawn_file_actions_adddup2(&setup.actions, stderr_fd, STDERR_FILENO);
  }
  if (rc == 0) {
    // Descriptors the hub opened without close-on-exec stay with the hub.
    rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  }
  // The program starts with no blocked signals and default dispositions, as
  // if started from a shell, whatever the hub's threads block or ignore.
  sigset_t empty;
  sigset_t all;
  sigemptyset(&empty);
  sigfillset(&all);
  if (rc == 0) {
    rc = posix_spawnattr_setsigmask(&setup.attr, &empty);
  }
  if (rc == 0) {
    rc = posix_spawnattr_setsigdefault(&setup.attr, &all);
  }
  if (rc == 0) {
    rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  return rc;
}

// Through syscall(2): Debian 12's <sys/pidfd.h> lacks C linkage for C++.
int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

ExecFailure Failure(std::string output, int code, std::string message) {
  return ExecFailure{std::move(output), code, std::move(message)};
}

}  // namespace

std::expected<std::string, ExecFailure> ExecWithTimeout(int timeout_seconds,
                                                        std::span<const std::string> command) {
  if (command.empty()) {
    return std::unexpected(Failure({}, -1, "empty command"));
  }
  for (const auto& arg : command) {
    if (arg.find('\0') != std::string::npos) {
      return std::unexpected(Failure({}, -1, "command argument holds a NUL byte"));
    }
  }
  const std::string& program = command.front();
  auto start_failure = [&](int err) {
    return std::unexpected(
        Failure({}, -1, "failed to start \"" + program + "\": " + std::system_category().message(err)));
  };
  if (timeout_seconds <= 0) {
    timeout_seconds = kDefaultTimeoutSeconds;
  }

  Pipe out;
  Pipe err;
  if (auto ec = MakePipe(out)) {
    return start_failure(ec.value());
  }
  if (auto ec = MakePipe(err)) {
    return start_failure(ec.value());
  }

  SpawnSetup setup;
  if (const int rc = Configure(setup, out.write.Get(), err.write.Get()); rc != 0) {
    return start_failure(rc);
  }

  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const auto& arg : command) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);

  const auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
  pid_t pid = -1;
  if (const int rc = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
      rc != 0) {
    return start_failure(rc);
  }
  ChildProcess child(pid);
  out.write.Reset();
  err.write.Reset();

  // A pidfd wakes the wait when the child ends even if it closed (or handed
  // to a grandchild) its output; without one the child is checked every tick.
  UniqueFd pidfd(PidfdOpen(pid));

  std::string stdout_text;
  std::string stderr_text;
  std::array<pollfd, 3> fds{
      {{out.read.Get(), POLLIN, 0}, {err.read.Get(), POLLIN, 0}, {pidfd.Get(), POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&stdout_text, &stderr_text};
  bool timed_out = false;

  while (!child.TryWait()) {
    const auto now = Clock::now();
    if (now >= deadline) {
      ::kill(child.Pid(), SIGKILL);
      child.Wait();
      timed_out = true;
      break;
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (pidfd.Get() < 0) {
      wait = std::min(wait, kPollTick);
    }
    const int ready =
        ::poll(fds.data(), fds.size(),
               static_cast<int>(std::min<std::chrono::milliseconds::rep>(wait.count(), INT_MAX)));
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      // poll cannot fail here short of memory; fall back to ticking.
      ::usleep(static_cast<useconds_t>(std::chrono::microseconds(kPollTick).count()));
      continue;
    }
    for (std::size_t i = 0; i < sinks.size(); ++i) {
      if (fds[i].fd >= 0 && fds[i].revents != 0 && !ReadAvailable(fds[i].fd, *sinks[i])) {
        fds[i].fd = -1;
      }
    }
  }

  // Whatever the child wrote before it ended is in the pipes now.
  for (std::size_t i = 0; i < sinks.size(); ++i) {
    if (fds[i].fd >= 0) {
      ReadAvailable(fds[i].fd, *sinks[i]);
    }
  }

  const int status = child.Status();
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    if (code == 0) {
      return stdout_text;
    }
    return std::unexpected(Failure(std::move(stderr_text), code, "exit status " + std::to_string(code)));
  }
  if (timed_out) {
    return std::unexpected(Failure(std::move(stderr_text), -1,
                                   "killed after the time-out of " + std::to_string(timeout_seconds) + " s"));
  }
  const int signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return std::unexpected(
      Failure(std::move(stderr_text), -1, "terminated by signal " + std::to_string(signal)));
}

}  // namespace hub::common

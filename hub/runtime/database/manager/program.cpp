/*
 * Starts a program without a shell and collects its output. RunProgram prepares pipes, arguments
 * and environment, then forks; ChildExec turns the child into the program. A report pipe carries
 * an errno when the start fails and closes silently when execve succeeds, which is how the parent
 * tells the two apart. The parent then polls the output pipes until the child is reaped or the
 * deadline passes, when it kills the child's whole group. ProgramUserForHub looks up the account a
 * run can be given, and Redact masks a secret in a text.
 */
#include "hub/runtime/database/manager/program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <utility>

extern char** environ;

namespace hub::database::manager {

namespace {

using Clock = std::chrono::steady_clock;

// Output beyond this is read and dropped, so a chatty program cannot grow the hub.
constexpr size_t kMaxOutput = 1 << 20;

// Sole owner of a descriptor, with -1 for none. Moving empties the source, so a descriptor is
// closed once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // Without this check a self-move would close the descriptor and then keep nothing.
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int Get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Both ends close at execve, so programs started by other threads do not inherit them. Only the
// read end can be made non-blocking; the program's own end keeps blocking writes.
std::error_code MakePipe(Fd& read, Fd& write, bool nonBlockingRead) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {errno, std::system_category()};
  // Ownership passes to the caller's objects before the flags are set, so a failure below leaks
  // neither end.
  read = Fd(fds[0]);
  write = Fd(fds[1]);
  if (nonBlockingRead) {
    int flags = ::fcntl(fds[0], F_GETFL);
    if (flags < 0 || ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK) != 0) {
      return {errno, std::system_category()};
    }
  }
  return {};
}

// Reads what is there now; false once the pipe is closed.
bool Drain(int fd, std::string& sink) {
  std::array<char, 65536> buffer;
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      // The inner min keeps the subtraction from wrapping. With 1048000 bytes held and 1000 read,
      // room is 576 and 424 bytes are dropped. A full sink gives room 0, but reading goes on so
      // that the program never blocks on a full pipe.
      size_t room = kMaxOutput - std::min(kMaxOutput, sink.size());
      sink.append(buffer.data(), std::min(room, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // An empty pipe gives true; end of file and other read errors give false.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// The descriptor becomes readable when the process ends, which wakes poll at once. On -1
// RunProgram falls back to short waits.
int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Only async-signal-safe calls from here to execve: the hub has other threads.
[[noreturn]] void ChildExec(const ProgramRun& run, char* const* argv, char* const* envp, int in, int out,
                            int err, int report) {
  // Sends the errno to the parent and leaves by _exit, so the exit handlers and stdio buffers
  // copied from the hub are not run or flushed twice.
  auto fail = [report](int code) {
    ssize_t ignored = ::write(report, &code, sizeof code);
    (void)ignored;
    ::_exit(127);
  };
  ::setpgid(0, 0);
  // The signal mask survives both fork and execve, so it has to be cleared here.
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail(errno);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // Ignored signals stay ignored across execve. Results are not checked because the C library
  // refuses to change some numbers.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  // dup2 onto itself would keep close-on-exec; move such a descriptor first.
  auto place = [&](int from, int to) {
    if (from == to) {
      int flags = ::fcntl(from, F_GETFD);
      if (flags < 0 || ::fcntl(from, F_SETFD, flags & ~FD_CLOEXEC) != 0) fail(errno);
    } else if (::dup2(from, to) < 0) {
      fail(errno);
    }
  };
  // With inherited output both out and err are 2: 2 is copied onto 1, then 2 onto itself only
  // loses its close-on-exec flag.
  place(in, STDIN_FILENO);
  place(out, STDOUT_FILENO);
  place(err, STDERR_FILENO);
  // Everything else the hub holds stays with the hub, except the report pipe,
  // which closes itself at execve.
  if (report > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0u, 0u);
  if (::chdir("/") != 0) fail(errno);
  if (run.user) {
    // Groups go first and the user last, because after giving up root the process may no longer
    // change its groups. Setting real, effective and saved ids leaves no way back.
    gid_t gid = run.user->gid;
    // The raw calls change this process only; glibc's wrappers would try to
    // reach the other threads of the hub, which do not exist in the child.
    if (::syscall(SYS_setgroups, 1, &gid) != 0) fail(errno);
    if (::syscall(SYS_setresgid, gid, gid, gid) != 0) fail(errno);
    uid_t uid = run.user->uid;
    if (::syscall(SYS_setresuid, uid, uid, uid) != 0) fail(errno);
  }
  ::execve(argv[0], argv, envp);
  fail(errno);
  ::_exit(127);
}

// Builds the variables in layers, later ones winning: the hub's own, then the user's identity,
// then run.env. This runs before the fork because it allocates memory.
std::vector<std::string> Environment(const ProgramRun& run) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Splits at the first equals sign, so A=b=c gives the value b=c.
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(entry.substr(0, eq));
    if (key.starts_with("PG")) continue;
    vars[key] = std::string(entry.substr(eq + 1));
  }
  if (run.user) {
    vars["HOME"] = run.user->home;
    vars["USER"] = run.user->name;
    vars["LOGNAME"] = run.user->name;
  }
  for (const auto& [key, value] : run.env) vars[key] = value;
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (auto& [key, value] : vars) out.push_back(key + "=" + value);
  return out;
}

ProgramFailure Failure(std::string output, int code, std::string error) {
  return ProgramFailure{std::move(output), code, std::move(error)};
}

}  // namespace

std::expected<std::optional<ProgramUser>, std::string> ProgramUserForHub() {
  if (::geteuid() != 0) return std::nullopt;
  struct passwd pw {};
  struct passwd* found = nullptr;
  // The strings in pw point into this buffer, so they are copied into the result before it goes
  // away.
  std::vector<char> buffer(16384);
  int rc = ::getpwnam_r(kProgramUserName, &pw, buffer.data(), buffer.size(), &found);
  // A missing account comes back as rc 0 with a null entry, so both have to be tested.
  if (rc != 0 || found == nullptr) {
    return std::unexpected(std::string("system user ") + kProgramUserName + " not found");
  }
  if (pw.pw_uid == 0) return std::unexpected(std::string("system user ") + kProgramUserName + " is root");
  return ProgramUser{pw.pw_uid, pw.pw_gid, pw.pw_name, pw.pw_dir ? pw.pw_dir : "/"};
}

std::expected<std::string, ProgramFailure> RunProgram(const ProgramRun& run) {
  if (run.command.empty() || run.command.front().empty() || run.command.front().front() != '/') {
    return std::unexpected(Failure({}, -1, "program path must be absolute"));
  }
  for (const auto& arg : run.command) {
    // execve takes C strings, so an argument with a NUL would arrive cut short.
    if (arg.find('\0') != std::string::npos) {
      return std::unexpected(Failure({}, -1, "command argument holds a NUL byte"));
    }
  }
  const std::string& program = run.command.front();
  auto startFailure = [&](int err) {
    return std::unexpected(
        Failure({}, -1, "failed to start \"" + program + "\": " + std::system_category().message(err)));
  };

  Fd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devnull.Get() < 0) return startFailure(errno);
  Fd outRead, outWrite, errRead, errWrite, reportRead, reportWrite;
  if (!run.inheritOutput) {
    if (auto ec = MakePipe(outRead, outWrite, true)) return startFailure(ec.value());
    if (auto ec = MakePipe(errRead, errWrite, true)) return startFailure(ec.value());
  }
  if (auto ec = MakePipe(reportRead, reportWrite, false)) return startFailure(ec.value());

  // Everything the child needs is made before the fork.
  std::vector<std::string> env = Environment(run);
  // These pointers refer to the strings in run.command and env, which must stay unchanged until
  // the fork.
  std::vector<char*> argv;
  for (const auto& arg : run.command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const int out = run.inheritOutput ? STDERR_FILENO : outWrite.Get();
  const int err = run.inheritOutput ? STDERR_FILENO : errWrite.Get();

  // Taken before the fork, so the time to start counts towards the time-out.
  const auto started = Clock::now();
  pid_t pid = ::fork();
  if (pid < 0) return startFailure(errno);
  if (pid == 0) ChildExec(run, argv.data(), envp.data(), devnull.Get(), out, err, reportWrite.Get());
  // Also here, so that a kill of the group cannot come before the child made it.
  ::setpgid(pid, pid);
  // The parent must drop its write ends: while it held the report pipe open, the read below would
  // never see the end of file.
  outWrite.Reset();
  errWrite.Reset();
  reportWrite.Reset();

  int status = 0;
  bool reaped = false;
  // Collects the child at most once. WNOHANG makes one attempt; 0 waits until the child has ended.
  auto reap = [&](int flags) {
    while (!reaped) {
      pid_t r = ::waitpid(pid, &status, flags);
      if (r == pid) {
        reaped = true;
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else if (r < 0) {
        // Reaped elsewhere (SIGCHLD ignored): how it ended is unknown.
        reaped = true;
        // Without this, status would stay 0 and an unknown end would pass for success.
        status = W_EXITCODE(0, SIGKILL);
      }
      if (flags == WNOHANG) break;
    }
    return reaped;
  };

  int startError = 0;
  while (true) {
    // End of file means that execve closed the pipe, so the program is running.
    ssize_t n = ::read(reportRead.Get(), &startError, sizeof startError);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof startError)) startError = 0;
    break;
  }
  if (startError != 0) {
    reap(0);
    return startFailure(startError);
  }

  Fd pidfd(PidfdOpen(pid));
  std::string stdoutText, stderrText;
  std::array<pollfd, 3> fds{
      {{outRead.Get(), POLLIN, 0}, {errRead.Get(), POLLIN, 0}, {pidfd.Get(), POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&stdoutText, &stderrText};
  bool timedOut = false;
  const auto deadline = run.timeout ? started + *run.timeout : Clock::time_point::max();
  // The loop follows the end of the program, not of its pipes, so a daemon that keeps them open
  // does not hold up the return.
  while (!reap(WNOHANG)) {
    auto now = Clock::now();
    if (now >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      reap(0);
      timedOut = true;
      break;
    }
    auto wait = std::chrono::milliseconds(1000);
    // Rounded up, so 0.4 ms left waits 1 ms instead of spinning on zero waits.
    if (run.timeout) wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    if (pidfd.Get() < 0) wait = std::min(wait, std::chrono::milliseconds(20));
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    if (ready < 0) continue;
    for (size_t i = 0; i < sinks.size(); ++i) {
      // poll skips negative entries. A closed pipe left in would wake it again and again; the Fd
      // objects still own and close it.
      if (fds[i].fd >= 0 && fds[i].revents != 0 && !Drain(fds[i].fd, *sinks[i])) fds[i].fd = -1;
    }
  }
  // Picks up what was written between the last poll and the end.
  for (size_t i = 0; i < sinks.size(); ++i) {
    if (fds[i].fd >= 0) Drain(fds[i].fd, *sinks[i]);
  }

  // Tested before the status, which would only show signal 9.
  if (timedOut) {
    return std::unexpected(
        Failure(std::move(stderrText), -1,
                "killed after the time-out of " + std::to_string(run.timeout->count()) + " s"));
  }
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return stdoutText;
    return std::unexpected(Failure(std::move(stderrText), code, "exit status " + std::to_string(code)));
  }
  int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return std::unexpected(Failure(std::move(stderrText), -1, "terminated by signal " + std::to_string(sig)));
}

std::string Redact(std::string text, const std::string& secret) {
  // An empty text is found everywhere, so the loop below would never end.
  if (secret.empty()) return text;
  // The search resumes after the six stars, so a mask is not searched again.
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 6)) {
    text.replace(at, secret.size(), "******");
  }
  return text;
}

}  // namespace hub::database::manager

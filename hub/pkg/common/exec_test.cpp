/*
 * Starts real programs through ExecWithTimeout and checks the output, the failure text, the
 * elapsed time and what is left in the test process. Sh hands a script to /bin/sh; other tests
 * name a program directly, so that no shell stands between. Time checks use loose ranges on
 * steady_clock, with the upper bound below the point where a wrong wait would end. Tests that
 * change the environment, the signal mask or the descriptors undo it right after the call, before
 * an assertion on the result can leave the test.
 */
#include "hub/pkg/common/exec.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace hub::common {
namespace {

using std::chrono::steady_clock;
using Command = std::vector<std::string>;

// The shell is itself the spawned process, so `$$` in a script names the process whose end
// ExecWithTimeout reports.
std::expected<std::string, ExecFailure> Sh(int timeout, const std::string& script) {
  return ExecWithTimeout(timeout, Command{"/bin/sh", "-c", script});
}

double SecondsSince(steady_clock::time_point start) {
  return std::chrono::duration<double>(steady_clock::now() - start).count();
}

TEST(ExecWithTimeoutTest, SuccessReturnsStandardOutputOnly) {
  auto out = Sh(5, "printf 'out\\n'; printf 'err\\n' >&2");
  ASSERT_TRUE(out.has_value()) << out.error().error;
  EXPECT_EQ(*out, "out\n");
}

TEST(ExecWithTimeoutTest, FailureReturnsStandardErrorAndStatus) {
  // Death by a signal leaves no exit status, hence code -1 with the signal number in the text;
  // SIGTERM is 15. In the first case 'out' must vanish, since a failure carries standard error
  // alone.
  const struct {
    const char* script;
    std::string output;
    int code;
    std::string error;
  } cases[] = {
      {"printf 'out'; printf 'bad input\\n' >&2; exit 3", "bad input\n", 3, "exit status 3"},
      {"exit 255", "", 255, "exit status 255"},
      {"printf 'dying' >&2; kill -TERM $$", "dying", -1, "terminated by signal 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto out = Sh(5, c.script);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().output, c.output);
    EXPECT_EQ(out.error().code, c.code);
    EXPECT_EQ(out.error().error, c.error);
  }
}

TEST(ExecWithTimeoutTest, ArgumentsReachTheProgramUnchanged) {
  // A shell would expand, split or redirect this text. The empty last argument fills the second
  // %s, so losing neither argument leaves the text followed by a bare bar.
  const std::string tricky = "$(id) `id` ; echo no | cat > /dev/null && '\" *";
  auto out = ExecWithTimeout(5, Command{"printf", "%s|%s", tricky, ""});
  ASSERT_TRUE(out.has_value()) << out.error().error;
  EXPECT_EQ(*out, tricky + "|");
}

TEST(ExecWithTimeoutTest, ProgramsThatCannotStartGiveMinusOne) {
  // The first three commands fail inside posix_spawnp, whose errno value becomes the message. The
  // last two are refused before a pipe is made. The explicit length 3 keeps the NUL inside the
  // string, which would otherwise end after "a".
  const struct {
    Command command;
    std::string error;
  } cases[] = {
      {{"/nonexistent/program"}, "failed to start \"/nonexistent/program\": No such file or directory"},
      {{"keld-no-such-program-anywhere"},
       "failed to start \"keld-no-such-program-anywhere\": No such file or directory"},
      {{"/etc/passwd"}, "failed to start \"/etc/passwd\": Permission denied"},
      {{}, "empty command"},
      {{"printf", std::string("a\0b", 3)}, "command argument holds a NUL byte"},
  };
  for (const auto& c : cases) {
    auto out = ExecWithTimeout(5, c.command);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().code, -1);
    EXPECT_EQ(out.error().output, "");
    EXPECT_EQ(out.error().error, c.error);
  }
}

TEST(ExecWithTimeoutTest, KillsAtTheDeadline) {
  const auto start = steady_clock::now();
  auto out = ExecWithTimeout(1, Command{"sleep", "5"});
  const double elapsed = SecondsSince(start);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, -1);
  EXPECT_EQ(out.error().error, "killed after the time-out of 1 s");
  // The lower bound shows that the program was not killed early. The upper one lies under the 5 s
  // sleep, so only a kill can meet it.
  EXPECT_GE(elapsed, 0.9);
  EXPECT_LT(elapsed, 3.0);
}

// The trailing `true` keeps `sleep` from being the script's last command, which a shell may run by
// replacing itself; then no grandchild would exist. Waiting for the pipes to close would take 4 s
// and break the 3 s bound.
TEST(ExecWithTimeoutTest, DeadlineHoldsWhenAGrandchildKeepsThePipesOpen) {
  const auto start = steady_clock::now();
  // The shell's child `sleep` inherits the pipes and survives the kill.
  auto out = Sh(1, "printf 'partial' >&2; sleep 4; true");
  ASSERT_FALSE(out.has_value());
  EXPECT_LT(SecondsSince(start), 3.0);
  EXPECT_EQ(out.error().code, -1);
  // Text written before the kill is still delivered, although the pipe never reached its end.
  EXPECT_EQ(out.error().output, "partial");
}

TEST(ExecWithTimeoutTest, ReturnsWhenTheProgramEndsEvenIfItsOutputStaysOpen) {
  const auto start = steady_clock::now();
  // The background `sleep` holds standard output open for 4 s, so end-of-file cannot be the signal
  // to return; the shell's own exit has to be.
  auto out = Sh(20, "sleep 4 & printf done");
  ASSERT_TRUE(out.has_value()) << out.error().error;
  EXPECT_EQ(*out, "done");
  EXPECT_LT(SecondsSince(start), 3.0);
}

TEST(ExecWithTimeoutTest, ZeroOrNegativeTimeOutDoesNotKillAtOnce) {
  for (int timeout : {0, -5}) {
    const auto start = steady_clock::now();
    // Both values turn into the 30 s default. A deadline taken literally would already have passed
    // at the first check, and the shell would die during its sleep.
    auto out = Sh(timeout, "sleep 1; printf ok");
    ASSERT_TRUE(out.has_value()) << timeout << ": " << out.error().error;
    EXPECT_EQ(*out, "ok");
    EXPECT_GE(SecondsSince(start), 0.9);
  }
}

TEST(ExecWithTimeoutTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Each stream gets far more than a pipe buffer, stderr first: a reader that
  // drained stdout to its end before stderr would hang here.
  const std::string script = "head -c 300000 /dev/zero >&2; head -c 400000 /dev/zero; exit ";
  auto ok = Sh(10, script + "0");
  ASSERT_TRUE(ok.has_value()) << ok.error().error;
  EXPECT_EQ(ok->size(), 400000u);
  // The same script with status 1 must return the other stream: 300000 bytes of standard error
  // instead of 400000 of standard output.
  auto failed = Sh(10, script + "1");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().output.size(), 300000u);
  EXPECT_EQ(failed.error().code, 1);
}

TEST(ExecWithTimeoutTest, InheritsEnvironmentAndWorkingDirectory) {
  ASSERT_EQ(::setenv("KELD_EXEC_TEST_VALUE", "from the hub", 1), 0);
  auto out = Sh(5, "printf '%s|' \"$KELD_EXEC_TEST_VALUE\"; pwd -P");
  ::unsetenv("KELD_EXEC_TEST_VALUE");
  ASSERT_TRUE(out.has_value()) << out.error().error;
  // `pwd -P` prints the path with symbolic links resolved, so the expected path is made canonical
  // too.
  EXPECT_EQ(*out,
            "from the hub|" + std::filesystem::canonical(std::filesystem::current_path()).string() + "\n");
}

TEST(ExecWithTimeoutTest, ChildGetsNoHubDescriptorsAndEmptyInput) {
  const int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // Numbers 0 to 2 exist in every child by design, so the probe means something only from 3
  // upwards.
  ASSERT_GE(fd, 3);
  auto probe = Sh(5, "test -e /proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  ASSERT_FALSE(probe.has_value()) << "descriptor " << fd << " leaked into the child";
  // Status 1 is the answer "no" from `test`; another code would mean that the probe itself did not
  // run properly.
  EXPECT_EQ(probe.error().code, 1);

  // `cat` ends at once on an empty input; with an inherited terminal it would wait until the
  // time-out.
  auto input = ExecWithTimeout(5, Command{"cat"});
  ASSERT_TRUE(input.has_value()) << input.error().error;
  EXPECT_EQ(*input, "");
}

TEST(ExecWithTimeoutTest, ChildStartsWithNoBlockedSignals) {
  sigset_t term;
  sigset_t old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  // A spawned process inherits the caller's signal mask unless it is reset. With SIGTERM still
  // blocked the signal would stay pending, and the script would go on to `exit 0` and succeed.
  auto out = Sh(5, "kill -TERM $$; exit 0");
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().error, "terminated by signal 15");
}

TEST(ExecWithTimeoutTest, LeavesNoChildBehind) {
  (void)Sh(5, "exit 0");
  (void)Sh(5, "exit 7");
  (void)ExecWithTimeout(1, Command{"sleep", "5"});
  (void)ExecWithTimeout(5, Command{"/nonexistent/program"});
  errno = 0;
  // With -1, waitpid looks at every child: it gives 0 for one still running and a pid for a
  // zombie. Only ECHILD shows that the success, failure, time-out and failed start above left
  // neither.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ExecWithTimeoutTest, ConcurrentCallsKeepTheirOwnOutput) {
  constexpr int kCalls = 6;
  std::vector<std::expected<std::string, ExecFailure>> results(kCalls, std::string());
  {
    // Leaving this block joins the threads, so the results are read only after the last write.
    // Each thread writes its own element, which needs no lock, and the short sleep makes the calls
    // overlap.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kCalls; ++i) {
      threads.emplace_back(
          [&results, i] { results[i] = Sh(10, "sleep 0.2; printf 'call " + std::to_string(i) + "'"); });
    }
  }
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(results[i].has_value()) << results[i].error().error;
    EXPECT_EQ(*results[i], "call " + std::to_string(i));
  }
}

}  // namespace
}  // namespace hub::common

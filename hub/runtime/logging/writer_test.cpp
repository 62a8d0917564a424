#include "hub/runtime/logging/writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <thread>

#include "common/testing/regex.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/runtime/env/env.hpp"
#include "hub/runtime/logging/logger.hpp"
#include "hub/runtime/logging/rotator.hpp"

namespace hub::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::testing::ReadFile;
using common::testing::Regex;
using common::testing::RegexMatch;
using common::testing::TempDir;
using std::chrono::system_clock;

constexpr int64_t kMiB = 1024 * 1024;

// Sends standard output to /dev/null while it lives: the tests below write
// megabytes of lines, each of which is echoed there. (Test failures are
// reported there too: check after it is gone.)
class QuietStdout {
 public:
  QuietStdout() : saved_(::dup(STDOUT_FILENO)) {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~QuietStdout() {
    Flush();
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KELDPATH", root_.path().c_str(), 1);
    env::Init();
    Init();
  }
  // Backups of application.log, oldest first.
  std::vector<fs::path> Backups() const {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(root_ / "log")) {
      if (e.path().filename().string().starts_with("application-")) found.push_back(e.path());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  TempDir root_;
};

TEST_F(WriterTest, EveryThreadsLinesArriveOnceAndInOrderAcrossRotations) {
  // Each thread alternates between a logger of its own and one shared by all
  // (two outputs on the same file), while the writer's size checks and a
  // periodic check rotate the file again and again.
  constexpr int kThreads = 4, kLines = 12000;
  std::optional<QuietStdout> quiet(std::in_place);
  std::atomic<int> ticks{0};  // every rotation gets a backup name of its own
  auto rotator = std::make_shared<Rotator>(LogFilePath(), 1, 0, nullptr, [&ticks] {
    return system_clock::from_time_t(1714997275) + std::chrono::seconds(ticks++);
  });
  auto watch = LineWriter::Process().WatchFile(LogFilePath(), [rotator](size_t n) { rotator->Appended(n); });
  std::atomic<bool> done{false};
  std::jthread checker([&] {
    while (!done) {
      (void)rotator->Write(0);
      std::this_thread::sleep_for(1ms);
    }
  });
  auto shared = New();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, shared] {
        auto own = NewWithField("t", std::to_string(t));
        for (int i = 0; i < kLines; ++i) {
          (i % 2 == 0 ? own : shared)->Infof("t{} seq {:06} {}", t, i, std::string(80, 'a' + t));
        }
      });
    }
  }
  Flush();
  done = true;
  checker.join();
  quiet.reset();

  auto backups = Backups();
  ASSERT_GE(backups.size(), 3u) << "the test must rotate several times";
  std::vector<fs::path> files = backups;
  files.push_back(LogFilePath());
  std::vector<std::vector<int>> seen(kThreads);
  const Regex form(R"(\[INFO\] \S+ \S+ t(\d) seq (\d{6}) ([a-d])\3{79}(  t=\d)?)");
  for (const auto& f : files) {
    std::istringstream in(ReadFile(f));
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> m;
      ASSERT_TRUE(RegexMatch(line, form, &m)) << f << ": " << line;
      seen[std::stoi(m[1])].push_back(std::stoi(m[2]));
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kLines)) << "thread " << t;
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
}

TEST_F(WriterTest, TheRotationTaskRotatesAsTheLimitIsCrossed) {
  // The periodic check is an hour away: only the size seen while writing can
  // rotate here.
  auto log = New();
  std::jthread task([log](std::stop_token stop) { RunRotator(log, stop, 1, 10, 1h); });
  {
    QuietStdout quiet;
    const std::string filler(100, 'f');
    for (int round = 0; round < 80 && Backups().empty(); ++round) {
      for (int i = 0; i < 1000; ++i) log->Infof("{} {}", i, filler);
      Flush();
    }
  }
  auto backups = Backups();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_GT(fs::file_size(backups[0]), static_cast<uintmax_t>(kMiB));
  EXPECT_LT(fs::file_size(backups[0]), static_cast<uintmax_t>(kMiB + 256 * 1024))
      << "rotated soon after the limit was crossed";
  EXPECT_LT(ReadFile(LogFilePath()).size(), static_cast<size_t>(kMiB));
}

TEST(LineWriterTest, AFullQueueMakesTheCallerWaitAndLosesNothing) {
  TempDir dir;
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Until a reader opens the FIFO the writer is stuck opening its output,
  // so the queue of two lines fills up.
  LineWriter writer(2);
  auto output = std::make_shared<LogOutput>(fifo.string());
  constexpr int kLines = 10;
  std::atomic<int> returned{0};
  std::jthread caller([&] {
    for (int i = 0; i < kLines; ++i) {
      writer.Push(output, "line " + std::to_string(i) + "\n");
      ++returned;
    }
  });
  std::this_thread::sleep_for(300ms);
  // At most the two lines the writer holds and two queued.
  EXPECT_LE(returned.load(), 4);

  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  caller.join();
  writer.Flush();
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(reader);
  std::string want;
  for (int i = 0; i < kLines; ++i) want += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(got, want);
}

// In a child process: standard output becomes a pipe that is read only from
// 100 ms after Release, so the writer is stuck in its echo, with most lines
// still queued, when the process is told to end.
class StalledStdout {
 public:
  StalledStdout() {
    if (::pipe(fds_) != 0) std::abort();
    // Nothing of the C library's may wait in the pipe: its flush at exit
    // would hold the process until the pipe is read.
    std::fflush(stdout);
    ::dup2(fds_[1], STDOUT_FILENO);
    drain_ = std::jthread([this](std::stop_token stop) {
      while (!released_ && !stop.stop_requested()) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(100ms);
      char buf[4096];
      while (!stop.stop_requested()) {
        pollfd p{fds_[0], POLLIN, 0};
        if (::poll(&p, 1, 100) > 0 && ::read(fds_[0], buf, sizeof buf) <= 0) return;
      }
    });
  }
  void Release() { released_ = true; }

 private:
  int fds_[2];
  std::atomic<bool> released_{false};
  std::jthread drain_;
};

// Logs one line when the process's static objects are torn down.
struct LogsWhenDestroyed {
  ~LogsWhenDestroyed() { log->Info("from a static destructor"); }
  LoggerPtr log;
};

// How a child process ends after queueing many lines; the last line is the
// one written last.
struct Ending {
  const char* name;
  std::function<bool(int)> status;
  void (*end)(const LoggerPtr&);
  const char* lastLine;  // a pattern
};
void PrintTo(const Ending& e, std::ostream* out) { *out << e.name; }

class ProcessEndTest : public ::testing::TestWithParam<Ending> {};

TEST_P(ProcessEndTest, EveryQueuedLineIsWrittenBeforeTheProcessEnds) {
  // A fresh process (not a fork of this one), whose writer runs as in the
  // daemon; it finds the file's name in the environment it inherits.
  const auto style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char* kFileVar = "KELD_WRITER_TEST_FILE";
  std::optional<TempDir> dir;
  if (std::getenv(kFileVar) == nullptr) {
    dir.emplace();
    ::setenv(kFileVar, (*dir / "child.log").c_str(), 1);
  }
  const std::string file = std::getenv(kFileVar);
  // Fewer than the queue holds, more than the pipe does.
  constexpr int kLines = 10000;
  EXPECT_EXIT(
      {
        // Made before the writer starts, so torn down after it stopped.
        static LogsWhenDestroyed early{NewForFile(file)};
        StalledStdout stalled;
        auto log = NewForFile(file);
        for (int i = 0; i < kLines; ++i) log->Infof("line {}", i);
        stalled.Release();
        GetParam().end(log);
      },
      GetParam().status, "");
  ::unsetenv(kFileVar);
  GTEST_FLAG_SET(death_test_style, style);

  std::istringstream in(ReadFile(file));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kLines + 1));
  for (int i = 0; i < kLines; ++i) ASSERT_TRUE(lines[i].ends_with(" line " + std::to_string(i))) << lines[i];
  EXPECT_TRUE(RegexMatch(lines.back(), GetParam().lastLine)) << lines.back();
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ProcessEndTest,
    ::testing::Values(
        Ending{"Fatal", ::testing::ExitedWithCode(1), [](const LoggerPtr& log) { log->Fatal("the end"); },
               R"(\[FATAL\] \S+ \S+ the end)"},
        // Nobody catches this Panic: std::terminate aborts the process.
        Ending{"UncaughtPanic", ::testing::KilledBySignal(SIGABRT),
               [](const LoggerPtr& log) { std::thread([log] { log->Panic("the end"); }).join(); },
               R"(\[PANIC\] \S+ \S+ the end)"},
        // An orderly exit stops the writer among the static objects; a line
        // logged by one torn down after that goes straight to the file.
        Ending{"Exit", ::testing::ExitedWithCode(0), [](const LoggerPtr&) { std::exit(0); },
               R"(\[INFO\] \S+ \S+ from a static destructor)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hub::logging

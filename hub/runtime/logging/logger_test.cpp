/*
 * Runs real loggers against application.log in a temporary root and checks the text that arrives
 * there. Lines are queued, so a test has to flush before it looks: the fixture's Log() does so
 * through LogFilePath, while tests capturing standard output or error call Flush before they end
 * the capture. Debug lines are expected by default, since the fixture's Init turns debug mode on.
 */
#include "hub/runtime/logging/logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <thread>

#include "common/testing/regex.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/runtime/env/env.hpp"

namespace hub::logging {
namespace {

using common::testing::ReadFile;
using common::testing::Regex;
using common::testing::RegexMatch;
using common::testing::RegexReplace;
using common::testing::TempDir;

class LoggerTest : public ::testing::Test {
 protected:
  // gtest makes a new fixture for each test, so each one gets its own root and Init points the
  // global log path into it. Loggers must be made after this, as New copies the path.
  void SetUp() override {
    ::setenv("KELDPATH", root_.path().c_str(), 1);
    env::Init();
    Init();
  }
  std::string Log() const { return ReadFile(LogFilePath()); }
  TempDir root_;
};

TEST_F(LoggerTest, LineFormatPerLevel) {
  auto log = New();
  struct Case {
    Level level;
    const char* tag;
  };
  // Fatal and Panic are left out because Log would exit or throw, and Trace because it is never
  // enabled.
  const Case cases[] = {{Level::Error, "[ERRO] "},
                        {Level::Warning, "[WARN] "},
                        {Level::Info, "[INFO] "},
                        {Level::Debug, "[DBUG] "}};
  for (const auto& c : cases) {
    log->Log(c.level, "hello");
  }
  std::istringstream lines(Log());
  std::string line;
  for (const auto& c : cases) {
    ASSERT_TRUE(std::getline(lines, line));
    // The tag's brackets mean something in a pattern, so they are escaped first: [ERRO] becomes
    // \[ERRO\].
    std::string pattern =
        RegexReplace(c.tag, R"([\[\]])", R"(\$&)") + R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d hello)";
    EXPECT_TRUE(RegexMatch(line, pattern)) << line;
  }
  EXPECT_FALSE(std::getline(lines, line));
}

TEST_F(LoggerTest, FieldsFollowTwoBlanksInAnyOrder) {
  auto log = WithField(NewWithField("service", "runtime.apiServer"), "origin", "bootstrap");
  log->Info("started");
  std::string line = Log();
  EXPECT_THAT(
      line, ::testing::AnyOf(::testing::EndsWith(" started  service=runtime.apiServer origin=bootstrap\n"),
                             ::testing::EndsWith(" started  origin=bootstrap service=runtime.apiServer\n")));
}

TEST_F(LoggerTest, SameKeyReplacesAndOldLoggerIsUnchanged) {
  // b is derived from a and shares its output, so both lines land in one file and show whether
  // WithField touched a's own field.
  auto a = NewWithField("service", "one");
  auto b = a->WithField("service", "two");
  a->Info("from a");
  b->Info("from b");
  std::string log = Log();
  EXPECT_NE(log.find("from a  service=one\n"), std::string::npos) << log;
  EXPECT_NE(log.find("from b  service=two\n"), std::string::npos) << log;
}

TEST_F(LoggerTest, CallForms) {
  auto log = New();
  // Only 1 and 2 are neighbours without a text between them, so Info gives "a1 2b3". Infoln puts a
  // blank between every two values.
  log->Info("a", 1, 2, "b", 3);
  log->Infoln("a", 1, 2, "b");
  log->Infof("{}={}", "k", 42);
  log->Print("printed");
  std::string text = Log();
  EXPECT_NE(text.find(" a1 2b3\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" a 1 2 b\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" k=42\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[INFO] "), std::string::npos);
  EXPECT_NE(text.find(" printed\n"), std::string::npos);
}

TEST_F(LoggerTest, MessageEndingInLineBreakLeavesAnEmptyLine) {
  // The message keeps its own line break and FormatLine adds another.
  New()->Info("two lines\n");
  EXPECT_TRUE(Log().ends_with(" two lines\n\n"));
}

TEST_F(LoggerTest, LevelFollowsTheDebugMarkerWhenTheLoggerIsMade) {
  auto before = New();
  // The marker goes away between the two New calls, so the first logger stays at Debug and the
  // second is made at Info.
  std::filesystem::remove(env::DebugMarkerPath());
  auto after = New();
  before->Debug("old logger debug");
  after->Debug("new logger debug");
  after->Trace("never");
  before->Trace("never");
  std::string log = Log();
  EXPECT_NE(log.find("old logger debug"), std::string::npos);
  EXPECT_EQ(log.find("new logger debug"), std::string::npos);
  EXPECT_EQ(log.find("never"), std::string::npos);
}

TEST_F(LoggerTest, EchoesEachLineToStandardOutput) {
  ::testing::internal::CaptureStdout();
  New()->Warn("echoed");
  Flush();  // the echo is the writer's
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, Log());
  EXPECT_TRUE(out.starts_with("[WARN] "));
}

// With the umask cleared, the file's mode is just what LogOutput passes to open, whatever the
// environment's umask was.
TEST_F(LoggerTest, LogFileIsNotWritableByOthers) {
  ::umask(0);
  New()->Info("x");
  struct stat st {};
  ASSERT_EQ(::stat(LogFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(LoggerTest, PanicWritesThenThrows) {
  auto log = New();
  EXPECT_THROW(log->Panicf("bad {}", "thing"), PanicError);
  EXPECT_NE(Log().find("[PANIC] "), std::string::npos);
  EXPECT_NE(Log().find(" bad thing\n"), std::string::npos);
}

TEST_F(LoggerTest, FatalWritesThenExitsWithStatusOne) {
  // EXPECT_EXIT runs the statement in a child process, so the test itself survives and can read
  // the file the child wrote.
  EXPECT_EXIT(New()->Fatal("the end"), ::testing::ExitedWithCode(1), "");
  EXPECT_NE(Log().find("[FATAL] "), std::string::npos);
}

TEST_F(LoggerTest, MissingLogDirectoryReportsAndRecovers) {
  auto log = New();
  // The output opens its file on the first write, so removing the directory now makes that open
  // fail. Its descriptor stays -1, and the next write tries the open again once the directory is
  // back.
  std::filesystem::remove_all(root_.path() / "log");
  ::testing::internal::CaptureStderr();
  log->Info("lost");
  Flush();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::HasSubstr("Failed to write to log, can't open new logfile: "));
  std::filesystem::create_directory(root_.path() / "log");
  log->Info("kept");
  EXPECT_NE(Log().find("kept"), std::string::npos);
}

TEST_F(LoggerTest, ConcurrentLoggersNeverMixLines) {
  constexpr int kThreads = 4, kLines = 300;
  {
    // The threads join when this vector leaves its block, so all lines are queued before Log()
    // flushes and reads.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        auto log = NewWithField("t", std::to_string(t));  // each its own file handle
        for (int i = 0; i < kLines; ++i) log->Infof("line {} {}", i, std::string(100, 'a' + t));
      });
    }
  }
  std::istringstream lines(Log());
  std::string line;
  int count = 0;
  // The back-reference demands 100 equal letters in a row, and each thread writes its own letter,
  // so a line with pieces of two threads fails to match.
  Regex form(R"(\[INFO\] \S+ \S+ line \d+ ([a-d])\1{99}  t=\d)");
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_TRUE(RegexMatch(line, form)) << line;
  }
  // 4 threads of 300 lines make 1200: none lost, none split.
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace hub::logging

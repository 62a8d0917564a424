/*
 * Checks the exact text of log lines, level filtering, sampling, whole lines under concurrency and
 * the stderr writer under pressure. Most tests use Capture as both sink and clock, so they set the
 * time and read the lines from memory. The writer test drives a StderrWriter over a pipe instead,
 * and the fatal test runs in a child process, because a fatal line ends it.
 */
#include "hub/pkg/quarn/logger/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hub/pkg/quarn/logger/stderr_writer.hpp"

namespace hub::quarn::logger {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Lines a logger wrote, at a time the test sets.
struct Capture {
  std::mutex mu;
  std::vector<std::string> lines;
  // Stands still until a test moves it, so a burst of lines falls into one sampling window.
  Clock::time_point now = Clock::time_point(std::chrono::seconds(1714542330)) + 123ms;

  // Both callbacks hold this, so the Capture has to outlive the loggers made from it, children
  // included.
  LoggerPtr Make(Level lowest = Level::kInfo) {
    return NewLogger(Options{lowest,
                             [this](std::string_view line) {
                               // The concurrent test has several threads call the sink at once.
                               std::lock_guard lock(mu);
                               lines.emplace_back(line);
                             },
                             [this] { return now; }});
  }
};

// TZ belongs to the whole process, so it is put back after each test; otherwise later tests would
// run in the last zone set here.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    // Makes the C library read the new TZ; localtime_r is not required to do so by itself.
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(ZoneTest, LineFormat) {
  struct Case {
    const char* tz;
    std::int64_t second;  // a new second for each, so the zone is looked up again
    std::string stamp;
  };
  // These TZ strings count hours west of UTC as positive, so XST-8 lies east and prints +0800,
  // while YST+5:30 prints -0530.
  const std::vector<Case> cases = {
      {"XST-8", 1714542330, "2024-05-01T13:45:30.123+0800"},
      {"UTC0", 1714542331, "2024-05-01T05:45:31.123Z"},
      {"YST+5:30", 1714542332, "2024-05-01T00:15:32.123-0530"},
  };
  for (const auto& c : cases) {
    Zone(c.tz);
    Capture capture;
    capture.now = Clock::time_point(std::chrono::seconds(c.second)) + 123ms;
    LoggerPtr broker = capture.Make()->Named("broker");
    // The logging call must stay on the very next line, since its source_location default is taken
    // where the call stands.
    int line = __LINE__ + 1;
    broker->Error("subscribe error, ", {Error("bad \"x\"\n\x01"), String("ClientID", "dev-1")});
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0],
              "{\"level\":\"error\",\"timestamp\":\"" + c.stamp +
                  "\",\"logger\":\"broker\",\"caller\":\"logger/logger_test.cpp:" + std::to_string(line) +
                  "\",\"msg\":\"subscribe error, \",\"error\":\"bad \\\"x\\\"\\n\\u0001\","
                  "\"ClientID\":\"dev-1\"}\n");
  }
}

TEST(LoggerTest, FieldsAndEscapes) {
  Capture capture;
  LoggerPtr log = capture.Make()->Named("bridge");
  // FF can start no sequence and gives one replacement; E2 82 lacks its third byte and gives two,
  // one for each byte.
  log->Warn("values", {Int("i", -42), Uint("u", 18446744073709551615ULL), Bool("b", true), Float("f", 0.25),
                       Duration("d", 1500ms), Duration("tiny", 3us), Float("nan", 0.0 / 0.0),
                       String("text", "tab\there \\ caf\xC3\xA9 \xFF end \xE2\x82")});
  ASSERT_EQ(capture.lines.size(), 1u);
  const std::string& line = capture.lines[0];
  EXPECT_NE(
      line.find(",\"msg\":\"values\",\"i\":-42,\"u\":18446744073709551615,\"b\":true,\"f\":0.25,\"d\":1.5,"
                "\"tiny\":3e-06,\"nan\":\"NaN\",\"text\":\"tab\\there \\\\ caf\xC3\xA9 \\ufffd end "
                "\\ufffd\\ufffd\"}\n"),
      std::string::npos)
      << line;
  EXPECT_EQ(line.rfind("{\"level\":\"warn\",\"timestamp\":", 0), 0u) << line;
  // A root logger has no name to write.
  capture.Make()->Info("plain");
  EXPECT_EQ(capture.lines[1].find("\"logger\""), std::string::npos) << capture.lines[1];
  EXPECT_NE(capture.Make()->Named("a")->Named("b")->Named("")->Named("c").get(), nullptr);
}

TEST(LoggerTest, Levels) {
  Capture capture;
  LoggerPtr log = capture.Make()->Named("broker");
  log->Debug("not written");
  EXPECT_FALSE(log->Enabled(Level::kDebug));
  EXPECT_TRUE(capture.lines.empty());
  log->Info("i");
  log->Warn("w");
  log->Error("e");
  ASSERT_EQ(capture.lines.size(), 3u);
  EXPECT_EQ(capture.lines[0].rfind("{\"level\":\"info\"", 0), 0u);
  EXPECT_EQ(capture.lines[1].rfind("{\"level\":\"warn\"", 0), 0u);
  EXPECT_EQ(capture.lines[2].rfind("{\"level\":\"error\"", 0), 0u);
  Capture debug;
  debug.Make(Level::kDebug)->Debug("written");
  EXPECT_EQ(debug.lines.size(), 1u);
}

TEST(LoggerTest, SamplingPerSecondLevelAndMessage) {
  Capture capture;
  LoggerPtr log = capture.Make()->Named("broker");
  LoggerPtr other = capture.Make();  // a core of its own counts on its own
  auto count = [&](std::string_view msg) {
    std::size_t n = 0;
    for (const auto& l : capture.lines) {
      if (l.find("\"msg\":\"" + std::string(msg) + "\"") != std::string::npos) ++n;
    }
    return n;
  };
  for (int i = 1; i <= 200; ++i) log->Info("same", {Int("n", i)});
  EXPECT_EQ(count("same"), 101u);
  EXPECT_NE(capture.lines[99].find("\"n\":100}"), std::string::npos);
  EXPECT_NE(capture.lines[100].find("\"n\":200}"), std::string::npos);
  // 150 lines stop short of the 200th, so 100 pass. The helper counts the text across levels: 101
  // + 100 = 201.
  for (int i = 0; i < 150; ++i) log->Warn("same");  // another level
  EXPECT_EQ(count("same"), 201u);
  // Each round makes a new child; with counters of their own all 150 lines would be written.
  for (int i = 0; i < 150; ++i) log->Named("child")->Info("other");  // children share the count
  EXPECT_EQ(count("other"), 100u);
  for (int i = 0; i < 10; ++i) other->Info("same");
  EXPECT_EQ(count("same"), 211u);

  capture.now += 999ms;  // still the same second
  // Number 201 in the running window: (201 - 100) % 100 is 1, so it is dropped.
  log->Info("same");
  EXPECT_EQ(count("same"), 211u);
  capture.now += 1ms;  // a new second starts a new count
  // The window's end now equals the time instead of lying after it, so counting restarts and all
  // 100 pass: 211 + 100 = 311.
  for (int i = 0; i < 100; ++i) log->Info("same");
  EXPECT_EQ(count("same"), 311u);
}

TEST(LoggerTest, ConcurrentLinesStayWhole) {
  Capture capture;
  LoggerPtr log = capture.Make()->Named("broker");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Every text differs, so sampling would drop a line only if more than 100 of them shared a
      // slot.
      for (int i = 0; i < 50; ++i) log->Info("from " + std::to_string(t) + "/" + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(capture.lines.size(), 200u);
  for (const auto& l : capture.lines) {
    EXPECT_EQ(l.front(), '{');
    EXPECT_EQ(l.substr(l.size() - 2), "}\n");
  }
}

// The writer thread keeps going while its reader is stuck, and a full queue
// drops lines instead of holding the caller; it reports how many.
TEST(LoggerTest, WriterNeverHoldsTheCaller) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Fill the pipe so that the writer's first write blocks.
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  std::string chunk(4096, 'x');
  std::size_t filled = 0;
  // In non-blocking mode write fails once the pipe is full, which ends the loop.
  for (;;) {
    ssize_t n = write(fds[1], chunk.data(), chunk.size());
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // Back to blocking mode: otherwise the writer's write would fail with EAGAIN, and WriteOut gives
  // up on that.
  fcntl(fds[1], F_SETFL, 0);
  constexpr int kLines = 100;
  std::string out;
  {
    StderrWriter writer(fds[1], 4);
    for (int i = 0; i < kLines; ++i) writer.Push("line " + std::to_string(i) + "\n");  // returns at once
    // Started only after the last push, so nothing drains the pipe while lines are being pushed.
    std::thread reader([&] {
      char buf[8192];
      for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
      }
    });
    writer.Flush();
    // Stop joins the writer thread before its descriptor is closed. Closing the write end then
    // gives the reader end of file, so its join can return.
    writer.Stop();
    close(fds[1]);
    reader.join();
  }
  close(fds[0]);
  ASSERT_GE(out.size(), filled);
  std::string lines = out.substr(filled);
  int written = 0;
  std::size_t dropped = 0;
  std::size_t pos = 0;
  while (pos < lines.size()) {
    std::size_t end = lines.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string_view l(lines.data() + pos, end - pos);
    if (l.starts_with("line ")) {
      ++written;
    } else {
      ASSERT_TRUE(l.starts_with("{\"level\":\"warn\",\"msg\":\"log lines dropped\",\"count\":")) << l;
      // The substring is the number and the closing brace; stoul stops at the brace.
      dropped += std::stoul(std::string(l.substr(l.rfind(':') + 1)));
    }
    pos = end + 1;
  }
  EXPECT_LE(written, 4 + 4);  // what the writer had taken, and a full queue
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(written + dropped, static_cast<std::size_t>(kLines));
}

TEST(LoggerDeathTest, FatalIsWrittenThenExits) {
  // This style runs the test binary anew for the child instead of just going on from a fork, which
  // matters once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The info line ahead of the fatal one shows that queued lines go out before the exit; the
  // closing $ allows nothing after them.
  EXPECT_EXIT(
      {
        LoggerPtr log = NewProdLogger().value()->Named("bridge");
        log->Debug("hidden");
        log->Info("before");
        log->Fatal("cannot start", {Error("no config")});
      },
      ::testing::ExitedWithCode(1),
      "\\{\"level\":\"info\",[^\n]*\"msg\":\"before\"\\}\n"
      "\\{\"level\":\"fatal\",\"timestamp\":\"[^\"]+\",\"logger\":\"bridge\",\"caller\":\"logger/"
      "logger_test.cpp:[0-9]+\","
      "\"msg\":\"cannot start\",\"error\":\"no config\"\\}\n$");
}

}  // namespace
}  // namespace hub::quarn::logger

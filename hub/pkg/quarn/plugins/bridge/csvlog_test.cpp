/*
 * Exercises the CSV log end to end: events go in through Publish, the worker thread writes them,
 * and the tests read the resulting files, directory listings and captured log lines. Because the
 * worker writes on its own schedule, such tests poll the file with WaitFor or sleep past the
 * one-second interval that Settings gives. Others call writeToLog directly and see the result at
 * once. The record writer, the topic filter and the settings loader are checked by tables without
 * a csvLog.
 */
#include "hub/pkg/quarn/plugins/bridge/csvlog.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/testing/tempdir.hpp"
#include "hub/pkg/quarn/plugins/bridge/csv_writer.hpp"

namespace hub::quarn::bridge {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Lines {
  std::mutex mu;
  std::string text;
  std::string Get() {
    std::lock_guard lock(mu);
    return text;
  }
};

logger::LoggerPtr Capture(const std::shared_ptr<Lines>& lines) {
  return logger::NewLogger(logger::Options{.sink =
                                               [lines](std::string_view line) {
                                                 std::lock_guard lock(lines->mu);
                                                 lines->text += line;
                                               }})
      ->Named("bridge");
}

// Renders in local time as the log does, so the expected text holds in every time zone.
std::string Local(std::int64_t ts) {
  std::time_t t = ts;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm));
}

Elements Event(std::string action, std::string topic = {}, std::string payload = {},
               std::string client = "c1", std::string user = {}) {
  return Elements{.ClientID = std::move(client),
                  .Username = std::move(user),
                  .Action = std::move(action),
                  .Timestamp = 1714571130,
                  .Payload = std::move(payload),
                  .Topic = std::move(topic)};
}

// Waits until the file holds `want` (or a while has passed) and returns its text.
std::string WaitFor(const fs::path& file, std::string_view want, std::chrono::milliseconds timeout = 4s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  std::string text;
  // Reads at least once, and returns the last text on a timeout so that a failed comparison shows
  // what was there.
  do {
    text = fs::exists(file) ? common::testing::ReadFile(file) : "";
    if (text.find(want) != std::string::npos) return text;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < end);
  return text;
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Leaves the other members at their defaults: a limit of 1 MiB, 4 rotated files, commands on
// "CSVLOG/command", no filters.
csvBridgeConfig Settings(const fs::path& file, std::int64_t interval = 1) {
  csvBridgeConfig c;
  c.FileName = file.string();
  c.WriteIntervalSecs = interval;
  return c;
}

// White space asks for quotes only at the start of a field: " lead" gets them, "trail " does not.
// C2 A0 is the two-byte no-break space, and "\." counts only as the whole field.
TEST(CsvRecordTest, QuotingTable) {
  const std::pair<std::vector<std::string_view>, const char*> cases[] = {
      {{"a", "b"}, "a,b\n"},
      {{"", ""}, ",\n"},
      {{"x,y"}, "\"x,y\"\n"},
      {{"line\nbreak"}, "\"line\nbreak\"\n"},
      {{"cr\r"}, "\"cr\r\"\n"},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\"\n"},
      {{" lead"}, "\" lead\"\n"},
      {{"\tlead"}, "\"\tlead\"\n"},
      {{"\xc2\xa0nbsp"}, "\"\xc2\xa0nbsp\"\n"},
      {{"trail "}, "trail \n"},
      {{"\\."}, "\"\\.\"\n"},
      {{"\\.x"}, "\\.x\n"},
  };
  for (const auto& [fields, want] : cases) {
    std::string out;
    AppendCsvRecord(out, fields);
    EXPECT_EQ(out, want);
  }
}

// The parent level passes "a/#" but not "a/+", since + needs exactly one level. "/a" passes by
// equal text, before levels are compared.
TEST(CsvTopicMatchTest, FilterTable) {
  struct Case {
    const char* topic;
    const char* filter;
    bool want;
  };
  const Case cases[] = {
      {"a", "a/#", true},      {"a/b", "a/#", true},    {"a", "a/+", false},  {"a/b", "a/+", true},
      {"a/b/c", "a/+", false}, {"x", "#", true},        {"a/b", "a/b", true}, {"a/b", "a/c", false},
      {"/a", "/a", true},      {"/a/b", "/a/+", false},  // an empty filter level matches nothing
      {"a/b", "a", false},     {"", "#", true},         {"a", "+", true},     {"a/b", "+/b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(topicMatch(c.topic, c.filter), c.want) << c.topic << " " << c.filter;
}

// Shows what survives a bad file: the filters read so far do, the rest falls back to the defaults,
// and the warning must appear in exactly those cases.
TEST(CsvLogConfigTest, LoadTable) {
  common::testing::TempDir dir;
  struct Case {
    std::optional<std::string_view> text;  // none: no file
    const char* file;
    std::int64_t size, files, interval;
    const char* command;
    std::vector<std::string> filters;
    bool warned;
  };
  const Case cases[] = {
      {R"({"fileName":"/tmp/x.csv","logFileMaxSizeMB":5,"logFileMaxFiles":2,"writeIntervalSecs":3,)"
       R"("commandTopic":"cmd","filters":["a/#"]})",
       "/tmp/x.csv",
       5,
       2,
       3,
       "cmd",
       {"a/#"},
       false},
      // Members that are absent are zero in a file that names a log.
      {R"({"FILENAME":"/tmp/y.csv"})", "/tmp/y.csv", 0, 0, 0, "", {}, false},
      {R"({"filters":["b"]})", "/var/log/csvlog.log", 1, 4, 10, "CSVLOG/command", {"b"}, true},
      {R"({"fileName":"/tmp/z.csv","writeIntervalSecs":"x","filters":["c"]})",
       "/var/log/csvlog.log",
       1,
       4,
       10,
       "CSVLOG/command",
       {"c"},
       true},
      {"not json", "/var/log/csvlog.log", 1, 4, 10, "CSVLOG/command", {}, true},
      // A NUL byte does not end the text early: the whole file is malformed.
      {std::string_view("{\"fileName\":\"/tmp/x.csv\"}\0garbage", 33),
       "/var/log/csvlog.log",
       1,
       4,
       10,
       "CSVLOG/command",
       {},
       true},
      {std::nullopt, "/var/log/csvlog.log", 1, 4, 10, "CSVLOG/command", {}, true},
  };
  for (const auto& c : cases) {
    auto path = dir / "settings.json";
    fs::remove(path);
    if (c.text) common::testing::WriteFile(path, std::string(*c.text));
    // In the case without a file the variable names an absent path, so the search goes on to the
    // relative paths, and the defaults come out only if those are absent too.
    setenv("CSVLOGCONFFILE", path.c_str(), 1);
    auto lines = std::make_shared<Lines>();
    auto got = LoadCSVLogConfig(Capture(lines));
    std::string what = c.text ? std::string(*c.text) : "(none)";
    EXPECT_EQ(got.FileName, c.file) << what;
    EXPECT_EQ(got.LogFileMaxSizeMB, c.size) << what;
    EXPECT_EQ(got.LogFileMaxFiles, c.files) << what;
    EXPECT_EQ(got.WriteIntervalSecs, c.interval) << what;
    EXPECT_EQ(got.CommandTopic, c.command) << what;
    EXPECT_EQ(got.Filters, c.filters) << what;
    EXPECT_EQ(lines->Get().find("Unable to load csvlog config file, so using default settings") !=
                  std::string::npos,
              c.warned)
        << what;
  }
  // The environment belongs to the whole process, so later tests must not inherit the path.
  unsetenv("CSVLOGCONFFILE");
}

TEST(CsvLogTest, BatchWrittenAfterTheIntervalAsQuotedRecordsOwnerOnly) {
  common::testing::TempDir dir;
  auto file = dir / "events.csv";
  csvLog log(Settings(file), Capture(std::make_shared<Lines>()));
  // The assertion tests that Publish gave no error; the bool inside the result is false even on
  // success.
  ASSERT_TRUE(log.Publish(Event("connect")));
  ASSERT_TRUE(log.Publish(Event("publish", "a/b", "hello")));
  ASSERT_TRUE(log.Publish(Event("publish", "a/b", "x,y\nz", "c2", "u2")));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(file)) << "nothing before the interval";
  std::string t = Local(1714571130);
  // Empty user names and topics stay as empty fields. The comma and line break in the last payload
  // force quotes, so that record spans two lines.
  std::string want =
      t + ",c1,,connect,,\n" + t + ",c1,,publish,a/b,hello\n" + t + ",c2,u2,publish,a/b,\"x,y\nz\"\n";
  EXPECT_EQ(WaitFor(file, want), want);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// With events every 100 ms and an interval of 1 s, a deadline renewed by each event would never
// pass; one fixed by the first event passes well within the 2.5 s.
TEST(CsvLogTest, BusyLogStillFlushesAfterTheIntervalOfItsFirstEvent) {
  common::testing::TempDir dir;
  auto file = dir / "events.csv";
  csvLog log(Settings(file), Capture(std::make_shared<Lines>()));
  auto end = std::chrono::steady_clock::now() + 2500ms;
  bool seen = false;
  // An event every 100 ms never leaves the log quiet for a whole interval.
  while (std::chrono::steady_clock::now() < end && !seen) {
    ASSERT_TRUE(log.Publish(Event("publish", "t", "busy")));
    std::this_thread::sleep_for(100ms);
    seen = fs::exists(file) && !common::testing::ReadFile(file).empty();
  }
  EXPECT_TRUE(seen);
}

// An interval of an hour leaves the batch size as the only cause for a write. The 1000 events
// exceed the queue's 200 places, so Publish may have to wait for the worker on the way.
TEST(CsvLogTest, FullBatchWrittenWithoutWaitingForTheInterval) {
  common::testing::TempDir dir;
  auto file = dir / "events.csv";
  csvLog log(Settings(file, 3600), Capture(std::make_shared<Lines>()));
  for (std::size_t i = 0; i < csvLog::kMaxBatch; ++i) {
    ASSERT_TRUE(log.Publish(Event("publish", "t", std::to_string(i))));
  }
  std::string last = ",c1,,publish,t," + std::to_string(csvLog::kMaxBatch - 1) + "\n";
  std::string text = WaitFor(file, last);
  EXPECT_TRUE(text.ends_with(last));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<std::ptrdiff_t>(csvLog::kMaxBatch));
}

// Three of the seven topics pass: "a" and "a/b" by "a/#", "x/y" by "x/+". "x" lacks the level +
// needs and "x/y/z" has one too many.
TEST(CsvLogTest, FiltersKeepOnlyMatchingTopics) {
  common::testing::TempDir dir;
  auto file = dir / "events.csv";
  auto settings = Settings(file);
  settings.Filters = {"a/#", "x/+"};
  csvLog log(settings, Capture(std::make_shared<Lines>()));
  for (const char* topic : {"a", "b", "a/b", "x", "x/y", "x/y/z", "end/x"})
    ASSERT_TRUE(log.Publish(Event("publish", topic)));
  std::string t = Local(1714571130);
  std::string want = t + ",c1,,publish,a,\n" + t + ",c1,,publish,a/b,\n" + t + ",c1,,publish,x/y,\n";
  EXPECT_EQ(WaitFor(file, want), want);
}

// The connect event's empty topic equals the empty CommandTopic; without the guard in Publish its
// payload would rotate the file. A single file in the directory shows that it did not.
TEST(CsvLogTest, AnEmptyCommandTopicTakesNoCommands) {
  common::testing::TempDir dir;
  auto file = dir / "events.csv";
  auto settings = Settings(file);
  settings.CommandTopic = "";
  auto lines = std::make_shared<Lines>();
  csvLog log(settings, Capture(lines));
  ASSERT_TRUE(log.Publish(Event("connect", "", "ROTATEFILE")));
  std::string want = Local(1714571130) + ",c1,,connect,,ROTATEFILE\n";
  EXPECT_EQ(WaitFor(file, want), want);
  EXPECT_EQ(Names(dir.path()).size(), 1u);
  EXPECT_EQ(lines->Get().find("CSVLOG Command Received"), std::string::npos);
}

// Publish returns before it looks at the command topic, so no rotation is carried out. The sleep
// outlasts the interval, so a delayed write to the file would show.
TEST(CsvLogTest, NullTargetLogsNothingAndObeysNoCommand) {
  common::testing::TempDir dir;
  auto file = dir / "events.csv";
  common::testing::WriteFile(file, "old\n");
  auto settings = Settings(file);
  settings.FileName = "{NULL}";
  csvLog log(settings, Capture(std::make_shared<Lines>()));
  ASSERT_TRUE(log.Publish(Event("publish", "CSVLOG/command", "ROTATEFILE")));
  ASSERT_TRUE(log.Publish(Event("publish", "a", "b")));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(common::testing::ReadFile(file), "old\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// After the rotation four names carry the prefix "events-"; with a limit of 2 the two oldest, of 1
// and 2 January, go. The file of 3 January, the one just renamed, the fresh events.csv and the
// unrelated other- file remain.
TEST(CsvLogTest, RotateCommandRenamesRecreatesAndPrunes) {
  common::testing::TempDir dir;
  auto file = dir / "events.csv";
  common::testing::WriteFile(file, "old\n");
  for (const char* old :
       {"events-20200101T000000.csv", "events-20200102T000000.csv", "events-20200103T000000.csv"}) {
    common::testing::WriteFile(dir / old, "x");
  }
  common::testing::WriteFile(dir / "other-20200101T000000.csv", "not ours");
  auto settings = Settings(file);
  settings.LogFileMaxFiles = 2;
  auto lines = std::make_shared<Lines>();
  csvLog log(settings, Capture(lines));
  std::time_t before = std::time(nullptr);
  ASSERT_TRUE(log.Publish(Event("publish", "CSVLOG/command", "ROTATEFILE")));
  // The command runs inside Publish, so the directory can be listed without waiting.
  auto names = Names(dir.path());
  ASSERT_EQ(names.size(), 4u) << ::testing::PrintToString(names);
  EXPECT_EQ(names[0], "events-20200103T000000.csv");
  // 7 characters of prefix, 15 of stamp and 4 of extension make 26.
  ASSERT_TRUE(names[1].starts_with("events-20") && names[1].ends_with(".csv") && names[1].size() == 26)
      << names[1];
  std::tm tm{};
  localtime_r(&before, &tm);
  char year[8];
  std::strftime(year, sizeof year, "%Y", &tm);
  EXPECT_EQ(names[1].substr(7, 4), year);
  EXPECT_EQ(names[2], "events.csv");
  EXPECT_EQ(names[3], "other-20200101T000000.csv");
  EXPECT_EQ(common::testing::ReadFile(dir / names[1]), "old\n");
  // The command itself is an event of the new file.
  std::string want = Local(1714571130) + ",c1,,publish,CSVLOG/command,ROTATEFILE\n";
  EXPECT_EQ(WaitFor(file, want), want);
  EXPECT_NE(lines->Get().find("Pruning logfile " + dir.path().string() + "//events-20200101T000000.csv"),
            std::string::npos)
      << lines->Get();
}

// The limit of 1 would delete the 2020 file if pruning ran. The second rotation may fall in the
// same second as the first or in a later one, so both outcomes are allowed, and the content
// "first" must be there exactly once in either.
TEST(CsvLogTest, NoPruneKeepsEverythingAndASecondRotationInOneSecondLosesNothing) {
  common::testing::TempDir dir;
  auto file = dir / "events.csv";
  auto settings = Settings(file);
  settings.LogFileMaxFiles = 1;
  csvLog log(settings, Capture(std::make_shared<Lines>()));
  common::testing::WriteFile(dir / "events-20200101T000000.csv", "x");
  common::testing::WriteFile(file, "first\n");
  ASSERT_TRUE(log.Publish(Event("publish", "CSVLOG/command", "ROTATEFILENOPRUNE")));
  EXPECT_EQ(Names(dir.path()).size(), 3u);
  common::testing::WriteFile(file, "second\n");
  auto again = log.rotateLog(false);
  if (!again) {
    // Within the same second: refused rather than over the first.
    EXPECT_EQ(common::testing::ReadFile(file), "second\n");
  }
  std::size_t firsts = 0;
  for (const auto& name : Names(dir.path())) {
    if (common::testing::ReadFile(dir / name) == "first\n") ++firsts;
  }
  EXPECT_EQ(firsts, 1u);
}

TEST(CsvLogTest, SizeRotationBeforeWritingABigFile) {
  common::testing::TempDir dir;
  auto file = dir / "events.log";
  common::testing::WriteFile(file, std::string(2 * 1048576, 'x'));
  auto settings = Settings(file);
  csvLog log(settings, Capture(std::make_shared<Lines>()));
  // 2 MiB is above the default limit of 1, so the old content moves aside before the write and the
  // new file holds just this record.
  ASSERT_TRUE(log.writeToLog({Event("connect")}));
  EXPECT_EQ(common::testing::ReadFile(file), Local(1714571130) + ",c1,,connect,,\n");
  EXPECT_EQ(Names(dir.path()).size(), 2u);

  // Just under 2 MiB is 1 whole MiB: not beyond the limit of 1.
  common::testing::TempDir dir2;
  auto file2 = dir2 / "events.log";
  common::testing::WriteFile(file2, std::string(2 * 1048576 - 1, 'x'));
  csvLog log2(Settings(file2), Capture(std::make_shared<Lines>()));
  ASSERT_TRUE(log2.writeToLog({Event("connect")}));
  EXPECT_EQ(Names(dir2.path()).size(), 1u);
}

// The message is the fields joined by spaces, without CSV quoting; no file is involved.
TEST(CsvLogTest, LogTargetWritesBridgeLines) {
  auto lines = std::make_shared<Lines>();
  csvBridgeConfig settings;
  settings.FileName = "{LOG}";
  csvLog log(settings, Capture(lines));
  ASSERT_TRUE(log.writeToLog({Event("publish", "a/b", "hi", "c1", "u1")}));
  EXPECT_NE(lines->Get().find(R"("logger":"bridge")"), std::string::npos);
  EXPECT_NE(lines->Get().find("\"msg\":\"" + Local(1714571130) + " c1 u1 publish a/b hi\""),
            std::string::npos)
      << lines->Get();
}

// The parent directory is absent, so the failed stat only warns and the failed open produces the
// error.
TEST(CsvLogTest, UnwritableFileIsAnError) {
  csvBridgeConfig settings;
  settings.FileName = "/nonexistent-dir/events.csv";
  csvLog log(settings, Capture(std::make_shared<Lines>()));
  auto written = log.writeToLog({Event("connect")});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Could not write to CSV Log File");
}

}  // namespace
}  // namespace hub::quarn::bridge

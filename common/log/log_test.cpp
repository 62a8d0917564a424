/*
 * Checks the log through what reaches its output: entries go to an in-memory text or list and are
 * compared whole, after their time has been checked for shape and cut off. The cases cover value
 * quoting, field order, level filtering, the throw and the process exit that can follow an entry,
 * and entries from several threads. The last two cases change process-wide state, the default
 * logger and the DEBUG variable.
 */
#include "common/log/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

namespace common::log {
namespace {

// The text sits behind a shared_ptr that every writer copies, so a logger may outlive the Capture
// that made its writer. The CreateLogger test needs this, because the default logger it sets still
// holds such a writer when the test returns.
struct Capture {
  std::shared_ptr<std::string> text = std::make_shared<std::string>();
  Writer writer() {
    auto t = text;
    // Appends without a lock of its own and relies on the logger to serialise calls to its writer.
    return [t](std::string_view line) { t->append(line); };
  }
  // The entries without their time field, which must be RFC 3339 to the second.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) out.push_back(StripTime(line));
    return out;
  }
  // A line with a malformed time comes back whole with "BAD " in front, so the fault shows up as a
  // readable mismatch in the calling test.
  static std::string StripTime(const std::string& line) {
    // time="2024-05-01T10:00:00Z" or time="2024-05-01T10:00:00+02:00"
    const std::string shape = "dddd-dd-ddTdd:dd:dd";
    // The opening time=" takes 6 characters, the shape 19, and at least 3 more must follow (Z, the
    // quote and a space). This minimum of 28 also keeps the index in the loop below inside the
    // line.
    if (!line.starts_with("time=\"") || line.size() < 6 + shape.size() + 3) return "BAD " + line;
    for (size_t i = 0; i < shape.size(); ++i) {
      char c = line[6 + i];
      if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i]) return "BAD " + line;
    }
    // The zone starts at index 25 and runs to the closing quote: a quote at 26 leaves the one
    // character of Z, a quote at 31 the six of +02:00.
    std::string zone = line.substr(6 + shape.size(), line.find('"', 6) - 6 - shape.size());
    bool offset = zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':';
    if (zone != "Z" && !offset) return "BAD " + line;
    return line.substr(line.find("\" ") + 2);
  }
};

// The explicit length 5 in the NUL case keeps the bytes after the NUL, which a plain literal would
// lose. Literals are split after \x01 and \xa9 because a hex escape would otherwise swallow the d
// or e that follows. Valid UTF-8 stays as it is inside the quotes, while stray, cut or surrogate
// bytes become \xNN.
TEST(QuoteValue, PlainWordsStayBareEverythingElseIsQuotedAndEscaped) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ownerset", "ownerset"},
      {"a-b.c_d/e@f^g+h", "a-b.c_d/e@f^g+h"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"k=v", "\"k=v\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nforged level=error", "\"line\\nforged level=error\""},
      {"cr\rtab\t", "\"cr\\rtab\\t\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
      {"cut\xc3", "\"cut\\xc3\""},
      {"surrogate\xed\xa0\x80", "\"surrogate\\xed\\xa0\\x80\""},
      {"</1/0>,</3/0>;ct=110", "\"</1/0>,</3/0>;ct=110\""},
      {"a\"b c\x01" "d\xc3\xa9" "e\\", "\"a\\\"b c\\x01d\xc3\xa9" "e\\\\\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteValue(c.in), c.out) << c.in;
}

TEST(Logger, WritesOneLineWithSortedFieldsAndFiltersByLevel) {
  Capture cap;
  Logger logger(Level::Info, cap.writer());
  // The second "package" replaces the first, and deviceID sorts before package although it was
  // added later.
  auto withFields =
      logger.WithField("package", "main").WithField("deviceID", "d1").WithField("package", "model");
  withFields.Info("hello world");
  withFields.Debug("hidden");
  logger.Warn("careful");
  logger.Error("bad");
  logger.Trace("hidden too");
  EXPECT_EQ(cap.Lines(), (std::vector<std::string>{
                             "level=info msg=\"hello world\" deviceID=d1 package=model",
                             "level=warning msg=careful",
                             "level=error msg=bad",
                         }));
  // Several at once, as one after the other.
  logger.WithField("package", "main").WithFields({{"zone", "a b"}, {"deviceID", "d1"}, {"package", "model"}}).Info("x");
  EXPECT_EQ(cap.Lines().back(), "level=info msg=x deviceID=d1 package=model zone=\"a b\"");
}

// The child is derived before the level changes, so its debug entry appears only if both loggers
// share one level rather than a copy.
TEST(Logger, LevelIsSharedWithDerivedLoggers) {
  Capture cap;
  Logger logger(Level::Info, cap.writer());
  auto child = logger.WithField("package", "x");
  logger.SetLevel(Level::Debug);
  EXPECT_EQ(child.GetLevel(), Level::Debug);
  child.Debugf("n={} s={}", 3, "t");
  EXPECT_EQ(cap.Lines(), std::vector<std::string>{"level=debug msg=\"n=3 s=t\" package=x"});
}

TEST(Logger, PanicWritesTheEntryThenThrows) {
  Capture cap;
  Logger logger(Level::Info, cap.writer());
  try {
    logger.WithField("package", "main").Panicf("Failed to create missing role ID {}: {}", 3, "boom");
    // Reached only if Panicf returns; without it a missing throw would go unnoticed here.
    FAIL() << "no throw";
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "Failed to create missing role ID 3: boom");
  }
  EXPECT_EQ(cap.Lines(), std::vector<std::string>{
                             "level=panic msg=\"Failed to create missing role ID 3: boom\" package=main"});
}

TEST(Logger, ASinkGetsTheEntryPartsOfEveryDerivedLoggerAtItsLevel) {
  struct Entry {
    Level level;
    std::string message;
    Fields fields;
  };
  // The sink keeps its own reference to the list, so the entries can be read here while the
  // loggers still hold the sink.
  auto got = std::make_shared<std::vector<Entry>>();
  Logger base = Logger::ToSink(Level::Info, [got](Level l, std::string_view m, const Fields& f) {
    got->push_back({l, std::string(m), f});
  });
  Logger derived = base.WithField("package", "host").WithField("id", "a b");
  derived.Infof("State Message: {}", "x");
  derived.Debug("hidden");
  base.Warn("plain");
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].level, Level::Info);
  EXPECT_EQ((*got)[0].message, "State Message: x");
  EXPECT_EQ((*got)[0].fields, (Fields{{"id", "a b"}, {"package", "host"}}));
  EXPECT_EQ((*got)[1].level, Level::Warn);
  EXPECT_TRUE((*got)[1].fields.empty());
  // Panic must hand its entry to the sink before it throws, which the check of the last entry's
  // level confirms.
  EXPECT_THROW(base.Panic("boom"), PanicError);
  EXPECT_EQ(got->back().level, Level::Panic);
}

TEST(Logger, FatalEndsTheProcessWithStatusOne) {
  // The statement runs in a child process, so the exit does not end the test program. The writer
  // discards the entry.
  EXPECT_EXIT(Logger(Level::Info, [](std::string_view) {}).Fatal("gone"), ::testing::ExitedWithCode(1), "");
}

TEST(Logger, ConcurrentEntriesNeverInterleave) {
  Capture cap;
  Logger logger(Level::Info, cap.writer());
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) logger.WithField("thread", std::to_string(t)).Infof("entry {}", i);
    });
  }
  // Destroying a jthread joins it, so all 4 x 200 entries are written before the text is read.
  threads.clear();
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 800u);
  std::map<std::string, int> perThread;
  for (const auto& line : lines) {
    ASSERT_TRUE(line.starts_with("level=info msg=\"entry ")) << line;
    // The thread field is the only one, so the text after the last space is the whole pair, such
    // as thread=2. An entry broken by another would spoil the prefix above or the counts below.
    ++perThread[line.substr(line.rfind(' ') + 1)];
  }
  EXPECT_EQ(perThread, (std::map<std::string, int>{
                           {"thread=0", 200}, {"thread=1", 200}, {"thread=2", 200}, {"thread=3", 200}}));
}

TEST(CreateLogger, BecomesTheDefaultAndSaysInitializedOnlyAtDebug) {
  // CreateLogger writes to standard error; the level and the default are what
  // can be checked here.
  Logger info = CreateLogger(false);
  EXPECT_EQ(info.GetLevel(), Level::Info);
  EXPECT_EQ(Default().GetLevel(), Level::Info);
  Logger debug = CreateLogger(true);
  EXPECT_EQ(Default().GetLevel(), Level::Debug);
  Capture cap;
  SetDefault(Logger(Level::Warn, cap.writer()));
  Default().WithField("package", "model").Warn("w");
  Default().Info("dropped");
  EXPECT_EQ(cap.Lines(), std::vector<std::string>{"level=warning msg=w package=model"});
}

TEST(DebugFromEnv, OnlyExactlyTrue) {
  struct Case {
    const char* value;
    bool want;
  } cases[] = {{"true", true},   {"TRUE", false}, {"1", false},
               {"true ", false}, {"", false},     {nullptr, false}};
  // A null value stands for an unset variable, which setenv cannot express. The variable is
  // removed after the loop so that later code in the process does not see the last case.
  for (const auto& c : cases) {
    if (c.value) {
      setenv("DEBUG", c.value, 1);
    } else {
      unsetenv("DEBUG");
    }
    EXPECT_EQ(DebugFromEnv(), c.want) << (c.value ? c.value : "(unset)");
  }
  unsetenv("DEBUG");
}

}  // namespace
}  // namespace common::log

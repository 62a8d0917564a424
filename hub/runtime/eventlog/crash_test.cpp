// The event log killed with SIGKILL in the middle of a flood: the database
// must open and pass its integrity check, every event a caller was told is
// stored must be there under the id it was told, and of the events taken in
// from the bus only the newest, not yet committed, may be missing, never one
// in between. Each run restarts on the database the previous kill left.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <charconv>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/testing/daemon.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/runtime/database/manager/scheduler/scheduler.hpp"
#include "hub/runtime/database/manager/sqlite_db.hpp"
#include "hub/runtime/eventlog/intake.hpp"

namespace hub::eventlog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::testing::BuildPath;
using common::testing::Process;
using common::testing::TempDir;

int64_t Number(std::string_view text) {
  int64_t n = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() ? n : -1;
}

// The key=number fields of every complete line of `output` that begins with
// `word`; a line cut short by the kill is not a report.
std::vector<std::map<std::string, int64_t>> Lines(std::string_view output, std::string_view word) {
  std::vector<std::map<std::string, int64_t>> lines;
  while (true) {
    auto end = output.find('\n');
    if (end == std::string_view::npos) break;
    std::string_view line = output.substr(0, end);
    output.remove_prefix(end + 1);
    if (!line.starts_with(word) || line.size() <= word.size() || line[word.size()] != ' ') continue;
    std::map<std::string, int64_t> fields;
    line.remove_prefix(word.size() + 1);
    while (!line.empty()) {
      std::string_view token = line.substr(0, line.find(' '));
      line.remove_prefix(std::min(line.size(), token.size() + 1));
      if (auto eq = token.find('='); eq != std::string_view::npos) {
        fields[std::string(token.substr(0, eq))] = Number(token.substr(eq + 1));
      }
    }
    lines.push_back(std::move(fields));
  }
  return lines;
}

struct Stored {
  int64_t id;
  int64_t seq;
};

class EventLogCrashTest : public ::testing::Test {
 protected:
  // The rows by source, in id order, after checking the file.
  std::map<std::string, std::vector<Stored>> Reopen() {
    std::map<std::string, std::vector<Stored>> bySource;
    auto sr =
        std::make_shared<database::scheduler::Scheduler>(logging::NewForFile((root_ / "check.log").string()));
    database::manager::SQLiteDb manager((root_ / "sqlite").string(), sr);
    auto created = manager.Create((root_ / "sqlite/runtime/eventMgr.db").string(), "service");
    EXPECT_TRUE(created.has_value()) << created.error();
    auto info = manager.GetDBInfo("eventMgr");
    if (!info || !info->Orm) {
      ADD_FAILURE() << "the database did not open";
      return bySource;
    }
    auto integrity = info->Orm->Query<std::string>("PRAGMA integrity_check");
    EXPECT_TRUE(integrity.has_value()) << integrity.error();
    if (integrity) {
      EXPECT_EQ(*integrity, std::vector<std::string>{"ok"});
    }
    auto rows = info->Orm->Query<int64_t, std::string, std::string>(
        R"(SELECT "id", "source", "variables" FROM "logs" ORDER BY "id")");
    EXPECT_TRUE(rows.has_value()) << rows.error();
    if (rows) {
      for (const auto& [id, source, seq] : *rows) bySource[source].push_back({id, Number(seq)});
    }
    (void)manager.CloseAllServiceDBs();
    return bySource;
  }

  TempDir root_;
};

TEST_F(EventLogCrashTest, AKillDuringAFloodLosesNoStoredEventAndLeavesNoGap) {
  std::map<std::string, size_t> earlier;  // rows of the runs before, by source
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(fmt::format("run {}", run));
    Process writer(common::testing::ProcessOptions{
        .program = BuildPath("hub/runtime/eventlog/hub_eventlog_crash_writer"),
        .args = {root_.path().string(), common::testing::SourcePath("hub/default/runtime").string(),
                 std::to_string(run)}});
    // Killed at a different point of the flood each run.
    ASSERT_TRUE(writer.WaitForOutput(fmt::format("stored post=0 seq={} ", 15 * run), 60s)) << writer.Output();
    ASSERT_TRUE(writer.Running()) << writer.Output();
    writer.Signal(SIGKILL);
    ASSERT_EQ(writer.Wait(10s), 128 + SIGKILL);
    const std::string output = writer.Output();

    auto bySource = Reopen();
    ASSERT_FALSE(HasFailure());
    for (const auto& [source, count] : earlier) {
      EXPECT_EQ(bySource[source].size(), count) << source << " of an earlier run changed";
    }
    // Every source's events are 1..n in id order: none doubled, none skipped.
    for (const auto& [source, rows] : bySource) {
      for (size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].seq, static_cast<int64_t>(i + 1)) << source << " at id " << rows[i].id;
      }
    }
    // What the callers were told: there, under that id; each caller had at
    // most one more event under way.
    std::map<int64_t, int64_t> toldUpTo;
    for (auto& line : Lines(output, "stored")) {
      const auto& rows = bySource[fmt::format("r{}-post{}", run, line["post"])];
      ASSERT_LE(line["seq"], static_cast<int64_t>(rows.size())) << "a stored event is missing";
      EXPECT_EQ(rows[line["seq"] - 1].id, line["id"]);
      toldUpTo[line["post"]] = std::max(toldUpTo[line["post"]], line["seq"]);
    }
    ASSERT_EQ(toldUpTo.size(), 4u) << output;
    for (const auto& [k, seq] : toldUpTo) {
      EXPECT_LE(bySource[fmt::format("r{}-post{}", run, k)].size(), static_cast<size_t>(seq + 1));
    }
    // Events the bus had handed over and the kill lost: no more than the
    // batch under way and the one queued behind it.
    int64_t lost = 0;
    size_t fromBus = 0;
    std::map<int64_t, int64_t> published;
    for (auto& line : Lines(output, "published")) {
      published[line["bus"]] = std::max(published[line["bus"]], line["seq"]);
    }
    for (const auto& [k, seq] : published) {
      const auto stored = bySource[fmt::format("r{}-bus{}", run, k)].size();
      fromBus += stored;
      lost += std::max<int64_t>(0, seq - static_cast<int64_t>(stored));
    }
    EXPECT_LE(lost, static_cast<int64_t>(2 * kBatchEvents));
    EXPECT_GT(fromBus, kBatchEvents) << "the kill came before the batches filled up";

    for (const auto& [source, rows] : bySource) earlier[source] = rows.size();
  }
}

}  // namespace
}  // namespace hub::eventlog

// A service killed with SIGKILL in the middle of its writes: every commit it
// reported must be in the database afterwards, intact, and nothing of a
// transaction that had not committed. The writer restarts on the database the
// previous kill left, so each start also recovers from a crash.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/testing/daemon.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/runtime/database/dbclient/dbclient.hpp"
#include "hub/runtime/database/manager/scheduler/scheduler.hpp"
#include "hub/runtime/database/manager/sqlite_db.hpp"
#include "hub/runtime/database/tests/crash_journal.hpp"

namespace hub::database::crash {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::testing::BuildPath;
using common::testing::Process;
using common::testing::TempDir;
using common::testing::WriteFile;
using Fields = std::map<std::string, int64_t, std::less<>>;

// The key=number fields of every complete line of `output` that begins with
// `word`; a line cut short by the kill is not a report.
std::vector<Fields> Lines(std::string_view output, std::string_view word) {
  std::vector<Fields> lines;
  while (!output.empty()) {
    auto end = output.find('\n');
    if (end == std::string_view::npos) break;
    std::string_view line = output.substr(0, end);
    output.remove_prefix(end + 1);
    if (!line.starts_with(word) || line.size() == word.size() || line[word.size()] != ' ') continue;
    Fields fields;
    line.remove_prefix(word.size() + 1);
    while (!line.empty()) {
      auto space = line.find(' ');
      std::string_view token = line.substr(0, space);
      line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
      auto eq = token.find('=');
      if (eq == std::string_view::npos) continue;
      std::string value(token.substr(eq + 1));
      // "ids=7-11": the first and last identifier of a transaction.
      if (auto dash = value.find('-'); dash != std::string::npos) {
        fields[std::string(token.substr(0, eq)) + ".first"] = std::stoll(value.substr(0, dash));
        fields[std::string(token.substr(0, eq)) + ".last"] = std::stoll(value.substr(dash + 1));
      } else {
        fields[std::string(token.substr(0, eq))] = std::stoll(value);
      }
    }
    lines.push_back(std::move(fields));
  }
  return lines;
}

// The database as a restarted service finds it.
struct Found {
  std::vector<std::string> integrity;
  int64_t foreignKeyViolations = -1;
  std::string journalMode;
  std::vector<JournalEntry> entries;  // in id order
  std::map<int64_t, std::vector<const JournalEntry*>> byRun;
};

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path migrations = root_ / "default/crash/journal/dbmigration/sqlite";
    fs::create_directories(migrations);
    WriteFile(migrations / "1_journal.up.sql", std::string(kMigration));
  }

  std::unique_ptr<Process> StartWriter(std::vector<std::string> args) {
    args.insert(args.begin(), root_.path().string());
    return std::make_unique<Process>(common::testing::ProcessOptions{
        .program = BuildPath("hub/runtime/database/hub_database_crash_writer"), .args = std::move(args)});
  }

  // Kills the writer, which must still be writing, and gives its output and
  // its run.
  std::pair<std::string, int64_t> Kill(Process& writer) {
    EXPECT_TRUE(writer.Running()) << "the writer ended before the kill:\n" << writer.Output();
    writer.Signal(SIGKILL);
    EXPECT_EQ(writer.Wait(10s), 128 + SIGKILL);
    std::string output = writer.Output();
    auto ready = Lines(output, "ready");
    EXPECT_EQ(ready.size(), 1u) << output;
    return {output, ready.empty() ? -1 : ready[0]["run"]};
  }

  Found Reopen() {
    Found found;
    // The kill left the write-ahead log behind: opening the file recovers it.
    EXPECT_TRUE(fs::exists(db_.string() + "-wal"));
    auto sr = std::make_shared<scheduler::Scheduler>(logging::NewForFile((root_ / "check.log").string()));
    manager::SQLiteDb manager((root_ / "sqlite").string(), sr);
    auto created = manager.Create(db_.string(), "service");
    EXPECT_TRUE(created.has_value()) << created.error();
    auto info = manager.GetDBInfo("journal");
    if (!info || !info->Orm) {
      ADD_FAILURE() << "the database did not open";
      return found;
    }
    OrmPtr orm = info->Orm;
    if (auto rows = orm->Query<std::string>("PRAGMA integrity_check"); rows) {
      found.integrity = *rows;
    } else {
      ADD_FAILURE() << rows.error();
    }
    if (auto rows = orm->Query<std::string>("PRAGMA foreign_key_check"); rows) {
      found.foreignKeyViolations = static_cast<int64_t>(rows->size());
    } else {
      ADD_FAILURE() << rows.error();
    }
    if (auto mode = orm->Query<std::string>("PRAGMA journal_mode"); mode && !mode->empty()) {
      found.journalMode = mode->front();
    }
    dbclient::DbClientImpl client(orm);
    auto count = client.FindRaw(found.entries, JournalEntry{}, "id", "ASC", -1, 0);
    EXPECT_TRUE(count.has_value()) << count.error();
    (void)manager.CloseAllServiceDBs();

    int torn = 0;
    for (const auto& e : found.entries) {
      found.byRun[e.RunID].push_back(&e);
      if (e.Body != ExpectedBody(e.RunID, e.Seq) && ++torn == 1) {
        ADD_FAILURE() << "entry " << e.ID << " (run " << e.RunID << ", seq " << e.Seq << ") is not intact";
      }
    }
    EXPECT_EQ(torn, 0) << "entries not intact";
    EXPECT_EQ(found.integrity, std::vector<std::string>{"ok"});
    EXPECT_EQ(found.foreignKeyViolations, 0);
    EXPECT_EQ(found.journalMode, "wal");
    return found;
  }

  TempDir root_;
  fs::path db_ = root_ / "sqlite/crash/journal.db";
  // Entries each earlier run left, as the check after its kill found them.
  std::map<int64_t, std::size_t> earlier_;

  static const std::vector<const JournalEntry*>& EntriesOf(const Found& found, int64_t run) {
    static const std::vector<const JournalEntry*> none;
    auto it = found.byRun.find(run);
    return it == found.byRun.end() ? none : it->second;
  }

  // Earlier runs' entries are as the earlier checks found them, and no other
  // run wrote any; then remembers what `run` left.
  void ExpectEarlierRunsUnchanged(const Found& found, int64_t run) {
    for (const auto& [r, rows] : earlier_)
      EXPECT_EQ(EntriesOf(found, r).size(), rows) << "entries of run " << r;
    for (const auto& [r, entries] : found.byRun) {
      EXPECT_TRUE(r == run || earlier_.contains(r)) << "entries of run " << r << ", which never ran";
    }
    earlier_[run] = EntriesOf(found, run).size();
  }
};

TEST_F(CrashTest, AKillInTheMiddleOfAWriteLoopLosesNoCommittedRecord) {
  // Commits reported before the kill; each kill lands a few milliseconds
  // later, wherever the loop then is.
  for (int64_t point : {1, 40, 250, 800}) {
    SCOPED_TRACE(fmt::format("killed after {} reported commits", point));
    auto writer = StartWriter({"1"});
    ASSERT_TRUE(writer->WaitForOutput(fmt::format(" seq={} id=", point), 60s)) << writer->Output();
    auto [output, run] = Kill(*writer);
    auto committed = Lines(output, "committed");
    ASSERT_GE(committed.size(), static_cast<std::size_t>(point));

    Found found = Reopen();
    ASSERT_FALSE(HasFailure());
    const auto& mine = EntriesOf(found, run);
    // Every reported entry under its reported id, numbered without a gap; the
    // last may have committed just before the kill without being reported.
    ASSERT_GE(mine.size(), committed.size());
    EXPECT_LE(mine.size(), committed.size() + 1);
    for (std::size_t i = 0; i < mine.size(); ++i) {
      ASSERT_EQ(mine[i]->Seq, static_cast<int64_t>(i + 1)) << "entry " << mine[i]->ID;
      EXPECT_EQ(mine[i]->Txn, 0);
      if (i < committed.size()) {
        ASSERT_EQ(committed[i]["seq"], mine[i]->Seq);
        ASSERT_EQ(committed[i]["id"], mine[i]->ID) << "reported commit of seq " << mine[i]->Seq;
      }
    }
    ExpectEarlierRunsUnchanged(found, run);
  }
}

TEST_F(CrashTest, AKillBetweenTheInsertsOfATransactionLeavesNoneOfThem) {
  struct Case {
    std::string what;
    int64_t batch;
    int64_t holdTxn;    // 0: no hold, killed after `killAfter` reported commits
    int64_t holdAfter;  // inserts made in the held transaction
    int64_t killAfter;
  } cases[] = {
      {"after the first insert of the first transaction", 5, 1, 1, 0},
      {"after the last insert of a transaction, before its commit", 5, 12, 5, 0},
      {"after the second insert of a transaction", 5, 20, 2, 0},
      // More uncommitted pages than SQLite's page cache holds (about 2 MB):
      // they spill into the write-ahead log before the commit, and recovery must
      // still leave them out.
      {"with uncommitted pages already in the write-ahead log", 1000, 2, 900, 0},
      {"wherever the transaction loop is", 5, 0, 0, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("killed " + c.what);
    std::vector<std::string> args{std::to_string(c.batch)};
    if (c.holdTxn > 0) {
      args.push_back(std::to_string(c.holdTxn));
      args.push_back(std::to_string(c.holdAfter));
    }
    auto writer = StartWriter(args);
    ASSERT_TRUE(writer->WaitForOutput(c.holdTxn > 0
                                          ? fmt::format(" txn={} inserted={}\n", c.holdTxn, c.holdAfter)
                                          : fmt::format(" txn={} ids=", c.killAfter),
                                      60s))
        << writer->Output();
    auto [output, run] = Kill(*writer);
    auto committed = Lines(output, "committed");

    Found found = Reopen();
    ASSERT_FALSE(HasFailure());
    // The run's entries by transaction: whole transactions 1..n, in order.
    std::map<int64_t, std::vector<const JournalEntry*>> byTxn;
    for (const JournalEntry* e : EntriesOf(found, run)) byTxn[e->Txn].push_back(e);
    const auto n = static_cast<int64_t>(byTxn.size());
    if (c.holdTxn > 0) {
      ASSERT_EQ(committed.size(), static_cast<std::size_t>(c.holdTxn - 1));
      EXPECT_EQ(n, c.holdTxn - 1) << "entries of the transaction that never committed are in the database";
    } else {
      ASSERT_GE(committed.size(), static_cast<std::size_t>(c.killAfter));
      EXPECT_GE(n, static_cast<int64_t>(committed.size()));
      EXPECT_LE(n, static_cast<int64_t>(committed.size()) + 1);
    }
    int64_t txn = 0;
    for (const auto& [t, entries] : byTxn) {
      ++txn;
      ASSERT_EQ(t, txn) << "transactions are missing before " << t;
      ASSERT_EQ(static_cast<int64_t>(entries.size()), c.batch) << "transaction " << t << " is not whole";
      for (int64_t k = 0; k < c.batch; ++k) {
        EXPECT_EQ(entries[k]->Seq, (t - 1) * c.batch + k + 1) << "transaction " << t;
      }
      if (t <= static_cast<int64_t>(committed.size())) {
        auto& report = committed[t - 1];
        EXPECT_EQ(report["txn"], t);
        EXPECT_EQ(report["ids.first"], entries.front()->ID) << "transaction " << t;
        EXPECT_EQ(report["ids.last"], entries.back()->ID) << "transaction " << t;
      }
    }
    ExpectEarlierRunsUnchanged(found, run);
  }
}

}  // namespace
}  // namespace hub::database::crash

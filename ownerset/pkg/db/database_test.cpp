/*
 * Tests opening, statement logging, value binding and transactions, using real SQLite files in a
 * temporary directory wherever statements are run. LogLines catches log entries in memory in place
 * of standard output. Scalar reads a value straight from the soci session, past Database::Run, so
 * its queries leave no log entry and a failing one throws.
 */
#include "ownerset/pkg/db/database.hpp"

#include <gtest/gtest.h>
#include <soci/soci.h>
#include <unistd.h>

#include <filesystem>

#include "common/testing/regex.hpp"
#include "common/testing/tempdir.hpp"

namespace ownerset::db {
namespace {

// Copies of the writer share one vector with the test, which can therefore read entries after the
// writer has moved into a StatementLog. Each line is copied, as the view is only good during the
// call.
struct LogLines {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  StatementLog::Writer writer() {
    auto l = lines;
    return [l](std::string_view line) { l->emplace_back(line); };
  }
};

std::string Scalar(Database& db, const std::string& sql) {
  std::string out;
  soci::indicator ind;
  db.Session() << sql, soci::into(out, ind);
  return ind == soci::i_null ? "NULL" : out;
}

TEST(Open, RefusesPathsItCannotNameExactly) {
  // The third path has 5001 characters, over the limit of 4096. The last one passes the checks in
  // Open and fails in SQLite, because its directory does not exist.
  struct Case {
    std::string path, error;
  } cases[] = {
      {"", "DB_PATH is not set"},
      {"/tmp/a\"b.db", "DB_PATH must not contain a double quote"},
      {"/" + std::string(5000, 'a'), "DB_PATH is longer than 4096 bytes"},
      {"/nonexistent-dir-for-ownerset/x.db", "unable to open database file"},
  };
  for (const auto& c : cases) {
    auto db = Database::Open(c.path, StatementLog(StatementLog::Level::Silent));
    ASSERT_FALSE(db) << c.path;
    EXPECT_EQ(db.error().message, c.error);
  }
}

TEST(Open, TakesTheNameAsAFileWhateverItLooksLike) {
  common::testing::TempDir dir;
  auto cwd = std::filesystem::current_path();
  // Relative names resolve against the working directory, so the test moves into the temporary
  // one. This setting belongs to the whole process and is put back after the loop.
  std::filesystem::current_path(dir.path());
  // These names would mean an in-memory database, a URI, a trimmed name or driver options if they
  // were passed on unchanged.
  for (std::string name :
       {":memory:", "file:x.db?mode=memory", " lead.db", "a b=c timeout=1.db", "vfs=unix"}) {
    auto db = Database::Open(name, StatementLog(StatementLog::Level::Silent));
    ASSERT_TRUE(db) << name << ": " << db.error().message;
    // SQLite may put off creating the file until the first write, so a table is created before the
    // file is looked for.
    ASSERT_TRUE((*db)->Exec("CREATE TABLE t (x)")) << name;
    db->reset();
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / name)) << name;
  }
  std::filesystem::current_path(cwd);
  auto absolute = Database::Open((dir / "abs path.db").string(), StatementLog(StatementLog::Level::Silent));
  ASSERT_TRUE(absolute);
  ASSERT_TRUE((*absolute)->Exec("CREATE TABLE t (x)"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "abs path.db"));
}

TEST(StatementLog, InfoShowsEveryStatementWarnOnlyFailuresNeverBoundValues) {
  common::testing::TempDir dir;
  LogLines info, warn;
  // With a threshold of one hour no statement here counts as slow, so the Warn log can receive
  // only failures.
  auto a = Database::Open((dir / "a.db").string(),
                          StatementLog(StatementLog::Level::Info, std::chrono::hours{1}, info.writer()));
  auto b = Database::Open((dir / "b.db").string(),
                          StatementLog(StatementLog::Level::Warn, std::chrono::hours{1}, warn.writer()));
  ASSERT_TRUE(a && b);
  for (Database* db : {a->get(), b->get()}) {
    ASSERT_TRUE(db->Exec("CREATE TABLE t (x text UNIQUE)"));
    Params p;
    p.Text("secret-value");
    ASSERT_TRUE(db->Exec("INSERT INTO t (x) VALUES (?)", p));
    Params again;
    again.Text("secret-value");
    // The repeated value breaks the UNIQUE column, which gives one failed statement per database.
    auto dup = db->Exec("INSERT INTO t (x) VALUES (?)", again);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: t.x");
  }
  // Info logs the CREATE and both INSERTs; Warn logs only the failed INSERT.
  ASSERT_EQ(info.lines->size(), 3u);
  ASSERT_EQ(warn.lines->size(), 1u);
  // The row count is a number on success and a dash on failure. The error text is optional and
  // comes before the duration.
  common::testing::Regex entry(
      R"re(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (UNIQUE constraint failed: t\.x )?\[\d+\.\d{3}ms\] \[rows:(1|0|-)\] .*\n$)re");
  for (const auto& line : *info.lines) {
    EXPECT_TRUE(common::testing::RegexMatch(line, entry)) << line;
    EXPECT_EQ(line.find("secret-value"), std::string::npos) << line;
  }
  EXPECT_TRUE(info.lines->at(1).ends_with("[rows:1] INSERT INTO t (x) VALUES (?)\n")) << info.lines->at(1);
  EXPECT_NE(warn.lines->at(0).find(" UNIQUE constraint failed: t.x ["), std::string::npos)
      << warn.lines->at(0);
  EXPECT_NE(warn.lines->at(0).find("[rows:-] INSERT INTO t (x) VALUES (?)"), std::string::npos);
}

// Record is called directly with chosen durations, so nothing has to wait: 150 ms stays under the
// threshold of 200 and writes nothing, 250 ms exceeds it and writes one line.
TEST(StatementLog, SlowStatementsReachTheWarnLevel) {
  LogLines warn;
  StatementLog log(StatementLog::Level::Warn, std::chrono::milliseconds{200}, warn.writer());
  log.Record("SELECT 1", std::chrono::milliseconds{150}, 1, nullptr);
  log.Record("SELECT 2", std::chrono::milliseconds{250}, 1, nullptr);
  ASSERT_EQ(warn.lines->size(), 1u);
  EXPECT_NE(warn.lines->at(0).find(" SLOW SQL >= 200ms [250.000ms] [rows:1] SELECT 2\n"), std::string::npos)
      << warn.lines->at(0);
}

TEST(Params, BindsTextsIntegersAndNull) {
  common::testing::TempDir dir;
  auto db = Database::Open((dir / "p.db").string(), StatementLog(StatementLog::Level::Silent));
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Exec("CREATE TABLE t (a, b, c)"));
  Params p;
  // The first value would end the statement and drop the table if it were pasted into the SQL;
  // bound, it is stored as plain text.
  p.Text("x'); DROP TABLE t; --").Int(-7).Nullable(std::nullopt);
  ASSERT_TRUE((*db)->Exec("INSERT INTO t VALUES (?,?,?)", p));
  // The columns have no declared type, so SQLite converts nothing and typeof shows the kind that
  // was bound: integer for -7 and null for the missing text.
  EXPECT_EQ(Scalar(**db, "SELECT a || '|' || typeof(b) || b || '|' || typeof(c) FROM t"),
            "x'); DROP TABLE t; --|integer-7|null");
}

TEST(Transaction, RollsBackUnlessCommittedAndReportsAFailedCommit) {
  common::testing::TempDir dir;
  auto opened = Database::Open((dir / "t.db").string(), StatementLog(StatementLog::Level::Silent));
  ASSERT_TRUE(opened);
  Database& db = **opened;
  ASSERT_TRUE(db.Exec("PRAGMA foreign_keys=on"));
  ASSERT_TRUE(db.Exec("CREATE TABLE parent (id integer PRIMARY KEY)"));
  // A deferred foreign key is checked at COMMIT, not at the INSERT, which gives a commit that
  // fails on demand.
  ASSERT_TRUE(db.Exec("CREATE TABLE child (p integer REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)"));
  {
    // The block ends without Commit, so the destructor rolls back and parent 1 disappears.
    auto tx = Transaction::Begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.Exec("INSERT INTO parent VALUES (1)"));
  }
  EXPECT_EQ(Scalar(db, "SELECT count(*) FROM parent"), "0");
  EXPECT_FALSE(db.InTransaction());
  {
    auto tx = Transaction::Begin(db);
    // No parent 42 exists, yet the insert succeeds; the violation comes up only at the commit.
    ASSERT_TRUE(db.Exec("INSERT INTO child VALUES (42)"));
    ASSERT_TRUE(db.Exec("INSERT INTO parent VALUES (2)"));
    auto committed = (*tx)->Commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().message, "FOREIGN KEY constraint failed");
    // SQLite leaves the transaction open after such a failure. It is already closed here, before
    // the destructor runs, so Commit itself rolled back.
    EXPECT_FALSE(db.InTransaction());
  }
  // The valid parent row is lost along with the bad child row, as the transaction is undone as a
  // whole.
  EXPECT_EQ(Scalar(db, "SELECT count(*) FROM parent"), "0");
  EXPECT_EQ(Scalar(db, "SELECT count(*) FROM child"), "0");
}

}  // namespace
}  // namespace ownerset::db

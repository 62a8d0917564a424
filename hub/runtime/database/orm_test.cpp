/*
 * Runs the database connection against real SQLite and PostgreSQL engines and checks what ends up
 * in the tables, the errors and the log. The shared fixture opens an empty database with one table
 * for each test, and the suite is repeated per engine by its driver name. Tests that hold the
 * connection release it before they query through the Orm again, since the same thread would
 * otherwise be refused. The tests at the end stand outside the fixture: they cover opening and
 * PostgreSQL's own column types.
 */
#include "hub/runtime/database/orm.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/testing/tempdir.hpp"
#include "hub/runtime/database/pgtest.hpp"

namespace hub::database {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class OrmTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Skipping here also skips the test body, so machines without the server still run the SQLite
    // half.
    if (GetParam() == "postgres" && !pgtest::Server::ProgramsPresent()) {
      GTEST_SKIP() << "the PostgreSQL 15 server programs are not installed";
    }
    auto target = pgtest::EmptyDatabase(GetParam(), dir_.path());
    ASSERT_TRUE(target.has_value()) << target.error();
    target_ = *target;
    auto orm = Orm::Open(GetParam(), target_);
    ASSERT_TRUE(orm.has_value()) << orm.error();
    orm_ = *orm;
    ASSERT_TRUE(
        orm_->Exec("CREATE TABLE t (id BIGINT PRIMARY KEY, name TEXT, flag BOOLEAN, score DOUBLE PRECISION, "
                   "at TEXT, note TEXT)")
            .has_value());
  }

  // Takes the connection itself, so it must not be called while the test holds a Conn. A failed
  // query gives -1, which no expected count equals.
  int64_t Count() {
    auto n = orm_->Query<int64_t>("SELECT count(*) FROM t");
    EXPECT_TRUE(n.has_value()) << n.error();
    return n ? n->at(0) : -1;
  }

  // Declared first and so destroyed last: the directory outlives the connection to the database.
  common::testing::TempDir dir_;
  // Kept so that a test can open a second connection to the same database.
  std::string target_;
  OrmPtr orm_;
};

TEST_P(OrmTest, BoundValuesComeBackExactlyAndNeverChangeTheStatement) {
  // Would end a quoted text, drop the table and comment out the rest if it were spliced in. It
  // also holds both placeholder forms, the caller's "?" and SOCI's ":p1", which must stay plain
  // text inside a value.
  const std::string hostile = "Robert'); DROP TABLE t;-- ? :p1";
  // 86399123456 microseconds are 23:59:59.123456, so a lost fraction or a shift of the time zone
  // would show.
  const TimePoint at = std::chrono::time_point_cast<TimePoint::duration>(
      std::chrono::sys_days(std::chrono::year{2024} / 1 / 31) + std::chrono::microseconds(86399123456));
  // The other values are also easily damaged on the way: INT64_MAX does not fit a double exactly,
  // and 0.1 comes back equal only if enough digits are kept.
  auto inserted = orm_->Exec("INSERT INTO t (id, name, flag, score, at, note) VALUES (?, ?, ?, ?, ?, ?)",
                             INT64_MAX, hostile, true, 0.1, at, nullptr);
  ASSERT_TRUE(inserted.has_value()) << inserted.error();
  auto rows = orm_->Query<int64_t, std::string, bool, double, TimePoint, std::optional<std::string>>(
      "SELECT id, name, flag, score, at, note FROM t WHERE name = ?", hostile);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  auto [id, name, flag, score, when, note] = rows->front();
  EXPECT_EQ(id, INT64_MAX);
  EXPECT_EQ(name, hostile);
  EXPECT_TRUE(flag);
  EXPECT_EQ(score, 0.1);
  EXPECT_EQ(when, at);
  EXPECT_FALSE(note.has_value());
  // Also shows that the table is still there.
  EXPECT_EQ(Count(), 1);
}

TEST_P(OrmTest, PlaceholdersMustMatchTheValues) {
  // The counts are compared before anything is sent, so neither too few nor too many values reach
  // the engine.
  EXPECT_EQ(orm_->Exec("INSERT INTO t (id, name) VALUES (?, ?)", 1).error(),
            "sql: expected 2 arguments, got 1");
  EXPECT_EQ(orm_->Exec("INSERT INTO t (id) VALUES (?)", 1, 2).error(), "sql: expected 1 arguments, got 2");
  EXPECT_EQ(Count(), 0);
}

TEST_P(OrmTest, TransactionCommitsOnSuccessAndLeavesNothingOnFailureOrThrow) {
  ASSERT_TRUE(orm_->Transaction([](Orm::Conn& c) -> std::expected<void, std::string> {
                    if (auto r = c.Exec("INSERT INTO t (id) VALUES (?)", 1); !r)
                      return std::unexpected(r.error());
                    return {};
                  })
                  .has_value());
  auto failed = orm_->Transaction([](Orm::Conn& c) -> std::expected<void, std::string> {
    (void)c.Exec("INSERT INTO t (id) VALUES (?)", 2);
    return std::unexpected("callback says no");
  });
  EXPECT_EQ(failed.error(), "callback says no");
  // The exception passes through Transaction, and the destruction of its Conn both rolls back and
  // frees the connection. Were it still held, the query below would be refused, as it comes from
  // the same thread.
  EXPECT_THROW((void)orm_->Transaction([](Orm::Conn& c) -> std::expected<void, std::string> {
    (void)c.Exec("INSERT INTO t (id) VALUES (?)", 3);
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  auto ids = orm_->Query<int64_t>("SELECT id FROM t ORDER BY id");
  ASSERT_TRUE(ids.has_value());
  // Only the first callback's row is left; 2 went with the returned error and 3 with the
  // exception.
  EXPECT_EQ(*ids, std::vector<int64_t>{1});
}

// Runs the kept INSERT of t with the call's values; gives the id it returned.
std::expected<int64_t, std::string> InsertKept(Orm::Conn& c, SqlValue id, SqlValue name, SqlValue note,
                                               SqlValue score) {
  const SqlValue args[] = {std::move(id), std::move(name), std::move(note), std::move(score)};
  // Stays -1 if no row comes back, which matches no id used here.
  int64_t returned = -1;
  // The text is the same on each call, so whether a kept statement is reused depends only on the
  // kinds of the four values.
  auto ran = c.RunPrepared("INSERT INTO t (id, name, note, score) VALUES (?, ?, ?, ?) RETURNING id", args, 1,
                           [&](std::span<const SqlText> row) -> std::expected<void, std::string> {
                             return ColumnCodec<int64_t>::Decode(row[0], returned);
                           });
  if (!ran) return std::unexpected(ran.error());
  return returned;
}

using Row =
    std::tuple<int64_t, std::optional<std::string>, std::optional<std::string>, std::optional<double>>;

// The six calls need three kept statements. Calls 1, 2 and 4 share the one for integer, text,
// text, real; 3 and 6 share the one with a NULL note; 5 has its own with three NULLs. Call 4 thus
// returns to a statement last used two calls earlier, and its empty name must come back as an
// empty text, not as NULL.
TEST_P(OrmTest, AKeptStatementBindsOnlyTheValuesOfEachCall) {
  struct Call {
    SqlValue id, name, note, score;
  };
  // Shorter texts after longer ones, NULL after a text and a text after NULL,
  // on the same statement text.
  const std::vector<Call> calls = {
      {int64_t{1}, std::string(40, 'a'), std::string("first note"), 1.5},
      {int64_t{2}, std::string("b"), std::string("n"), 2.25},
      {int64_t{3}, std::string("c"), SqlValue(), 3.0},
      {int64_t{4}, std::string(""), std::string("after null"), -4.5},
      {int64_t{5}, SqlValue(), SqlValue(), SqlValue()},
      {int64_t{6}, std::string("f"), SqlValue(), 6.0},
  };
  {
    // The block ends the hold on the connection; the query after it acquires the connection anew.
    auto conn = orm_->Acquire();
    ASSERT_TRUE(conn.has_value()) << conn.error();
    for (const Call& call : calls) {
      auto id = InsertKept(*conn, call.id, call.name, call.note, call.score);
      ASSERT_TRUE(id.has_value()) << id.error();
      EXPECT_EQ(*id, std::get<int64_t>(call.id));
    }
  }
  auto rows =
      orm_->Query<int64_t, std::optional<std::string>, std::optional<std::string>, std::optional<double>>(
          "SELECT id, name, note, score FROM t ORDER BY id");
  ASSERT_TRUE(rows.has_value()) << rows.error();
  // The second name would show leftovers of the 40 letters before it if a buffer kept its old end.
  const std::vector<Row> want = {
      {1, std::string(40, 'a'), "first note", 1.5},
      {2, "b", "n", 2.25},
      {3, "c", std::nullopt, 3.0},
      {4, "", "after null", -4.5},
      {5, std::nullopt, std::nullopt, std::nullopt},
      {6, "f", std::nullopt, 6.0},
  };
  EXPECT_EQ(*rows, want);
}

TEST_P(OrmTest, AKeptStatementWorksAfterAFailedTransaction) {
  // Prepared inside a transaction that another statement's failure rolls back.
  auto failed = orm_->Transaction([](Orm::Conn& c) -> std::expected<void, std::string> {
    // Prepares and keeps the statement within a transaction that is about to fail.
    if (auto id = InsertKept(c, int64_t{1}, std::string("rolled back"), SqlValue(), 1.0); !id)
      return std::unexpected(id.error());
    // Breaks the primary key through Exec, so the failing statement is not the kept one, which
    // stays in the list across the rollback.
    if (auto again = c.Exec("INSERT INTO t (id) VALUES (?)", 1); !again)
      return std::unexpected(again.error());
    return {};
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(Count(), 0);
  {
    auto conn = orm_->Acquire();
    ASSERT_TRUE(conn.has_value());
    // Same text and kinds, so this finds the statement prepared in the rolled-back transaction:
    // the list belongs to the connection, not to one hold on it. Id 1 is free again because the
    // first insert was undone.
    auto id = InsertKept(*conn, int64_t{1}, std::string("kept"), SqlValue(), 1.0);
    ASSERT_TRUE(id.has_value()) << id.error();
  }
  // The kept statement itself fails inside a transaction.
  failed = orm_->Transaction([](Orm::Conn& c) -> std::expected<void, std::string> {
    if (auto id = InsertKept(c, int64_t{2}, std::string("rolled back"), SqlValue(), 2.0); !id)
      return std::unexpected(id.error());
    // Id 1 exists by now, so the kept statement fails itself and is dropped from the list.
    if (auto dup = InsertKept(c, int64_t{1}, std::string("duplicate"), SqlValue(), 2.0); !dup)
      return std::unexpected(dup.error());
    return {};
  });
  ASSERT_FALSE(failed.has_value());
  ASSERT_TRUE(orm_->Transaction([](Orm::Conn& c) -> std::expected<void, std::string> {
                    // Has to prepare the statement afresh after that failure.
                    if (auto id = InsertKept(c, int64_t{3}, std::string("after"), SqlValue(), 3.0); !id)
                      return std::unexpected(id.error());
                    return {};
                  })
                  .has_value());
  auto rows =
      orm_->Query<int64_t, std::optional<std::string>, std::optional<std::string>, std::optional<double>>(
          "SELECT id, name, note, score FROM t ORDER BY id");
  ASSERT_TRUE(rows.has_value()) << rows.error();
  // Id 2 was inserted before the duplicate, and went with its transaction.
  const std::vector<Row> want = {{1, "kept", std::nullopt, 1.0}, {3, "after", std::nullopt, 3.0}};
  EXPECT_EQ(*rows, want);
  EXPECT_TRUE(orm_->Close().has_value());  // no kept statement holds the file open
}

TEST_P(OrmTest, AKeptStatementLeftByARefusedRowHoldsNothingOpen) {
  // Two rows come back, so a caller that refuses the first leaves the statement unfinished.
  const std::string sql = "INSERT INTO t (id, name) VALUES (?, ?), (?, ?) RETURNING id";
  const SqlValue args[] = {int64_t{1}, std::string("a"), int64_t{2}, std::string("b")};
  {
    auto conn = orm_->Acquire();
    ASSERT_TRUE(conn.has_value());
    auto refused =
        conn->RunPrepared(sql, args, 1, [](std::span<const SqlText>) -> std::expected<void, std::string> {
          return std::unexpected("caller stops reading");
        });
    ASSERT_FALSE(refused.has_value());
    // The callback's own error is passed on unchanged.
    EXPECT_EQ(refused.error(), "caller stops reading");
  }
  // A statement still in the middle of its rows would keep SQLite from
  // compacting the file.
  if (GetParam() == "sqlite") {
    auto vacuumed = orm_->Exec("VACUUM");
    EXPECT_TRUE(vacuumed.has_value()) << vacuumed.error();
  }
  // Removes what the refused call may have inserted; ids 1 and 2 would otherwise break the primary
  // key below.
  ASSERT_TRUE(orm_->Exec("DELETE FROM t").has_value());
  auto conn = orm_->Acquire();
  ASSERT_TRUE(conn.has_value());
  std::vector<int64_t> ids;
  // The same text and values as the refused call, now read to the end: both ids must arrive,
  // starting from the first row.
  auto ran =
      conn->RunPrepared(sql, args, 1, [&](std::span<const SqlText> row) -> std::expected<void, std::string> {
        int64_t id = 0;
        if (auto done = ColumnCodec<int64_t>::Decode(row[0], id); !done) return done;
        ids.push_back(id);
        return {};
      });
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2}));
}

TEST_P(OrmTest, AStatementFromInsideATransactionFailsInsteadOfWaitingForever) {
  auto result = orm_->Transaction([&](Orm::Conn&) -> std::expected<void, std::string> {
    // Goes through the Orm and not through the Conn passed in, on the thread that already holds
    // the connection.
    auto inner = orm_->Exec("INSERT INTO t (id) VALUES (?)", 9);
    // If the inner statement got through, the transaction would succeed and the assertion below
    // would fail.
    if (inner) return {};
    return std::unexpected(inner.error());
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), HasSubstr("already held by this task"));
  EXPECT_EQ(Count(), 0);
}

TEST_P(OrmTest, OtherTasksWaitForTheTransaction) {
  // Signals that the transaction is open with one of its two rows inserted, so the main thread
  // cannot count before it began.
  std::promise<void> begun;
  std::atomic<bool> committed{false};
  std::thread writer([&] {
    (void)orm_->Transaction([&](Orm::Conn& c) -> std::expected<void, std::string> {
      (void)c.Exec("INSERT INTO t (id) VALUES (?)", 1);
      begun.set_value();
      // Keeps the transaction open long enough for the main thread to reach Count and wait there.
      // Without the lock it could then see fewer than 2 rows.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      (void)c.Exec("INSERT INTO t (id) VALUES (?)", 2);
      // Set just before the commit, but while the connection is still held, so whoever gets the
      // connection next finds it true.
      committed = true;
      return {};
    });
  });
  begun.get_future().wait();
  // Runs only once the whole transaction is in: never sees half of it.
  EXPECT_EQ(Count(), 2);
  EXPECT_TRUE(committed.load());
  // Reached even when a check above fails, as those are EXPECTs; returning early with the thread
  // unjoined would end the whole program.
  writer.join();
}

TEST_P(OrmTest, ScriptsRunSeveralStatementsAndReportTheFailingOne) {
  auto conn = orm_->Acquire();
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->ExecScript("CREATE TABLE a (x INTEGER); CREATE TABLE b (y INTEGER);\n"
                               "INSERT INTO a (x) VALUES (1);")
                  .has_value());
  // The first statement is valid and the second is not, so the error has to come from the middle
  // of a script.
  auto bad = conn->ExecScript("INSERT INTO a (x) VALUES (2); INSERT INTO nosuch (x) VALUES (3);");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error(), HasSubstr("nosuch"));
  // Shows that the connection still works after the failure. Table a would differ by engine:
  // SQLite keeps the row inserted before the error and has 2, while PostgreSQL undoes the script
  // and has 1.
  auto rows = conn->Query<int64_t>("SELECT count(*) FROM b");
  ASSERT_TRUE(rows.has_value()) << rows.error();
}

TEST_P(OrmTest, AClosedConnectionRefusesStatements) {
  ASSERT_TRUE(orm_->Close().has_value());
  EXPECT_EQ(orm_->Exec("SELECT 1").error(), "sql: database is closed");
  // Closing a second time is no error.
  EXPECT_TRUE(orm_->Close().has_value());
}

TEST_P(OrmTest, StatementLogShowsTheStatementButNeverTheValues) {
  // A second connection to the fixture's database, so it finds table t there while its log setting
  // leaves orm_ alone.
  auto logged = Orm::Open(GetParam(), target_, OpenOptions{.logStatements = true});
  ASSERT_TRUE(logged.has_value());
  ::testing::internal::CaptureStdout();
  auto ran = (*logged)->Exec("INSERT INTO t (id, name) VALUES (?, ?)", 5, "s3cret-value");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ran.has_value()) << ran.error();
  // The log shows the caller's own text with "?", not the rewritten ":p1" form.
  EXPECT_THAT(out, HasSubstr("[rows:1] INSERT INTO t (id, name) VALUES (?, ?)"));
  EXPECT_THAT(out, Not(HasSubstr("s3cret")));
}

TEST_P(OrmTest, ErrorsCarryTheEngineMessageButNotTheBoundValues) {
  // SOCI's full message would add the bound value to the engine's text, which is what the last
  // check here guards against.
  auto bad = orm_->Exec("INSERT INTO nosuch (x) VALUES (?)", "s3cret-value");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error(), HasSubstr("nosuch"));
  EXPECT_THAT(bad.error(), Not(HasSubstr("s3cret")));
}

// The strings serve both as the driver for Open and as the engine for the test database.
INSTANTIATE_TEST_SUITE_P(Engines, OrmTest, ::testing::Values("sqlite", "postgres"));

TEST(OrmOpen, RefusesUnknownDriversAndMisreadableFileNames) {
  EXPECT_EQ(Orm::Open("mysql", "x").error(), "sql: unknown driver \"mysql\"");
  // Refused before a file is touched, because SOCI would take a text with "=" for a list of
  // options.
  EXPECT_EQ(Orm::Open("sqlite", "/tmp/a=b.db").error(), "unsupported database file name: /tmp/a=b.db");
  // The name itself is acceptable here; opening fails because the directory does not exist.
  EXPECT_FALSE(Orm::Open("sqlite", "/nonexistent-dir/x.db").has_value());
}

TEST(OrmOpen, FileNamesWithBlanksWork) {
  common::testing::TempDir dir;
  auto orm = Orm::Open("sqlite", (dir / "a b  c.db").string());
  ASSERT_TRUE(orm.has_value()) << orm.error();
  // SQLite may put off creating the file until it is first used, so a table is made before looking
  // for it.
  ASSERT_TRUE((*orm)->Exec("CREATE TABLE x (y INTEGER)").has_value());
  // The two blanks in a row must survive in the name.
  EXPECT_TRUE(std::filesystem::exists(dir / "a b  c.db"));
}

TEST(OrmPostgres, ReadsTypedColumnsAsTheirText) {
  if (!pgtest::Server::ProgramsPresent())
    GTEST_SKIP() << "the PostgreSQL 15 server programs are not installed";
  common::testing::TempDir dir;
  auto target = pgtest::EmptyDatabase("postgres", dir.path());
  ASSERT_TRUE(target.has_value()) << target.error();
  auto orm = Orm::Open("postgres", *target);
  ASSERT_TRUE(orm.has_value()) << orm.error();
  ASSERT_TRUE((*orm)->Exec("CREATE TABLE p (at TIMESTAMPTZ, ok BOOLEAN, doc JSONB, n NUMERIC)").has_value());
  auto at = ParseTime("2024-01-31T23:59:59.123456Z");
  // The number is bound as text. With 21 digits it fits neither a 64-bit integer nor a double, so
  // it comes back whole only if no step turns it into one.
  ASSERT_TRUE((*orm)
                  ->Exec("INSERT INTO p (at, ok, doc, n) VALUES (?, ?, ?, ?)", *at, false,
                         nlohmann::json{{"a", 1}}, "12345678901234567890.5")
                  .has_value());
  auto rows = (*orm)->Query<TimePoint, bool, nlohmann::json, std::string>("SELECT at, ok, doc, n FROM p");
  ASSERT_TRUE(rows.has_value()) << rows.error();
  auto [when, ok, doc, n] = rows->at(0);
  EXPECT_EQ(when, *at);
  EXPECT_FALSE(ok);
  // Compared as parsed JSON, since JSONB does not keep the spacing of the text it was given.
  EXPECT_EQ(doc, (nlohmann::json{{"a", 1}}));
  EXPECT_EQ(n, "12345678901234567890.5");
}

}  // namespace
}  // namespace hub::database

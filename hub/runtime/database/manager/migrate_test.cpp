/*
 * Runs the migration code against real databases, with the same cases for SQLite and PostgreSQL.
 * Each parameterized test gets an empty database and an empty migration directory, writes script
 * files, calls RunMigrations and then checks the version table and the tables themselves. File
 * name rules need no database, so they are tested separately through ListMigrations.
 */
#include "hub/runtime/database/manager/migrate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/tempdir.hpp"
#include "hub/runtime/database/pgtest.hpp"

namespace hub::database::manager {
namespace {

namespace fs = std::filesystem;
using common::testing::WriteFile;
using ::testing::HasSubstr;

// The parameter is the driver name, handed as it is to EmptyDatabase and Orm::Open.
class MigrateTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Skipping, like a failed ASSERT in SetUp, keeps the test body from running, so no body
    // dereferences an unset orm_.
    if (GetParam() == "postgres" && !pgtest::Server::ProgramsPresent()) {
      GTEST_SKIP() << "the PostgreSQL 15 server programs are not installed";
    }
    auto target = pgtest::EmptyDatabase(GetParam(), dir_.path());
    ASSERT_TRUE(target.has_value()) << target.error();
    auto orm = Orm::Open(GetParam(), *target);
    ASSERT_TRUE(orm.has_value()) << orm.error();
    orm_ = *orm;
    fs::create_directory(migrations_);
  }

  void File(const std::string& name, const std::string& sql) { WriteFile(migrations_ / name, sql); }

  std::vector<int64_t> Versions() {
    auto rows = orm_->Query<int64_t>("SELECT version FROM schema_versions WHERE applied ORDER BY version");
    EXPECT_TRUE(rows.has_value()) << rows.error();
    // On a failed query the empty list lets the caller's comparison fail normally, where value()
    // would throw.
    return rows.value_or(std::vector<int64_t>{});
  }

  // Selects a constant, so an empty table counts as present; a query error counts as absent.
  bool TableExists(const std::string& table) { return orm_->Exec("SELECT 1 FROM " + table).has_value(); }

  common::testing::TempDir dir_;
  fs::path migrations_ = dir_ / "dbmigration";
  OrmPtr orm_;
};

TEST_P(MigrateTest, AppliesPendingFilesOnceInNumericOrderAndRecordsEach) {
  // 10 after 2 although "10_" sorts before "2_" as text; 2 needs 1's table.
  File("10_c.up.sql", "ALTER TABLE a ADD COLUMN z INTEGER;");
  File("0002_b.up.sql", "INSERT INTO a (x) VALUES (1); CREATE TABLE b (y INTEGER);");
  // The semicolon inside the comment would break a runner that split the script at every
  // semicolon.
  File("1_a.up.sql", "CREATE TABLE a (x INTEGER);\n-- a comment; with a semicolon\n");
  // If this were run as well, table b would be gone and the TableExists check below would fail.
  File("0002_b.down.sql", "DROP TABLE b;");
  File("README", "not a migration");
  auto before = std::chrono::system_clock::now();
  auto applied = RunMigrations(*orm_, migrations_);
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_EQ(*applied, 3);
  EXPECT_EQ(Versions(), (std::vector<int64_t>{1, 2, 10}));
  EXPECT_TRUE(TableExists("b"));

  auto again = RunMigrations(*orm_, migrations_);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, 0) << "nothing is applied twice";
  auto count = orm_->Query<int64_t>("SELECT count(*) FROM a");
  ASSERT_TRUE(count.has_value());
  // Version 2 inserts one row, so a second run of it would give 2.
  EXPECT_EQ(count->at(0), 1);

  auto newest = NewestVersion(*orm_);
  ASSERT_TRUE(newest.has_value() && newest->has_value());
  EXPECT_EQ((*newest)->version, 10);
  EXPECT_TRUE((*newest)->applied);
  // `before` is cut to microseconds, so a stored time of that precision is not judged earlier by
  // the digits it lost.
  EXPECT_GE((*newest)->appliedAt, std::chrono::floor<std::chrono::microseconds>(before));
  EXPECT_LE((*newest)->appliedAt, std::chrono::system_clock::now());

  // Version 3 arrives after 10 is applied. A runner that compared with the highest version would
  // skip it; this one looks for each version's own row.
  File("3_d.up.sql", "CREATE TABLE d (w INTEGER);");
  auto late = RunMigrations(*orm_, migrations_);
  ASSERT_TRUE(late.has_value()) << late.error();
  EXPECT_EQ(*late, 1) << "a version without its row is pending, wherever it falls";
  EXPECT_EQ(Versions(), (std::vector<int64_t>{1, 2, 3, 10}));
}

// Breaks the middle one of three files, which shows both sides: version 1 stays and version 3 is
// never tried.
TEST_P(MigrateTest, ABrokenFileLeavesNothingOfItselfAndTheEarlierVersionsApplied) {
  File("1_a.up.sql", "CREATE TABLE a (x INTEGER);");
  // The first statement is valid and has run when the second fails, so the absence of `half`
  // proves the rollback.
  File("2_b.up.sql", "CREATE TABLE half (y INTEGER); CREAT TABLE broken (z INTEGER);");
  File("3_c.up.sql", "CREATE TABLE c (y INTEGER);");
  auto failed = RunMigrations(*orm_, migrations_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error(), HasSubstr("2_b.up.sql: "));
  EXPECT_THAT(failed.error(), HasSubstr("CREAT"));
  EXPECT_EQ(Versions(), std::vector<int64_t>{1});
  EXPECT_TRUE(TableExists("a"));
  EXPECT_FALSE(TableExists("half"));
  EXPECT_FALSE(TableExists("c"));

  // The rewritten file creates `half` again, which would fail if the first attempt had left it
  // behind. Versions 2 and 3 are then pending, hence a count of 2.
  File("2_b.up.sql", "CREATE TABLE half (y INTEGER);");
  auto fixed = RunMigrations(*orm_, migrations_);
  ASSERT_TRUE(fixed.has_value()) << fixed.error();
  EXPECT_EQ(*fixed, 2);
  EXPECT_EQ(Versions(), (std::vector<int64_t>{1, 2, 3}));
}

// RunMigrations creates the version table even with nothing to apply, so NewestVersion succeeds
// with no row where it would fail without the table.
TEST_P(MigrateTest, AnEmptyDirectoryHasNoNewerVersion) {
  auto applied = RunMigrations(*orm_, migrations_);
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_EQ(*applied, 0);
  auto newest = NewestVersion(*orm_);
  ASSERT_TRUE(newest.has_value()) << newest.error();
  EXPECT_FALSE(newest->has_value());
}

INSTANTIATE_TEST_SUITE_P(Engines, MigrateTest, ::testing::Values("sqlite", "postgres"));

// Names that look like migrations but have no usable version must fail the listing; names of
// another form are passed over.
TEST(MigrationFiles, AmbiguousVersionsAreRefused) {
  struct Case {
    std::vector<std::string> files;
    // Compared as a part of the message: which of two clashing files is named first depends on
    // directory order.
    std::string error;
  } cases[] = {
      {{"1_a.up.sql", "001_b.up.sql"}, "duplicate migration version 1: "},
      {{"0_zero.up.sql"}, "invalid migration version in 0_zero.up.sql"},
      {{"99999999999999999999_big.up.sql"}, "invalid migration version in 99999999999999999999_big.up.sql"},
  };
  for (const auto& c : cases) {
    common::testing::TempDir dir;
    for (const auto& f : c.files) WriteFile(dir / f, "SELECT 1;");
    auto listed = ListMigrations(dir.path());
    ASSERT_FALSE(listed.has_value()) << c.error;
    EXPECT_THAT(listed.error(), HasSubstr(c.error));
  }
  common::testing::TempDir dir;
  // In turn: no leading digit, no "_" after the number, no ".up" part, text after the suffix, and
  // no digit before "_".
  for (const char* ignored : {"a_1.up.sql", "1.up.sql", "1_a.sql", "1_a.up.sql.bak", "_1.up.sql"}) {
    WriteFile(dir / ignored, "SELECT 1;");
  }
  auto listed = ListMigrations(dir.path());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_TRUE(listed->empty());
}

}  // namespace
}  // namespace hub::database::manager

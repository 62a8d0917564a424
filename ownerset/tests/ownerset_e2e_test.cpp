// The program as the operator runs it: arguments, environment, .env, output,
// exit status and what ends up in the database.
#include <gtest/gtest.h>

#include "common/testing/regex.hpp"
#include "ownerset/tests/e2e_support.hpp"

namespace ownerset::testing {
namespace {

using common::testing::TempDir;
using common::testing::WriteFile;

// The program prints this as its first line when .env is absent or cannot be parsed. A run whose
// .env loads starts straight with the log.
constexpr const char* kEnvWarning = "Load .env file failed. Make sure the envs are defined.";
constexpr const char* kDefaultEmail = "admin@example.com";
constexpr const char* kDefaultPassword = "Ch4ngeMe!";

// Takes the expected lines by value, so the insertion at the front works on a private copy and
// callers can pass a temporary list.
std::vector<std::string> WithWarning(std::vector<std::string> lines) {
  lines.insert(lines.begin(), kEnvWarning);
  return lines;
}

// Covers one argument too few and one too many.
TEST(Usage, WrongArgumentCountTouchesNoDatabase) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, std::vector<std::string>{"a@x", "b@x"}}) {
    TempDir dir;
    auto run = RunOwnerset(dir.path(), args, {{"DB_PATH", (dir / "web.db").string()}});
    EXPECT_EQ(run.status, 1);
    // The raw output is compared whole, so even the .env warning must be absent: arguments are
    // checked before the environment is loaded or a database is opened.
    EXPECT_EQ(run.raw, "Usage: ownerset <email>\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "web.db"));
  }
}

TEST(FirstRun, CreatesTheSeedRowsAndSetsTheAddress) {
  TempDir dir;
  // The relative DB_PATH must resolve against the directory handed to RunOwnerset, because the
  // file is opened below as dir / "web.db".
  auto run = RunOwnerset(dir.path(), {"owner@plant.example"}, {{"DB_PATH", "web.db"}});
  EXPECT_EQ(run.status, 0) << run.raw;
  EXPECT_EQ(run.lines, WithWarning(FreshRunLines("owner@plant.example")));

  // WAL mode is stored in the database file itself, so this separate connection still sees it
  // after the program has exited.
  Sqlite db(dir / "web.db");
  EXPECT_EQ(db.Value("PRAGMA journal_mode"), "wal");
  // Columns come back joined with '|' and a null is spelled NULL. Role 1 alone has admin set and
  // holds value 2 for all six permission ids. The permission list is compared as text, so a change
  // in JSON spacing or key order fails here too.
  EXPECT_EQ(
      db.Rows("SELECT id, name, description, admin, immutable, permission_list, deleted_at FROM roles"),
      (std::vector<std::string>{
          R"(1|Admin|Role of Admin|1|0|[{"id":1,"value":2},{"id":2,"value":2},{"id":3,"value":2},{"id":4,"value":2},{"id":5,"value":2},{"id":6,"value":2}]|NULL)",
          R"(2|Supervisor|Role of Supervisor|0|0|[{"id":1,"value":1},{"id":2,"value":0},{"id":3,"value":2},{"id":4,"value":1},{"id":5,"value":2},{"id":6,"value":0}]|NULL)",
          R"(3|User|Role of User|0|0|[{"id":1,"value":1},{"id":2,"value":0},{"id":3,"value":1},{"id":4,"value":1},{"id":5,"value":1},{"id":6,"value":0}]|NULL)",
          R"(4|Provisioner|Role of Provisioner|0|0|[{"id":1,"value":0},{"id":2,"value":0},{"id":3,"value":0},{"id":4,"value":0},{"id":5,"value":0},{"id":6,"value":0}]|NULL)",
      }));
  // quote() shows an empty string as '', which keeps it distinguishable from a null: phone number,
  // description and avatar must be empty, while logined_at and deleted_at must be NULL. The 1
  // before the terms date is first_login, meaning that nobody has logged in yet.
  EXPECT_EQ(db.Rows("SELECT username, first_name, last_name, quote(phone_number), email, quote(description), "
                    "status, quote(avatar), role_id, first_login, terms_accepted_at, logined_at, deleted_at "
                    "FROM users"),
            std::vector<std::string>{"admin|Firstname|Lastname|''|owner@plant.example|''|enabled|''|1|1|"
                                     "0001-01-01 00:00:00+00:00|NULL|NULL"});
  // The id is random, so its shape is checked instead: the fixed 4 is the version digit of a
  // random UUID, and [89ab] is the range its variant bits allow.
  std::string id = db.Value("SELECT id FROM users");
  EXPECT_TRUE(common::testing::RegexMatch(
      id, common::testing::Regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  // A bcrypt hash contains a random salt, so it cannot be compared with a fixed text. The prefix
  // pins the 2b variant and cost 10, and the length is 7 characters of prefix, 22 of salt and 31
  // of digest, 60 in all. The password itself is then verified against the hash.
  std::string hash = db.Value("SELECT password FROM users");
  EXPECT_TRUE(hash.starts_with("$2b$10$")) << hash;
  EXPECT_EQ(hash.size(), 60u);
  EXPECT_TRUE(PasswordMatches(kDefaultPassword, hash));
  // The fraction of a second is optional and may have up to nine digits, but the numeric zone
  // offset is required. One user and four roles with two times each give ten values to match.
  common::testing::Regex stored(R"re(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})?[+-]\d\d:\d\d)re");
  for (const auto& t :
       db.Rows("SELECT created_at FROM users UNION ALL SELECT updated_at FROM users UNION ALL "
               "SELECT created_at FROM roles UNION ALL SELECT updated_at FROM roles")) {
    EXPECT_TRUE(common::testing::RegexMatch(t, stored)) << t;
  }

  // Settings are stored text, not normalized JSON: the blank before "/35701/" is part of the
  // expected value.
  EXPECT_EQ(db.Rows("SELECT name, setting FROM systems ORDER BY name"),
            (std::vector<std::string>{
                R"(recorder|{"/4/":300,"/501/":300, "/35701/":300})",
                R"(smtp|{"host": "", "port": 0, "username": "", "password": "", "sender": ""})"}));
  // The result packs count, distinct events, lowest id, highest id and the number of subscribable
  // events. Ids 1048576 to 1048642 span 67 numbers for 64 rows, so three ids are unused; the check
  // after the samples names them.
  EXPECT_EQ(
      db.Value(
          "SELECT count(*) || '|' || count(DISTINCT event) || '|' || min(id) || '|' || max(id) || '|' || "
          "sum(subscribable) FROM event_templates"),
      "64|64|1048576|1048642|40");
  // Samples the first and last ids and some between them, with different severities, categories
  // and sources, since the totals above would not notice swapped texts.
  EXPECT_EQ(
      db.Rows("SELECT id, severity, category, event, source, subscribable FROM event_templates WHERE id IN "
              "(1048576, 1048590, 1048599, 1048623, 1048625, 1048642) ORDER BY id"),
      (std::vector<std::string>{
          "1048576|Info|Operation|Request device reboot|SORQ|0",
          "1048590|Warning|Connectivity|Device offline|SORQ|1",
          "1048599|Alert|Operation|Remote connect establish fail|SORQ|1",
          "1048623|Alert|Operation|SIM card change|Device|1",
          "1048625|Info|Operation|Initiated scheduled task reboot|SORQ|0",
          "1048642|Info|Operation|Remote access established failed|Device|1",
      }));
  EXPECT_EQ(db.Value("SELECT count(*) FROM event_templates WHERE id IN (1048584, 1048585, 1048624)"), "0");
  EXPECT_EQ(db.Value("SELECT count(*) FROM batch_jobs"), "0");
  EXPECT_EQ(db.Value("SELECT count(*) FROM sqlite_master WHERE type = 'table'"), "31");
}

TEST(SecondRun, RefusesOnceTheAddressChanged) {
  TempDir dir;
  std::map<std::string, std::string> env{{"DB_PATH", (dir / "web.db").string()}};
  // A fatal check, because the refusal below means nothing unless the first run has replaced the
  // default address.
  ASSERT_EQ(RunOwnerset(dir.path(), {"owner@plant.example"}, env).status, 0);
  auto second = RunOwnerset(dir.path(), {"other@plant.example"}, env);
  EXPECT_EQ(second.status, 1);
  // The complete log is compared, so the second run must neither migrate nor seed again before it
  // refuses.
  EXPECT_EQ(second.lines,
            WithWarning({
                "level=info msg=\"Starting admin account initialization\" package=ownerset",
                "level=info msg=\"BatchJob table already exists, skipping migration\" package=main",
                "level=error msg=\"Admin email has already been changed from default. Cannot change admin's "
                "email.\" package=ownerset",
            }));
  // One user and four roles show that the refused run did not add a second set of seed rows.
  Sqlite db(dir / "web.db");
  EXPECT_EQ(db.Value("SELECT email FROM users"), "owner@plant.example");
  EXPECT_EQ(db.Value("SELECT count(*) FROM users"), "1");
  EXPECT_EQ(db.Value("SELECT count(*) FROM roles"), "4");
}

// What closes the change is a stored address that differs from the default, not the fact that the
// program has run before. Setting the default address therefore succeeds and leaves a later run
// free to set the real one.
TEST(SecondRun, TheDefaultAddressKeepsTheChangeOpen) {
  TempDir dir;
  std::map<std::string, std::string> env{{"DB_PATH", (dir / "web.db").string()}};
  auto first = RunOwnerset(dir.path(), {kDefaultEmail}, env);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.lines, WithWarning(FreshRunLines(kDefaultEmail)));
  EXPECT_EQ(RunOwnerset(dir.path(), {"real@plant.example"}, env).status, 0);
  EXPECT_EQ(Sqlite(dir / "web.db").Value("SELECT email FROM users"), "real@plant.example");
}

// The argument is neither validated nor trimmed. The SQL text must end up as plain data in the
// column, and the users table must still be there to read it from.
TEST(FirstRun, TheAddressIsStoredAsGiven) {
  struct Case {
    std::string arg, logged;
  } cases[] = {
      {"", "\"\""},
      {"not an address", "\"not an address\""},
      {"x'; DROP TABLE users; --", "\"x'; DROP TABLE users; --\""},
      {"two\nlines level=error", "\"two\\nlines level=error\""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto run = RunOwnerset(dir.path(), {c.arg}, {{"DB_PATH", "web.db"}});
    EXPECT_EQ(run.status, 0) << run.raw;
    ASSERT_FALSE(run.lines.empty());
    // Each logged text is written with its surrounding quotes, which are cut off here: for the
    // empty address, size 2 gives substr(1, 0), an empty string. The newline case expects a
    // backslash and an n, so that the message stays on one log line; a raw newline would make the
    // last line start in the middle of the address.
    std::string expected = "level=info msg=\"Admin email updated successfully. Email changed to: " +
                           c.logged.substr(1, c.logged.size() - 2) + "\" package=ownerset";
    EXPECT_EQ(run.lines.back(), expected);
    EXPECT_EQ(Sqlite(dir / "web.db").Value("SELECT email FROM users"), c.arg);
  }
}

// A prepared database whose administrator row a test changes before the run.
class Prepared : public ::testing::Test {
 protected:
  // Seeds with the default address, so the change is still open and each test can block it in its
  // own way. If this run fails, the fatal assertion keeps the test body from starting.
  void SetUp() override {
    env_ = {{"DB_PATH", (dir_ / "web.db").string()}};
    ASSERT_EQ(RunOwnerset(dir_.path(), {kDefaultEmail}, env_).status, 0);
  }
  Result Run(const std::string& email) { return RunOwnerset(dir_.path(), {email}, env_); }
  // Builds the four lines of a run against an existing database: the .env warning, the start line,
  // the skipped migration and the given outcome.
  std::vector<std::string> Expect(const std::string& last) {
    return WithWarning({"level=info msg=\"Starting admin account initialization\" package=ownerset",
                        "level=info msg=\"BatchJob table already exists, skipping migration\" package=main",
                        last});
  }
  TempDir dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(Prepared, AnAddressThatAnotherUserHasFailsAndChangesNothing) {
  // The temporary Sqlite object is destroyed at the end of this statement, before the program is
  // started on the same file.
  Sqlite(dir_ / "web.db")
      .Exec("INSERT INTO users (id, username, email) VALUES ('u2', 'bob', 'bob@plant.example')");
  auto run = Run("bob@plant.example");
  EXPECT_EQ(run.status, 1);
  auto want = Expect(
      "level=error msg=\"Failed to update admin email: UNIQUE constraint failed: users.email\" "
      "package=ownerset");
  // The failed statement is logged just before the closing error, hence the insertion at end() -
  // 1. It appears although env_ sets no DEBUG, shows "-" for the row count, and keeps the
  // placeholders instead of the values.
  want.insert(want.end() - 1,
              "SQL: UNIQUE constraint failed: users.email [rows:-] UPDATE users SET email = ? "
              "WHERE username = ?");
  EXPECT_EQ(run.lines, want);
  // Two users exist now, so the administrator has to be selected by name.
  EXPECT_EQ(Sqlite(dir_ / "web.db").Value("SELECT email FROM users WHERE username = 'admin'"), kDefaultEmail);
}

TEST_F(Prepared, ADeletedAdministratorIsNotFound) {
  // Deletion is a mark in deleted_at and the row stays in the table. The lookup must skip marked
  // rows and report the same error as for a missing row.
  Sqlite(dir_ / "web.db").Exec("UPDATE users SET deleted_at = '2024-01-01 00:00:00+00:00'");
  auto run = Run("owner@plant.example");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.lines, Expect("level=error msg=\"Admin user not found\" package=ownerset"));
  EXPECT_EQ(Sqlite(dir_ / "web.db").Value("SELECT email FROM users"), kDefaultEmail);
}

TEST_F(Prepared, AnAdministratorWhoLoggedInKeepsTheAddress) {
  // The address is still the default here, so first_login = 0 must block the change on its own.
  Sqlite(dir_ / "web.db").Exec("UPDATE users SET first_login = 0");
  auto run = Run("owner@plant.example");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.lines, Expect("level=error msg=\"Admin has already logged in. Cannot change admin's email.\" "
                              "package=ownerset"));
}

// RAISE(IGNORE) in a BEFORE trigger skips the row without raising an error. The UPDATE succeeds
// with zero changed rows, so the program has to look at the affected count to notice.
TEST_F(Prepared, AnUpdateThatChangesNoRowIsReported) {
  // The web service may guard its rows with triggers; one that drops the
  // update leaves nothing changed.
  Sqlite(dir_ / "web.db").Exec("CREATE TRIGGER keep BEFORE UPDATE ON users BEGIN SELECT RAISE(IGNORE); END");
  auto run = Run("owner@plant.example");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.lines,
            Expect("level=error msg=\"No rows affected. Admin email not updated.\" package=ownerset"));
  EXPECT_EQ(Sqlite(dir_ / "web.db").Value("SELECT email FROM users"), kDefaultEmail);
}

TEST_F(Prepared, RolesWithoutAnAdministratorGetNoNewAccount) {
  // The roles remain, and their presence alone decides whether seeding is skipped. An emptied
  // users table is therefore not refilled.
  Sqlite(dir_ / "web.db").Exec("DELETE FROM users");
  auto run = Run("owner@plant.example");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.lines, Expect("level=error msg=\"Admin user not found\" package=ownerset"));
  EXPECT_EQ(Sqlite(dir_ / "web.db").Value("SELECT count(*) FROM users"), "0");
}

// Status 2 marks a database that could not be set up, as opposed to status 1 for wrong usage or a
// refused change. An empty DB_PATH is treated like one that is not set.
TEST(DatabaseSetup, FailsWithStatusTwo) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;
  } cases[] = {
      {{{"DB_PATH", "/nonexistent-ownerset-dir/web.db"}}, "unable to open database file"},
      {{{"DB_PATH", ""}}, "DB_PATH is not set"},
      {{}, "DB_PATH is not set"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto run = RunOwnerset(dir.path(), {"owner@plant.example"}, c.env);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(
        run.lines,
        WithWarning({"level=info msg=\"Starting admin account initialization\" package=ownerset",
                     "level=panic msg=\"Database Setup failed.\" error=\"" + c.error + "\" package=main"}));
  }
}

TEST(DatabaseSetup, AFileThatIsNoDatabaseFailsWithStatusTwo) {
  TempDir dir;
  // The file must have content, because SQLite accepts an empty file as a new database. Opening a
  // file does not yet read its header, so the error surfaces at a later statement and with a
  // different message from the setup failures above.
  WriteFile(dir / "web.db", std::string(4096, 'x'));
  auto run = RunOwnerset(dir.path(), {"owner@plant.example"}, {{"DB_PATH", "web.db"}});
  EXPECT_EQ(run.status, 2);
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.back(), "level=panic msg=\"file is not a database\" package=main");
}

TEST(DotEnv, SuppliesMissingVariablesAndTheProcessEnvironmentWins) {
  TempDir dir;
  // The file also exercises a comment line and a quoted value. DEBUG="false" must leave debug
  // output off, as the exact comparison of lines shows.
  WriteFile(dir / ".env", "# prepared by the operator\nDB_PATH=from-dotenv.db\nDEBUG=\"false\"\n");
  auto run = RunOwnerset(dir.path(), {"owner@plant.example"});
  EXPECT_EQ(run.status, 0) << run.raw;
  // No warning is expected in front, since the .env file was found and parsed.
  EXPECT_EQ(run.lines, FreshRunLines("owner@plant.example"));
  EXPECT_TRUE(std::filesystem::exists(dir / "from-dotenv.db"));

  // Here both sources name a database, and the file that appears on disk tells which of them was
  // used.
  TempDir other;
  WriteFile(other / ".env", "DB_PATH=from-dotenv.db\n");
  EXPECT_EQ(RunOwnerset(other.path(), {"owner@plant.example"}, {{"DB_PATH", "from-process.db"}}).status, 0);
  EXPECT_TRUE(std::filesystem::exists(other / "from-process.db"));
  EXPECT_FALSE(std::filesystem::exists(other / "from-dotenv.db"));
}

TEST(DotEnv, ABrokenFileIsWarnedAboutAndIgnored) {
  TempDir dir;
  // The quote in the second line is never closed, so the load fails and gives the same warning as
  // a missing file. The run then continues with the process environment.
  WriteFile(dir / ".env", "DB_PATH=from-dotenv.db\nBROKEN='open\n");
  auto run = RunOwnerset(dir.path(), {"owner@plant.example"}, {{"DB_PATH", "web.db"}});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.lines, WithWarning(FreshRunLines("owner@plant.example")));
  EXPECT_FALSE(std::filesystem::exists(dir / "from-dotenv.db"));
}

TEST(Debug, LogsEveryStatementButNeverThePasswordOrItsHash) {
  TempDir dir;
  auto run =
      RunOwnerset(dir.path(), {"owner@plant.example"},
                  {{"DB_PATH", "web.db"}, {"DEBUG", "true"}, {"ADMIN_INITIAL_PASSWORD", "Pl@nt-Admin-7"}});
  EXPECT_EQ(run.status, 0) << run.raw;
  std::string hash = Sqlite(dir / "web.db").Value("SELECT password FROM users");
  EXPECT_TRUE(PasswordMatches("Pl@nt-Admin-7", hash));
  EXPECT_EQ(run.raw.find("Pl@nt-Admin-7"), std::string::npos);
  EXPECT_EQ(run.raw.find(hash), std::string::npos);
  // The first seven characters, "$2b$10$", are the same for all hashes of this variant and cost.
  // Searching for the rest also catches a log that prints salt and digest without that prefix.
  EXPECT_EQ(run.raw.find(hash.substr(7)), std::string::npos);
  ASSERT_GE(run.lines.size(), 3u);
  EXPECT_EQ(run.lines[1], "level=debug msg=\"Logger initialized\"");
  EXPECT_EQ(run.lines[2], "level=info msg=\"Starting admin account initialization\" package=ownerset");
  // Looks a statement up anywhere in the collected SQL lines, so the checks below do not depend on
  // statement order.
  auto has = [&](const std::string& line) {
    return std::find(run.statements.begin(), run.statements.end(), line) != run.statements.end();
  };
  EXPECT_TRUE(has("SQL: [rows:0] PRAGMA foreign_keys=on"));
  EXPECT_TRUE(has("SQL: [rows:1] UPDATE users SET email = ? WHERE username = ?"));
  // Bound values show up as placeholders, the password hash among them. logined_at and deleted_at
  // are literal NULLs, which leaves 14 placeholders for the 16 columns.
  EXPECT_TRUE(
      has("SQL: [rows:1] INSERT INTO users (id,username,first_name,last_name,phone_number,email,password,"
          "description,avatar,role_id,first_login,terms_accepted_at,logined_at,created_at,updated_at,"
          "deleted_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,NULL,?,?,NULL)"));
}

// DEBUG from .env arrives early enough for the logger, whose debug line is now the first one
// because .env loaded without a warning, but too late for the statement log.
TEST(Debug, DebugFromDotEnvRaisesTheLogLevelOnly) {
  TempDir dir;
  WriteFile(dir / ".env", "DEBUG=true\n");
  auto run = RunOwnerset(dir.path(), {"owner@plant.example"}, {{"DB_PATH", "web.db"}});
  EXPECT_EQ(run.status, 0);
  // The statement log level was fixed from the process environment at start.
  for (const auto& line : run.lines) EXPECT_FALSE(line.starts_with("SQL:")) << line;
  EXPECT_EQ(run.lines.front(), "level=debug msg=\"Logger initialized\"");
}

TEST(InitialPassword, AnUnusablePasswordSettingFailsTheFirstRun) {
  TempDir dir;
  auto run = RunOwnerset(dir.path(), {"owner@plant.example"},
                         {{"DB_PATH", "web.db"}, {"ADMIN_INITIAL_PASSWORD", std::string(80, 'p')}});
  EXPECT_EQ(run.status, 2);
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(
      run.lines.back(),
      "level=panic msg=\"ADMIN_INITIAL_PASSWORD must be 1 to 72 printable ASCII characters\" package=main");
  // The error names the setting but must not echo the rejected value.
  EXPECT_EQ(run.raw.find(std::string(80, 'p')), std::string::npos);
  // The roles were committed before; a later run with a usable setting finds
  // roles and so creates no administrator.
  EXPECT_EQ(Sqlite(dir / "web.db").Value("SELECT count(*) FROM roles"), "4");
}

}  // namespace
}  // namespace ownerset::testing

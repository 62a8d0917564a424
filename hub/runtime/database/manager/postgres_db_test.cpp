// The PostgreSQL engine against Debian's PostgreSQL 15, in a network
// namespace of the test's own (the server listens on a fixed port).
#include "hub/runtime/database/manager/postgres_db.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/testing/daemon.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/runtime/database/manager/backup.hpp"
#include "hub/runtime/database/manager/tar_fixture.hpp"

namespace hub::database::manager {
namespace {

namespace fs = std::filesystem;
using common::testing::ReadFile;
using common::testing::TempDir;
using common::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kRootPw = "pyxel@748";
// Not PostgreSQL's default 5432. Engine writes this value into the configuration and Psql connects
// to it, so the two stay in step.
constexpr const char* kPort = "5433";
const fs::path kBin = kDebianPostgresBinDir;

using testing::TarGz;

// The archive's files by name; `order` gets the names in archive order.
std::map<std::string, std::string> Untar(const std::string& bytes, std::string* order = nullptr) {
  // A name that occurs twice keeps its last content here, whereas order would show both.
  std::map<std::string, std::string> out;
  for (auto& [name, content] : testing::UntarGz(bytes)) {
    if (order) *order += name + ";";
    out[name] = std::move(content);
  }
  return out;
}

// Looks at the server from outside the engine, over a new connection. -X ignores a personal
// psqlrc, and -tA prints bare rows without headers or padding, so the output can be compared
// exactly.
common::testing::RunResult Psql(const std::string& user, const std::string& password, const std::string& db,
                                const std::string& sql) {
  return common::testing::RunProgram(
      {.program = kBin / "psql",
       .args = {"-X", "-h", "127.0.0.1", "-p", kPort, "-U", user, "-d", db, "-tAc", sql},
       .env = {{"PGPASSWORD", password}}});
}

// Every engine made here uses the same data directory and port. A second Engine() call after a
// Teardown therefore acts as a restart of the hub.
class PostgresEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // PostgreSQL refuses to run as root, so a root run also needs the postgres account.
    if (!fs::exists(kBin / "initdb") || (::geteuid() == 0 && ::getpwnam("postgres") == nullptr)) {
      GTEST_SKIP() << "Debian's PostgreSQL 15 server programs are not installed";
    }
    // The server runs as postgres and must reach its data directory.
    ::chmod(root_.path().c_str(), 0711);
    // Setup creates just the data directory itself, with a plain mkdir, so its parent must exist
    // beforehand.
    fs::create_directories(serviceDir_);
    fs::create_directories(migrations_);
    WriteFile(migrations_ / "1_users.up.sql",
              "CREATE TABLE users (id BIGSERIAL PRIMARY KEY, name TEXT NOT NULL);");
    // As in the hub: these signals are blocked in every thread, and the
    // server must still obey the stop.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    // Threads and child processes created later inherit this mask, so it must be set before an
    // engine starts anything.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

  // A server left running by a failed check is stopped before its folder goes.
  void TearDown() override {
    // Also visits engines that the test has already torn down, so both calls must bear being
    // repeated.
    for (auto& db : engines_) {
      (void)db->CloseAllServiceDBs();
      (void)db->Teardown();
    }
  }

  // Ownership stays in engines_. The vector holds unique_ptrs, so a returned pointer remains valid
  // when a later call makes the vector grow. The caller still has to run Setup.
  PostgresDb* Engine() {
    auto sr = std::make_shared<scheduler::Scheduler>(logging::NewForFile((root_ / "sched.log").string()));
    (void)sr->Start();
    auto db = std::make_unique<PostgresDb>(
        dataDir_.string(), sr,
        confmap::ConfMap(R"({"driver":"postgres","postgres":{"installedBinDir":")" + kBin.string() +
                         R"(","rootUser":"postgres","rootPw":")" + kRootPw + R"(","port":")" + kPort +
                         R"("}})"));
    engines_.push_back(std::move(db));
    return engines_.back().get();
  }

  // Expects the lower-cased role name. An unknown role makes at() throw, which fails the test.
  std::string RolePassword(const std::string& role) {
    auto store = nlohmann::json::parse(ReadFile(serviceDir_ / "postgres-roles.json"));
    return store.at(role).get<std::string>();
  }

  // Reads through the engine's registered connection, not through psql, so after a restore it also
  // shows that this connection still works.
  std::vector<std::string> Users(PostgresDb& db) {
    auto rows = db.GetDBInfo("authManager")->Orm->Query<std::string>("SELECT name FROM users ORDER BY id");
    EXPECT_TRUE(rows.has_value()) << rows.error();
    return rows.value_or(std::vector<std::string>{});
  }

  std::string Backup(PostgresDb& db) {
    fs::path file = root_ / "backup.tar.gz";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    auto written = WriteBackup(db, folders_, fd, *logger_);
    ::close(fd);
    // EXPECT instead of ASSERT, since the fatal form returns without a value and cannot be used in
    // a function that returns one.
    EXPECT_TRUE(written.has_value()) << written.error();
    return ReadFile(file);
  }

  // Declared first because the paths below are built from it, and destroyed last, after the
  // engines, so the folder outlives them.
  TempDir root_;
  fs::path serviceDir_ = root_ / "conf/runtime/database";
  fs::path dataDir_ = serviceDir_ / "postgres";
  fs::path migrations_ = root_ / "default/runtime/authManager/dbmigration/postgres";
  BackupFolders folders_{root_ / "tmp/runtime"};
  logging::LoggerPtr logger_ = logging::NewForFile((root_ / "app.log").string());
  std::vector<std::unique_ptr<PostgresDb>> engines_;
};

// One scenario whose steps depend on each other: the rows inserted early are what the backup, the
// restores, the refused archives and the restart are measured against.
TEST_F(PostgresEngineTest, InitialisesCreatesBacksUpRestoresStopsAndStartsAgain) {
  auto db = Engine();
  ::testing::internal::CaptureStdout();
  auto setup = db->Setup();
  // The capture works on the file descriptor, so it also catches text written straight to it, past
  // the stdio buffers.
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(setup.has_value()) << setup.error();
  EXPECT_THAT(out, HasSubstr("start postgres db successfully"));
  struct stat st {};
  ASSERT_EQ(::stat(dataDir_.c_str(), &st), 0);
  // The mask includes the set-id and sticky bits, so the mode must be exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, ::getpwnam("postgres")->pw_uid);
  }
  // Password files are made in the parent of the data directory, so that is the folder to search.
  for (const auto& e : fs::directory_iterator(serviceDir_)) {
    EXPECT_THAT(e.path().filename().string(), Not(StartsWith(".pgpass-"))) << "the password file is gone";
  }
  EXPECT_FALSE(fs::exists(fs::current_path() / ".pgpass"));

  // The superuser with the configured password, over loopback TCP only.
  auto shown = Psql("postgres", kRootPw, "postgres", "SHOW listen_addresses; SHOW unix_socket_directories;");
  EXPECT_EQ(shown.status, 0) << shown.output;
  // The second SHOW prints an empty value, hence the lone line end after the address.
  EXPECT_EQ(shown.output, "127.0.0.1\n\n");
  auto wrong = Psql("postgres", "not-the-password", "postgres", "SELECT 1");
  EXPECT_NE(wrong.status, 0);
  EXPECT_THAT(wrong.output, HasSubstr("password authentication failed"));

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(db->Create("authManager", "service").has_value());
  ASSERT_TRUE(db->Create("eventMgr", "service").has_value());
  // The repeated call takes the path for an existing database and resets the role's password,
  // after which the login must still work.
  ASSERT_TRUE(db->Create("authManager", "service").has_value());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr(" database authmanager create successfully.\n"));
  EXPECT_THAT(err, HasSubstr(" database eventmgr create successfully.\n"));
  EXPECT_THAT(err, HasSubstr(" database authmanager already exists.\n"));

  auto info = db->GetDBInfo("authManager");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Type, "service");
  EXPECT_EQ(info->PathName, dataDir_.string());
  auto url = db->ConnectionURL("authManager");
  ASSERT_TRUE(url.has_value()) << url.error();
  // Runs with the role's own login, so creating the table also proves that the role may create
  // objects in the public schema. The version becomes 1 from the file name 1_users.up.sql.
  ASSERT_TRUE(db->ApplyMigrations("authManager", *url, migrations_.string()).has_value());
  EXPECT_EQ(db->GetDBInfo("authManager")->LastMigratedVersion, 1);
  ASSERT_TRUE(
      db->GetDBInfo("authManager")->Orm->Exec("INSERT INTO users (name) VALUES ('admin'), ('operator')"));

  // Each database with its own role and the password the hub keeps for it.
  struct stat store {};
  ASSERT_EQ(::stat((serviceDir_ / "postgres-roles.json").c_str(), &store), 0);
  EXPECT_EQ(store.st_mode & 07777, 0600u);
  // A login from outside with the stored password shows that the server's verifier and the store
  // agree.
  auto asRole =
      Psql("authmanager", RolePassword("authmanager"), "authmanager", "SELECT name FROM users ORDER BY id");
  EXPECT_EQ(asRole.status, 0) << asRole.output;
  EXPECT_EQ(asRole.output, "admin\noperator\n");
  auto events = Psql("eventmgr", RolePassword("eventmgr"), "eventmgr", "SELECT current_user");
  EXPECT_EQ(events.output, "eventmgr\n");
  EXPECT_NE(RolePassword("authmanager"), RolePassword("eventmgr"));
  auto secret = Psql("postgres", kRootPw, "postgres",
                     "SELECT rolpassword FROM pg_authid WHERE rolname = 'authmanager'");
  // The catalogue holds a SCRAM verifier with 4096 iterations, not the password.
  EXPECT_THAT(secret.output, StartsWith("SCRAM-SHA-256$4096:"));

  // A database the server does not have: its dump fails, is logged, and is
  // neither in the archive nor in info.json.
  db->RegisterDB("ghost", InfoDatabase{.Type = "service", .PathName = dataDir_.string()});
  std::string order;
  auto files = Untar(Backup(*db), &order);
  // The comparison covers the order as well: the descriptor comes after the dumps.
  EXPECT_EQ(order, "authmanager.dump;eventmgr.dump;info.json;");
  auto descriptor = ParseDescriptor(files["info.json"]);
  ASSERT_TRUE(descriptor.has_value());
  EXPECT_EQ(descriptor->driver, "postgres");
  EXPECT_EQ(descriptor->database.size(), 2u);
  EXPECT_EQ(descriptor->database.at("authManager").LastMigratedVersion, 1);
  EXPECT_FALSE(descriptor->database.contains("ghost"));
  std::string log = ReadFile(root_ / "app.log");
  EXPECT_THAT(log, HasSubstr("[WARN] "));
  EXPECT_THAT(log, HasSubstr("backup database failed, err: exit status 1: "));
  EXPECT_THAT(log, HasSubstr("ghost"));
  // pg_dump's exit status appears twice, in the text of the failure and as the code that BackupDB
  // appends.
  EXPECT_THAT(log, HasSubstr(", code: 1"));
  EXPECT_THAT(log, Not(HasSubstr(kRootPw)));
  // The failed dump must not leave a file behind under its name.
  EXPECT_FALSE(fs::exists(folders_.postgres / "ghost.dump"));
  // Rebuilt from the unpacked files; the cases further down vary this set.
  std::string archive = TarGz({{"authmanager.dump", files["authmanager.dump"]},
                             {"eventmgr.dump", files["eventmgr.dump"]},
                             {"info.json", files["info.json"]}});

  // Change, restore, and the old rows are back on the hub's own connection.
  ASSERT_TRUE(db->GetDBInfo("authManager")->Orm->Exec("DELETE FROM users WHERE name = 'admin'"));
  // The table now holds operator and intruder. A restore that merely added rows would keep
  // intruder, so the expected result shows that the table was replaced.
  ASSERT_TRUE(db->GetDBInfo("authManager")->Orm->Exec("INSERT INTO users (name) VALUES ('intruder')"));
  auto restored = RestoreBackup(*db, archive, folders_);
  ASSERT_TRUE(restored.has_value()) << restored.error().message;
  EXPECT_EQ(Users(*db), (std::vector<std::string>{"admin", "operator"}));
  // This row is in no dump. It tells an untouched database from one restored again, which would
  // hold just admin and operator.
  ASSERT_TRUE(db->GetDBInfo("authManager")->Orm->Exec("INSERT INTO users (name) VALUES ('later')"));

  // A dump that breaks half-way leaves its database as it was, although
  // --clean had dropped the tables inside the restore's transaction.
  ASSERT_EQ(Psql("postgres", kRootPw, "postgres", "CREATE ROLE tmpowner").status, 0);
  ASSERT_EQ(Psql("postgres", kRootPw, "postgres", "CREATE DATABASE scratch").status, 0);
  ASSERT_EQ(
      Psql("postgres", kRootPw, "scratch", "CREATE TABLE users (id int); ALTER TABLE users OWNER TO tmpowner")
          .status,
      0);
  fs::create_directories(root_ / "scratch");
  // pg_dump writes its file as the server's account, so that account must own the target folder.
  if (auto user = ProgramUserForHub(); user && *user) {
    ASSERT_EQ(::chown((root_ / "scratch").c_str(), (*user)->uid, (*user)->gid), 0);
  }
  // The name is not registered with the engine; BackupDB needs just the database on the server.
  ASSERT_TRUE(db->BackupDB("scratch", (root_ / "scratch").string()).has_value());
  // The database has to go first, because PostgreSQL refuses to drop a role that still owns
  // objects.
  ASSERT_EQ(Psql("postgres", kRootPw, "postgres", "DROP DATABASE scratch").status, 0);
  ASSERT_EQ(Psql("postgres", kRootPw, "postgres", "DROP ROLE tmpowner").status, 0);
  // The scratch dump travels under the name authmanager.dump with a matching descriptor, so the
  // archive passes the checks and reaches the actual restore.
  auto broken = RestoreBackup(
      *db,
      TarGz({{"authmanager.dump", ReadFile(root_ / "scratch/scratch.dump")},
           {"info.json",
            DescriptorText("postgres", {{"authManager", descriptor->database.at("authManager")}})}}),
      folders_);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().status, 500);
  EXPECT_THAT(broken.error().message, StartsWith("failed to restore database, err: failed to restore "
                                                 "postgres database authmanager: exit status 1: "));
  EXPECT_THAT(broken.error().message, HasSubstr("tmpowner"));
  // The row later is still there, so the dropped table came back with the rolled-back transaction.
  EXPECT_EQ(Users(*db), (std::vector<std::string>{"admin", "operator", "later"}));

  // A dump that is not one is refused before any database changes.
  auto garbage = RestoreBackup(*db,
                               TarGz({{"authmanager.dump", files["authmanager.dump"]},
                                    {"eventmgr.dump", "not a dump"},
                                    {"info.json", files["info.json"]}}),
                               folders_);
  ASSERT_FALSE(garbage.has_value());
  EXPECT_THAT(garbage.error().message,
              StartsWith("failed to restore database, err: failed to restore postgres database eventmgr: "));
  EXPECT_EQ(Users(*db), (std::vector<std::string>{"admin", "operator", "later"}));
  auto sqliteArchive =
      RestoreBackup(*db, TarGz({{"info.json", R"({"driver":"sqlite","database":{}})"}}), folders_);
  // A mistake in the archive itself gives 400, unlike the 500 above for a restore that failed on
  // the server.
  EXPECT_EQ(sqliteArchive.error().status, 400);
  EXPECT_EQ(sqliteArchive.error().message, "failed to restore, err: database driver not match");
  // The descriptor names two databases but the archive lacks authmanager.dump.
  auto mismatch = RestoreBackup(
      *db, TarGz({{"eventmgr.dump", files["eventmgr.dump"]}, {"info.json", files["info.json"]}}), folders_);
  EXPECT_EQ(mismatch.error().status, 400);
  EXPECT_EQ(mismatch.error().message, "failed to restore, err: info.json does not match the archive files");

  // The stop: connections closed, then the server stopped although the
  // signals are blocked here.
  ASSERT_TRUE(db->CloseAllServiceDBs().has_value());
  ASSERT_TRUE(db->Teardown().has_value());
  // PostgreSQL removes this file when it shuts down in order, so its absence shows that the server
  // has ended, not just that it was asked to.
  EXPECT_FALSE(fs::exists(dataDir_ / "postmaster.pid"));
  EXPECT_NE(Psql("postgres", kRootPw, "postgres", "SELECT 1").status, 0);

  // The next start finds the cluster, its databases and their roles.
  auto again = Engine();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(again->Setup().has_value());
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("postgres db already exist, skip init"));
  ASSERT_TRUE(again->Create("authManager", "service").has_value());
  // Create found the old database and logged in with the stored password; the rows survived the
  // restart.
  EXPECT_EQ(Users(*again), (std::vector<std::string>{"admin", "operator", "later"}));
  ASSERT_TRUE(again->CloseAllServiceDBs().has_value());
  ASSERT_TRUE(again->Teardown().has_value());
  EXPECT_FALSE(fs::exists(dataDir_ / "postmaster.pid"));
}

}  // namespace
}  // namespace hub::database::manager

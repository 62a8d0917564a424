/*
 * Runs WriteBackup and RestoreBackup against real SQLite files in a temporary directory. The
 * fixture opens two databases, each with one table and one row; a test backs them up, changes the
 * live rows or rebuilds the archive with altered entries, restores, and then compares rows, error
 * texts and leftover files. Archives travel as strings, which UntarGz takes apart and TarGz puts
 * together. Several tests index the unpacked entries by position, so they rely on authManager.db,
 * devicemgr.db and info.json coming in that order.
 */
#include "hub/runtime/database/manager/backup.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/testing/tempdir.hpp"
#include "hub/runtime/database/manager/sqlite_db.hpp"
#include "hub/runtime/database/manager/tar_fixture.hpp"

namespace hub::database::manager {
namespace {

namespace fs = std::filesystem;
using common::testing::ReadFile;
using common::testing::TempDir;
using common::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TarEntries;

// Joins the names in archive order, so that one comparison checks both the set of entries and
// their order: entries a and b give "a;b;".
std::string Names(const TarEntries& entries) {
  std::string out;
  for (const auto& [name, content] : entries) out += name + ";";
  return out;
}

class SQLiteBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database files go into these two folders, and SQLite makes a missing file but not a
    // missing folder.
    fs::create_directories(sqliteDir_ / "runtime");
    fs::create_directories(sqliteDir_ / "devicemgr");
    auto sr = std::make_shared<scheduler::Scheduler>(logging::NewForFile((root_ / "sched.log").string()));
    db_ = std::make_unique<SQLiteDb>(sqliteDir_.string(), sr);
    for (const auto& [file, kind] : {std::pair{authFile_, "service"}, std::pair{devFile_, "module"}}) {
      // A fatal failure in SetUp makes googletest skip the test body, so no test runs on a
      // half-built fixture. The tests then look the databases up by file name without ".db".
      ASSERT_TRUE(db_->Create(file, kind).has_value());
    }
    Db("authManager").Exec("CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT)");
    Db("devicemgr").Exec("CREATE TABLE devices (id INTEGER PRIMARY KEY, name TEXT)");
    Db("authManager").Exec("INSERT INTO users (name) VALUES ('admin')");
    Db("devicemgr").Exec("INSERT INTO devices (name) VALUES ('switch-1')");
  }
  // Some tests have closed the databases themselves by now, so closing has to bear being repeated.
  void TearDown() override { (void)db_->CloseAllServiceDBs(); }

  // The name must be registered, as the lookup is dereferenced unchecked. The entry itself is a
  // temporary copy; the returned reference counts on the registry still holding the connection, so
  // it must not be kept across CloseAllServiceDBs.
  hub::database::Orm& Db(const std::string& name) { return *db_->GetDBInfo(name)->Orm; }
  std::vector<std::string> Users() {
    // Sorting by id gives the order of insertion, which lets tests compare whole vectors.
    return *Db("authManager").Query<std::string>("SELECT name FROM users ORDER BY id");
  }
  std::vector<std::string> Devices() {
    return *Db("devicemgr").Query<std::string>("SELECT name FROM devices ORDER BY id");
  }

  // Writes an archive of the live databases and returns its bytes. The descriptor is opened and
  // closed here, around WriteBackup, and the file is read only after the close. O_TRUNC lets a
  // test call this again on the same path.
  std::string Backup() {
    fs::path file = root_ / "backup.tar.gz";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    auto written = WriteBackup(*db_, folders_, fd, *logger_);
    ::close(fd);
    EXPECT_TRUE(written.has_value()) << written.error();
    return ReadFile(file);
  }

  // The order of these members matters: the paths below are built from root_, and destruction runs
  // backwards, so db_ goes before the directory that holds its files.
  TempDir root_;
  fs::path sqliteDir_ = root_ / "conf/runtime/database/sqlite";
  std::string authFile_ = (sqliteDir_ / "runtime/authManager.db").string();
  std::string devFile_ = (sqliteDir_ / "devicemgr/devicemgr.db").string();
  BackupFolders folders_{root_ / "tmp/runtime"};
  logging::LoggerPtr logger_ = logging::NewForFile((root_ / "app.log").string());
  std::unique_ptr<SQLiteDb> db_;
};

TEST_F(SQLiteBackupTest, BackUpChangeRestoreAndTheOldDataIsBackOnTheOpenConnections) {
  // A second connection to the same file that stays open across the restore,
  // as the device layer's own client does.
  auto other = Orm::Open("sqlite", devFile_);
  ASSERT_TRUE(other.has_value());
  // Rows committed but not yet checkpointed into the file itself.
  Db("authManager").Exec("INSERT INTO users (name) VALUES ('operator')");

  std::string archive = Backup();
  auto entries = testing::UntarGz(archive);
  ASSERT_EQ(entries.size(), 3u);
  // The descriptor comes last, after the databases it describes.
  EXPECT_EQ(Names(entries), "authManager.db;devicemgr.db;info.json;");
  auto info = ParseDescriptor(entries[2].second);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->driver, "sqlite");
  // The descriptor records the full path of the live file, not the name of the archive entry.
  EXPECT_EQ(info->database.at("authManager").PathName, authFile_);
  EXPECT_EQ(info->database.at("devicemgr").Type, "module");
  EXPECT_FALSE(fs::exists(folders_.sqlite / "authManager.db"))
      << "the copies go once they are in the archive";

  // Both databases now differ from the archive, one changed through the hub's connection and one
  // through the second connection.
  Db("authManager").Exec("DELETE FROM users");
  Db("authManager").Exec("INSERT INTO users (name) VALUES ('intruder')");
  (*other)->Exec("INSERT INTO devices (name) VALUES ('rogue')");
  ASSERT_EQ(Users(), std::vector<std::string>{"intruder"});
  // A WAL beside the file means that the restore has to deal with logged pages too; pages left in
  // the log could otherwise hide or spoil the restored content.
  ASSERT_TRUE(fs::exists(authFile_ + "-wal"));

  auto restored = RestoreBackup(*db_, archive, folders_);
  ASSERT_TRUE(restored.has_value()) << restored.error().message;
  EXPECT_EQ(Users(), (std::vector<std::string>{"admin", "operator"}));
  EXPECT_EQ(Devices(), std::vector<std::string>{"switch-1"});
  // Read through the second connection without reopening it: the 'rogue' row it wrote itself must
  // be gone.
  EXPECT_EQ(*(*other)->Query<std::string>("SELECT name FROM devices ORDER BY id"),
            std::vector<std::string>{"switch-1"});
  // The connections keep working on the restored databases, and nothing is lost.
  ASSERT_TRUE(Db("authManager").Exec("INSERT INTO users (name) VALUES ('after')").has_value());
  ASSERT_TRUE((*other)->Exec("INSERT INTO devices (name) VALUES ('switch-2')").has_value());
  EXPECT_EQ(Devices(), (std::vector<std::string>{"switch-1", "switch-2"}));
  (void)(*other)->Close();
  (void)db_->CloseAllServiceDBs();
  // With the earlier connections closed, a fresh one shows what really reached the disk and not
  // what a connection had cached.
  auto reopened = Orm::Open("sqlite", authFile_);
  EXPECT_EQ(*(*reopened)->Query<std::string>("SELECT name FROM users ORDER BY id"),
            (std::vector<std::string>{"admin", "operator", "after"}));
  // SQLite answers with the single row "ok" when it finds no damage.
  EXPECT_EQ(*(*reopened)->Query<std::string>("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  // WAL mode is stored in the database file, so a restored file has to carry it for new
  // connections to use it.
  EXPECT_EQ(*(*reopened)->Query<std::string>("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

// Reads the tar header with libarchive directly, because UntarGz yields only names and contents.
TEST_F(SQLiteBackupTest, TheArchiveEntriesKeepTheFilesModeAndTime) {
  ::chmod(authFile_.c_str(), 0640);
  struct stat live {};
  // Taken before the backup, as the value the archived time is compared with.
  ASSERT_EQ(::stat(authFile_.c_str(), &live), 0);
  std::string archive = Backup();
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  // libarchive reads straight from the string's memory, so the string has to outlive the reader.
  archive_read_open_memory(a, archive.data(), archive.size());
  struct archive_entry* e = nullptr;
  ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK);
  EXPECT_STREQ(archive_entry_pathname(e), "authManager.db");
  // The mode was set to 0640 above, unlike the 0600 that database files otherwise have here, so a
  // match shows that it was copied from the file.
  EXPECT_EQ(archive_entry_perm(e), 0640u);
  // Only a lower bound, with one second of slack, since the backup may move the time forward but
  // not back.
  EXPECT_GE(archive_entry_mtime(e), live.st_mtime - 1) << "VACUUM may touch the file";
  EXPECT_GT(archive_entry_size(e), 0);
  archive_read_free(a);
}

// Feeds RestoreBackup a series of archives that each break one rule, and checks after each that
// both databases still hold their rows.
TEST_F(SQLiteBackupTest, RefusedArchivesLeaveTheLiveDatabasesUntouched) {
  std::string archive = Backup();
  auto entries = testing::UntarGz(archive);
  std::string authDb = entries[0].second, devDb = entries[1].second, info = entries[2].second;
  // This row is newer than the archive, so even a restore of authManager alone would show up as
  // its loss.
  Db("authManager").Exec("INSERT INTO users (name) VALUES ('new')");
  const auto users = Users();

  // Expects a refusal with the given status; an empty message leaves the text unchecked. The
  // ASSERT leaves only the lambda, so the later cases still run.
  auto refuse = [&](const std::string& upload, int status, const std::string& message) {
    auto r = RestoreBackup(*db_, upload, folders_);
    ASSERT_FALSE(r.has_value()) << message;
    EXPECT_EQ(r.error().status, status);
    if (!message.empty()) {
      EXPECT_EQ(r.error().message, message);
    }
    EXPECT_EQ(Users(), users);
    EXPECT_EQ(Devices(), std::vector<std::string>{"switch-1"});
  };
  refuse(testing::TarGz({{"authManager.db", authDb}, {"devicemgr.db", devDb}}), 400,
         "failed to read info.json from upload backups, err: open " +
             (folders_.restore / "info.json").string() + ": No such file or directory");
  refuse(testing::TarGz({{"info.json", "{not json"}}), 500, "");  // message checked below
  // The descriptor parses and names no database, which leaves the driver as the reason to refuse.
  refuse(testing::TarGz({{"info.json", R"({"driver":"postgres","database":{}})"}}), 400,
         "failed to restore, err: database driver not match");
  // info.json names a database whose file is missing, or the archive holds a file it does not name.
  refuse(testing::TarGz({{"authManager.db", authDb}, {"info.json", info}}), 400,
         "failed to restore, err: info.json does not match the archive files");
  // All named files are present here; the one too many is the WAL, which the descriptor does not
  // list.
  refuse(testing::TarGz({{"authManager.db", authDb},
              {"devicemgr.db", devDb},
              {"devicemgr.db-wal", "x"},
              {"info.json", info}}),
         400, "failed to restore, err: info.json does not match the archive files");
  refuse(testing::TarGz({{"../escape.db", authDb}}), 400,
         "failed to restore, err: archive entry outside the restore folder");
  // One step up from the restore folder is where "../escape.db" would have landed.
  EXPECT_FALSE(fs::exists(folders_.restore.parent_path() / "escape.db"));
  // A damaged second database stops the restore before the first is replaced.
  std::string damaged = devDb;
  // Overwrites bytes 4096 to 8191 and leaves the start of the file alone. The SQLite header there
  // stays valid, so the damage shows only when the pages behind it are read.
  damaged.replace(4096, 4096, std::string(4096, '\xff'));
  refuse(testing::TarGz({{"authManager.db", authDb}, {"devicemgr.db", damaged}, {"info.json", info}}), 500, "");
  refuse(testing::TarGz({{"authManager.db", authDb},
              {"devicemgr.db", "not a database at all, just text"},
              {"info.json", info}}),
         500, "");
  refuse(testing::TarGz({{"sub/authManager.db", authDb}}), 500, "");
  refuse("plain text", 500, "failed to read gzip file, err: gzip: invalid header ");
}

// An upload is unpacked only for as long as the restore needs it.
TEST_F(SQLiteBackupTest, NothingOfAnUploadStaysOnDisk) {
  std::string archive = Backup();
  // 40 << 20 is 41943040 zero bytes, which gzip shrinks to a small upload; the limit therefore has
  // to apply to the unpacked size.
  const std::string bomb = testing::TarGz({{"authManager.db", std::string(40 << 20, '\0')}});
  auto refused = RestoreBackup(*db_, bomb, folders_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "failed to restore, err: archive too large");
  EXPECT_FALSE(fs::exists(folders_.restore));
  // This archive is small, so it is refused for its content, and the folder has to be gone on that
  // path as well.
  auto unlisted =
      RestoreBackup(*db_, testing::TarGz({{"authManager.db", "x"}, {"info.json", "{}"}}), folders_);
  ASSERT_FALSE(unlisted.has_value());
  EXPECT_FALSE(fs::exists(folders_.restore));
  auto restored = RestoreBackup(*db_, archive, folders_);
  ASSERT_TRUE(restored.has_value()) << restored.error().message;
  EXPECT_FALSE(fs::exists(folders_.restore));
}

TEST_F(SQLiteBackupTest, DatabaseFilesAreTheOwnersAlone) {
  // The mask 07777 keeps the permission bits together with setuid, setgid and sticky, so a stray
  // special bit fails the check too. EXPECT is used because ASSERT cannot stand in a lambda that
  // returns a value.
  auto mode = [](const std::string& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return st.st_mode & 07777;
  };
  // The write makes sure that the WAL and its shared-memory file exist before their modes are
  // read.
  Db("authManager").Exec("INSERT INTO users (name) VALUES ('more')");
  for (const auto& file : {authFile_, authFile_ + "-wal", authFile_ + "-shm", devFile_}) {
    EXPECT_EQ(mode(file), 0600u) << file;
  }
  // A file an older release left readable is closed up when it is opened.
  (void)db_->CloseAllServiceDBs();
  const std::string old = (sqliteDir_ / "runtime/old.db").string();
  // SQLite takes an empty file for an empty database, so Create can open it.
  WriteFile(old, "");
  ::chmod(old.c_str(), 0644);
  ASSERT_TRUE(db_->Create(old, "service").has_value());
  ASSERT_TRUE(Db("old").Exec("CREATE TABLE t (x INTEGER)").has_value());
  EXPECT_EQ(mode(old), 0600u);
  EXPECT_EQ(mode(old + "-wal"), 0600u);
}

// Covers the error texts that end in words of a library or the system: where those may vary, only
// the fixed beginning or a known phrase is compared.
TEST_F(SQLiteBackupTest, FailureMessagesNameTheirCause) {
  std::string archive = Backup();
  auto entries = testing::UntarGz(archive);
  auto parse = RestoreBackup(*db_, testing::TarGz({{"info.json", "{not json"}}), folders_);
  EXPECT_EQ(parse.error().status, 500);
  EXPECT_THAT(parse.error().message, StartsWith("failed to parse info.json file, err: "));
  // The trailing space belongs to the message clients receive, so trimming it would change the
  // answer.
  EXPECT_EQ(parse.error().message.back(), ' ');

  auto damaged = RestoreBackup(*db_,
                               testing::TarGz({{"authManager.db", entries[0].second},
                                    {"devicemgr.db", "text, not a database"},
                                    {"info.json", entries[2].second}}),
                               folders_);
  EXPECT_EQ(damaged.error().status, 500);
  EXPECT_THAT(
      damaged.error().message,
      StartsWith("failed to restore database, err: failed to restore sqlite database " + devFile_ + ": "));
  EXPECT_THAT(damaged.error().message, HasSubstr("file is not a database"));

  // Unpacking does not create subfolders, so opening the file fails and the message carries the
  // full path.
  auto subdir = RestoreBackup(*db_, testing::TarGz({{"sub/authManager.db", "x"}}), folders_);
  EXPECT_EQ(subdir.error().status, 500);
  EXPECT_EQ(subdir.error().message, "failed to create file, err: open " +
                                        (folders_.restore / "sub/authManager.db").string() +
                                        ": No such file or directory ");
}

// The archive and its descriptor agree on three databases, so the consistency check passes, but
// only two are registered. The third is skipped without failing the restore of the others.
TEST_F(SQLiteBackupTest, DatabasesTheHubDoesNotHaveArePassedOver) {
  std::string archive = Backup();
  auto entries = testing::UntarGz(archive);
  auto info = ParseDescriptor(entries[2].second);
  // The path comes from the upload and lies outside the test's directory; the last check shows
  // that nothing was written there.
  info->database["eventMgr"] = InfoDatabase{.Type = "service", .PathName = "/elsewhere/eventMgr.db"};
  Db("authManager").Exec("DELETE FROM users");
  auto restored = RestoreBackup(*db_,
                                testing::TarGz({{"authManager.db", entries[0].second},
                                     {"devicemgr.db", entries[1].second},
                                     {"eventMgr.db", entries[0].second},
                                     {"info.json", DescriptorText("sqlite", info->database)}}),
                                folders_);
  ASSERT_TRUE(restored.has_value()) << restored.error().message;
  EXPECT_EQ(Users(), std::vector<std::string>{"admin"});
  EXPECT_FALSE(fs::exists("/elsewhere/eventMgr.db"));
}

TEST(SQLiteBackup, WithNoDatabaseTheArchiveHoldsOnlyInfoJson) {
  TempDir root;
  auto sr = std::make_shared<scheduler::Scheduler>(logging::NewForFile((root / "s.log").string()));
  SQLiteDb db((root / "sqlite").string(), sr);
  auto logger = logging::NewForFile((root / "app.log").string());
  int fd = ::open((root / "b.tar.gz").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(WriteBackup(db, BackupFolders(root / "tmp/runtime"), fd, *logger).has_value());
  ::close(fd);
  auto entries = testing::UntarGz(ReadFile(root / "b.tar.gz"));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, "info.json");
  // Compared as exact text, which fixes the two-space indent, the driver ahead of the databases
  // and the lack of a final newline.
  EXPECT_EQ(entries[0].second, "{\n  \"driver\": \"sqlite\",\n  \"database\": {}\n}");
  (void)sr->Stop();
}

}  // namespace
}  // namespace hub::database::manager

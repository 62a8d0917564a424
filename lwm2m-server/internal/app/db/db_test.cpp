/*
 * Runs the database handles against real files in a temporary directory. The tests write through a
 * read-write handle and mostly read back through a separate read-only one, so they also show that
 * committed rows cross connections. Others look at the file from outside SQLite: its mode, and the
 * locks that a second process can see on it. Each test has its own directory and depends on no
 * other.
 */
#include "lwm2m-server/internal/app/db/db.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "common/testing/tempdir.hpp"

namespace lwm2m::db {
namespace {

// Model, certificate, key and PSK are the same for every device, so tests differ only in id,
// project and serial.
Device Make(std::string id, std::string project, std::string serial) {
  return Device{std::move(id), std::move(project), std::move(serial), "M1", "cert", "pk", "secret"};
}

constexpr const char* kA = "0c9a3c43-5b35-4d55-9fd8-4e6a8a3b8c2d";
constexpr const char* kB = "1c9a3c43-5b35-4d55-9fd8-4e6a8a3b8c2d";
constexpr const char* kC = "2c9a3c43-5b35-4d55-9fd8-4e6a8a3b8c2d";

TEST(DeviceTableTest, CreatesKeepsAndSharesRecordsOwnerOnly) {
  ::common::testing::TempDir dir;
  std::string path = (dir.path() / "lwm2m.db").string();
  {
    auto rw = OpenReadWrite(path);
    ASSERT_TRUE(rw) << rw.error();
    ASSERT_TRUE((*rw)->Insert(Make(kA, "p1", "S1")));
    // Opened after the insert and while the writer is still open, as both handles live side by
    // side in one process. Leaving this block closes them, so the next open is a true restart.
    auto ro = OpenReadOnly(path);
    ASSERT_TRUE(ro);
    auto found = (*ro)->FindByID(kA);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->PSK, "secret");
    EXPECT_EQ(found->SerialNumber, "S1");
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second start keeps the rows.
  auto rw = OpenReadWrite(path);
  ASSERT_TRUE(rw);
  auto ro = OpenReadOnly(path);
  ASSERT_TRUE(ro);
  EXPECT_TRUE((*ro)->FindByID(kA));
  EXPECT_EQ((*ro)->FindByID("00000000-0000-0000-0000-000000000000").error(), "record not found");
  EXPECT_EQ((*ro)->FindByID("").error(), "record not found");
}

// Whether another process sees a read lock on SQLite's shared-lock bytes of
// the file: a connection in WAL mode holds one for as long as it is open, and
// it is what keeps another process from removing the write-ahead log.
bool OtherProcessSeesSharedLock(const std::string& path) {
  // A process never sees its own POSIX locks as conflicts, and a forked child does not inherit
  // them, so the question has to be asked from a child.
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Exit code 0 means a lock was seen, 1 none and 2 a failed probe; only 0 makes the function
    // return true. _exit skips the exit handlers and buffers copied from the parent.
    if (fd < 0) ::_exit(2);
    struct flock probe {};
    // A write lock conflicts with read locks, while a read lock would not. F_GETLK takes nothing:
    // it sets l_type to F_UNLCK when the range is free and otherwise describes the lock in the
    // way.
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0x40000002;  // SQLite's SHARED_FIRST
    probe.l_len = 510;           // and SHARED_SIZE
    if (::fcntl(fd, F_GETLK, &probe) != 0) ::_exit(2);
    ::_exit(probe.l_type == F_UNLCK ? 1 : 0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return false;
  return WEXITSTATUS(status) == 0;
}

TEST(DeviceTableTest, OpeningMoreHandlesKeepsTheLocksOfTheOpenOnes) {
  ::common::testing::TempDir dir;
  std::string path = (dir.path() / "lwm2m.db").string();
  auto rw = OpenReadWrite(path);
  ASSERT_TRUE(rw) << rw.error();
  ASSERT_TRUE((*rw)->Insert(Make(kA, "p1", "S1")));
  // Shows that the lock is there to begin with; without this, the later checks could not tell a
  // lost lock from one never taken.
  ASSERT_TRUE(OtherProcessSeesSharedLock(path));
  // The read-only pool opens the same file in this process: the locks of the
  // read-write connection must survive it.
  auto ro = OpenReadOnly(path, 2);
  ASSERT_TRUE(ro);
  EXPECT_TRUE(OtherProcessSeesSharedLock(path));
  auto again = OpenReadWrite(path);
  ASSERT_TRUE(again);
  EXPECT_TRUE(OtherProcessSeesSharedLock(path));
  EXPECT_TRUE((*ro)->FindByID(kA));
}

TEST(DeviceTableTest, AnExistingFileIsMadeOwnerOnly) {
  ::common::testing::TempDir dir;
  std::string path = (dir.path() / "lwm2m.db").string();
  // The handle is a temporary and closes at the end of the statement, so the chmod below acts on a
  // closed file.
  ASSERT_TRUE(OpenReadWrite(path));
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(OpenReadWrite(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DeviceTableTest, ProjectAndSerialAreUniqueTogether) {
  ::common::testing::TempDir dir;
  auto rw = OpenReadWrite((dir.path() / "d.db").string());
  ASSERT_TRUE(rw);
  ASSERT_TRUE((*rw)->Insert(Make(kA, "p1", "S1")));
  // The id is new, but the pair p1 and S1 is taken. The next insert reuses kB under p2, which
  // works only because this one left no row behind.
  EXPECT_FALSE((*rw)->Insert(Make(kB, "p1", "S1")));
  EXPECT_TRUE((*rw)->Insert(Make(kB, "p2", "S1")));
  auto found = (*rw)->FindByProjectSerialModel("p2", "S1", "M1");
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->ID, kB);
  EXPECT_FALSE((*(*rw)->FindByProjectSerialModel("p2", "S1", ""))) << "an empty model is compared, not ignored";
}

TEST(DeviceTableTest, DeletesOneAndMany) {
  ::common::testing::TempDir dir;
  std::string path = (dir.path() / "d.db").string();
  auto rw = OpenReadWrite(path);
  auto ro = OpenReadOnly(path, 2);
  ASSERT_TRUE(rw && ro);
  ASSERT_TRUE((*rw)->Insert(Make(kA, "p", "1")));
  ASSERT_TRUE((*rw)->Insert(Make(kB, "p", "2")));
  ASSERT_TRUE((*rw)->Insert(Make(kC, "p", "3")));
  // The last id matches no row and must not keep the other two from being deleted.
  ASSERT_TRUE((*rw)->DeleteByIDs({kA, kC, "ffffffff-0000-0000-0000-000000000000"}));
  EXPECT_FALSE((*ro)->FindByID(kA));
  EXPECT_TRUE((*ro)->FindByID(kB));
  EXPECT_FALSE((*ro)->FindByID(kC));
  ASSERT_TRUE((*rw)->DeleteByIDs({}));
  ASSERT_TRUE((*rw)->DeleteByID(kB));
  EXPECT_FALSE((*ro)->FindByID(kB));
  ASSERT_TRUE((*rw)->DeleteByID(kB)) << "a missing record is no failure";
}

TEST(DeviceTableTest, UnusablePathsFailSetup) {
  ::common::testing::TempDir dir;
  std::filesystem::create_directory(dir.path() / "sub");
  std::filesystem::path notDb = dir.path() / "text";
  {
    FILE* f = std::fopen(notDb.c_str(), "w");
    std::fputs("this is not a database file, it is long enough to be read as a header....", f);
    std::fclose(f);
  }
  // Each path fails at another step: the empty one before the file is touched, the missing
  // directory on creation, the directory for not being a regular file, and the text file at the
  // first query. The caller sees the same message for all.
  for (std::string path : {std::string(), (dir.path() / "missing" / "x.db").string(), (dir.path() / "sub").string(),
                           notDb.string()}) {
    auto rw = OpenReadWrite(path);
    ASSERT_FALSE(rw) << path;
    EXPECT_EQ(rw.error(), "Database Setup failed.") << path;
  }
}

}  // namespace
}  // namespace lwm2m::db

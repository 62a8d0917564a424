/*
 * Runs PrivateFile against real folders on a POSIX system and judges it by what is left on disk.
 * Each test opens a file for a target path, writes through its stream, and then either commits or
 * lets the object go out of scope. The checks afterwards look at the target's content and mode,
 * and count stray names in the folder, so a working file that was not cleaned up fails the test as
 * surely as wrong content does.
 */
#include "plugins/platform/private_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "common/testing/tempdir.hpp"

namespace plugins::platform {
namespace {

namespace fs = std::filesystem;
using common::testing::ReadFile;
using common::testing::TempDir;
using common::testing::WriteFile;

constexpr char kSecret[] = "Password=hunter2\r\n";

bool Write(PrivateFile& file, const char* text) {
  return std::fwrite(text, 1, std::strlen(text), file.get()) == std::strlen(text);
}

// Names in the folder other than `keep`: an unfinished file left behind.
int Others(const TempDir& dir, const std::string& keep, const std::string& keep2 = "") {
  // With `keep` "device.txt" and `keep2` "other", a folder holding just those two gives 0, and a
  // leftover working file gives 1.
  int n = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    std::string name = entry.path().filename().string();
    if (name != keep && name != keep2) ++n;
  }
  return n;
}

// Whatever stands at the target, the result is a regular file of the
// owner's alone, and what stood there before (or what it pointed at) is not
// written through.
TEST(PlatformPrivateFile, TargetBecomesAFileOfTheOwnerAloneAndNothingIsWrittenThrough) {
  enum class Before { kNothing, kLooseFile, kSymlink, kDanglingSymlink, kHardLink };
  for (Before before : {Before::kNothing, Before::kLooseFile, Before::kSymlink, Before::kDanglingSymlink,
                        Before::kHardLink}) {
    SCOPED_TRACE(static_cast<int>(before));
    TempDir dir;
    fs::path target = dir / "device.txt";
    fs::path other = dir / "other";
    // In the link cases this file is what a careless write would reach, so its content is compared
    // again at the end.
    WriteFile(other, "other's content");
    ::chmod(other.c_str(), 0644);
    switch (before) {
      case Before::kNothing:
        break;
      case Before::kLooseFile:
        WriteFile(target, "old");
        ::chmod(target.c_str(), 0666);
        break;
      case Before::kSymlink:
        fs::create_symlink(other, target);
        break;
      case Before::kDanglingSymlink:
        fs::create_symlink(dir / "planted", target);
        break;
      case Before::kHardLink:
        fs::create_hard_link(other, target);
        break;
    }
    // With the umask cleared, no mode bits are masked off by the environment, so the 0600 seen
    // below must come from the way the file is created. The old mask is restored before any
    // assertion can leave the test.
    mode_t old_mask = ::umask(0);
    PrivateFile file(target.c_str());
    ::umask(old_mask);
    ASSERT_TRUE(file);
    struct stat st {};
    // Asked of the open descriptor before anything is written: tightening the mode only at Commit
    // would leave a time when others could open the file.
    ASSERT_EQ(::fstat(::fileno(file.get()), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "readable by others while it is written";
    ASSERT_TRUE(Write(file, kSecret));
    ASSERT_TRUE(file.Commit());

    // lstat does not follow links, so a symlink still standing at the target would fail the
    // regular-file check.
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // In the hard-link case a count of 2 would mean that the target still shares its inode with
    // `other`.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(ReadFile(target), kSecret);
    EXPECT_EQ(ReadFile(other), "other's content");
    // Opening the dangling link with plain creation would have made this file.
    EXPECT_FALSE(fs::exists(dir / "planted"));
    EXPECT_EQ(Others(dir, "device.txt", "other"), 0);
  }
}

TEST(PlatformPrivateFile, AnUnfinishedFileLeavesTheTargetAsItWas) {
  TempDir dir;
  fs::path target = dir / "export.ini";
  WriteFile(target, "previous export");
  {
    PrivateFile file(target.c_str());
    ASSERT_TRUE(file);
    ASSERT_TRUE(Write(file, kSecret));
  }
  // The inner scope ended without Commit, so destroying the object has to discard the working
  // file.
  EXPECT_EQ(ReadFile(target), "previous export");
  EXPECT_EQ(Others(dir, "export.ini"), 0);
}

TEST(PlatformPrivateFile, RestartDropsWhatWasWritten) {
  TempDir dir;
  fs::path target = dir / "export.ini";
  PrivateFile file(target.c_str());
  ASSERT_TRUE(file);
  ASSERT_TRUE(Write(file, "a redirect's long error page"));
  ASSERT_TRUE(file.Restart());
  // These 5 bytes go over 28 earlier ones. If Restart only rewound, the last 23 would still follow
  // them in the target.
  ASSERT_TRUE(Write(file, "short"));
  ASSERT_TRUE(file.Commit());
  EXPECT_EQ(ReadFile(target), "short");
}

TEST(PlatformPrivateFile, TargetsWhereNoFileCanBeMadeOrMovedFail) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  WriteFile(dir / "folder" / "inside", "x");
  // 300 characters exceed the 255 bytes that common Linux file systems allow for one name.
  std::string too_long = (dir / std::string(300, 'n')).string();
  struct Case {
    const char* name;
    std::string path;
    bool opens;
  } cases[] = {
      {"missing folder", (dir / "missing" / "f.txt").string(), false},
      {"name too long", too_long, false},
      {"a non-empty folder", (dir / "folder").string(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateFile file(c.path.c_str());
    EXPECT_EQ(static_cast<bool>(file), c.opens);
    if (file) {
      ASSERT_TRUE(Write(file, kSecret));
      // The working file can be made beside the folder, but a rename cannot put a file in a
      // directory's place, so the failure shows up only here.
      EXPECT_FALSE(file.Commit());
    }
    EXPECT_EQ(Others(dir, "folder"), 0);
  }
  EXPECT_EQ(ReadFile(dir / "folder" / "inside"), "x");
  EXPECT_FALSE(PrivateFile(nullptr));
  EXPECT_FALSE(PrivateFile(""));
}

// In a shared folder with the sticky bit, a file another user planted under
// the target's name is neither written through nor replaced.
TEST(PlatformPrivateFile, AnotherUsersFileInASharedFolderIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  TempDir dir;
  fs::path shared = dir / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  // Other users must be able to pass through the outer folder, or the child would fail to open its
  // file for the wrong reason.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  fs::path target = shared / "device.txt";
  WriteFile(target, "planted");
  constexpr uid_t kPlanter = 64001, kUser = 64002;
  ASSERT_EQ(::chown(target.c_str(), kPlanter, kPlanter), 0);
  // Any user may write the planted file, so its mode would not stop a write in place.
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
  // Giving up root cannot be undone, so a child process does it and reports through its exit code:
  // 0 means that Commit was refused as expected.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because after setuid the process may no longer change it.
    if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(2);
    PrivateFile file(target.c_str());
    if (!file) ::_exit(3);
    std::fputs(kSecret, file.get());
    ::_exit(file.Commit() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(target), "planted");
  // The child leaves through _exit, which runs no destructors, so a count of 1 also shows that a
  // failed Commit removes its own working file.
  int left = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(shared)) ++left;
  EXPECT_EQ(left, 1);
}

}  // namespace
}  // namespace plugins::platform

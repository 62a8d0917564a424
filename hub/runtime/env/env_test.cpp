/*
 * Checks how the install root is resolved, which directories are created and with which modes, and
 * how DirFS, Init and the remembered root configuration behave on a real file system. The tests of
 * NewDir and Init pass a temporary root through KELDPATH, which the whole process shares, so each
 * of them sets it before the call. InitTest also needs a process in which no root configuration
 * has been loaded yet, because a loaded one is never dropped.
 */
#include "hub/runtime/env/env.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "common/testing/tempdir.hpp"
#include "hub/internal/file/file.hpp"
#include "hub/runtime/confmap/confmap.hpp"

namespace hub::env {
namespace {

namespace fs = std::filesystem;
using common::testing::TempDir;

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so the
  // result compares directly with kDirMode or kFileMode.
  return st.st_mode & 07777;
}

std::string ExeDir() { return fs::read_symlink("/proc/self/exe").parent_path().string(); }

TEST(GetKeldPathTest, UsesTheVariableWhenSet) {
  ::setenv("KELDPATH", "/opt/somewhere", 1);
  EXPECT_EQ(GetKeldPath(), "/opt/somewhere");
}

TEST(GetKeldPathTest, FallsBackToTheExecutableDirectoryAndExportsIt) {
  // An unset and an empty variable must give the same result. The first round exports the
  // variable, so the second has to overwrite it with the empty value.
  for (bool setEmpty : {false, true}) {
    if (setEmpty) {
      ::setenv("KELDPATH", "", 1);
    } else {
      ::unsetenv("KELDPATH");
    }
    EXPECT_EQ(GetKeldPath(), ExeDir());
    ASSERT_NE(std::getenv("KELDPATH"), nullptr);
    EXPECT_EQ(std::string(std::getenv("KELDPATH")), ExeDir());
  }
}

TEST(NewDirTest, CreatesOnlyTmpConfAndLogWithPrivateModes) {
  TempDir root;
  ::setenv("KELDPATH", root.path().c_str(), 1);
  ::umask(0);  // the modes must not rely on the caller's mask
  Dir d = NewDir("devicemgr");
  EXPECT_EQ(d.TmpDir.Path(), root.path() / "tmp/devicemgr");
  EXPECT_EQ(d.ConfDir.Path(), root.path() / "conf/devicemgr");
  EXPECT_EQ(d.DefaultDir.Path(), root.path() / "default/devicemgr");
  EXPECT_EQ(d.SecretsDir.Path(), root.path() / "secrets/devicemgr");
  EXPECT_EQ(d.LogDir.Path(), root.path() / "log/devicemgr");
  EXPECT_EQ(d.RunDir.Path(), root.path() / "run/devicemgr");
  // The parents are listed too, because the mode has to hold for each level created on the way,
  // not just the last.
  for (const char* made : {"tmp", "conf", "log", "tmp/devicemgr", "conf/devicemgr", "log/devicemgr"}) {
    EXPECT_TRUE(fs::is_directory(root / made)) << made;
    EXPECT_EQ(ModeOf(root / made), kDirMode) << made;
  }
  for (const char* notMade : {"default", "secrets", "run"})
    EXPECT_FALSE(fs::exists(root / notMade)) << notMade;
}

TEST(NewDirTest, EmptyNameGivesTheRootDirectoriesWithoutTrailingSeparator) {
  TempDir root;
  ::setenv("KELDPATH", root.path().c_str(), 1);
  Dir d = NewDir("");
  EXPECT_EQ(d.TmpDir.String(), (root.path() / "tmp").string());
  EXPECT_EQ(d.RunDir.String(), (root.path() / "run").string());
}

TEST(NewDirTest, ThrowsWhenADirectoryCannotBeCreated) {
  TempDir root;
  // mkdir on "tmp" reports EEXIST and is passed over; creating "tmp/x" below a regular file then
  // fails, and NewDir turns that error into the exception.
  common::testing::WriteFile(root / "tmp", "a file where a directory belongs");
  ::setenv("KELDPATH", root.path().c_str(), 1);
  EXPECT_THROW(NewDir("x"), std::runtime_error);
}

TEST(DirFSTest, WriteFileCreatesTheDirectoryAndReadsBack) {
  TempDir root;
  DirFS d(root / "a/b");
  ::umask(0);
  ASSERT_TRUE(d.WriteFile("f.json", "{}").has_value());
  EXPECT_EQ(ModeOf(root / "a/b/f.json"), kFileMode);
  ASSERT_TRUE(d.WriteFile("f.json", "x").has_value());  // truncates
  EXPECT_EQ(d.ReadFile("f.json").value(), "x");
  EXPECT_FALSE(d.ReadFile("missing").has_value());
}

TEST(InitTest, DebugMarkerAndRootConfig) {
  TempDir root;
  ::setenv("KELDPATH", root.path().c_str(), 1);
  Init();
  EXPECT_EQ(DebugMarkerPath(), root.path() / "tmp/.debug");
  // Starting from a marker with content lets the size check below show that it was emptied.
  common::testing::WriteFile(DebugMarkerPath(), "old");
  ASSERT_TRUE(SetDebugMode().has_value());
  EXPECT_TRUE(file::FileExists(DebugMarkerPath()));
  EXPECT_EQ(fs::file_size(DebugMarkerPath()), 0u);

  EXPECT_EQ(GetRootConfMap().String(), "{}");  // no file yet, nothing remembered
  common::testing::WriteFile(root / ".confmap.json", R"({"apiServer":{"addr":"127.0.0.1:59000"}})");
  EXPECT_EQ(GetRootConfMap().GetString("apiServer.addr").first, "127.0.0.1:59000");
  // The file was loaded by the call before, so this rewrite must have no effect.
  common::testing::WriteFile(root / ".confmap.json", R"({"apiServer":{"addr":"changed"}})");
  EXPECT_EQ(GetRootConfMap().GetString("apiServer.addr").first, "127.0.0.1:59000");
}

TEST(FileExistsTest, OnlyExistingNonDirectories) {
  TempDir root;
  common::testing::WriteFile(root / "f", "x");
  fs::create_directory(root / "d");
  fs::create_directory(root / "locked");
  common::testing::WriteFile(root / "locked/inner", "x");
  EXPECT_TRUE(file::FileExists(root / "f"));
  EXPECT_FALSE(file::FileExists(root / "d"));
  EXPECT_FALSE(file::FileExists(root / "missing"));
  if (::geteuid() != 0) {  // root reads through any mode
    fs::permissions(root / "locked", fs::perms::none);
    EXPECT_FALSE(file::FileExists(root / "locked/inner"));
    // Gives the owner access again so that the directory's content can be removed.
    fs::permissions(root / "locked", fs::perms::owner_all);
  }
}

}  // namespace
}  // namespace hub::env

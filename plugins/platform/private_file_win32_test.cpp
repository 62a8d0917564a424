/*
 * Checks PrivateFile on Windows and Linux alike, using one file in the temporary folder. A target
 * that anyone may write is replaced and must come out with the new text and closed to others; an
 * uncommitted file must leave the old text in place; a null path or an absent folder must give no
 * file. ExpectOwnerOnly does the access check with whatever the platform offers, an access control
 * list or mode bits.
 */
#include "plugins/platform/private_file.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace plugins::platform {
namespace {

std::string TempPath() {
#ifdef _WIN32
  char folder[MAX_PATH];
  ::GetTempPathA(MAX_PATH, folder);
  return std::string(folder) + "plugins_private_file_test.txt";
#else
  // The process id keeps runs at the same time from sharing a file.
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/plugins_private_file_test." + std::to_string(::getpid());
#endif
}

// Nobody but the owner may change the file; on Linux, neither group nor
// others have any mode bit. Windows keeps the list as set, so others may
// not read it either; Wine derives lists from Unix mode bits and keeps the
// read bits of others, so reading is not judged there.
void ExpectOwnerOnly(const std::string& path) {
#ifdef _WIN32
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  // A null list grants everyone everything, and it has no entries for the loop below to find.
  ASSERT_NE(dacl, nullptr);
  BYTE sids[3][SECURITY_MAX_SID_SIZE];
  // Three groups that take in users other than the owner: everyone, the local users, and whoever
  // has logged on.
  WELL_KNOWN_SID_TYPE types[3] = {WinWorldSid, WinBuiltinUsersSid, WinAuthenticatedUserSid};
  for (int k = 0; k < 3; ++k) {
    // Reset on each round, since the call overwrites it with the length of the SID it made.
    DWORD size = SECURITY_MAX_SID_SIZE;
    ASSERT_TRUE(::CreateWellKnownSid(types[k], nullptr, sids[k], &size));
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &entry));
    // Deny entries and other kinds grant nothing through this layout, and the cast below fits only
    // plain allow entries.
    if (static_cast<ACE_HEADER*>(entry)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    for (auto& sid : sids) {
      if (::EqualSid(sid, &allowed->SidStart)) {
        // WRITE_DAC and WRITE_OWNER count as writing, because their holder could grant itself the
        // rest.
        EXPECT_EQ(allowed->Mask & (FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER), 0u) << i;
      }
    }
  }
  ::LocalFree(descriptor);
#else
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST(PlatformPrivateFile, AnOpenFileReplacesTheTargetClosedToOthers) {
  std::string path = TempPath();
  // Longer than "secret", so writing over it in place without truncating would leave a tail that
  // the comparison catches.
  std::ofstream(path) << "an older and longer text";
// Anyone may write it before.
#ifdef _WIN32
  PSECURITY_DESCRIPTOR open = nullptr;
  // The string describes a list with a single entry that allows Everyone full file access.
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorA("D:(A;;FA;;;WD)", SDDL_REVISION_1, &open,
                                                                     nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL everyone = nullptr;
  ::GetSecurityDescriptorDacl(open, &present, &everyone, &defaulted);
  // `everyone` points into the descriptor `open`, which is therefore freed only after this call.
  ASSERT_EQ(::SetNamedSecurityInfoA(path.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    everyone, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  ::LocalFree(open);
#else
  ::chmod(path.c_str(), 0666);
#endif
  {
    PrivateFile file(path.c_str());
    ASSERT_TRUE(file);
    ASSERT_GE(std::fputs("secret", file.get()), 0);
    ASSERT_TRUE(file.Commit());
  }
  // Read after the scope has closed, so the object's destruction is shown not to undo a committed
  // file.
  std::stringstream back;
  back << std::ifstream(path).rdbuf();
  EXPECT_EQ(back.str(), "secret");
  ExpectOwnerOnly(path);
  std::remove(path.c_str());
}

TEST(PlatformPrivateFile, AnUnfinishedFileLeavesTheTargetAsItWas) {
  std::string path = TempPath();
  std::ofstream(path) << "old";
  {
    PrivateFile file(path.c_str());
    ASSERT_TRUE(file);
    // There is no Commit here, so leaving the scope must drop these bytes.
    ASSERT_GE(std::fputs("half of the new", file.get()), 0);
  }
  std::stringstream back;
  back << std::ifstream(path).rdbuf();
  EXPECT_EQ(back.str(), "old");
  std::remove(path.c_str());
}

TEST(PlatformPrivateFile, NoPathOrFolderGivesNoFile) {
  EXPECT_FALSE(PrivateFile(nullptr));
  // The folder ending in ".absent" is never created, so no working file can be made in it.
  EXPECT_FALSE(PrivateFile((TempPath() + ".absent/inner").c_str()));
}

}  // namespace
}  // namespace plugins::platform

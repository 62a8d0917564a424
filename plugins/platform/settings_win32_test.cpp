// The settings file's access control list on Windows (run under Wine).
#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "plugins/platform/settings.hpp"
#include "plugins/platform/settings_win32.hpp"

namespace plugins::platform {
namespace {

// The process's user as an SDDL SID string.
std::wstring UserSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
  BYTE buffer[256];
  DWORD size = sizeof buffer;
  std::wstring out;
  if (::GetTokenInformation(token, TokenUser, buffer, size, &size)) {
    wchar_t* text = nullptr;
    if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) {
      out = text;
      ::LocalFree(text);
    }
  }
  ::CloseHandle(token);
  return out;
}

// Replaces the file's list with the SDDL one (not inherited).
bool SetList(const std::wstring& path, const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
    return false;
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  DWORD result = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, dacl, nullptr);
  ::LocalFree(descriptor);
  return result == ERROR_SUCCESS;
}

class PlatformSettingsWin32 : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t folder[MAX_PATH];
    ASSERT_GT(::GetTempPathW(MAX_PATH, folder), 0u);
    path_ = std::wstring(folder) + L"plugins_settings_win32_test.json";
    std::ofstream(path_.c_str()) << R"({"port": 4800})";
    ASSERT_TRUE(::SetEnvironmentVariableW(L"PLUGINS_SETTINGS_TEST", path_.c_str()));
  }
  void TearDown() override {
    ::SetEnvironmentVariableW(L"PLUGINS_SETTINGS_TEST", nullptr);
    ::DeleteFileW(path_.c_str());
  }
  std::wstring path_;
};

// The file's list as the system keeps it, in SDDL.
std::wstring KeptList(const std::wstring& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return L"";
  }
  wchar_t* text = nullptr;
  std::wstring out;
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                             DACL_SECURITY_INFORMATION, &text, nullptr)) {
    out = text;
    ::LocalFree(text);
  }
  ::LocalFree(descriptor);
  return out;
}

std::wstring OwnList() { return L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + UserSid() + L")"; }

// Holds wherever the system keeps lists: Windows as given, Wine as the Unix
// mode bits it derives them from.
TEST_F(PlatformSettingsWin32, OwnersListIsReadAndEveryoneWritingIsRefused) {
  ASSERT_TRUE(SetList(path_, OwnList()));
  auto own = LoadSettings("PLUGINS_SETTINGS_TEST");
  ASSERT_TRUE(own.has_value()) << own.error();
  EXPECT_EQ(own->Int("port", 0), 4800);

  ASSERT_TRUE(SetList(path_, OwnList() + L"(A;;FA;;;WD)"));
  auto open = LoadSettings("PLUGINS_SETTINGS_TEST");
  ASSERT_FALSE(open.has_value());
  EXPECT_NE(open.error().find("writable by others than its owner"), std::string::npos) << open.error();
  // The reason names the variable and the path, never the contents.
  EXPECT_NE(open.error().find("PLUGINS_SETTINGS_TEST"), std::string::npos);
  EXPECT_EQ(open.error().find("4800"), std::string::npos);
}

// The entries one by one; a system that does not keep an entry as given
// (Wine keeps Unix mode bits only) cannot judge that case.
TEST_F(PlatformSettingsWin32, EachEntryOfTheListCounts) {
  struct Case {
    const wchar_t* entry;
    bool accepted;
  } cases[] = {
      {L"(A;;FR;;;WD)", true},        // Everyone may read
      {L"(A;;FR;;;BU)", true},        // Users may read
      {L"(A;;FW;;;WD)", false},       // Everyone may write
      {L"(A;;FW;;;BU)", false},       // Users may write
      {L"(A;;FW;;;AU)", false},       // Authenticated Users may write
      {L"(A;;WD;;;BU)", false},       // Users may rewrite the list
      {L"(A;;GA;;;WD)", false},       // Everyone may do anything
      {L"(A;OICIIO;FW;;;WD)", true},  // handed down to children only
  };
  int judged = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.entry, c.entry + std::wcslen(c.entry)));
    ASSERT_TRUE(SetList(path_, OwnList() + c.entry));
    if (KeptList(path_).find(c.entry) == std::wstring::npos) continue;
    ++judged;
    auto s = LoadSettings("PLUGINS_SETTINGS_TEST");
    EXPECT_EQ(s.has_value(), c.accepted) << (s ? "" : s.error());
  }
  if (judged == 0) GTEST_SKIP() << "this system does not keep access lists as given";
}

TEST_F(PlatformSettingsWin32, NoListGrantsEveryoneAndIsRefused) {
  if (::SetNamedSecurityInfoW(const_cast<wchar_t*>(path_.c_str()), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
    GTEST_SKIP() << "this system keeps no access lists on files";
  }
  auto s = LoadSettings("PLUGINS_SETTINGS_TEST");
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().find("writable by others than its owner"), std::string::npos) << s.error();
}

TEST_F(PlatformSettingsWin32, MissingFileVariableAndFolder) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"PLUGINS_SETTINGS_TEST", (path_ + L".absent").c_str()));
  auto missing = LoadSettings("PLUGINS_SETTINGS_TEST");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("cannot be opened"), std::string::npos);

  wchar_t folder[MAX_PATH];
  ::GetTempPathW(MAX_PATH, folder);
  ASSERT_TRUE(::SetEnvironmentVariableW(L"PLUGINS_SETTINGS_TEST", folder));
  EXPECT_FALSE(LoadSettings("PLUGINS_SETTINGS_TEST").has_value());

  ASSERT_TRUE(::SetEnvironmentVariableW(L"PLUGINS_SETTINGS_TEST", nullptr));
  auto defaults = LoadSettings("PLUGINS_SETTINGS_TEST");
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->Int("port", 7), 7);
}

// The judgement of any owner and list, as Windows would keep them on the
// file: whoever but the owner, the process's user, the administrators and
// the system may write it could steer the library.
TEST(PlatformSettingsWin32Access, OnlyTheTrustedMayWrite) {
  const std::wstring user = UserSid();
  ASSERT_FALSE(user.empty());
  const std::wstring own = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + user + L")";
  struct Case {
    std::wstring owner;
    std::wstring list;   // after the owner's own list; "-" for no list at all
    const char* reason;  // "" when accepted
  } cases[] = {
      {user, L"", ""},
      {L"BA", L"", ""},
      {L"SY", L"", ""},
      {L"S-1-5-21-1-2-3-1001", L"", "owned by another user"},
      {user, L"(A;;FR;;;WD)(A;;FR;;;IU)(A;;0x1200a9;;;BG)", ""},  // reading and running
      {user, L"(A;;FA;;;OW)", ""},                                // the owner's rights
      {user, L"(A;OICIIO;FA;;;WD)", ""},                          // children only
      {user, L"(D;;FA;;;WD)", ""},                                // a denial
      {user, L"(A;;FW;;;WD)", "writable by others than its owner"},
      {user, L"(A;;FW;;;BU)", "writable by others than its owner"},
      {user, L"(A;;FW;;;AU)", "writable by others than its owner"},
      {user, L"(A;;FW;;;IU)", "writable by others than its owner"},  // everyone logged on here
      {user, L"(A;;FW;;;BG)", "writable by others than its owner"},  // guests
      {user, L"(A;;FW;;;AN)", "writable by others than its owner"},  // anonymous
      {user, L"(A;;FW;;;NU)", "writable by others than its owner"},  // over the network
      {user, L"(A;;FA;;;S-1-5-21-1-2-3-1001)", "writable by others than its owner"},
      {user, L"(A;;0x4;;;S-1-5-21-1-2-3-1001)", "writable by others than its owner"},  // append only
      {user, L"(A;;WO;;;S-1-5-21-1-2-3-1001)", "writable by others than its owner"},   // takes ownership
      {user, L"(A;;GW;;;S-1-5-21-1-2-3-1001)", "writable by others than its owner"},
      {user, L"-", "writable by others than its owner"},
  };
  for (const auto& c : cases) {
    std::wstring sddl = L"O:" + c.owner + (c.list == L"-" ? L"" : own + c.list);
    SCOPED_TRACE(std::string(sddl.begin(), sddl.end()));
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                       &descriptor, nullptr));
    EXPECT_EQ(JudgeSettingsAccess(descriptor), c.reason);
    ::LocalFree(descriptor);
  }
}

// An object entry (its GUIDs present or not) grants as much as a plain one.
// Written byte by byte: not every system builds such entries for files.
std::vector<BYTE> ObjectEntry(DWORD mask, bool with_type, PSID sid) {
  DWORD sid_size = ::GetLengthSid(sid);
  std::vector<BYTE> entry(12 + (with_type ? sizeof(GUID) : 0) + sid_size);
  auto* header = reinterpret_cast<ACE_HEADER*>(entry.data());
  header->AceType = ACCESS_ALLOWED_OBJECT_ACE_TYPE;
  header->AceSize = static_cast<WORD>(entry.size());
  std::memcpy(entry.data() + 4, &mask, 4);
  DWORD flags = with_type ? ACE_OBJECT_TYPE_PRESENT : 0;
  std::memcpy(entry.data() + 8, &flags, 4);
  if (with_type) std::memset(entry.data() + 12, 0x5a, sizeof(GUID));
  std::memcpy(entry.data() + entry.size() - sid_size, sid, sid_size);
  return entry;
}

TEST(PlatformSettingsWin32Access, ObjectEntriesCountToo) {
  BYTE everyone[SECURITY_MAX_SID_SIZE], admins[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof everyone;
  ASSERT_TRUE(::CreateWellKnownSid(WinWorldSid, nullptr, everyone, &size));
  size = sizeof admins;
  ASSERT_TRUE(::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size));
  struct Case {
    DWORD mask;
    bool with_type;
    const char* reason;
  } cases[] = {
      {FILE_GENERIC_READ, true, ""},
      {FILE_WRITE_DATA, true, "writable by others than its owner"},
      {FILE_WRITE_DATA, false, "writable by others than its owner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    alignas(DWORD) BYTE list[512];
    auto* acl = reinterpret_cast<PACL>(list);
    ASSERT_TRUE(::InitializeAcl(acl, sizeof list, ACL_REVISION_DS));
    auto entry = ObjectEntry(c.mask, c.with_type, everyone);
    ASSERT_TRUE(::AddAce(acl, ACL_REVISION_DS, MAXDWORD, entry.data(), static_cast<DWORD>(entry.size())));
    SECURITY_DESCRIPTOR descriptor;
    ASSERT_TRUE(::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(::SetSecurityDescriptorOwner(&descriptor, admins, FALSE));
    ASSERT_TRUE(::SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE));
    EXPECT_EQ(JudgeSettingsAccess(&descriptor), c.reason);
  }
}

}  // namespace
}  // namespace plugins::platform

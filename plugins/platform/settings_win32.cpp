// Windows: the settings file is judged by its owner and its access control
// list. Anyone the list lets write it could steer the library, so a file
// that anyone but its owner, the process's user, the administrators and the
// system may change is refused (Everyone, Users, Interactive, Guests or one
// other user alike), as a file with no list at all (which grants everything
// to everyone).
#include <windows.h>
// After windows.h, which the access-control headers build on.
#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "plugins/platform/settings.hpp"
#include "plugins/platform/settings_win32.hpp"

namespace plugins::platform {
namespace {

constexpr DWORD kLimit = 1 << 20;

// Rights that let the holder change the file's contents, or its list and
// owner and so, in the end, its contents.
constexpr DWORD kWriteRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

std::string Narrow(const std::wstring& text) {
  if (text.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                          nullptr);
  }
  return out;
}

// The variable as the process has it now (the C runtime's copy may be older).
bool Variable(const char* name, std::wstring* value) {
  std::wstring wide_name(name, name + std::char_traits<char>::length(name));
  DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (n == 0) return false;
  value->assign(n, L'\0');
  n = ::GetEnvironmentVariableW(wide_name.c_str(), value->data(), n);
  value->resize(n);
  return n > 0;
}

class Sid {
 public:
  explicit Sid(WELL_KNOWN_SID_TYPE type) {
    DWORD size = sizeof bytes_;
    ok_ = ::CreateWellKnownSid(type, nullptr, bytes_, &size) != 0;
  }
  bool Is(PSID other) const { return ok_ && ::EqualSid(const_cast<BYTE*>(bytes_), other); }

 private:
  BYTE bytes_[SECURITY_MAX_SID_SIZE] = {};
  bool ok_ = false;
};

// The user the process runs as.
std::vector<BYTE> ProcessUser() {
  std::vector<BYTE> out;
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    out.assign(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + ::GetLengthSid(sid));
  }
  ::CloseHandle(token);
  return out;
}

// The SID an entry that allows access is about; null for a kind of entry
// whose layout is not known here.
PSID AllowedSid(ACE_HEADER* header) {
  switch (header->AceType) {
    case ACCESS_ALLOWED_ACE_TYPE:
      return &reinterpret_cast<ACCESS_ALLOWED_ACE*>(header)->SidStart;
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
      return &reinterpret_cast<ACCESS_ALLOWED_CALLBACK_ACE*>(header)->SidStart;
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE: {
      // The two GUIDs are there only when their flags say so; the SID
      // follows them.
      auto* entry = reinterpret_cast<ACCESS_ALLOWED_OBJECT_ACE*>(header);
      auto* at = reinterpret_cast<BYTE*>(&entry->ObjectType);
      if (entry->Flags & ACE_OBJECT_TYPE_PRESENT) at += sizeof(GUID);
      if (entry->Flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) at += sizeof(GUID);
      return at;
    }
    default:
      return nullptr;
  }
}

bool Allows(BYTE type) {
  return type == ACCESS_ALLOWED_ACE_TYPE || type == ACCESS_ALLOWED_CALLBACK_ACE_TYPE ||
         type == ACCESS_ALLOWED_OBJECT_ACE_TYPE || type == ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE ||
         type == ACCESS_ALLOWED_COMPOUND_ACE_TYPE;
}

// "" when the owner and the list are acceptable, else the reason.
std::string JudgeList(PSID owner, PACL dacl) {
  // The owner may rewrite the list whatever it says: the process's own
  // user, the administrators and the system are the ones trusted anyway.
  auto user = ProcessUser();
  auto trusted = [&](PSID sid) {
    return (!user.empty() && ::EqualSid(user.data(), sid)) || Sid(WinBuiltinAdministratorsSid).Is(sid) ||
           Sid(WinLocalSystemSid).Is(sid);
  };
  if (!owner || !::IsValidSid(owner) || !trusted(owner)) return "owned by another user";
  if (!dacl) return "writable by others than its owner";
  // OWNER RIGHTS stands for the owner; CREATOR OWNER grants nobody anything
  // on the file itself.
  const Sid owner_rights(WinCreatorOwnerRightsSid), creator(WinCreatorOwnerSid);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) return "access rights cannot be read";
    auto* header = static_cast<ACE_HEADER*>(entry);
    // Entries only handed down to children do not apply to the file.
    if (!Allows(header->AceType) || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    // The mask follows the header in every kind of entry.
    if (!(reinterpret_cast<ACCESS_ALLOWED_ACE*>(header)->Mask & kWriteRights)) continue;
    PSID sid = AllowedSid(header);
    if (!sid || !::IsValidSid(sid)) return "writable by others than its owner";
    if (trusted(sid) || ::EqualSid(sid, owner) || owner_rights.Is(sid) || creator.Is(sid)) continue;
    return "writable by others than its owner";
  }
  return "";
}

// "" when the file's owner and list are acceptable, else the reason.
std::string JudgeAccess(HANDLE file) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                        nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return "access rights cannot be read";
  }
  std::string error = JudgeList(owner, dacl);
  ::LocalFree(descriptor);
  return error;
}

}  // namespace

std::string JudgeSettingsAccess(const void* descriptor) {
  auto* sd = const_cast<void*>(descriptor);
  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  if (!sd || !::IsValidSecurityDescriptor(sd) || !::GetSecurityDescriptorOwner(sd, &owner, &defaulted) ||
      !::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
    return "access rights cannot be read";
  }
  return JudgeList(owner, present ? dacl : nullptr);
}

std::expected<Settings, std::string> LoadSettings(const char* environment_variable) {
  std::wstring path;
  if (!environment_variable || !Variable(environment_variable, &path) || path.empty()) return Settings();
  std::string where = std::string(environment_variable) + " (" + Narrow(path) + "): ";
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected(where + "cannot be opened");
  std::string error;
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))) {
    error = "not a regular file";
  } else {
    error = JudgeAccess(file);
  }
  if (error.empty() && (info.nFileSizeHigh != 0 || info.nFileSizeLow > kLimit)) error = "larger than 1 MiB";
  std::string text;
  if (error.empty()) {
    text.resize(info.nFileSizeLow);
    DWORD got = 0;
    while (got < info.nFileSizeLow) {
      DWORD n = 0;
      if (!::ReadFile(file, text.data() + got, info.nFileSizeLow - got, &n, nullptr) || n == 0) break;
      got += n;
    }
    if (got != info.nFileSizeLow) error = "cannot be read";
  }
  ::CloseHandle(file);
  if (!error.empty()) return std::unexpected(where + error);
  auto parsed = Settings::Parse(text);
  if (!parsed) return std::unexpected(where + parsed.error());
  return parsed;
}

}  // namespace plugins::platform

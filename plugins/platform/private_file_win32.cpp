#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "plugins/platform/private_file.hpp"

namespace plugins::platform {
namespace {

// A list that grants the process's user everything and nobody else
// anything, not inherited from the folder.
bool OwnerOnly(HANDLE file) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  bool ok = size && ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
  ::CloseHandle(token);
  if (!ok) return false;
  EXPLICIT_ACCESS_W access{};
  access.grfAccessPermissions = GENERIC_ALL;
  access.grfAccessMode = SET_ACCESS;
  access.grfInheritance = NO_INHERITANCE;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_USER;
  access.Trustee.ptstrName = static_cast<LPWSTR>(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
  PACL acl = nullptr;
  if (::SetEntriesInAclW(1, &access, nullptr, &acl) != ERROR_SUCCESS) return false;
  ok =
      ::SetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                        nullptr, nullptr, acl, nullptr) == ERROR_SUCCESS;
  ::LocalFree(acl);
  return ok;
}

}  // namespace

PrivateFile::PrivateFile(const char* path) {
  if (path == nullptr || path[0] == '\0') return;
  std::size_t length = std::strlen(path);
  static constexpr std::size_t kSuffix = 8;  // "." and six letters, as mkstemp's
  target_ = static_cast<char*>(std::malloc(length + 1));
  temporary_ = static_cast<char*>(std::malloc(length + kSuffix + 1));
  if (target_ == nullptr || temporary_ == nullptr) return;
  std::memcpy(target_, path, length + 1);
  std::memcpy(temporary_, path, length);
  // CREATE_NEW never opens an existing file or a link's target; a name
  // that is taken is tried again under another.
  static std::atomic<unsigned> counter{0};
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
    unsigned seed = static_cast<unsigned>(::GetTickCount()) ^ (::GetCurrentProcessId() << 16) ^
                    (counter.fetch_add(1) * 2654435761u);
    temporary_[length] = '.';
    for (std::size_t i = 1; i < kSuffix; ++i, seed /= 26) temporary_[length + i] = static_cast<char>('a' + seed % 26);
    temporary_[length + kSuffix] = '\0';
    file = ::CreateFileA(temporary_, GENERIC_READ | GENERIC_WRITE | WRITE_DAC | DELETE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (file == INVALID_HANDLE_VALUE) {
    std::free(temporary_);
    temporary_ = nullptr;
    return;
  }
  int fd = OwnerOnly(file) ? ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR | _O_BINARY) : -1;
  if (fd < 0) {
    ::CloseHandle(file);
    Discard();
    return;
  }
  file_ = ::_fdopen(fd, "wb+");
  if (file_ == nullptr) {
    ::_close(fd);
    Discard();
  }
}

PrivateFile::~PrivateFile() {
  Discard();
  std::free(target_);
}

void PrivateFile::Discard() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  if (temporary_ != nullptr) ::DeleteFileA(temporary_);
  std::free(temporary_);
  temporary_ = nullptr;
}

bool PrivateFile::Restart() {
  if (file_ == nullptr || std::fflush(file_) != 0) return false;
  std::rewind(file_);
  return ::_chsize_s(::_fileno(file_), 0) == 0;
}

// The finished file replaces the target by name: a link standing there is
// replaced, not followed.
bool PrivateFile::Commit() {
  if (file_ == nullptr) return false;
  bool written = std::ferror(file_) == 0;
  bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!written || !closed ||
      !::MoveFileExA(temporary_, target_, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    Discard();
    return false;
  }
  std::free(temporary_);
  temporary_ = nullptr;
  return true;
}

}  // namespace plugins::platform

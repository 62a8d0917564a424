/*
 * Creates, empties, moves and deletes the private file through the Windows API. CreateNew picks a
 * free name, has OwnerOnly restrict the still empty file, and only then wraps the handle in a C
 * stream. A failure at any of these steps closes what is open and deletes the file before null is
 * returned.
 */
#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "plugins/platform/private_file_os.hpp"

namespace plugins::platform::private_file_os {
namespace {

// A list that grants the process's user everything and nobody else
// anything, not inherited from the folder.
bool OwnerOnly(HANDLE file) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  // The first call has no buffer and only reports the size needed; a size still 0 counts as
  // failure.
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
  // The SID lies inside `user`, so that buffer has to live until the list is built.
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

// CREATE_NEW never opens an existing file or a link's target; a name that
// is taken is tried again under other letters.
std::FILE* CreateNew(char* name) {
  std::size_t length = std::strlen(name);
  if (length < 6) return nullptr;
  // Shared by all calls, so two calls within one clock tick still start from different seeds.
  static std::atomic<unsigned> counter{0};
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && handle == INVALID_HANDLE_VALUE; ++attempt) {
    unsigned seed = static_cast<unsigned>(::GetTickCount()) ^ (::GetCurrentProcessId() << 16) ^
                    (counter.fetch_add(1) * 2654435761u);
    // Writes the seed in base 26, lowest digit first: 27 gives "bbaaaa".
    for (std::size_t i = length - 6; i < length; ++i, seed /= 26) name[i] = static_cast<char>('a' + seed % 26);
    // WRITE_DAC is what lets OwnerOnly set the list through this handle. Share mode 0 keeps others
    // from opening the file meanwhile, while it still has the folder's inherited rights.
    handle = ::CreateFileA(name, GENERIC_READ | GENERIC_WRITE | WRITE_DAC | DELETE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    // Only a taken name is worth another try; a missing folder, for one, would fail all 100 times.
    if (handle == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) return nullptr;
  }
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  // Once this succeeds the descriptor owns the handle, so later failures close the descriptor and
  // not the handle as well.
  int fd = OwnerOnly(handle) ? ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_BINARY) : -1;
  if (fd < 0) {
    ::CloseHandle(handle);
    ::DeleteFileA(name);
    return nullptr;
  }
  std::FILE* file = ::_fdopen(fd, "wb+");
  if (file == nullptr) {
    ::_close(fd);
    ::DeleteFileA(name);
  }
  return file;
}

bool Truncate(std::FILE* file) { return ::_chsize_s(::_fileno(file), 0) == 0; }

bool Replace(const char* from, const char* to) {
  // Write-through makes the call return only after the move has reached the disk.
  return ::MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

void Remove(const char* name) { ::DeleteFileA(name); }

}  // namespace plugins::platform::private_file_os

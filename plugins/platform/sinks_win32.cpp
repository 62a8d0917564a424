// Windows: real message boxes and the debugger's output channel.
#include <windows.h>

#include <string>

#include "plugins/platform/system_sinks.hpp"

namespace plugins::platform::detail {

void SystemMessageBox(std::string_view text, std::string_view caption, MessageIcon icon) {
  UINT style = MB_OK;
  switch (icon) {
    case MessageIcon::kInformation:
      style |= MB_ICONINFORMATION;
      break;
    case MessageIcon::kWarning:
      style |= MB_ICONWARNING;
      break;
    case MessageIcon::kError:
      style |= MB_ICONERROR;
      break;
  }
  // The views need not end in a terminator; the calls need one.
  std::string body(text), title(caption);
  ::MessageBoxA(nullptr, body.c_str(), title.c_str(), style);
}

void SystemDebugOutput(std::string_view text) {
  std::string line(text);
  line += '\n';
  ::OutputDebugStringA(line.c_str());
}

// A service or a process of another session runs in a window station that
// nobody sees; a message box there would wait for a click that never comes.
bool SystemInteractiveDesktop() {
  HWINSTA station = ::GetProcessWindowStation();
  USEROBJECTFLAGS flags{};
  DWORD needed = 0;
  if (!station || !::GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed))
    return false;
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

}  // namespace plugins::platform::detail

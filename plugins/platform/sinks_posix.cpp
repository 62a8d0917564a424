// Linux has neither message boxes nor a debugger's output channel: both go
// to standard error, the message boxes tagged.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "plugins/platform/system_sinks.hpp"

namespace plugins::platform::detail {

void SystemMessageBox(std::string_view text, std::string_view, MessageIcon) {
  std::fprintf(stderr, "[message box] %.*s\n", static_cast<int>(text.size()), text.data());
}

void SystemDebugOutput(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
}

bool SystemInteractiveDesktop() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return true;
  }
  return ::isatty(STDERR_FILENO) == 1;
}

}  // namespace plugins::platform::detail
